/*
 * Checks how settings are written to and read back from settings.json: the exact text, the file
 * modes, what a failed save leaves behind, and the error texts for unreadable documents. The
 * fixture points HOME at a temporary folder, so Settings::save() and Settings::load() find their
 * file there without being given a path. Several save tests share the fully filled value from
 * rich_settings(). The table from read_cases() puts each document through read_settings() and then
 * through load(). The last two tests cover bytes that are not UTF-8, first in the file and then in
 * HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "files.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "test_support.hpp"

namespace QuiloRuzorur::settings {
namespace {

namespace fs = std::filesystem;
using QuiloRuzorur::testing::LogCapture;
using QuiloRuzorur::testing::read_file;
using QuiloRuzorur::testing::ScopedEnv;
using QuiloRuzorur::testing::TempFolder;
using QuiloRuzorur::testing::write_file;

// Compared byte for byte with the saved file, so indentation, key order, the explicit nulls and
// the missing line end after the last brace all count.
constexpr const char* kDefaultSettingsText = R"({
  "api_base_url": "https://api.quilo.example/",
  "sync_root": "/home/tester/Quilo Ruzorur",
  "poll_interval_secs": 60,
  "paused": false,
  "mappings": [
    {
      "id": "default",
      "folder_id": null,
      "folder_display_path": "Alle Dateien",
      "local_path": "/home/tester/Quilo Ruzorur",
      "include_subfolders": true,
      "enabled": true,
      "excluded_folder_ids": [],
      "excluded_local_paths": []
    }
  ],
  "web_domain": null,
  "windows_legacy_mirror_dehydrated": false,
  "accounts": [],
  "active_account": null
})";

mode_t mode_of(const fs::path& p) {
  // Zeroed because a failed stat() does not stop the test: the function then returns 0, which
  // matches none of the expected modes.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type but keeps the set-id and sticky bits, so a stray one of those would show
  // up as well.
  return st.st_mode & 07777;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Must stay above env_, whose initialiser reads the folder's path.
  TempFolder home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  fs::path file() const { return home_ / "Library/Application Support/QuiloRuzorur/settings.json"; }
};

TEST_F(SettingsFileTest, SavingTheDefaultsWritesTheGoldenText) {
  Settings defaults;
  {
    // The golden text names /home/tester, so the defaults are built under that HOME. The block
    // closes before save(), which has to see the fixture's temporary HOME again.
    ScopedEnv fixed("HOME", "/home/tester");
    fixed.set("ZAVO_API_URL", "https://api.quilo.example/");
    defaults = Settings::defaults();
  }
  ::umask(022);
  ASSERT_TRUE(defaults.save()) << "the application data folder is created on the way";
  EXPECT_EQ(read_file(file()), kDefaultSettingsText);
  // Under a umask of 022 a file requested with 0666 would end up 0644 and a folder requested with
  // 0777 would end up 0755, so the tighter modes have to come from the save itself.
  EXPECT_EQ(mode_of(file()), 0600u) << "whatever the umask leaves";
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
}

TEST_F(SettingsFileTest, DefaultsWithoutApiUrlUseTheLoopbackService) {
  // A variable that is not set and one set to the empty text are different cases: the first gives
  // the loopback address, the second is taken as given. Unsetting it here also keeps the result
  // independent of the caller's environment.
  ScopedEnv unset("ZAVO_API_URL", std::nullopt);
  EXPECT_EQ(Settings::defaults().api_base_url, "http://127.0.0.1:8787");
  ScopedEnv empty("ZAVO_API_URL", "");
  EXPECT_EQ(Settings::defaults().api_base_url, "");
}

// Fills the fields with values that are easy to lose on the way: non-ASCII text, a quote, a tab
// and a backslash in a path, and a mapping that leaves out subfolders. The top-level address
// differs from that of the active account "work", so a round trip that compares equal also shows
// that neither save() nor read_settings() brings the two into line.
Settings rich_settings() {
  SyncMapping photos{"m1",  "01HZY8K2", "Fotos/Ürlaub",     "/home/jörg/Bilder 📷",
                     false, true,       {"01HZA", "01HZB"}, {"/home/jörg/Bilder 📷/tmp"}};
  AccountSettings work{"work", "Arbeit", "https://work.example/", "/home/jörg/Arbeit",
                       0,      {photos}, "work.example",          true};
  Settings s;
  s.api_base_url = "https://quilo.example/";
  s.sync_root = "/home/jörg/Quilo \"Ruzorur\"\t\\";
  // The largest 64-bit count. One more, 18446744073709551616, is refused in the reading table.
  s.poll_interval_secs = 18446744073709551615u;
  s.paused = true;
  s.mappings = {photos};
  s.web_domain = "quilo.example";
  s.windows_legacy_mirror_dehydrated = true;
  // The second account gives just four values, so its remaining fields are saved and read back at
  // their defaults.
  s.accounts = {work, AccountSettings{"primary", "quilo.example", "https://quilo.example/", "/q"}};
  s.active_account = "work";
  return s;
}

TEST_F(SettingsFileTest, WhatASaveWroteReadsBackEqual) {
  const Settings saved = rich_settings();
  ASSERT_TRUE(saved.save());
  const std::string text = read_file(file());
  EXPECT_NE(text.find("/home/jörg/Bilder 📷"), std::string::npos) << "non-ASCII stays unescaped";
  auto read = read_settings(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, saved);
}

TEST_F(SettingsFileTest, ASaveMakesTheFileTheUsersAlone) {
  fs::create_directories(file().parent_path());
  write_file(file(), "old");
  // Starts from a file that others may read, because a save that kept the old file's mode would
  // pass on a fresh file and fail here.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_TRUE(rich_settings().save());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_settings(read_file(file())).value(), rich_settings());
}

TEST_F(SettingsFileTest, SettingsFileThatIsAFolderFailsTheSave) {
  // The folder has something in it, so it can neither be replaced by renaming a file over it nor
  // be removed as an empty folder.
  fs::create_directories(file() / "inside");
  Settings s = rich_settings();
  auto saved = s.save();
  ASSERT_FALSE(saved);
  ASSERT_NE(saved.error().typed(), nullptr);
  EXPECT_TRUE(saved.error().typed()->is<zavo_core::error::Error::Io>()) << saved.error().text();
  EXPECT_EQ(s, rich_settings());
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

// Covers a failure at the last step, when the new text has been written and just has to take the
// old file's place.
TEST_F(SettingsFileTest, AFailedRenameLeavesTheOldFileWhole) {
  fs::create_directories(file().parent_path());
  write_file(file(), "the old settings");
  // Stands in for rename() and reports failure the way it does, with -1 and errno set, since a
  // real I/O error is hard to bring about in a test.
  auto failing_rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  auto written = detail::write_file_atomically(file(), "new text", failing_rename);
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(file()), "the old settings");
  // The one entry is settings.json itself, so the temporary file has been removed after the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(SettingsFileTest, APathThatIsNotUtf8IsNotWritten) {
  fs::create_directories(file().parent_path());
  write_file(file(), "the old settings");
  Settings s = rich_settings();
  // The byte 0xFF occurs nowhere in valid UTF-8. It sits in a mapping inside an account, so the
  // path check has to reach nested paths and not just the top-level ones.
  s.accounts[0].mappings[0].local_path = "/home/\xff";
  auto saved = s.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "json: path contains invalid UTF-8 characters");
  // The conversion to JSON has to fail before the file is touched, or the old settings would be
  // lost.
  EXPECT_EQ(read_file(file()), "the old settings");
  EXPECT_FALSE(write_mappings_compact(s.accounts[0].mappings));
}

TEST(SettingsJsonTest, CompactMappingFormHasNoWhitespaceAndKeepsTheKeyOrder) {
  SyncMapping m{"a b", std::nullopt, "Alle Dateien", "/x y", true, false, {"f"}, {}};
  auto text = write_mappings_compact({m});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"id":"a b","folder_id":null,"folder_display_path":"Alle Dateien",)"
                   R"("local_path":"/x y","include_subfolders":true,"enabled":false,)"
                   R"("excluded_folder_ids":["f"],"excluded_local_paths":[]}])");
  // dump() without an argument adds no whitespace. The texts can match only if the JSON value
  // keeps its keys in insertion order; a plain nlohmann::json would sort them and put "enabled"
  // first.
  EXPECT_EQ(mappings_to_json({m}).value().dump(), *text);
}

// The unknown key "x" is ignored, and the keys left out take the defaults of SyncMapping. A null
// is refused for local_path, and column 27 is where that null ends in the compact text.
TEST(SettingsJsonTest, MappingArgumentIsReadByTheFileRules) {
  auto ok = read_mapping(nlohmann::json::parse(R"({"id":"m","local_path":"/p","x":[1]})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (SyncMapping{"m", std::nullopt, std::nullopt, "/p"}));
  auto bad = read_mapping(nlohmann::json::parse(R"({"id":"m","local_path":null})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: invalid type: null, expected path string at line 1 column 27");
}

// One document, and what reading it gives: an error text (empty when the
// document reads) and, for a document that reads, a check of the value.
struct ReadCase {
  const char* name;
  std::string bytes;
  // Held without the "json: " prefix, because the log line written by load() quotes the bare text
  // while the error from read_settings() carries the prefix.
  std::string error;
  std::function<void(const Settings&)> check = nullptr;
};

// 75 characters long, which the rows that append to it rely on: in "trailing text" the space is
// column 76 and the x is column 77.
const std::string kMinimal =
    R"({"api_base_url":"https://a.example/","poll_interval_secs":0,"paused":false})";

// The columns are exact. For a wrong value the column is that of its last character: in "negative
// count" the value starts at column 42, so -1 ends at 43. For a missing field it is the closing
// brace, and for a repeated key the end of the second key. In "deep nesting" five characters come
// before the brackets, so column 131 is the 126th bracket and the reader gives up long before the
// 100000th.
std::vector<ReadCase> read_cases() {
  const std::string bom = "\xEF\xBB\xBF";
  return {
      {"three required keys", kMinimal, "",
       [](const Settings& s) {
         EXPECT_EQ(s.sync_root, fs::path());
         EXPECT_TRUE(s.mappings.empty());
         EXPECT_EQ(s.poll_interval_secs, 0u);
         EXPECT_FALSE(s.web_domain);
         EXPECT_TRUE(s.accounts.empty());
       }},
      {"missing paused", R"({"api_base_url":"a","poll_interval_secs":5})",
       "missing field `paused` at line 1 column 43"},
      {"minus zero is the count 0",
       R"({"api_base_url":"a","poll_interval_secs":-0,"paused":false,)"
       R"("accounts":[["w","W","b","/w",-0]]})",
       "",
       [](const Settings& s) {
         // An integer -0 counts as 0, both here and in the account, which is written as an array
         // in field order. The next row shows that -0.0 is refused.
         EXPECT_EQ(s.poll_interval_secs, 0u);
         ASSERT_EQ(s.accounts.size(), 1u);
         EXPECT_EQ(s.accounts[0].poll_interval_secs, 0u);
       }},
      {"minus zero as a fraction stays a float",
       R"({"api_base_url":"a","poll_interval_secs":-0.0,"paused":false})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 45"},
      {"negative count", R"({"api_base_url":"a","poll_interval_secs":-1,"paused":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {"fractional count", R"({"api_base_url":"a","poll_interval_secs":60.5,"paused":false})",
       "invalid type: floating point `60.5`, expected u64 at line 1 column 45"},
      {"count with exponent", R"({"api_base_url":"a","poll_interval_secs":6e1,"paused":false})",
       "invalid type: floating point `6e1`, expected u64 at line 1 column 44"},
      {"count as a string", R"({"api_base_url":"a","poll_interval_secs":"60","paused":false})",
       "invalid type: string \"60\", expected u64 at line 1 column 45"},
      {"count beyond u64",
       R"({"api_base_url":"a","poll_interval_secs":18446744073709551616,"paused":false})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 61"},
      {"mappings null",
       R"({"api_base_url":"a","poll_interval_secs":1,"paused":false,"mappings":null})",
       "invalid type: null, expected a sequence at line 1 column 73"},
      {"web domain null",
       R"({"api_base_url":"a","poll_interval_secs":1,"paused":false,"web_domain":null})", "",
       [](const Settings& s) { EXPECT_FALSE(s.web_domain); }},
      {"repeated key",
       R"({"paused":true,"api_base_url":"a","poll_interval_secs":1,"paused":false})",
       "duplicate field `paused` at line 1 column 65"},
      {"array of three", R"(["a","/r",60])",
       "invalid length 3, expected struct Settings with 9 elements at line 1 column 13"},
      {"array of four", R"(["a","/r",60,true])", "",
       [](const Settings& s) {
         // In array form the values go by position, and four are the fewest that work: paused is
         // fourth and has no default, while the five fields after it do.
         EXPECT_EQ(s.api_base_url, "a");
         EXPECT_EQ(s.sync_root, "/r");
         EXPECT_EQ(s.poll_interval_secs, 60u);
         EXPECT_TRUE(s.paused);
       }},
      {"array of ten", R"(["a","/r",60,true,[],null,false,[],null,1])",
       "invalid length 10, expected fewer elements in array at line 1 column 41"},
      {"mapping array of three",
       R"({"api_base_url":"a","poll_interval_secs":1,"paused":false,"mappings":[["m",null,null]]})",
       "invalid length 3, expected struct SyncMapping with 8 elements at line 1 column 85"},
      {"mapping array of four with nulls",
       R"({"api_base_url":"a","poll_interval_secs":1,"paused":false,"mappings":[["m",null,null,"/l"]]})",
       "",
       [](const Settings& s) {
         // Null stands for no value in the second and third places, and the four places left out
         // take their defaults.
         ASSERT_EQ(s.mappings.size(), 1u);
         EXPECT_EQ(s.mappings[0], (SyncMapping{"m", std::nullopt, std::nullopt, "/l"}));
       }},
      {"account defaults and unknown keys everywhere",
       R"({"x":{"deep":[1,{"a":null}]},"api_base_url":"a","poll_interval_secs":1,"paused":false,)"
       R"("accounts":[{"id":"w","label":"W","api_base_url":"b","sync_root":"/w","y":1,)"
       R"("mappings":[{"id":"m","local_path":"/l","z":"?"}]}]})",
       "",
       [](const Settings& s) {
         ASSERT_EQ(s.accounts.size(), 1u);
         // An account may leave out its interval and gets 60, whereas the top-level one is
         // required.
         EXPECT_EQ(s.accounts[0].poll_interval_secs, 60u);
         EXPECT_FALSE(s.accounts[0].paused);
         EXPECT_TRUE(s.accounts[0].mappings[0].include_subfolders);
         EXPECT_TRUE(s.accounts[0].mappings[0].enabled);
       }},
      {"account without label",
       R"({"api_base_url":"a","poll_interval_secs":1,"paused":false,)"
       R"("accounts":[{"id":"w","api_base_url":"b","sync_root":"/w"}]})",
       "missing field `label` at line 1 column 116"},
      {"record as a string", R"("settings")",
       "invalid type: string \"settings\", expected struct Settings at line 1 column 10"},
      {"byte-order mark only", bom, "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark before a document", bom + kMinimal, ""},
      {"two byte-order marks", bom + bom + kMinimal, "expected value at line 1 column 1"},
      {"trailing text", kMinimal + " x", "trailing characters at line 1 column 77"},
      {"NUL byte after the document", kMinimal + std::string(1, '\0'),
       "unexpected NUL byte at line 1 column 76"},
      {"trailing white space", kMinimal + " \r\n\t", ""},
      {"white space only", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"deep nesting", R"({"x":)" + std::string(100000, '[') + "}",
       "recursion limit exceeded at line 1 column 131"},
  };
}

TEST_F(SettingsFileTest, ReadingTable) {
  fs::create_directories(file().parent_path());
  // An ASSERT failing in this loop ends the whole table, while one inside a row's check leaves
  // just that check. The trace names the row in both cases.
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    std::string_view text = c.bytes;
    // read_settings() is given text without its byte-order mark, whereas load() below meets the
    // mark in the file. One mark is removed, so the row with two still fails at column 1.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto read = read_settings(text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      if (c.check) c.check(*read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), "json: " + c.error);
    }

    // Made anew for each row, so the text compared below holds this row's lines alone.
    LogCapture log("QuiloRuzorur::settings");
    const Settings loaded = Settings::load();
    const std::string expected_line =
        "error settings.json could not be parsed (" + c.error +
        ") — starting with DEFAULTS. The existing file is left untouched; fix it rather than "
        "re-pairing. path=\"" +
        file().string() + "\"\n";
    EXPECT_EQ(log.text(), c.error.empty() ? "" : expected_line);
    EXPECT_EQ(read_file(file()), c.bytes) << "loading never writes the file";
    if (!c.error.empty()) {
      EXPECT_EQ(loaded.api_base_url, Settings::defaults().api_base_url);
    }
  }
}

TEST_F(SettingsFileTest, FileThatIsNotUtf8GivesTheDefaultsSilently) {
  fs::create_directories(file().parent_path());
  // Apart from the 0xFF byte this is a complete document with the three required keys, so that
  // byte alone is why the defaults are used.
  const std::string bytes = "{\"api_base_url\":\"\xff\",\"poll_interval_secs\":1,\"paused\":false}";
  write_file(file(), bytes);
  LogCapture log("QuiloRuzorur::settings");
  const Settings loaded = Settings::load();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(loaded.api_base_url, Settings::defaults().api_base_url);
  EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(SettingsFileTest, StartUpReencodesDefaultPathsOfAHomeThatIsNotUtf8) {
  // A cut-off three-byte sequence is one maximal invalid part: one U+FFFD.
  ScopedEnv home("HOME", "/home/j\xE2\x82rg");
  // No settings file is expected under this HOME, so the paths come from the defaults. The sync
  // root, the mapping and the primary account built from them must agree on the same replaced
  // bytes.
  const Settings loaded = Settings::load();
  const std::string expected = "/home/j\xEF\xBF\xBDrg/Quilo Ruzorur";
  EXPECT_EQ(loaded.sync_root.native(), expected);
  ASSERT_EQ(loaded.mappings.size(), 1u);
  EXPECT_EQ(loaded.mappings[0].local_path.native(), expected);
  ASSERT_EQ(loaded.accounts.size(), 1u);
  EXPECT_EQ(loaded.accounts[0].sync_root.native(), expected);
  EXPECT_EQ(loaded.accounts[0].mappings.at(0).local_path.native(), expected);
}

}  // namespace
}  // namespace QuiloRuzorur::settings
