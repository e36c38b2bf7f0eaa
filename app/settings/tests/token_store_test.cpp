/*
 * Checks where an API token ends up and where it is read from: the Secret Service keychain first,
 * and a file in the app data folder when the keychain cannot serve. The fixture gives a test its
 * own keyring and home folder through environment variables, so the calls under test find both
 * without being passed them. Tests then change the keychain's state, by removing items, locking it
 * or pointing the bus address at nothing, and compare what load, store and delete return, write
 * and log.
 */
#include "quilo_ruzorur/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "private_keyring.hpp"
#include "test_support.hpp"

namespace QuiloRuzorur::settings {
namespace {

namespace fs = std::filesystem;
using QuiloRuzorur::testing::LogCapture;
using QuiloRuzorur::testing::PrivateKeyring;
using QuiloRuzorur::testing::read_file;
using QuiloRuzorur::testing::ScopedEnv;
using QuiloRuzorur::testing::TempFolder;
using QuiloRuzorur::testing::write_file;

// No socket exists at this path, so connecting fails and the keychain counts as unreachable.
constexpr const char* kNoBus = "unix:path=/nonexistent/quilo-test-bus";

// Masks off the file type bits, so a regular file with mode 0100600 compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Member order matters: env_ reads home_.path() in its initializer, so home_ must be declared
// before it. Destruction runs in reverse, which restores the environment before the folder and the
// keyring objects go.
class TokenStoreTest : public ::testing::Test {
 protected:
  PrivateKeyring keyring_;
  TempFolder home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  fs::path app_data() const { return home_ / "Library/Application Support/QuiloRuzorur"; }
  void SetUp() override { env_.set("DBUS_SESSION_BUS_ADDRESS", keyring_.address()); }
};

TEST_F(TokenStoreTest, NamesOfItemsAndFiles) {
  EXPECT_EQ(keychain_account_name("primary").value(), "api-token");
  EXPECT_EQ(keychain_account_name("Primary").value(), "api-token:Primary");
  EXPECT_EQ(token_fallback_path("primary").value(), app_data() / "token");
  EXPECT_EQ(token_fallback_path("Primary").value(), app_data() / "token-Primary");
  for (const char* bad : {"", "../x", ".hidden", "a/b", "a b"}) {
    EXPECT_FALSE(keychain_account_name(bad)) << bad;
    EXPECT_FALSE(token_fallback_path(bad)) << bad;
    EXPECT_FALSE(load_token(bad)) << bad;
    EXPECT_FALSE(store_token(bad, "tok")) << bad;
    delete_token(bad);
  }
  // Neither computing a path nor a rejected name may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(app_data()));
}

// Keychain {item, none, unreachable, locked} x fallback file {absent,
// "f1le-tok\n", "   \n", unreadable}: what load_token answers.
TEST_F(TokenStoreTest, LoadTable) {
  // These values only label the trace output; the caller must bring the keychain into the matching
  // state before calling check.
  enum class Keychain { Item, None, Unreachable, Locked };
  enum class File { Absent, Token, Padded, Blank, Unreadable };
  struct Row {
    File file;
    std::optional<std::string> token;  // nullopt with `fails` false: none
    bool fails = false;
  };
  auto prepare_file = [&](File file) {
    const fs::path path = token_fallback_path("work").value();
    // Clears what the previous row left, which may be a folder instead of a file.
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    if (file == File::Token) write_file(path, "f1le-tok\n");
    // Unicode white space of every width: vertical tab, NEL, NBSP, ideographic space.
    if (file == File::Padded)
      write_file(path,
                 "\v\xC2\x85\xC2\xA0"
                 "f1le-tok\xE3\x80\x80\v\r\n");
    if (file == File::Blank) write_file(path, " \v \n");
    // A folder in the file's place cannot be read, not even by root.
    if (file == File::Unreadable) fs::create_directories(path);
  };
  // A failed ASSERT leaves only this lambda: the remaining rows are skipped, but the test goes on
  // with the next keychain state.
  auto check = [&](Keychain keychain, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::Message() << "keychain " << static_cast<int>(keychain) << " file "
                                        << static_cast<int>(row.file));
      prepare_file(row.file);
      auto loaded = load_token("work");
      if (row.fails) {
        ASSERT_FALSE(loaded);
        for (const auto& cause : loaded.error().causes()) {
          EXPECT_EQ(cause.find("-tok"), std::string::npos) << "no token in an error text";
        }
      } else {
        ASSERT_TRUE(loaded) << loaded.error().text();
        // Compares optionals, so a blank file, which yields an empty token, stays distinct from no
        // token at all.
        EXPECT_EQ(*loaded, row.token);
      }
    }
  };
  const std::vector<Row> without_keychain_token = {{File::Token, "f1le-tok"},
                                                   {File::Padded, "f1le-tok"},
                                                   {File::Blank, ""},
                                                   {File::Unreadable, std::nullopt, true}};

  // The surrounding spaces must survive: a keychain token is returned as stored, while file tokens
  // are trimmed.
  ASSERT_TRUE(secret_service_keychain().store("api-token:work", " kc-tok "));
  check(Keychain::Item, {{File::Absent, " kc-tok "},
                         {File::Token, " kc-tok "},
                         {File::Blank, " kc-tok "},
                         {File::Unreadable, " kc-tok "}});

  ASSERT_TRUE(secret_service_keychain().remove("api-token:work"));
  auto rows = without_keychain_token;
  rows.push_back({File::Absent, std::nullopt});
  check(Keychain::None, rows);

  {
    // The inner scope restores the working bus address before the keychain is used again below.
    ScopedEnv unreachable("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    rows = without_keychain_token;
    // With no file to fall back on, an unreachable keychain is an error, whereas an empty one
    // simply means no token.
    rows.push_back({File::Absent, std::nullopt, true});
    check(Keychain::Unreachable, rows);
  }

  // Stored before locking, so an item exists that the locked keyring withholds; rows still holds
  // the unreachable expectations, which apply here too.
  ASSERT_TRUE(secret_service_keychain().store("api-token:work", "kc-tok"));
  keyring_.lock();
  check(Keychain::Locked, rows);
  ASSERT_TRUE(store_token("primary", "x"));
  EXPECT_TRUE(fs::exists(token_fallback_path("primary").value()))
      << "a locked keyring takes no new item: the token went to the file";
}

TEST_F(TokenStoreTest, StoreGoesToTheKeychainAndDeleteRemovesBoth) {
  ASSERT_TRUE(store_token("primary", "secret-1"));
  EXPECT_EQ(secret_service_keychain().find("api-token").value(), "secret-1");
  // Other Secret Service clients find the item by the same two attributes.
  std::FILE* lookup =
      ::popen("secret-tool lookup service de.ferrix.quilo-connect-desktop account api-token", "r");
  // popen succeeds even if the shell cannot find secret-tool; that case shows up as empty output
  // in the comparison below.
  ASSERT_NE(lookup, nullptr);
  char found[64] = {};
  const size_t n = std::fread(found, 1, sizeof found - 1, lookup);
  ::pclose(lookup);
  EXPECT_EQ(std::string(found, n), "secret-1");
  EXPECT_FALSE(fs::exists(token_fallback_path("primary").value()));
  ASSERT_TRUE(store_token("primary", "secret-2"));
  EXPECT_EQ(load_token("primary").value(), "secret-2") << "the item is replaced, not doubled";

  fs::create_directories(app_data());
  write_file(token_fallback_path("primary").value(), "file-token");
  EXPECT_EQ(load_token("primary").value(), "secret-2") << "the keychain wins over the file";
  delete_token("primary");
  EXPECT_FALSE(fs::exists(token_fallback_path("primary").value()));
  // Would yield "file-token" if only the keychain item had been deleted.
  EXPECT_EQ(load_token("primary").value(), std::nullopt);
  delete_token("primary");  // nothing left: nothing happens
}

TEST_F(TokenStoreTest, StoreFallsBackToAnOwnerOnlyFile) {
  ScopedEnv unreachable("DBUS_SESSION_BUS_ADDRESS", kNoBus);
  ::umask(022);
  const fs::path file = token_fallback_path("work").value();
  {
    // Must exist before the store call, whose warning it captures.
    LogCapture log("QuiloRuzorur::settings");
    ASSERT_TRUE(store_token("work", "fresh-secret")) << "the app data folder is created";
    EXPECT_EQ(read_file(file), "fresh-secret");
    // Under umask 022 a file created with 0666 would get 0644, so 0600 has to come from the store
    // itself.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(log.text(), "warning keychain write failed; token stored in fallback file at \"" +
                              file.string() + "\"\n");
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(store_token("work", "second-secret"));
  EXPECT_EQ(read_file(file), "second-secret");
  EXPECT_EQ(mode_of(file), 0600u) << "an old 0644 file is replaced by a 0600 one";
  EXPECT_EQ(load_token("work").value(), "second-secret");
}

TEST_F(TokenStoreTest, StoreIntoAnUnwritableFolderFailsWithoutALogLine) {
  ScopedEnv unreachable("DBUS_SESSION_BUS_ADDRESS", kNoBus);
  // A regular file in the place of a parent folder blocks creating the app data folder, even for
  // root.
  write_file(home_ / "Library", "a file where the folder should be");
  LogCapture log("QuiloRuzorur::settings");
  auto stored = store_token("work", "the-secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text().find("the-secret"), std::string::npos);
  EXPECT_EQ(log.text(), "");
}

TEST_F(TokenStoreTest, TokenFileThatIsNotUtf8IsAnError) {
  // A keychain item would win over the file and hide the decoding error.
  ASSERT_TRUE(secret_service_keychain().remove("api-token:work"));
  fs::create_directories(app_data());
  // The byte 0xff never occurs in valid UTF-8.
  write_file(token_fallback_path("work").value(), "tok\xff");
  auto loaded = load_token("work");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "token file is not UTF-8 text");
}

}  // namespace
}  // namespace QuiloRuzorur::settings
