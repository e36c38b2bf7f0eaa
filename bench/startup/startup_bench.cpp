// Start-up of QuiloRuzorur against a bare shell program in the same run:
//
// - time from exec until the first window is mapped (seen as a MapNotify on
//   the X root window), for the bare shell (`startup_reference`), the client
//   unpaired, and the client with three paired accounts; median of the runs.
//   Target: the client at most 1.3 times the reference.
// - wake-ups per second while idle (context switches of every thread of the
//   process over 60 s, after the first window and a settling pause), the
//   client with three accounts against the reference. Target: at most 1 per
//   second above the reference.
//
// The fake Quilo service runs in a forked child, so its threads are not
// counted. Needs an X display (run under xvfb-run) and the release build:
//   cmake --preset release && cmake --build --preset release --target startup_bench
//   xvfb-run -a build/release/bench/startup/startup_bench [--runs N] [--idle-seconds N]
// With STARTUP_BENCH_KEEP set, the scratch HOMEs (with the clients' logs) stay.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_testing/fake_quilo.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Config {
  int runs = 5;
  int idle_seconds = 60;
};

// Forks the fake service; returns its pid and base URL. The child ends with
// its parent.
std::pair<pid_t, std::string> fork_fake() {
  int pipe_fds[2];
  zavo_bench::check(::pipe(pipe_fds) == 0, "pipe");
  const pid_t pid = ::fork();
  zavo_bench::check(pid >= 0, "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(pipe_fds[0]);
    zavo_testing::quilo::FakeQuilo::Options options;
    options.keep_request_log = false;
    auto quilo = zavo_testing::quilo::FakeQuilo::start(options);
    if (!quilo) ::_exit(1);
    (*quilo)->seed_sample_tree(1, 1 << 20);
    const std::string url = (*quilo)->base_url() + "\n";
    (void)!::write(pipe_fds[1], url.data(), url.size());
    ::close(pipe_fds[1]);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  std::string url;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(pipe_fds[0]);
  zavo_bench::check(!url.empty(), "the forked fake did not start");
  return {pid, url};
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("HOME=") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(text);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  zavo_bench::check(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0,
                    "spawn " + args[0]);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Seconds from the spawn until the first window is mapped; the process is
// left running.
double until_first_map(Display* display, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, pid_t* started) {
  XSync(display, True);  // drop earlier events
  const auto begin = Clock::now();
  *started = spawn(args, env);
  const int fd = ConnectionNumber(display);
  while (Clock::now() - begin < std::chrono::seconds(120)) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        return std::chrono::duration<double>(Clock::now() - begin).count();
      }
    }
    pollfd waiting{fd, POLLIN, 0};
    (void)::poll(&waiting, 1, 100);
    if (::waitpid(*started, nullptr, WNOHANG) != 0) zavo_bench::die(args[0] + " ended early");
  }
  zavo_bench::die("no window was mapped within 120 s by " + args[0]);
}

// Voluntary and involuntary context switches of each thread of `pid`, by
// thread id.
std::map<std::string, long long> context_switches(pid_t pid) {
  std::map<std::string, long long> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    long long total = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    threads[task.path().filename().string()] = total;
  }
  return threads;
}

// Switches between two snapshots: of threads alive at the end, counted from
// the first snapshot (or from their start, for threads started meanwhile).
long long switches_between(const std::map<std::string, long long>& before,
                           const std::map<std::string, long long>& after) {
  long long total = 0;
  for (const auto& [tid, count] : after) {
    const auto it = before.find(tid);
    total += count - (it == before.end() ? 0 : it->second);
  }
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A HOME whose settings list three accounts on the fake, each with a token file.
void three_accounts(const fs::path& home, const std::string& url) {
  const fs::path app = home / "Library/Application Support/QuiloRuzorur";
  fs::create_directories(app);
  ::setenv("HOME", home.c_str(), 1);
  QuiloRuzorur::settings::Settings settings = QuiloRuzorur::settings::Settings::defaults();
  settings.api_base_url = url;
  for (const char* id : {"primary", "b", "c"}) {
    QuiloRuzorur::settings::AccountSettings account;
    account.id = id;
    account.label = std::string("Konto ") + id;
    account.api_base_url = url;
    account.sync_root = home / (std::string("sync-") + id);
    settings.accounts.push_back(account);
    std::ofstream(QuiloRuzorur::settings::token_fallback_path(id).value()) << "test-token";
  }
  settings.active_account = "primary";
  std::ofstream(app / "settings.json") << QuiloRuzorur::settings::write_settings(settings).value();
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* target = arg == "--runs"           ? &config.runs
                  : arg == "--idle-seconds" ? &config.idle_seconds
                                            : nullptr;
    if (target == nullptr || i + 1 >= argc || (*target = std::atoi(argv[++i])) < 1) {
      zavo_bench::die("usage: startup_bench [--runs N] [--idle-seconds N]");
    }
  }
  const auto [fake, url] = fork_fake();
  Display* display = XOpenDisplay(nullptr);
  zavo_bench::check(display != nullptr, "open the X display (run under xvfb-run)");
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  const fs::path scratch =
      fs::temp_directory_path() / ("startup-bench-" + std::to_string(::getpid()));
  const std::vector<std::string> common = {"NO_AT_BRIDGE=1", "ZAVO_API_URL=" + url,
                                           "ZAVO_WEB_URL=" + url};
  const fs::path paired_home = scratch / "paired";
  three_accounts(paired_home, url);

  std::vector<double> reference, unpaired, paired;
  for (int run = 0; run < config.runs; ++run) {
    pid_t pid = 0;
    const fs::path ref_home = scratch / ("ref-" + std::to_string(run));
    reference.push_back(until_first_map(
        display, {STARTUP_REFERENCE_BINARY, url + "signin", (ref_home / "webkit").string()},
        {"HOME=" + ref_home.string(), "NO_AT_BRIDGE=1"}, &pid));
    stop(pid);
    std::vector<std::string> env = common;
    env.push_back("HOME=" + (scratch / ("unpaired-" + std::to_string(run))).string());
    unpaired.push_back(until_first_map(display, {QUILO_RUZORUR_BINARY}, env, &pid));
    stop(pid);
    env = common;
    env.push_back("HOME=" + paired_home.string());
    paired.push_back(until_first_map(display, {QUILO_RUZORUR_BINARY}, env, &pid));
    stop(pid);
  }

  // Idle wake-ups, each program settled for 5 s after its first window.
  const auto idle = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
    pid_t pid = 0;
    (void)until_first_map(display, args, env, &pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto before = context_switches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(config.idle_seconds));
    const auto after = context_switches(pid);
    stop(pid);
    return static_cast<double>(switches_between(before, after)) / config.idle_seconds;
  };
  const double ref_wakeups =
      idle({STARTUP_REFERENCE_BINARY, url + "signin", (scratch / "ref-idle/webkit").string()},
           {"HOME=" + (scratch / "ref-idle").string(), "NO_AT_BRIDGE=1"});
  std::vector<std::string> env = common;
  env.push_back("HOME=" + paired_home.string());
  const double client_wakeups = idle({QUILO_RUZORUR_BINARY}, env);

  XCloseDisplay(display);
  stop(fake);
  std::error_code ignored;
  if (std::getenv("STARTUP_BENCH_KEEP") == nullptr) fs::remove_all(scratch, ignored);

  const double ref = median(reference);
  const double ratio_unpaired = median(unpaired) / ref;
  const double ratio_paired = median(paired) / ref;
  const bool map_met = ratio_unpaired <= 1.3 && ratio_paired <= 1.3;
  const bool idle_met = client_wakeups - ref_wakeups <= 1.0;
  std::printf("first window mapped (median of %d runs)\n", config.runs);
  std::printf("  %-28s %8.3f s\n", "bare shell (reference)", ref);
  std::printf("  %-28s %8.3f s  ratio %.2f (target <= 1.30)\n", "client, unpaired",
              median(unpaired), ratio_unpaired);
  std::printf("  %-28s %8.3f s  ratio %.2f (target <= 1.30)\n", "client, three accounts",
              median(paired), ratio_paired);
  std::printf("idle wake-ups per second over %d s\n", config.idle_seconds);
  std::printf("  %-28s %8.2f\n", "bare shell (reference)", ref_wakeups);
  std::printf("  %-28s %8.2f  above reference %.2f (target <= 1.00)\n", "client, three accounts",
              client_wakeups, client_wakeups - ref_wakeups);
  std::printf("%s\n", map_met && idle_met ? "all targets met" : "TARGET MISSED");
  return 0;
}
