// The request reader, the reply writer and the failure classification: what
// the extension sends and reads, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "quilo_ruzorur/fpipc.hpp"

namespace QuiloRuzorur::fpipc {
namespace {

using zavo_core::ErrorChain;
using zavo_core::error::Error;

// Pins the exact text at both ends of the exchange: request lines go through parse_request,
// replies come out of Response::serialise. Faulty lines are compared by description, readable ones
// by the fields of the variant held in the request's op. The later tests build error chains, check
// the kind chosen for them and follow that kind into the reply. Since whole strings are compared,
// a change to a message, a column or the key order fails here.
constexpr const char* kUlid = "01HZX3Y4Z5A6B7C8D9E0F1G2H3";

// A line that parses gives the marker "<parsed>", which matches no expected description, so a
// fault that stops being reported shows up as a plain mismatch.
std::string fault_of(std::string_view line) {
  auto parsed = parse_request(line);
  return parsed ? std::string("<parsed>") : parsed.error();
}

// nested(3) puts `[[]]` under `x`, which with the object makes three levels. `levels` must be at
// least 1, because 0 would wrap round in the unsigned subtraction and ask for an impossible string
// length.
std::string nested(std::size_t levels) {
  // The request object is level 1; `x` holds levels-1 more arrays.
  std::string open(levels - 1, '[');
  std::string close(levels - 1, ']');
  return R"({"op":"rebuild","account":"a","x":)" + open + close + "}";
}

struct FaultCase {
  std::string line;
  std::string description;
};

// Two kinds of description are told apart here. Faults in the syntax, the outer value or `op`
// carry a line and column, while faults in the other fields carry none.
TEST(ParseRequest, FaultsAreDescribedExactly) {
  const std::string ops =
      "expected one of `fetch`, `create`, `modify`, `delete`, `thumbnail`, `rebuild`";
  // Columns count from 1 and name the last character read. In the duplicate `op` case the second
  // key's closing quote is character 18. In nested(128) the text before the arrays has 34
  // characters and the 127th bracket opens level 128, hence column 161. In the positional form the
  // lengths leave out the op name, so `["fetch","a"]` has length 1. The two last `rebuild` objects
  // show that a missing field is reported before trailing text.
  const std::vector<FaultCase> cases = {
      // shape of the value, with the place the reader stopped
      {R"("fetch")",
       R"(invalid type: string "fetch", expected internally tagged enum Request at line 1 column 7)"},
      {"12\n",
       "invalid type: integer `12`, expected internally tagged enum Request at line 1 column 2"},
      {R"({"account":"a","ulid":"b"})", "missing field `op` at line 1 column 26"},
      {"[]", "missing field `op` at line 1 column 2"},
      {R"({"op":"fetch","op":"fetch"})", "duplicate field `op` at line 1 column 18"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {R"({"op":"Fetch"})", "unknown variant `Fetch`, " + ops + " at line 1 column 13"},
      {"\n{\"op\":\"x\"}", "unknown variant `x`, " + ops + " at line 2 column 9"},
      // fields: after the value, without position
      {R"({"op":"fetch","ulid":"u"})", "missing field `account`"},
      {R"({"op":"create","account":"a"})", "missing field `name`"},
      {R"({"op":"modify","account":"a"})", "missing field `ulid`"},
      {R"({"op":"modify","account":"a","ulid":"u"})", "missing field `is_folder`"},
      {R"({"op":"delete","account":"a","ulid":"u"})", "missing field `is_folder`"},
      {R"({"op":"fetch","account":"a","account":"b","ulid":"u"})", "duplicate field `account`"},
      {R"({"op":"fetch","account":1,"ulid":"u"})", "invalid type: integer `1`, expected a string"},
      {R"({"op":"fetch","account":null,"ulid":"u"})", "invalid type: null, expected a string"},
      {R"({"op":"delete","account":"a","ulid":"u","is_folder":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"delete","account":"a","ulid":"u","is_folder":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"op":"create","account":"a","name":"n","path":{}})",
       "invalid type: map, expected a string"},
      // positional form
      {R"(["fetch","a"])",
       "invalid length 1, expected struct variant Request::Fetch with 2 elements"},
      {R"(["rebuild"])",
       "invalid length 0, expected struct variant Request::Rebuild with 1 element"},
      {R"(["modify","a","u",true,null])",
       "invalid length 4, expected struct variant Request::Modify with 6 elements"},
      {R"(["fetch","a","u","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["rebuild","a","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"([1,"a"])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      // trailing text only after an otherwise valid request
      {R"({"op":"rebuild","account":"a"} x)", "trailing characters at line 1 column 32"},
      {R"({"op":"rebuild"} x)", "missing field `account`"},
      // nesting: 127 levels are fine, 128 are not
      {nested(128), "recursion limit exceeded at line 1 column 161"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.line), c.description) << c.line;
}

// Only the presence of a position is required here, as the wording depends on the JSON library.
// Its exception prefix, "json.exception", must not reach the description.
TEST(ParseRequest, SyntaxFaultsNameTheFaultAndEndWithThePosition) {
  for (const std::string line : {"", "\n", "{", R"({"op":"fetch",)", "{x}", "\xff"}) {
    const auto fault = fault_of(line);
    EXPECT_NE(fault, "<parsed>") << line;
    EXPECT_NE(fault.find(" at line "), std::string::npos) << fault;
    EXPECT_EQ(fault.find("json.exception"), std::string::npos) << fault;
  }
  // Empty input is at column 0, since no character was read.
  EXPECT_EQ(fault_of(""),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or "
            "a literal at line 1 column 0");
}

TEST(ParseRequest, ReadsBothFormsAndEveryEdgeOfTheFields) {
  auto fetch = parse_request(
      std::string(R"(  {"ulid":")") + kUlid +
      R"(","x":{"y":[1,{"z":null}]},"is_folder":true,"x":2,"account":"a","op":"f\u0065tch"})" +
      "\r\n");
  // The assertion has to come before the dereference. `f` refers into `fetch`, which must
  // therefore stay alive while the fields are checked.
  ASSERT_TRUE(fetch) << fetch.error();
  const auto& f = std::get<Request::Fetch>(fetch->op);
  EXPECT_EQ(f.account, "a");
  EXPECT_EQ(f.ulid, kUlid);

  // Positional values follow a fixed order, here account, parent, name and then one more, so an
  // optional field in the middle needs an explicit null to keep its place.
  auto positional = parse_request(R"(["create","a",null,"n",null])");
  ASSERT_TRUE(positional) << positional.error();
  const auto& c = std::get<Request::Create>(positional->op);
  EXPECT_EQ(c.parent, std::nullopt);
  EXPECT_EQ(c.name, "n");

  // modify's parent: missing, null and a folder are three requests.
  auto missing = parse_request(R"({"op":"modify","account":"a","ulid":"u","is_folder":false})");
  auto null =
      parse_request(R"({"op":"modify","account":"a","ulid":"u","is_folder":false,"parent":null})");
  auto folder =
      parse_request(R"({"op":"modify","account":"a","ulid":"u","is_folder":true,"parent":"P"})");
  // Five values follow the op name and the sixth, parent, is left off, which reads as missing and
  // not as null. With only four values the table above expects an invalid length.
  auto left_off = parse_request(R"(["modify","a","u",false,"/p",null])");
  ASSERT_TRUE(missing && null && folder && left_off);
  EXPECT_EQ(std::get<Request::Modify>(missing->op).parent, std::nullopt);
  // The outer optional tells whether the key was there and the inner one whether it held a folder.
  // Null is thus a filled outer optional around an empty inner one, and flattening the two would
  // merge it with the missing key.
  EXPECT_EQ(std::get<Request::Modify>(null->op).parent,
            std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(std::get<Request::Modify>(folder->op).parent,
            std::optional<std::optional<std::string>>("P"));
  EXPECT_TRUE(std::get<Request::Modify>(folder->op).is_folder);
  EXPECT_EQ(std::get<Request::Modify>(left_off->op).parent, std::nullopt);
  EXPECT_EQ(std::get<Request::Modify>(left_off->op).path, "/p");

  // create's parent: missing and null are the same.
  auto create_null = parse_request(R"({"op":"create","account":"a","parent":null,"name":"n"})");
  ASSERT_TRUE(create_null);
  EXPECT_EQ(std::get<Request::Create>(create_null->op).parent, std::nullopt);

  // The deepest nesting that is still accepted, one level below the failing case in the table. It
  // also shows that an unknown key's value counts towards the depth.
  EXPECT_TRUE(parse_request(nested(127))) << fault_of(nested(127));
  EXPECT_EQ(parse_request(R"({"op":"rebuild","account":"a"})")->op_name(), "rebuild");
}

// Absent members are left out of the reply instead of being written as null, and each reply ends
// in one line feed. A malformed request gets an error without a kind.
TEST(Response, SerialisesKeysInOrderWithMinimalEscaping) {
  EXPECT_EQ(Response::success().serialise(), "{\"ok\":true}\n");
  EXPECT_EQ(Response::with_path("/c/Grüße").serialise(), "{\"ok\":true,\"path\":\"/c/Grüße\"}\n");
  Response both = Response::with_path("p");
  both.ulid = "u";
  EXPECT_EQ(both.serialise(), "{\"ok\":true,\"path\":\"p\",\"ulid\":\"u\"}\n");
  EXPECT_EQ(Response::malformed("x").serialise(),
            "{\"ok\":false,\"error\":\"malformed request: x\"}\n");
  const auto failure = Response::from_error(
      ErrorChain(Error::other(std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f ü"))));
  EXPECT_EQ(failure.serialise(),
            "{\"ok\":false,\"error\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f ü\","
            "\"kind\":\"other\"}\n");
}

// The kind comes from the type of the error, or from the status for Api errors, and never from the
// message. Context added around a typed error does not hide it.
TEST(ErrorKind, FirstTypedErrorFromTheOutsideDecides) {
  struct Case {
    ErrorChain error;
    std::string kind;
  };
  // A bare no_space_on_device code stays "other"; only the DiskFull type gives "disk_full".
  // CursorGone and ShaMismatch are typed errors too, yet have no kind of their own.
  const std::vector<Case> cases = {
      {Error::Api{413, "big"}, "too_large"},
      {Error::Api{507, "full"}, "quota"},
      {Error::Api{500, "boom"}, "other"},
      {Error::Locked{7}, "locked"},
      {Error::RateLimited{3}, "rate_limited"},
      {Error::Unauthorized{}, "unauthorized"},
      {Error::NotFound{}, "not_found"},
      {Error::network("down"), "network"},
      {Error::CursorGone{}, "other"},
      {Error::ShaMismatch{}, "other"},
      {Error::io(std::make_error_code(std::errc::io_error)), "other"},
      {DiskFull{"Nicht genügend Speicherplatz"}, "disk_full"},
      {InvalidName{"Name ungültig"}, "invalid_name"},
      {ErrorChain(DiskFull{"voll"}).context("fetching"), "disk_full"},
      {ErrorChain(Error::NotFound{}).context("looking up"), "not_found"},
      {std::make_error_code(std::errc::no_space_on_device), "other"},
      {unknown_account("x"), "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_text(error_kind(c.error)), c.kind) << c.error.full_text();
  }
  // The reply shows the outermost message alone.
  const auto reply = Response::from_error(ErrorChain(DiskFull{"voll"}).context("fetching"));
  // Text and kind come from different links of the chain: "fetching" is the added context, while
  // "disk_full" is found on the DiskFull beneath it.
  EXPECT_EQ(reply.error, "fetching");
  EXPECT_EQ(reply.kind, "disk_full");
  EXPECT_EQ(unknown_account("x").text(), "unknown account x");
}

// The check is looser than the ULID alphabet, which has no `I`: lower case and 26 times `I` both
// pass.
TEST(IsUlid, AcceptsAnyTwentySixAsciiLettersAndDigits) {
  EXPECT_TRUE(is_ulid("01HZX3Y4Z5A6B7C8D9E0F1G2H3"));
  EXPECT_TRUE(is_ulid("01hzx3y4z5a6b7c8d9e0f1g2h3"));
  EXPECT_TRUE(is_ulid(std::string(26, 'I')));
  EXPECT_FALSE(is_ulid(std::string(25, 'A')));
  EXPECT_FALSE(is_ulid(std::string(27, 'A')));
  // This string and the three after it are 26 bytes long, so the characters and not the length
  // must reject them. In the third, 24 ASCII characters are followed by one two-byte letter; the
  // last is a path whose dots and slashes are refused.
  EXPECT_FALSE(is_ulid("01HZX3Y4Z5A6B7C8D9E0F1G2-3"));
  EXPECT_FALSE(is_ulid("01HZX3Y4Z5A6B7C8D9E0F1G2_3"));
  EXPECT_FALSE(is_ulid("01HZX3Y4Z5A6B7C8D9E0F1G2\xc3\xa4"));
  EXPECT_FALSE(is_ulid("../../../../../etc/passwd/"));
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc
