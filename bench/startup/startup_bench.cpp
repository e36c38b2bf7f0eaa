// Start-up of QuiloRuzorur against a bare shell program in the same run:
//
// - time from exec until the first window is mapped (seen as a MapNotify on
//   the X root window), for the bare shell (`startup_reference`), the client
//   unpaired, and the client with three paired accounts; median of the runs.
//   Target: the client at most 1.3 times the reference.
// - wake-ups per second while idle: voluntary context switches (sleeps) over
//   60 s, counted after the first window and 20 s of settling (page loads,
//   the accounts' first reconcile and polls), and only of the threads that
//   live through the whole window (threads that start or end in it are
//   start-up or shut-down work; their number is printed). The busiest threads
//   are listed by name. The client with three accounts against the
//   reference. Target: at most 1 per second above the reference.
//
// The client runs as a user's does, its file-provider socket served: the
// scratch HOMEs are short so that the socket's path fits the platform's
// limit, and the idle run fails when the socket is missing. Exits 1 when a
// target is missed.
//
// The fake Quilo service runs in a forked child, so its threads are not
// counted. Needs an X display (run under xvfb-run) and the release build:
//   cmake --preset release && cmake --build --preset release --target startup_bench
//   xvfb-run -a build/release/bench/startup/startup_bench [--runs N] [--idle-seconds N]
//     [--settle-seconds N]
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
#include "zavo_bench/busy.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_state/paths.hpp"
#include "zavo_testing/fake_quilo.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Config {
  int runs = 5;
  int idle_seconds = 60;
  int settle_seconds = 20;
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

// One thread's name and its voluntary context switches: each is one sleep,
// so one wake-up follows it. Involuntary switches are left out: they are
// preemptions, which count the machine's load, not the program's wake-ups.
struct ThreadSwitches {
  std::string name;
  long long switches = 0;
};

// The context switches of each thread of `pid`, by thread id.
std::map<std::string, ThreadSwitches> context_switches(pid_t pid) {
  std::map<std::string, ThreadSwitches> threads;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    ThreadSwitches thread;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) {
        thread.name = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.starts_with("voluntary_ctxt_switches:")) {
        thread.switches += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
    const std::string tid = task.path().filename().string();
    // The main thread runs the window system's loop.
    if (tid == std::to_string(pid)) thread.name += " [main]";
    threads[tid] = thread;
  }
  return threads;
}

// The wake-ups of one idle window: those of the threads that lived through
// it (in both snapshots), and apart from them the threads that started or
// ended meanwhile, which are start-up or shut-down work, not idling.
struct IdleWindow {
  long long steady = 0;
  int threads_through = 0;
  int threads_started = 0;
  int threads_ended = 0;
  // The busiest threads that lived through the window (up to 12), busiest
  // first.
  std::vector<std::pair<long long, std::string>> busiest;
};

IdleWindow switches_between(const std::map<std::string, ThreadSwitches>& before,
                            const std::map<std::string, ThreadSwitches>& after) {
  IdleWindow window;
  for (const auto& [tid, thread] : after) {
    const auto it = before.find(tid);
    if (it == before.end()) {
      ++window.threads_started;
      continue;
    }
    const long long switches = thread.switches - it->second.switches;
    window.steady += switches;
    ++window.threads_through;
    window.busiest.emplace_back(switches, thread.name + " (" + tid + ")");
  }
  for (const auto& [tid, thread] : before) {
    if (!after.contains(tid)) ++window.threads_ended;
  }
  std::sort(window.busiest.rbegin(), window.busiest.rend());
  if (window.busiest.size() > 12) window.busiest.resize(12);
  return window;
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

Config parse_args(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int* target = arg == "--runs"             ? &config.runs
                  : arg == "--idle-seconds"   ? &config.idle_seconds
                  : arg == "--settle-seconds" ? &config.settle_seconds
                                              : nullptr;
    if (target == nullptr || i + 1 >= argc || (*target = std::atoi(argv[++i])) < 1) {
      zavo_bench::die("usage: startup_bench [--runs N] [--idle-seconds N] [--settle-seconds N]");
    }
  }
  return config;
}

// What every measurement shares: the display, the fake's address and the homes.
struct Bench {
  Config config;
  Display* display;
  std::string url;
  fs::path scratch;
  std::vector<std::string> common;  // environment of every client run
  fs::path paired_home;

  // The client's environment with the three-account home.
  [[nodiscard]] std::vector<std::string> paired_env() const {
    std::vector<std::string> env = common;
    env.push_back("HOME=" + paired_home.string());
    return env;
  }
};

// Seconds until the first window mapped, per run.
struct MapTimes {
  std::vector<double> reference;
  std::vector<double> unpaired;
  std::vector<double> paired;
};

MapTimes time_first_maps(const Bench& bench) {
  MapTimes times;
  for (int run = 0; run < bench.config.runs; ++run) {
    pid_t pid = 0;
    const fs::path ref_home = bench.scratch / ("r" + std::to_string(run));
    times.reference.push_back(until_first_map(
        bench.display,
        {STARTUP_REFERENCE_BINARY, bench.url + "signin", (ref_home / "webkit").string()},
        {"HOME=" + ref_home.string(), "NO_AT_BRIDGE=1"}, &pid));
    stop(pid);
    std::vector<std::string> env = bench.common;
    env.push_back("HOME=" + (bench.scratch / ("u" + std::to_string(run))).string());
    times.unpaired.push_back(until_first_map(bench.display, {QUILO_RUZORUR_BINARY}, env, &pid));
    stop(pid);
    times.paired.push_back(
        until_first_map(bench.display, {QUILO_RUZORUR_BINARY}, bench.paired_env(), &pid));
    stop(pid);
  }
  return times;
}

// Idle wake-ups of one program. It first settles (the windows' page loads,
// the accounts' first reconcile and polls end within it); then only the
// threads that live through the whole window are counted.
// `socket`, when given, must exist once the program has settled: the client
// idles with its file-provider socket served, as a user's does.
double idle_wakeups(const Bench& bench, const char* label, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const fs::path& socket = {}) {
  const Config& config = bench.config;
  pid_t pid = 0;
  (void)until_first_map(bench.display, args, env, &pid);
  std::this_thread::sleep_for(std::chrono::seconds(config.settle_seconds));
  if (!socket.empty() && !fs::is_socket(socket)) {
    stop(pid);
    zavo_bench::die(std::string(label) + ": no file-provider socket at " + socket.string());
  }
  const auto before = context_switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(config.idle_seconds));
  const auto after = context_switches(pid);
  stop(pid);
  const IdleWindow window = switches_between(before, after);
  const double per_second = static_cast<double>(window.steady) / config.idle_seconds;
  std::printf("  %-28s %8.2f /s over %d threads (%d started, %d ended in the window)\n", label,
              per_second, window.threads_through, window.threads_started, window.threads_ended);
  for (const auto& [switches, name] : window.busiest) {
    std::printf("    %-26s %8.2f /s\n", name.c_str(),
                static_cast<double>(switches) / config.idle_seconds);
  }
  return per_second;
}

struct Wakeups {
  double reference = 0;
  double client = 0;
};

Wakeups measure_idle(const Bench& bench) {
  std::printf(
      "idle wake-ups per second (voluntary context switches) over %d s, after %d s of\n"
      "settling, of the threads that lived through the whole window\n",
      bench.config.idle_seconds, bench.config.settle_seconds);
  Wakeups wakeups;
  // The reference idles on a page without a text field: the sign-in form's
  // focused field has a blinking caret, which repaints the window dozens of
  // times a second and would hide the client's own wake-ups.
  wakeups.reference = idle_wakeups(
      bench, "bare shell (reference)",
      {STARTUP_REFERENCE_BINARY, bench.url, (bench.scratch / "ref-idle/webkit").string()},
      {"HOME=" + (bench.scratch / "ref-idle").string(), "NO_AT_BRIDGE=1"});
  // three_accounts made this process's HOME the paired one.
  wakeups.client =
      idle_wakeups(bench, "client, three accounts", {QUILO_RUZORUR_BINARY}, bench.paired_env(),
                   zavo_state::paths::shared_data_dir() / "fp.sock");
  std::printf("  above reference %.2f (target <= 1.00)\n\n", wakeups.client - wakeups.reference);
  return wakeups;
}

// True when every target was met.
bool report(const Config& config, const MapTimes& times, const Wakeups& wakeups) {
  const double ref = median(times.reference);
  const double ratio_unpaired = median(times.unpaired) / ref;
  const double ratio_paired = median(times.paired) / ref;
  const bool map_met = ratio_unpaired <= 1.3 && ratio_paired <= 1.3;
  const bool idle_met = wakeups.client - wakeups.reference <= 1.0;
  std::printf("first window mapped (median of %d runs)\n", config.runs);
  std::printf("  %-28s %8.3f s\n", "bare shell (reference)", ref);
  std::printf("  %-28s %8.3f s  ratio %.2f (target <= 1.30)\n", "client, unpaired",
              median(times.unpaired), ratio_unpaired);
  std::printf("  %-28s %8.3f s  ratio %.2f (target <= 1.30)\n", "client, three accounts",
              median(times.paired), ratio_paired);
  std::printf(
      "idle wake-ups: client %.2f /s, reference %.2f /s, above reference %.2f "
      "(target <= 1.00)\n",
      wakeups.client, wakeups.reference, wakeups.client - wakeups.reference);
  std::printf("%s\n", map_met && idle_met ? "all targets met" : "TARGET MISSED");
  return map_met && idle_met;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  const Config config = parse_args(argc, argv);
  const auto [fake, url] = fork_fake();
  Display* display = XOpenDisplay(nullptr);
  zavo_bench::check(display != nullptr, "open the X display (run under xvfb-run)");
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

  // Short, so that the clients' socket paths stay within the platform's
  // limit of 104 bytes: their servers must run, as a user's do.
  const fs::path scratch = fs::path("/tmp") / ("sb-" + std::to_string(::getpid()));
  const Bench bench{config,
                    display,
                    url,
                    scratch,
                    {"NO_AT_BRIDGE=1", "ZAVO_API_URL=" + url, "ZAVO_WEB_URL=" + url},
                    scratch / "p"};
  three_accounts(bench.paired_home, url);

  const MapTimes times = time_first_maps(bench);
  const Wakeups wakeups = measure_idle(bench);

  XCloseDisplay(display);
  stop(fake);
  std::error_code ignored;
  if (std::getenv("STARTUP_BENCH_KEEP") == nullptr) fs::remove_all(scratch, ignored);

  return report(config, times, wakeups) ? 0 : 1;
}
