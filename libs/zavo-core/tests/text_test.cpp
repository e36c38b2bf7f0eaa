#include "zavo_core/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zavo_core::text {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextTest, HexIsTwoLowerCaseDigitsPerByte) {
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex("\x7f\0Z"s), "7f005a");
  EXPECT_EQ(to_hex(std::string_view()), "");
}

TEST(TextTest, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: ÄÖ 9@[Z"), "content-type: ÄÖ 9@[z");
  EXPECT_TRUE(equal_ignoring_ascii_case("ETag", "etag"));
  EXPECT_FALSE(equal_ignoring_ascii_case("Ä", "ä"));
  EXPECT_FALSE(equal_ignoring_ascii_case("etag", "etags"));
}

TEST(TextTest, PercentDecodingKeepsMalformedEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"gr%C3%BC%c3%9f", "grüß"},
      {"a+b%2B", "a+b+"},
      {"%41", "A"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%00x", "\0x"s},
      {"%FF", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(TextTest, LossyUtf8ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kReplacement;
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"grüß \xF0\x9F\x98\x80", "grüß \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},                  // lone continuation bytes
      {"\xE2\x82", r},                      // a sequence cut off at the end
      {"\xE2\x82x", r + "x"},               // ... or by a byte that cannot follow
      {"\xC0\x80", r + r},                  // overlong lead bytes start nothing
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                  // four-byte sequence missing its last byte
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"nul\0inside"s, "nul\0inside"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << to_hex(c.in);
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << to_hex(c.in);
  }
}

}  // namespace
}  // namespace zavo_core::text
