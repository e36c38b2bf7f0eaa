// Real starts of the program QuiloRuzorur (under the test run's X display)
// with a temporary HOME: one with no session bus and a second launch that
// only wakes the first, and a series with a session bus but no tray host.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/private_session_bus.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    char pattern[] = "/tmp/quilo-program-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    run_home_ = home_;
    quilo_ = zavo_testing::quilo::FakeQuilo::start().value();
  }
  ~ProgramTest() override {
    for (const pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    quilo_->stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  pid_t launch(bool check_leaks) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // No session bus: the keychain is unreachable, as on a machine without one.
      for (const char* dropped : {"HOME=", "DBUS_SESSION_BUS_ADDRESS=", "ZAVO_", "ASAN_OPTIONS="}) {
        if (text.starts_with(dropped)) goto skip;
      }
      env.emplace_back(text);
    skip:;
    }
    env.push_back("HOME=" + run_home_.string());
    if (bus_address_) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus_address_);
    const std::string service = service_url_.value_or(quilo_->base_url());
    env.push_back("ZAVO_API_URL=" + service);
    env.push_back("ZAVO_WEB_URL=" + service);
    if (!accessibility_) env.push_back("NO_AT_BRIDGE=1");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    // The first instance is ended by a signal; GTK's own process-lifetime
    // allocations are not this test's subject.
    if (!check_leaks) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = QUILO_RUZORUR_BINARY;
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    started_.push_back(pid);
    return pid;
  }

  [[nodiscard]] fs::path app_dir() const {
    return run_home_ / "Library/Application Support/QuiloRuzorur";
  }
  [[nodiscard]] fs::path shared_dir() const {
    return run_home_ / "Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop";
  }

  // The sign-in window is up: its page has stored its data and the
  // bootstrap, which starts after the tray and the window, has run.
  [[nodiscard]] bool signin_window_up() const {
    return logs().find("skipping account=primary") != std::string::npos &&
           fs::exists(app_dir() / "webkit" / "7a61766f-6c6f-6769-6e00-000000000001");
  }

  [[nodiscard]] std::string logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(app_dir() / "logs", error)) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  // Waits (real time, generously) until `done` holds; false when `first`
  // ended meanwhile or the bound passed.
  static bool wait_for(pid_t first, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (::waitpid(first, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  fs::path home_;
  fs::path run_home_;                       // the HOME of the next launch
  std::optional<std::string> bus_address_;  // none: no session bus
  bool accessibility_ = false;              // the accessibility bridge loads
  std::optional<std::string> service_url_;  // none: the fake service
  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  std::vector<pid_t> started_;
};

// The soft limit on open descriptors of a running process, and its hard limit.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(ProgramTest, StartsUnpairedAndASecondLaunchOnlyWakesTheFirst) {
  // Launched with the common soft limit on descriptors, the program raises
  // it to the hard limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const pid_t first = launch(/*check_leaks=*/false);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(wait_for(first, [&] { return signin_window_up(); })) << "log so far:\n" << logs();
  EXPECT_FALSE(fs::exists(app_dir() / "settings.json")) << "start-up writes no settings";
  const auto [soft, hard] = descriptor_limits(first);
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);

  const pid_t second = launch(/*check_leaks=*/true);
  int status = -1;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ended = ::waitpid(second, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ended, second) << "the second launch did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first instance keeps running";
}

// With a session bus but no status-notifier host the tray has nowhere to
// show. Twenty starts in a row, each with a fresh home, must get through the
// start and keep running; the tray library's stand-in icon once ended most
// of them in the sanitized build. The first start's data folder is the
// user's alone.
TEST_F(ProgramTest, StartsReliablyWithASessionBusButNoTrayHost) {
  // The session as a desktop has it, with its accessibility bus and keyring
  // started on demand, but without a tray host. The accessibility bridge
  // loads as on a desktop: the memory it takes decides where the fault hit.
  std::vector<std::string> bus_environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("HOME=") && !text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
      bus_environment.emplace_back(text);
    }
  }
  bus_environment.push_back("HOME=" + home_.string());
  zavo_testing::PrivateSessionBus bus("", {}, home_ / "bus-address", bus_environment);
  ASSERT_TRUE(bus.started()) << bus.failure();
  bus_address_ = bus.address();
  accessibility_ = true;
  // Nothing answers there, as for a first start before any server is set.
  service_url_ = "http://127.0.0.1:9/";

  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // A short home, so that the shared folder's socket path fits and the
    // socket server runs as on a desktop.
    char pattern[] = "/tmp/qr-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_home_ = pattern;
    const pid_t pid = launch(/*check_leaks=*/false);
    // The bootstrap runs once the tray and the window are made; the tray
    // library decides within a moment after that that no host is there.
    const bool bootstrapped =
        wait_for(pid, [&] { return logs().find("skipping account=primary") != std::string::npos; });
    bool ended = !bootstrapped;
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!ended && std::chrono::steady_clock::now() < settled) {
      ended = ::waitpid(pid, nullptr, WNOHANG) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(ended) << "the program ended (its own report is above)\nlog so far:\n" << logs();
    if (start == 1) {
      // Unpaired, the socket server is the first to make the shared folder.
      ASSERT_TRUE(wait_for(pid, [&] {
        return logs().find("FileProvider IPC listening") != std::string::npos;
      })) << logs();
      struct Entry {
        fs::path path;
        mode_t mode;
      };
      std::vector<Entry> expected = {{app_dir(), 0700},
                                     {app_dir() / "logs", 0700},
                                     {app_dir() / "webkit", 0700},
                                     {app_dir() / "instance.lock", 0600},
                                     {app_dir() / "instance.sock", 0600},
                                     {shared_dir(), 0700},
                                     {shared_dir() / "fp-cache", 0700},
                                     {shared_dir() / "fp.sock", 0600}};
      for (const auto& entry : fs::directory_iterator(app_dir() / "logs")) {
        expected.push_back({entry.path(), 0600});
      }
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app_dir())) ++entries;
      EXPECT_EQ(entries, 4u) << "a file the table misses";
      for (const auto& [path, mode] : expected) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, mode) << path;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(run_home_, ignored);
  }
}

}  // namespace
