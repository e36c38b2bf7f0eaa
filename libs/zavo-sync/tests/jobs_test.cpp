/*
 * Pins down the text form in which jobs are stored. Writing is strict, with one exact string for
 * each job, while reading is lenient about key order, spacing, unknown keys and absent optional
 * fields. Whatever lies outside that has to come back as a typed JSON error. The cases run in
 * tables, and each written form is also read back and compared with the job it came from.
 */
#include "zavo_sync/jobs.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::engine {
namespace {

using Job = JobKind;

TEST(JobPayload, WritesCompactJsonWithTheKindFirstAndAbsentFieldsAsNull) {
  struct Case {
    JobKind job;
    std::string_view tag;
    std::string json;
  };
  // Compared as exact text, so a changed key order, an added space or an omitted null fails here.
  // Quotes in a path are escaped, while a letter such as "ä" is written as it is.
  const Case cases[] = {
      {Job::Download{"01HX"}, "download", R"({"kind":"download","item_ulid":"01HX"})"},
      {Job::Upload{"/r/ä b.txt", std::nullopt, std::nullopt}, "upload",
       R"({"kind":"upload","local_path":"/r/ä b.txt","target_item_ulid":null,"folder_ulid":null})"},
      {Job::Upload{"/r/\"q\"", "01IT", "01FO"}, "upload",
       R"({"kind":"upload","local_path":"/r/\"q\"","target_item_ulid":"01IT","folder_ulid":"01FO"})"},
      {Job::ApplyMove{"01MV"}, "apply_move", R"({"kind":"apply_move","item_ulid":"01MV"})"},
      {Job::ApplyDelete{"01DL"}, "apply_delete", R"({"kind":"apply_delete","item_ulid":"01DL"})"},
      {Job::RefreshFolder{std::nullopt}, "refresh_folder",
       R"({"kind":"refresh_folder","folder_ulid":null})"},
      {Job::RefreshFolder{"01FO"}, "refresh_folder",
       R"({"kind":"refresh_folder","folder_ulid":"01FO"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.job.tag(), c.tag);
    EXPECT_EQ(c.job.to_json(), c.json);
    // Reads the expected text back, so that writer and reader cannot drift apart unnoticed.
    const auto back = JobKind::from_json(c.json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.job) << c.json;
  }
}

TEST(JobPayload, ALocalPathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  const JobKind job = Job::Upload{"/r/\xff.txt", std::nullopt, std::nullopt};
  // The single byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD. The job is still written,
  // but its payload no longer holds the original bytes of the path.
  EXPECT_EQ(job.to_json(),
            "{\"kind\":\"upload\",\"local_path\":\"/r/\xEF\xBF\xBD.txt\",\"target_item_ulid\":"
            "null,\"folder_ulid\":null}");
}

TEST(JobPayload, ReadsAnyKeyOrderExtraKeysAndMissingOrNullOptionalFields) {
  struct Case {
    std::string json;
    JobKind expected;
  };
  // An absent optional field and a null one read the same. A "kind" nested inside an unknown key's
  // value is not taken for the job's own, and a ULID is accepted whatever its form or length.
  const Case cases[] = {
      {R"({"item_ulid":"01A","kind":"download"})", Job::Download{"01A"}},
      {R"( { "extra" : [1, {"kind": "x"}], "item_ulid":"01A", "kind":"apply_delete" } )",
       Job::ApplyDelete{"01A"}},
      {R"({"kind":"upload","local_path":"/p","folder_ulid":null})",
       Job::Upload{"/p", std::nullopt, std::nullopt}},
      {R"({"folder_ulid":"01F","local_path":"/p","kind":"upload","target_item_ulid":"01T"})",
       Job::Upload{"/p", "01T", "01F"}},
      {R"({"kind":"refresh_folder"})", Job::RefreshFolder{std::nullopt}},
      {R"({"kind":"apply_move","item_ulid":"not-a-ulid-of-any-length"})",
       Job::ApplyMove{"not-a-ulid-of-any-length"}},
      // An unknown key may repeat; only known ones may not.
      {R"({"kind":"download","item_ulid":"01A","x":1,"x":2})", Job::Download{"01A"}},
  };
  for (const auto& c : cases) {
    const auto job = JobKind::from_json(c.json);
    ASSERT_TRUE(job) << c.json << ": " << job.error().text();
    EXPECT_EQ(*job, c.expected) << c.json;
  }
}

TEST(JobPayload, RefusesWhatTheWriterNeverProducesWithAJsonError) {
  // The refusals fall into groups: empty text or text after the object, a value that is no object,
  // a kind that is missing, null, miscased or unknown, a known key given twice even with equal
  // values, a required field that is missing, null or of the wrong type, and bytes that are not
  // UTF-8. The reader refuses such bytes where the writer replaces them.
  const char* const bad[] = {
      "",
      R"({"kind":"download","item_ulid":"01A"} x)",
      R"({"kind":"download","item_ulid":"01A"}{})",
      R"(["download"])",
      R"("download")",
      R"({"item_ulid":"01A"})",
      R"({"kind":null,"item_ulid":"01A"})",
      R"({"kind":"Download","item_ulid":"01A"})",
      R"({"kind":"rename","item_ulid":"01A"})",
      R"({"kind":"download","kind":"download","item_ulid":"01A"})",
      R"({"kind":"download"})",
      R"({"kind":"download","item_ulid":null})",
      R"({"kind":"download","item_ulid":42})",
      R"({"kind":"download","item_ulid":"01A","item_ulid":"01B"})",
      R"({"kind":"upload","target_item_ulid":"01T"})",
      R"({"kind":"upload","local_path":"/p","folder_ulid":"01F","folder_ulid":null})",
      R"({"kind":"refresh_folder","folder_ulid":7})",
      "{\"kind\":\"download\",\"item_ulid\":\"\xff\"}",
  };
  for (const char* text : bad) {
    const auto job = JobKind::from_json(text);
    ASSERT_FALSE(job) << text;
    // Guards the dereference in the next check, as an error need not have a typed form.
    ASSERT_NE(job.error().typed(), nullptr) << text;
    EXPECT_TRUE(job.error().typed()->is<zavo_core::error::Error::Json>()) << text;
    EXPECT_FALSE(job.error().text().empty()) << text;
  }
}

}  // namespace
}  // namespace zavo_sync::engine
