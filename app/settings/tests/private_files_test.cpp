// The files the settings module keeps in the application data folder, as
// start-up and later saves leave them on disk: who may read them, what a
// save killed half-way leaves, and what start-up does with a settings file it
// must not read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "files.hpp"
#include "quilo_ruzorur/logging.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "test_support.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QuiloRuzorur::testing::LogCapture;
using QuiloRuzorur::testing::read_file;
using QuiloRuzorur::testing::ScopedEnv;
using QuiloRuzorur::testing::TempFolder;
using QuiloRuzorur::testing::write_file;

// The api_base_url marks a document that was really read: tests compare the loaded value with it.
constexpr const char* kSettingsText =
    R"({"api_base_url":"https://kept.example/","poll_interval_secs":5,"paused":false})";

// lstat reports on a link itself and not on its target. The mask drops the file type and keeps the
// permission bits along with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Under a umask of 022 a file created with 0666 ends up as 0644, readable by all, so a writer that
// does not restrict its mode shows up. The umask belongs to the whole process, hence its return in
// the destructor.
class PrivateFilesTest : public ::testing::Test {
 protected:
  PrivateFilesTest() : old_mask_(::umask(022)) {}
  ~PrivateFilesTest() override { ::umask(old_mask_); }

  fs::path app_dir() const { return home_ / "Library/Application Support/QuiloRuzorur"; }
  fs::path file() const { return app_dir() / "settings.json"; }

  // Declared before env_, which takes this folder's path as HOME and so places app_dir() inside
  // it.
  TempFolder home_;
  ScopedEnv env_{"HOME", home_.path().string()};
  mode_t old_mask_;
};

// What a start and a day of use write, under a umask of 022: on a fresh
// home, and over files and folders an older version left readable by all.
TEST_F(PrivateFilesTest, EveryFileAndFolderTheModuleWritesIsTheUsersAlone) {
  for (const bool left_wide : {false, true}) {
    SCOPED_TRACE(left_wide ? "over wide files" : "fresh");
    fs::remove_all(home_ / "Library");
    if (left_wide) {
      fs::create_directories(app_dir() / "logs");
      // Modes are set outright here and below, so the starting point does not hang on the umask.
      fs::permissions(app_dir(), fs::perms(0755));
      fs::permissions(app_dir() / "logs", fs::perms(0755));
      for (const auto* name :
           {"settings.json", "sync-root.txt", "token-work", "logs/quiloconnect.log.2025-03-01",
            "logs/quiloconnect.log.2025-03-02"}) {
        // Only settings.json needs real content, because Settings::load() parses it below.
        write_file(app_dir() / name, name == std::string("settings.json") ? kSettingsText : "x");
        fs::permissions(app_dir() / name, fs::perms(0644));
      }
    }
    // One minute before midnight UTC, so that the two-minute step below makes the writer open a
    // second log file.
    zavo_core::time::ManualClock clock{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} +
                                       23h + 59min};
    std::FILE* console = std::tmpfile();
    {
      LoggingOptions options = logging_options();
      options.clock = &clock;
      options.console = console;
      auto guard = start_logging(options);
      ASSERT_TRUE(guard) << guard.error().text();
      Settings settings = Settings::load();
      zavo_core::log::logger("QuiloRuzorur")->info("before midnight");
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (read_file(app_dir() / "logs/quiloconnect.log.2025-03-01").find("before midnight") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      clock.advance(2min);
      zavo_core::log::logger("QuiloRuzorur")->info("after midnight: the writer rotates");
      ASSERT_TRUE(settings.save());
      write_sync_root_file("/home/tester/Quilo Ruzorur");
      MemoryKeychain no_keychain;
      // A keychain that fails forces store_token to write its fallback file, "token-work".
      no_keychain.set_mode(MemoryKeychain::Mode::Failing);
      ASSERT_TRUE(store_token(no_keychain, "work", "secret"));
    }
    zavo_core::log::uninstall();
    std::fclose(console);
    // Shows that the writer really moved to the new day, so the modes checked below cover a file
    // opened by rotation as well.
    ASSERT_NE(read_file(app_dir() / "logs/quiloconnect.log.2025-03-02").find("rotates"),
              std::string::npos);

    // Folders are 0700 and files 0600; the empty name stands for the application folder itself.
    const std::vector<std::pair<std::string, mode_t>> expected = {
        {"", 0700},
        {"settings.json", 0600},
        {"sync-root.txt", 0600},
        {"token-work", 0600},
        {"logs", 0700},
        {"logs/quiloconnect.log.2025-03-01", 0600},
        {"logs/quiloconnect.log.2025-03-02", 0600},
    };
    // Holds what is really on disk. Names in the table are struck off as they are checked, so
    // whatever remains is a file whose mode no one has checked.
    std::set<std::string> listed;
    for (const auto& entry : fs::recursive_directory_iterator(app_dir())) {
      listed.insert(fs::relative(entry.path(), app_dir()).string());
    }
    for (const auto& [name, mode] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode_of(app_dir() / name), mode);
      listed.erase(name);
    }
    // The message is built only if the check fails, so begin() is read only when the set has an
    // element.
    EXPECT_TRUE(listed.empty()) << "a file the table misses: " << *listed.begin();
  }
}

// Saves killed between writing their temporary file and renaming it: the
// next start takes the temporaries away, and nothing else that only looks
// like one.
TEST_F(PrivateFilesTest, StartUpRemovesOnlyTheTemporariesThatKilledSavesLeft) {
  fs::create_directories(app_dir());
  write_file(file(), kSettingsText);
  for (const auto* name : {"settings.json", "token", "token-work"}) {
    // The save runs in a child because it has to die by SIGKILL, which leaves no chance for
    // clean-up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Takes the place of the rename, so the child dies with its temporary file written and the
      // target untouched. If it were never called, the child would exit normally and the
      // WIFSIGNALED check would fail.
      auto killed_before_rename = [](const char*, const char*) { return ::raise(SIGKILL); };
      (void)detail::write_file_atomically(app_dir() / name, "half-saved", killed_before_rename);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(app_dir())) {
    left.insert(entry.path().filename().string());
  }
  ASSERT_EQ(left.size(), 4u) << "three temporaries beside settings.json";

  // Near misses of the form ".name.tmp.number.number". For example, ".settings.json.tmp.12" has
  // one number, "settings.json.tmp.1.2" lacks the leading dot, ".settings.json.tmp.1.x" ends in a
  // letter and ".notes.txt.tmp.1.2" names a file that is not the module's.
  const std::vector<std::string> users_own = {
      ".settings.json.tmp.backup",  ".settings.json.tmp.12",  "settings.json.tmp.1.2",
      ".settings.json.tmp.1.2.bak", ".settings.json.tmp.1.x", ".notes.txt.tmp.1.2",
      ".token-bad id.tmp.1.2",      ".token-.tmp.1.2",        ".settings.json.tmp..2"};
  for (const auto& name : users_own) write_file(app_dir() / name, "the user's");
  // The name fits exactly, but it is a folder with something in it, and it must survive too.
  fs::create_directories(app_dir() / ".settings.json.tmp.3.4" / "inside");

  const Settings loaded = Settings::load();
  EXPECT_EQ(loaded.api_base_url, "https://kept.example/");
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(app_dir())) {
    after.insert(entry.path().filename().string());
  }
  std::set<std::string> expected(users_own.begin(), users_own.end());
  // The three real temporaries are absent from this set, so comparing whole sets proves both that
  // they went and that nothing else did.
  expected.insert({"settings.json", ".settings.json.tmp.3.4"});
  EXPECT_EQ(after, expected);
  EXPECT_EQ(read_file(file()), kSettingsText);
}

// Start-up reads the settings only from a regular file of at most 16 MiB; a
// FIFO does not hang it, and a refused file gets a warning, the defaults
// and no change. A link to a settings file is followed.
TEST_F(PrivateFilesTest, StartUpReadsOnlyARegularFileOfAtMost16MiB) {
  // make puts the object under test at the settings path; read says whether its content must be
  // loaded.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool read;
  };
  // Spaces after a JSON document leave it valid, so size is the only ground for refusing it: 20 <<
  // 20 is 20,971,520 bytes of padding against a limit of 16,777,216.
  const std::string padded = kSettingsText + std::string(std::size_t{20} << 20, ' ');
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a valid document padded to 20 MiB", [&](const fs::path& p) { write_file(p, padded); },
       false},
      {"a link to a FIFO",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
         fs::create_symlink(home_ / "fifo", p);
       },
       false},
      {"a link to a settings file",
       [&](const fs::path& p) {
         write_file(home_ / "dotfiles.json", kSettingsText);
         fs::create_symlink(home_ / "dotfiles.json", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "Library");
    fs::remove(home_ / "fifo");
    fs::create_directories(app_dir());
    c.make(file());
    // symlink_status does not follow links, so a link replaced by a regular file would be noticed
    // below.
    const auto before = fs::symlink_status(file()).type();
    // Takes the error where no time can be had, instead of throwing. The time is compared only for
    // a regular file.
    std::error_code no_time;
    const auto modified = fs::last_write_time(file(), no_time);
    LogCapture log("QuiloRuzorur::settings");

    // Opening a FIFO for reading can block until a writer comes, so the load runs on its own
    // thread where the wait can be limited.
    auto loading = std::async(std::launch::async, [this] { return Settings::load(file()); });
    // A future from std::async waits for its task when destroyed. A stuck load must therefore be
    // released before FAIL() leaves the test, or the test would hang as well.
    if (loading.wait_for(60s) != std::future_status::ready) {
      // Let the stuck reader go before failing.
      const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      FAIL() << "start-up hangs on the settings file";
    }
    const Settings loaded = loading.get();
    EXPECT_EQ(loaded.api_base_url == "https://kept.example/", c.read);
    if (c.read) {
      EXPECT_EQ(log.text(), "");
    } else {
      // A refused file gives exactly the settings of a first start, with nothing taken over from
      // the file.
      EXPECT_EQ(loaded, Settings::first_start());
      EXPECT_NE(log.text().find("warning settings.json was not read ("), std::string::npos)
          << log.text();
      EXPECT_NE(log.text().find("— starting with DEFAULTS"), std::string::npos);
    }
    EXPECT_EQ(fs::symlink_status(file()).type(), before) << "the file is left as it was";
    // Only the padded document is a regular file here; the other cases are FIFOs or links. That is
    // why its size can be compared with padded.
    if (before == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file()), padded.size());
      EXPECT_EQ(fs::last_write_time(file()), modified);
    }
  }
}

}  // namespace
}  // namespace QuiloRuzorur::settings
