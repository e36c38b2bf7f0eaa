// The diagnostics report as golden texts, and the debug archive written into
// a temporary home and checked with Python's zipfile reader.
#include "quilo_ruzorur/commands/diagnostics.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "diagnostics_fixture.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "worker.hpp"  // the engine's live status record, for setting several fields
#include "zavo_core/text.hpp"

namespace QuiloRuzorur::commands {
namespace {

using namespace std::chrono_literals;
using testing::account;
using testing::read_file;
using testing::write_file;
using zavo_core::time::Timestamp;
namespace fs = std::filesystem;

// The architecture this test is built for, as the report names it.
#if defined(__x86_64__)
#define SYSTEM_LINE "System:    macos x86_64\n"
#elif defined(__aarch64__)
#define SYSTEM_LINE "System:    macos aarch64\n"
#elif defined(__i386__)
#define SYSTEM_LINE "System:    macos x86\n"
#else
#define SYSTEM_LINE "System:    macos unknown\n"
#endif

// 2024-03-05T08:15:02Z
const Timestamp kNow{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 8h + 15min + 2s};

class ReportTest : public testing::CommandsTest {
 protected:
  ReportTest() { clock_.set(kNow + 750ms); }

  std::string report() {
    ReportSources sources;
    sources.clock = &clock_;
    sources.load_token =
        [this](std::string_view id) -> zavo_core::Result<std::optional<std::string>> {
      if (id == "broken") return zavo_core::fail(zavo_core::error::Error::other("keychain down"));
      return settings::load_token(keychain_, id);
    };
    return diagnostics_report(*context_, sources);
  }

  settings::MemoryKeychain keychain_;
};

TEST_F(ReportTest, NoAccountsAndNoEngine) {
  make_context({});
  EXPECT_EQ(report(),
            "Quilo Ruzorur \u2014 Diagnose\n"
            "Version:   0.3.0\n" SYSTEM_LINE
            "Zeitpunkt: 2024-03-05T08:15:02Z\n"
            "\n"
            "Konten (0):\n"
            "\n"
            "Sync: keine Engine aktiv (kein gekoppeltes Konto?)\n");
}

TEST_F(ReportTest, AccountsTokensRunStateAndAPausedEngineWithErrorAndAlert) {
  settings::Settings settings;
  settings.accounts = {
      account("primary", "Arbeit", "https://anna:s3cret@quilo.example:8443/api?x=1",
              "/home/anna/Quilo Ruzorur"),
      account("b2", "Privat \u00e4", "https://quilo.example/", "/data/Pr\xffivat"),
      account("broken", "", "http://127.0.0.1:8787", "rel"),
  };
  settings.accounts[1].paused = true;
  settings.accounts[2].paused = true;
  settings.active_account = "b2";
  make_context(settings);
  ASSERT_TRUE(settings::store_token(keychain_, "primary", "tok-primary"));
  // b2's token lives only in its fallback file.
  write_file(*settings::token_fallback_path("b2"), "tok-b2\n");

  const auto running = runtime("b2");
  context_->accounts.with([&](auto& accounts) { accounts.emplace("b2", running); });
  context_->activate(running);
  zavo_sync::engine::EngineWorker(running.engine)
      .status_record()
      .update([](zavo_sync::engine::SyncStatus& s) {
        s.paused = true;
        s.auth_ok = false;
        s.pending_jobs = 3;
        s.items_synced = 1234;
        s.cursor = -1;
        s.last_sync_at = kNow + 500ms;
        s.last_poll_at = kNow + 1s + 1us;
        s.last_error = "Anmeldung abgelaufen";
        s.safety.tripped_alert = "Schutz ausgel\u00f6st: 12 Dateien";
      });

  EXPECT_EQ(report(),
            "Quilo Ruzorur \u2014 Diagnose\n"
            "Version:   0.3.0\n" SYSTEM_LINE
            "Zeitpunkt: 2024-03-05T08:15:02Z\n"
            "\n"
            "Konten (3):\n"
            "  - Arbeit [inaktiv]\n"
            "    Server:  https://anna:***@quilo.example:8443/api?x=1\n"
            "    Ordner:  /home/anna/Quilo Ruzorur\n"
            "    Token:   vorhanden\n"
            "    L\u00e4uft:   false\n"
            "  - Privat \u00e4 [aktiv]\n"
            "    Server:  https://quilo.example/\n"
            "    Ordner:  /data/Pr\uFFFDivat\n"
            "    Token:   vorhanden\n"
            "    L\u00e4uft:   true (pausiert)\n"
            "  -  [inaktiv]\n"
            "    Server:  http://127.0.0.1:8787\n"
            "    Ordner:  rel\n"
            "    Token:   FEHLT\n"
            "    L\u00e4uft:   false (pausiert)\n"
            "\n"
            "Sync (aktives Konto):\n"
            "  Zustand:      pausiert\n"
            "  Angemeldet:   false\n"
            "  Offene Jobs:  3\n"
            "  Elemente:     1234\n"
            "  Cursor:       -1\n"
            "  Letzter Sync: 2024-03-05T08:15:02.500+00:00\n"
            "  Letzter Poll: 2024-03-05T08:15:03.000001+00:00\n"
            "  Letzter Fehler: Anmeldung abgelaufen\n"
            "  Schutz ausgel\u00f6st: Schutz ausgel\u00f6st: 12 Dateien\n");
}

TEST_F(ReportTest, RunningEngineWithoutErrorOrAlertAndNoActiveAccount) {
  settings::Settings settings;
  settings.accounts = {account("primary", "Arbeit", "https://quilo.example/", "/q")};
  make_context(settings);
  const auto running = runtime("primary");
  context_->activate(running);
  zavo_sync::engine::EngineWorker(running.engine)
      .status_record()
      .update([](zavo_sync::engine::SyncStatus& s) {
        s.last_poll_at = kNow + 123456789ns;
        s.last_sync_at = std::nullopt;
      });
  const std::string text = report();
  const std::string tail =
      "Konten (1):\n"
      "  - Arbeit [inaktiv]\n"
      "    Server:  https://quilo.example/\n"
      "    Ordner:  /q\n"
      "    Token:   FEHLT\n"
      "    L\u00e4uft:   false\n"
      "\n"
      "Sync (aktives Konto):\n"
      "  Zustand:      l\u00e4uft\n"
      "  Angemeldet:   true\n"
      "  Offene Jobs:  0\n"
      "  Elemente:     0\n"
      "  Cursor:       0\n"
      "  Letzter Sync: nie\n"
      "  Letzter Poll: 2024-03-05T08:15:02.123456789+00:00\n"
      "  Letzter Fehler: keiner\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  // Each call is a new report: a later time and state show.
  clock_.advance(3s);
  zavo_sync::engine::EngineWorker(running.engine)
      .status_record()
      .update([&](zavo_sync::engine::SyncStatus& s) { s.last_sync_at = kNow + 2s; });
  const std::string later = report();
  EXPECT_NE(later.find("Zeitpunkt: 2024-03-05T08:15:05Z\n"), std::string::npos);
  EXPECT_NE(later.find("  Letzter Sync: 2024-03-05T08:15:04+00:00\n"), std::string::npos);
}

TEST(ReportServer, OnlyAPasswordIsHidden) {
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://quilo.example/", "https://quilo.example/"},
           {"https://anna@quilo.example/", "https://anna@quilo.example/"},
           {"https://anna:pw@quilo.example", "https://anna:***@quilo.example"},
           {"https://a:b:c@h/p@q", "https://a:***@h/p@q"},
           {"https://h/path?u=a:b@c", "https://h/path?u=a:b@c"},
           {"not a url", "not a url"}}) {
    EXPECT_EQ(without_password(url), shown) << url;
  }
}

// ---- the debug archive ----

class ArchiveTest : public testing::CommandsTest {
 protected:
  ArchiveTest() {
    ::setenv("TZ", "XST-1", 1);  // UTC+1, no daylight saving
    ::tzset();
    clock_.set(kNow);
  }
  ~ArchiveTest() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  fs::path logs() const { return home_ / "Library/Application Support/QuiloRuzorur/logs"; }

  tl::expected<std::string, std::string> archive(const std::string& report) {
    return write_debug_archive(report, clock_,
                               [this](const std::string& path) { revealed_.push_back(path); });
  }

  // Runs the zipfile check; "" when the archive is as expected.
  std::string check(const fs::path& zip, const nlohmann::json& entries,
                    const std::string& forbidden) {
    const fs::path expected = home_ / "expected.json";
    write_file(expected, nlohmann::json{{"entries", entries}, {"forbidden", forbidden}}.dump());
    const fs::path out = home_ / "check.out";
    const std::string command = "/usr/bin/python3 '" + std::string(CHECK_ARCHIVE_SCRIPT) + "' '" +
                                zip.string() + "' '" + expected.string() + "' >'" + out.string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string printed = read_file(out);
    if (status != 0 && printed.empty()) return "check failed with status " + std::to_string(status);
    return printed;
  }

  static std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (unsigned(std::uint8_t(bytes[i])) << 16) |
                         (unsigned(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
      const unsigned v = unsigned(std::uint8_t(bytes[i])) << 16;
      out += digits[(v >> 18) & 63];
      out += digits[(v >> 12) & 63];
      out += "==";
    } else if (bytes.size() - i == 2) {
      const unsigned v =
          (unsigned(std::uint8_t(bytes[i])) << 16) | (unsigned(std::uint8_t(bytes[i + 1])) << 8);
      out += digits[(v >> 18) & 63];
      out += digits[(v >> 12) & 63];
      out += digits[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  std::vector<std::string> revealed_;
};

TEST_F(ArchiveTest, NameUsesLocalTime) {
  EXPECT_EQ(debug_archive_name(kNow), "quiloconnect-debug-20240305-091502.zip");
  EXPECT_EQ(debug_archive_name(kNow + 999ms), "quiloconnect-debug-20240305-091502.zip");
}

TEST_F(ArchiveTest, ReportAndLogFilesInListingOrderWithFixedEntryProperties) {
  // The paired account whose token must appear nowhere.
  settings::Settings settings;
  settings.accounts = {account("primary", "Arbeit", "https://quilo.example/", home_ / "Q")};
  settings.active_account = "primary";
  make_context(settings);
  settings::MemoryKeychain keychain;
  ASSERT_TRUE(settings::store_token(keychain, "primary", "tok-SECRET-4711"));
  ReportSources sources;
  sources.clock = &clock_;
  sources.load_token = [&](std::string_view id) { return settings::load_token(keychain, id); };
  const std::string report = diagnostics_report(*context_, sources);
  ASSERT_NE(report.find("Token:   vorhanden"), std::string::npos);

  fs::create_directories(home_ / "Downloads");
  write_file(logs() / "quiloconnect.log.2024-03-05", "yesterday\n");
  write_file(logs() / "quiloconnect.log", "today \xc3\xa4\n" + std::string(100000, 'x'));
  write_file(logs() / "other.txt", "not a log");
  write_file(logs() / "QUILORUZORUR.LOG", "wrong case");
  write_file(logs() / "quiloconnect.log.empty", "");
  write_file(logs() / "quiloconnect.log.\xff-x", "odd name");
  fs::create_directories(logs() / "quiloconnect.log.d");
  fs::create_symlink(logs() / "nowhere", logs() / "quiloconnect.log.gone");
  ASSERT_EQ(::mkfifo((logs() / "quiloconnect.log.fifo").c_str(), 0600), 0);

  nlohmann::json expected = nlohmann::json::array({{"diagnostics.txt", base64(report)}});
  for (const auto& entry : fs::directory_iterator(logs())) {
    const std::string name = zavo_core::text::lossy_utf8(entry.path().filename().native());
    if (name.rfind("quiloconnect.log", 0) != 0 || !entry.is_regular_file() || entry.is_symlink()) {
      continue;
    }
    expected.push_back({"logs/" + name, base64(read_file(entry.path()))});
  }
  ASSERT_EQ(expected.size(), 5u);

  const auto path = archive(report);
  ASSERT_TRUE(path) << path.error();
  const fs::path zip = home_ / "Downloads/quiloconnect-debug-20240305-091502.zip";
  EXPECT_EQ(*path, zip.string());
  EXPECT_EQ(revealed_, std::vector<std::string>{zip.string()});
  EXPECT_EQ(check(zip, expected, "tok-SECRET-4711"), "");

  // Within the same second the next archive replaces this one.
  fs::remove(logs() / "quiloconnect.log");
  expected.erase(expected.begin() + 1, expected.end());
  for (const auto& entry : fs::directory_iterator(logs())) {
    const std::string name = zavo_core::text::lossy_utf8(entry.path().filename().native());
    if (name.rfind("quiloconnect.log", 0) == 0 && entry.is_regular_file() && !entry.is_symlink()) {
      expected.push_back({"logs/" + name, base64(read_file(entry.path()))});
    }
  }
  ASSERT_TRUE(archive(report));
  EXPECT_EQ(check(zip, expected, "tok-SECRET-4711"), "");
  clock_.advance(1s);
  const auto next = archive(report);
  ASSERT_TRUE(next);
  EXPECT_EQ(fs::path(*next).filename(), "quiloconnect-debug-20240305-091503.zip");
}

TEST_F(ArchiveTest, WithoutLogFolderTheReportIsTheOnlyEntry) {
  make_context({});
  fs::create_directories(home_ / "real-downloads");
  fs::create_directory_symlink(home_ / "real-downloads", home_ / "Downloads");
  const auto path = archive("Bericht \u00e4\n");
  ASSERT_TRUE(path) << path.error();
  // The joined path, not the resolved one.
  EXPECT_EQ(*path, (home_ / "Downloads/quiloconnect-debug-20240305-091502.zip").string());
  EXPECT_EQ(
      check(*path, nlohmann::json::array({{"diagnostics.txt", base64("Bericht \u00e4\n")}}), ""),
      "");
}

// The archive holds the logs: it is the user's alone whatever the umask,
// also when it replaces an archive of the same second that was readable by
// all; a link in its place is neither followed nor changed.
TEST_F(ArchiveTest, TheArchiveIsTheUsersAlone) {
  make_context({});
  fs::create_directories(home_ / "Downloads");
  const mode_t old_mask = ::umask(022);
  const fs::path zip = home_ / "Downloads/quiloconnect-debug-20240305-091502.zip";
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  ASSERT_TRUE(archive("r"));
  EXPECT_EQ(mode(zip), 0600u);
  fs::permissions(zip, fs::perms(0644));
  ASSERT_TRUE(archive("r"));
  EXPECT_EQ(mode(zip), 0600u) << "the replaced archive";

  fs::remove(zip);
  write_file(home_ / "notes.txt", "the user's");
  fs::permissions(home_ / "notes.txt", fs::perms(0644));
  fs::create_symlink(home_ / "notes.txt", zip);
  EXPECT_FALSE(archive("r"));
  EXPECT_EQ(read_file(home_ / "notes.txt"), "the user's");
  EXPECT_EQ(mode(home_ / "notes.txt"), 0644u);
  ::umask(old_mask);
}

TEST_F(ArchiveTest, MissingDownloadsFailsWithTheSystemTextAndCreatesNothing) {
  write_file(logs() / "quiloconnect.log", "x");
  const auto path = archive("r");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Archiv konnte nicht erstellt werden: No such file or directory");
  EXPECT_FALSE(fs::exists(home_ / "Downloads"));
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(ArchiveTest, ALogTooLargeForAPlainEntryFailsBeforeItIsRead) {
  fs::create_directories(home_ / "Downloads");
  write_file(logs() / "quiloconnect.log.huge", "");
  // Sparse: takes no disk space, and is never read.
  fs::resize_file(logs() / "quiloconnect.log.huge", 4'294'967'296ULL);
  const auto path = archive("r");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Archiv konnte nicht erstellt werden: File too large");
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(ArchiveTest, WithoutAHomeTheRelativeDataFolderTakesThePlaceOfDownloads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a user id without a home: run as root";
  // A child process under a user id that the user database does not know,
  // with HOME unset, working in a folder of its own.
  const fs::path work = home_ / "work";
  write_file(work / "QuiloRuzorur/logs/quiloconnect.log", "log");
  fs::permissions(home_, fs::perms::all);
  fs::permissions(work, fs::perms::all);
  fs::permissions(work / "QuiloRuzorur", fs::perms::all);
  fs::permissions(work / "QuiloRuzorur/logs", fs::perms::all);
  fs::permissions(work / "QuiloRuzorur/logs/quiloconnect.log", fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("HOME");
    if (::chdir(work.c_str()) != 0 || ::setgid(64999) != 0 || ::setuid(64999) != 0) ::_exit(2);
    const auto path = write_debug_archive("r", clock_, {});
    if (!path) std::fprintf(stderr, "%s\n", path.error().c_str());
    ::_exit(path && *path == "./QuiloRuzorur/quiloconnect-debug-20240305-091502.zip" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path zip = work / "QuiloRuzorur/quiloconnect-debug-20240305-091502.zip";
  EXPECT_EQ(check(zip,
                  nlohmann::json::array(
                      {{"diagnostics.txt", base64("r")}, {"logs/quiloconnect.log", base64("log")}}),
                  ""),
            "");
}

}  // namespace
}  // namespace QuiloRuzorur::commands
