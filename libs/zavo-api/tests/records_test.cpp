/*
 * Checks how reply texts become typed records, and how subscriptions are written back as JSON.
 * Tables of cases go through expect_cases, which reads a text as a given type and, for a bad one,
 * looks for a fragment of the error that often includes the path to the faulty member. Good
 * replies go through read_ok, whose record is then compared field by field or as a whole. Shared
 * JSON fragments hold the required members, so a case shows just the member it is about. The last
 * tests cover the limits on value count and nesting depth.
 */
#include "zavo_api/records.hpp"

#include <gtest/gtest.h>

#include "zavo_api/json_tree.hpp"

namespace zavo_api::records {
namespace {

using namespace std::chrono_literals;

// One case of a table: a reply text and whether it reads; a failing case
// names a fragment its error text must contain.
struct Case {
  // Also serves as the trace text, so a failure inside the shared helper shows which reply caused
  // it.
  std::string json;
  bool reads;
  // Left empty for replies that read. An empty fragment is found in any text, so a failing case
  // without one would check just the kind of error.
  std::string error_fragment = {};
};

// Reads each text as T and compares the outcome. A refusal must be a typed Json error, whether the
// syntax or the shape of the record was wrong.
template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = read_reply<T>(c.json);
    EXPECT_EQ(result.has_value(), c.reads) << (result ? "" : result.error().text());
    // The details are checked just for expected refusals. An unexpected one has already been
    // reported above with its error text.
    if (!result && !c.reads) {
      // The next line dereferences this pointer. When it is null the assertion leaves the helper,
      // so the remaining cases of that table are not run.
      ASSERT_NE(result.error().typed(), nullptr);
      EXPECT_TRUE(result.error().typed()->template is<zavo_core::error::Error::Json>());
      EXPECT_NE(result.error().text().find(c.error_fragment), std::string::npos)
          << result.error().text();
    }
  }
}

// Gives a default T after a failed read, so the test goes on without touching a missing value. The
// failure is already recorded, and later checks on that default may fail as well.
template <class T>
T read_ok(std::string_view json) {
  auto result = read_reply<T>(json);
  EXPECT_TRUE(result) << json << ": " << result.error().text();
  return result ? *result : T{};
}

// Dereferences the parse result unchecked, so pass valid literals only. Expected times made here
// come from the project's own parser; the test over many years compares formatted text instead.
Timestamp at(std::string_view rfc3339) { return *zavo_core::time::parse_rfc3339(rfc3339); }

// The members an Item needs, without the enclosing braces so that others can be appended. Many
// expectations below rest on these values.
const std::string kItem = R"("ulid":"01H","name":"a.txt","size_bytes":5,"version_number":2)";

// Puts the extra members after the required ones and adds the comma itself. Pass them without a
// leading comma; an empty text adds neither, which keeps the JSON valid.
std::string item_with(std::string_view extra) {
  return R"({"data":{)" + kItem + (extra.empty() ? "" : ",") + std::string(extra) + "}}";
}

// Pins down the strictness of the reader: known members must be present, spelled in the exact case
// and given once, while unknown members may repeat. Even skipped content must be well-formed, and
// nothing but blanks may follow the value.
TEST(Records, WholeBodyAndWrapperRules) {
  expect_cases<DataResponse<Actor>>({
      {R"({"data":{"id":1,"name":"A"}})", true},
      {" \n\t{\"data\":{\"id\":1,\"name\":\"A\"}}\r\n ", true},
      // Unknown members anywhere are skipped, whatever well-formed JSON they hold.
      {R"({"x":[{"a":[1,{"b":null}]}],"data":{"id":1,"name":"A","y":{"z":1.5e3}}})", true},
      {R"({"x":1,"x":2,"data":{"id":1,"name":"A"}})", true},
      {R"({"data":{"id":1,"name":"A"}}x)", false, "parse error"},
      {R"({"data":{"id":1,"name":"A"}} {})", false, "parse error"},
      {R"({"x":[1,],"data":{"id":1,"name":"A"}})", false, "parse error"},
      {R"({"x":[1 2],"data":{"id":1,"name":"A"}})", false, "parse error"},
      {"", false, "parse error"},
      {"{}", false, "missing member \"data\""},
      {R"({"DATA":{"id":1,"name":"A"}})", false, "missing member \"data\""},
      {R"({"data":null})", false, "expected Actor (an object), found null"},
      {R"([])", false, "expected DataResponse (an object)"},
      {R"({"data":{"id":1,"name":"A"},"data":{"id":1,"name":"A"}})", false,
       "repeated member \"data\""},
      {R"({"data":{"id":1,"id":1,"name":"A"}})", false, "data: repeated member \"id\""},
      // Only blanks may surround the value: no byte-order mark, no NUL.
      {"\xEF\xBB\xBF{\"data\":{\"id\":1,\"name\":\"A\"}}", false, "byte-order mark"},
      {R"({"data":{"id":1,"name":"A"}})" + std::string(1, '\0'), false, "NUL byte"},
      {R"({"data":{"id":1,"name":"A"}})" + std::string(1, '\0') + "junk", false, "NUL byte"},
  });
  EXPECT_EQ(read_ok<DataResponse<Actor>>(R"({"x":[{}],"data":{"name":"\u00e9","id":-7}})").data,
            (Actor{-7, "\xC3\xA9"}));
}

// An integer must be written as one: 10.0 and 1e1 are refused although their value is whole. Both
// ends of the signed 64-bit range read, and one step beyond either end fails.
TEST(Records, IntegerKind) {
  // The message depends on how far out the number is. 9223372036854775808 still fits an unsigned
  // 64-bit integer and is reported as out of range, while the two that fit neither type get the
  // general message.
  expect_cases<DataResponse<Cursor>>({
      {R"({"data":{"cursor":9223372036854775807}})", true},
      {R"({"data":{"cursor":-9223372036854775808}})", true},
      {R"({"data":{"cursor":-5}})", true},
      {R"({"data":{"cursor":9223372036854775808}})", false, "outside the signed 64-bit range"},
      {R"({"data":{"cursor":-9223372036854775809}})", false, "data.cursor: expected an integer"},
      {R"({"data":{"cursor":99999999999999999999}})", false, "expected an integer"},
      {R"({"data":{"cursor":10.0}})", false, "found the number 10.0"},
      {R"({"data":{"cursor":1e1}})", false, "expected an integer"},
      {R"({"data":{"cursor":"10"}})", false, "expected an integer, found string"},
      {R"({"data":{"cursor":null}})", false, "found null"},
  });
  // The largest value must survive exactly. Passing through a double would round it up to 2 to the
  // power 63.
  EXPECT_EQ(read_ok<DataResponse<Cursor>>(R"({"data":{"cursor":9223372036854775807}})").data.cursor,
            INT64_MAX);
}

TEST(Records, Item) {
  // Optional members may be null or absent, required ones neither. The size_bytes row fails as a
  // repeat because kItem already holds that member. Faults inside a lock are reported with the
  // full path, such as data.lock.locked_by.
  expect_cases<DataResponse<Item>>({
      {item_with(""), true},
      {item_with(R"("mime_type":null,"lock":null,"created_by":null,"created_at":null)"), true},
      {item_with(R"("size_bytes":1)"), false, "repeated member \"size_bytes\""},
      {R"({"data":{"ulid":"u","name":"n","version_number":1}})", false,
       "missing member \"size_bytes\" in Item"},
      {R"({"data":{"ulid":"u","name":"n","size_bytes":1}})", false,
       "missing member \"version_number\" in Item"},
      {R"({"data":{"ulid":null,"name":"n","size_bytes":1,"version_number":1}})", false,
       "data.ulid: expected a string, found null"},
      {item_with(R"("created_at":"2024-01-02 03:04:05")"), false, "data.created_at: not an RFC"},
      {item_with(R"("created_at":"2024-02-30T03:04:05Z")"), false, "not an RFC 3339"},
      {item_with(R"("created_at":1700000000)"), false, "expected a date-time string"},
      {item_with(R"("lock":{"locked_by":{"id":1,"name":"x"}})"), false,
       "data.lock: missing member \"expires_at\" in Lock"},
      {item_with(R"("lock":{"locked_by":{"id":1},"expires_at":"2024-01-02T03:04:05Z"})"), false,
       "data.lock.locked_by: missing member \"name\""},
      {item_with(R"("created_by":{"id":"1","name":"x"})"), false, "data.created_by.id"},
  });

  // Compares the whole record with one that has just four fields set, so the defaults of all
  // absent members are checked as well.
  const Item bare = read_ok<DataResponse<Item>>(item_with("")).data;
  Item expected_bare;
  expected_bare.ulid = "01H";
  expected_bare.name = "a.txt";
  expected_bare.size_bytes = 5;
  expected_bare.version_number = 2;
  EXPECT_EQ(bare, expected_bare);

  // Fills the optional members and mixes the accepted date-time spellings: a space for the T,
  // lower-case t and z, and a "UTC" suffix.
  const Item full = read_ok<DataResponse<Item>>(item_with(
                                                    R"("mime_type":"text/plain","extension":"txt",
      "folder_ulid":"F","created_by":{"id":3,"name":"C"},
      "created_at":"2024-01-02 12:00:00.5+02:00","updated_at":"2024-01-02t10:00:00z",
      "thumbnail_url":"https://t/x","lock":{"item_ulid":null,"locked_by":{"id":4,"name":"L"},
      "locked_at":null,"expires_at":"2024-01-02T11:00:00UTC"})"))
                        .data;
  EXPECT_EQ(full.mime_type, "text/plain");
  EXPECT_EQ(full.created_by, (Actor{3, "C"}));
  // Space for T, half a second, +02:00: two hours earlier in UTC, fraction kept.
  EXPECT_EQ(full.created_at, at("2024-01-02T10:00:00.5Z"));
  EXPECT_EQ(full.updated_at, at("2024-01-02T10:00:00Z"));
  ASSERT_TRUE(full.lock);
  EXPECT_EQ(full.lock->locked_by, (Actor{4, "L"}));
  // The lock text has no is_own, and a lock not marked as one's own counts as someone else's.
  EXPECT_FALSE(full.lock->is_own);
  EXPECT_EQ(full.lock->locked_at, std::nullopt);
  EXPECT_EQ(full.lock->expires_at, at("2024-01-02T11:00:00Z"));

  EXPECT_EQ(read_ok<DataResponse<Item>>(item_with("")).data.size_bytes, 5);
  // A negative size is read as sent. The reader checks the kind of a number, not whether it makes
  // sense, so code using the record cannot assume that sizes are zero or more.
  EXPECT_EQ(read_ok<DataResponse<Item>>(R"({"data":{"ulid":"u","name":"n","size_bytes":-3,
      "version_number":1}})")
                .data.size_bytes,
            -3);
}

TEST(Records, LockAndVersions) {
  // The two members a lock needs, without the enclosing braces, so that rows can append to them.
  const std::string holder =
      R"("locked_by":{"id":1,"name":"x"},"expires_at":"2024-01-02T03:04:05Z")";
  // Absent and null are not the same for is_own: leaving it out is fine, null is refused.
  // locked_at accepts both, while expires_at must be a real time.
  expect_cases<DataResponse<Lock>>({
      {"{\"data\":{" + holder + "}}", true},
      {"{\"data\":{" + holder + ",\"locked_at\":null}}", true},
      {"{\"data\":{" + holder + ",\"is_own\":null}}", false, "data.is_own: expected a boolean"},
      {"{\"data\":{" + holder + ",\"is_own\":1}}", false, "expected a boolean"},
      {R"({"data":{"locked_by":{"id":1,"name":"x"},"expires_at":null}})", false, "data.expires_at"},
  });
  EXPECT_TRUE(
      read_ok<DataResponse<Lock>>("{\"data\":{" + holder + ",\"is_own\":true}}").data.is_own);

  // Opens an object and leaves it unclosed. Each use adds further members, if any, and then the
  // closing brace.
  const std::string version =
      R"({"version_number":1,"size_bytes":2,"sha256":"ab","created_at":"2024-01-02T03:04:05Z")";
  // An empty list is valid, a null list is not. One bad element fails the whole reply, and its
  // index, counted from zero, appears in the error.
  expect_cases<ListResponse<ItemVersion>>({
      {"{\"data\":[]}", true},
      {"{\"data\":[" + version + "}," + version + ",\"is_current\":true}]}", true},
      {"{\"data\":[" + version + ",\"created_at\":null}]}", false, "repeated member"},
      {R"({"data":[{"version_number":1,"size_bytes":2,"sha256":"ab"}]})", false,
       "data[0]: missing member \"created_at\""},
      {"{\"data\":null}", false, "data: expected an array, found null"},
  });
  const auto versions =
      read_ok<ListResponse<ItemVersion>>("{\"data\":[" + version + "}," + version +
                                         ",\"is_current\":true,\"comment\":\"c\"}]}")
          .data;
  ASSERT_EQ(versions.size(), 2u);
  // The first version does not mention is_current, which reads as false.
  EXPECT_FALSE(versions[0].is_current);
  EXPECT_TRUE(versions[1].is_current);
  EXPECT_EQ(versions[1].comment, "c");
}

// Every valid date-time text reads as its instant, whatever its year: a
// lock that "never expires" in 9999 is held, not long expired.
TEST(Records, DateTimesOfAnyYearReadAsTheirInstants) {
  struct DateCase {
    std::string text;
    std::string utc;  // the instant, as the store writes it
  };
  // The years 1677 and 2262 lie just outside what a signed 64-bit count of nanoseconds since 1970
  // can hold, so these rows fail if times are kept that way. The leap second 23:59:60 becomes the
  // next midnight. Midnight at +23:59 is 00:01 UTC on the day before, and at -23:59 it is 23:59
  // UTC on the same day.
  const DateCase cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"1677-09-20T00:00:00Z", "1677-09-20T00:00:00+00:00"},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
      {"2024-01-02T00:00:00+23:59", "2024-01-01T00:01:00+00:00"},
      {"2024-01-02T00:00:00-23:59", "2024-01-02T23:59:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lock =
        read_ok<DataResponse<Lock>>(R"({"data":{"locked_by":{"id":1,"name":"x"},"locked_at":")" +
                                    c.text + R"(","expires_at":")" + c.text + "\"}}");
    // Compares text rather than instants, so an error in the parser cannot hide by also being in
    // the expected value.
    EXPECT_EQ(
        zavo_core::time::format_rfc3339(lock.data.expires_at, zavo_core::time::UtcSuffix::PlusZero),
        c.utc);
    // One field is optional and the other required, yet the same text must give the same instant
    // in both.
    EXPECT_EQ(lock.data.locked_at, lock.data.expires_at);
  }
  const auto held = read_ok<DataResponse<Lock>>(
      R"({"data":{"locked_by":{"id":1,"name":"x"},"expires_at":"9999-12-31T23:59:59Z"}})");
  // Compares with the current time, as a check for expiry would. An instant that wrapped around
  // could land in the past and make the lock look expired.
  EXPECT_GT(held.data.expires_at, zavo_core::time::system_clock().now());
}

TEST(Records, FoldersAndTree) {
  // Counts may be null or negative but not fractional. The private flag may be left out, yet not
  // be null.
  expect_cases<DataResponse<Folder>>({
      {R"({"data":{"ulid":"F","name":"n","items_count":null,"children_count":-2}})", true},
      {R"({"data":{"ulid":"F","name":"n","private":null}})", false, "data.private"},
      {R"({"data":{"ulid":"F","name":"n","items_count":1.5}})", false, "data.items_count"},
  });
  const Folder folder = read_ok<DataResponse<Folder>>(
                            R"({"data":{"ulid":"F","name":"n","items_count":null,
      "children_count":-2,"private":true,"parent_ulid":null}})")
                            .data;
  // The JSON member "private" fills is_private. The null items_count and parent_ulid must leave
  // the same record as if they had not been sent.
  Folder expected_folder;
  expected_folder.ulid = "F";
  expected_folder.name = "n";
  expected_folder.is_private = true;
  expected_folder.children_count = -2;
  EXPECT_EQ(folder, expected_folder);

  // Children may be left out but not be null. Errors in nested nodes carry an index for each
  // level, as in data[0].children[0].
  expect_cases<ListResponse<FolderTreeNode>>({
      {R"({"data":[{"ulid":"a","name":"A"}]})", true},
      {R"({"data":[{"ulid":"a","name":"A","children":null}]})", false,
       "data[0].children: expected an array, found null"},
      {R"({"data":[{"ulid":"a","name":"A","children":[{"ulid":"b"}]}]})", false,
       "data[0].children[0]: missing member \"name\""},
      {R"({"data":[{"ulid":"a","ulid":"a","name":"A"}]})", false, "repeated member \"ulid\""},
  });
  // Three levels deep, so a reader that stopped after the direct children would lose node "c" and
  // its flag.
  const auto tree = read_ok<ListResponse<FolderTreeNode>>(
                        R"({"data":[{"ulid":"a","name":"A","has_children":true,"children":[
          {"ulid":"b","name":"B","children":[{"ulid":"c","name":"C","system_generated":true}]}]}]})")
                        .data;
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree[0].has_children);
  ASSERT_EQ(tree[0].children.size(), 1u);
  ASSERT_EQ(tree[0].children[0].children.size(), 1u);
  EXPECT_EQ(tree[0].children[0].children[0].ulid, "c");
  EXPECT_TRUE(tree[0].children[0].children[0].system_generated);
  EXPECT_TRUE(read_ok<ListResponse<FolderTreeNode>>(R"({"data":[{"ulid":"a","name":"A"}]})")
                  .data[0]
                  .children.empty());
}

TEST(Records, PaginatedListings) {
  const std::string items = "[{" + kItem + "}]";
  // Members of meta may be absent, as the empty object below shows, but a null or fractional
  // number in them is refused.
  expect_cases<Paginated<Item>>({
      {"{\"data\":" + items + ",\"meta\":{\"current_page\":1.0}}", false, "meta.current_page"},
      {"{\"data\":" + items + ",\"meta\":{\"total\":null}}", false, "meta.total"},
      {"{\"meta\":{}}", false, "missing member \"data\""},
      // One malformed date-time fails the whole listing.
      {"{\"data\":[{" + kItem + "},{" + kItem + ",\"updated_at\":\"2024-01-02T03:04:05\"}]}", false,
       "data[1].updated_at"},
  });
  // A missing meta and a null one both read as no paging information. An empty object is
  // different: it gives a PageMeta with its default values.
  EXPECT_EQ(read_ok<Paginated<Item>>("{\"data\":" + items + "}").meta, std::nullopt);
  EXPECT_EQ(read_ok<Paginated<Item>>("{\"data\":" + items + ",\"meta\":null}").meta, std::nullopt);
  EXPECT_EQ(read_ok<Paginated<Item>>("{\"data\":" + items + ",\"meta\":{}}").meta, PageMeta{});
  // The four numbers all differ, so two swapped members would show up in the comparison.
  const auto page = read_ok<Paginated<Item>>(
      "{\"data\":" + items +
      R"(,"meta":{"current_page":2,"last_page":3,"per_page":100,"total":250}})");
  EXPECT_EQ(page.meta, (PageMeta{2, 3, 100, 250}));
  EXPECT_EQ(page.data.size(), 1u);
}

TEST(Records, ChangeFeed) {
  // Left without its closing brace, so that rows can add a payload or an actor before closing it.
  const std::string event = R"({"id":7,"type":"item.updated","occurred_at":"2024-01-02T03:04:05Z")";
  // The cursor and has_more are required even when the list is empty, so a reply lacking either is
  // refused rather than read with a made-up value. A payload may hold any JSON, but a syntax error
  // inside it still fails the whole reply.
  expect_cases<ChangesResponse>({
      {R"({"data":[],"next_cursor":5,"has_more":false})", true},
      {R"({"data":[],"next_cursor":5})", false, "missing member \"has_more\""},
      {R"({"data":[],"has_more":false})", false, "missing member \"next_cursor\""},
      {R"({"data":[],"next_cursor":5,"has_more":null})", false, "has_more"},
      {"{\"data\":[" + event + ",\"payload\":[1,{\"a\":\"b\"}]}],\"next_cursor\":8," +
           "\"has_more\":true}",
       true},
      {"{\"data\":[" + event + ",\"payload\":{\"a\":1,}}],\"next_cursor\":8,\"has_more\":true}",
       false, "parse error"},
      {R"({"data":[{"id":7,"type":"t"}],"next_cursor":8,"has_more":true})", false,
       "data[0]: missing member \"occurred_at\""},
  });
  const auto feed =
      read_ok<ChangesResponse>("{\"data\":[" + event + "}," + event +
                               ",\"payload\":{\"n\":1},\"actor\":{\"id\":2,\"name\":\"B\"}," +
                               "\"item_ulid\":\"I\"}],\"next_cursor\":9,\"has_more\":true}");
  ASSERT_EQ(feed.data.size(), 2u);
  // An event sent without a payload holds a JSON null, so it can be inspected without first
  // testing for presence.
  EXPECT_TRUE(feed.data[0].payload.is_null());
  EXPECT_EQ(feed.data[1].payload, nlohmann::json({{"n", 1}}));
  EXPECT_EQ(feed.data[1].actor, (Actor{2, "B"}));
  EXPECT_EQ(feed.data[1].item_ulid, "I");
  EXPECT_EQ(feed.data[1].occurred_at, at("2024-01-02T03:04:05Z"));
  EXPECT_EQ(feed.next_cursor, 9);
  EXPECT_TRUE(feed.has_more);
}

TEST(Records, SubscriptionsReadAndWrite) {
  // A list of rejected entries may be absent but not null, and the same goes for
  // include_subfolders.
  expect_cases<SubscriptionsReplaced>({
      {R"({"data":[]})", true},
      {R"({"data":[],"rejected":null})", false, "rejected: expected an array"},
      {R"({"data":[{"include_subfolders":null}]})", false, "data[0].include_subfolders"},
  });
  // The second entry names no folder and omits include_subfolders, which reads as false. Rejected
  // entries are kept as raw JSON of whatever kind, here a number, a string and a null.
  const auto replaced = read_ok<SubscriptionsReplaced>(
      R"({"data":[{"folder_ulid":"F","include_subfolders":true},{"folder_ulid":null}],
          "rejected":[1,"two",null]})");
  EXPECT_EQ(replaced.data, (std::vector<Subscription>{{"F", true}, {std::nullopt, false}}));
  EXPECT_EQ(replaced.rejected, (std::vector<nlohmann::json>{1, "two", nullptr}));
  EXPECT_TRUE(read_ok<SubscriptionsReplaced>(R"({"data":[]})").rejected.empty());

  // A subscription without a folder is written with an explicit null rather than with the member
  // left out, and the false flag is written too.
  EXPECT_EQ(write_subscription({std::nullopt, false}).dump(),
            R"({"folder_ulid":null,"include_subfolders":false})");
  EXPECT_EQ(write_subscription({"F", true}).dump(),
            R"({"folder_ulid":"F","include_subfolders":true})");
}

TEST(Records, DevicesAndWebLogin) {
  // Holds the required device members and no closing brace, so the rows can append scopes before
  // closing the object.
  const std::string device = R"({"id":"d","name":"Mac","device_os":"macos","device_hostname":"h")";
  // The device is itself required, and its faults are located by path: the number among the scopes
  // is reported as data.device.scopes[1].
  expect_cases<DataResponse<DevicePairResponse>>({
      {R"({"data":{"token":"t","device":)" + device + "}}}", true},
      {R"({"data":{"token":"t"}})", false, "missing member \"device\""},
      {R"({"data":{"token":"t","device":)" + device + R"(,"scopes":["a",1]}}})", false,
       "data.device.scopes[1]"},
      {R"({"data":{"token":"t","device":{"id":"d","name":"Mac","device_os":"macos"}}})", false,
       "data.device: missing member \"device_hostname\""},
  });
  const auto paired = read_ok<DataResponse<DevicePairResponse>>(
                          R"({"data":{"token":"t","device":)" + device +
                          R"(,"scopes":["sync","read"],"last_used_at":"2024-01-02T03:04:05Z"}}})")
                          .data;
  EXPECT_EQ(paired.device.scopes, (std::vector<std::string>{"sync", "read"}));
  EXPECT_EQ(paired.device.last_used_at, at("2024-01-02T03:04:05Z"));

  // expires_at of a web login is plain text, kept as sent.
  EXPECT_EQ(read_ok<DataResponse<WebLoginResponse>>(
                R"({"data":{"login_url":"https://x/l","expires_at":"soon"}})")
                .data.expires_at,
            "soon");
  // The expiry may be null, but a login without its URL is refused.
  expect_cases<DataResponse<WebLoginResponse>>({
      {R"({"data":{"login_url":"u","expires_at":null}})", true},
      {R"({"data":{"expires_at":"soon"}})", false, "missing member \"login_url\""},
  });
}

TEST(Records, UploadState) {
  // The four required members without the enclosing braces. The last row of the table spells them
  // out again to leave one of them out.
  const std::string base =
      R"("upload_id":"U","status":"pending","chunk_size_bytes":1024,"total_chunks":3)";
  // The chunk lists may be absent but not null, and their entries must be integers. An embedded
  // item has to be a complete Item, since one with just a ULID is refused.
  expect_cases<DataResponse<UploadState>>({
      {"{\"data\":{" + base + "}}", true},
      {"{\"data\":{" + base + ",\"missing_chunks\":[0,1.5]}}", false, "data.missing_chunks[1]"},
      {"{\"data\":{" + base + ",\"missing_chunks\":null}}", false, "data.missing_chunks"},
      {"{\"data\":{" + base + ",\"item\":{\"ulid\":\"I\"}}}", false,
       "data.item: missing member \"name\""},
      {"{\"data\":{" + base + ",\"was_conflict\":\"yes\"}}", false, "data.was_conflict"},
      {R"({"data":{"upload_id":"U","status":"pending","total_chunks":3}})", false,
       "missing member \"chunk_size_bytes\""},
  });
  // The upload's own version_number is 4 while the embedded item has 2, so mixing up the two
  // levels would be noticed. Null size and error members are accepted.
  const auto state = read_ok<DataResponse<UploadState>>(
                         "{\"data\":{" + base +
                         R"(,"received_chunks":[0],"missing_chunks":[1,2],"item":{)" + kItem +
                         R"(},"version_number":4,"was_conflict":false,"total_size_bytes":null,
                         "completed_at":"2024-01-02T03:04:05Z","error_code":null}})")
                         .data;
  EXPECT_EQ(state.received_chunks, std::vector<std::int64_t>{0});
  EXPECT_EQ(state.missing_chunks, (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(state.item);
  EXPECT_EQ(state.item->ulid, "01H");
  EXPECT_EQ(state.version_number, 4);
  EXPECT_EQ(state.was_conflict, false);
  EXPECT_EQ(state.total_size_bytes, std::nullopt);
  EXPECT_EQ(state.completed_at, at("2024-01-02T03:04:05Z"));
}

// Each value becomes a node many times the size of its text: a reply of
// nothing but tiny values is refused at a count, not read into gigabytes.
TEST(Records, ARepliesValueCountIsBounded) {
  // Builds a small valid reply followed by an ignored array of count zeros, so with_values(3) ends
  // in "x":[0,0,0]. The zeros are in a member the record does not use, which shows that skipped
  // values count towards the limit.
  const auto with_values = [](std::size_t count) {
    std::string text = R"({"data":{"cursor":1},"x":[)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text + "]}";
  };
  // The object, "data", its cursor and the array count too.
  EXPECT_TRUE(read_reply<DataResponse<Cursor>>(with_values(json::kMaxValues - 4)));
  // One zero more than the reply above: four values around the array plus kMaxValues - 3 inside it
  // make kMaxValues + 1, the first count that is refused.
  auto refused = read_reply<DataResponse<Cursor>>(with_values(json::kMaxValues - 3));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().typed()->is<zavo_core::error::Error::Json>());
  EXPECT_NE(refused.error().text().find("more than"), std::string::npos) << refused.error().text();
}

TEST(Records, DeepNestingFailsInsteadOfOverflowing) {
  // The brackets match, so the text is valid JSON and its depth is the reason for refusing it.
  // They sit under an unknown member, so the limit must hold while skipping too. A reader that
  // recursed without a limit could exhaust the stack here.
  const std::string deep =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"data\":{\"cursor\":1}}";
  auto result = read_reply<DataResponse<Cursor>>(deep);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("nesting"), std::string::npos) << result.error().text();
}

}  // namespace
}  // namespace zavo_api::records
