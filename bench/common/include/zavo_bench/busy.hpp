// A benchmark on a busy machine: `--busy` runs a CPU load on every core
// beside the benchmark (a user's laptop during a build or a call, a CI
// runner), so a verdict that only holds on a quiet machine shows.
//
//   int main(int argc, char** argv) {
//     zavo_bench::take_busy_option(argc, argv);  // before any thread starts
//     ... parse the remaining arguments ...
//
// The load runs in forked processes of normal priority, one per core this
// process may run on, each spinning on arithmetic: it takes CPU time from
// both sides of every comparison alike and adds nothing to this process's
// memory or CPU time. It ends when the benchmark exits, however it exits (a
// child dies with its parent). Both the option's presence and the load
// average are printed at the start and at the exit, since a figure means
// little without the load it was measured under.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zavo_bench {

// The 1, 5 and 15 minute load averages as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

namespace detail {

inline std::vector<pid_t>& busy_children() {
  static std::vector<pid_t> children;
  return children;
}

// The process that took the option; a forked child that exits leaves the load alone.
inline pid_t& busy_owner() {
  static pid_t owner = 0;
  return owner;
}

inline void stop_busy_load() {
  if (::getpid() != busy_owner()) return;
  std::printf("load average at exit: %s\n", load_average().c_str());
  std::fflush(stdout);
  for (const pid_t child : busy_children()) ::kill(child, SIGKILL);
  for (const pid_t child : busy_children()) ::waitpid(child, nullptr, 0);
  busy_children().clear();
}

[[noreturn]] inline void spin(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  volatile unsigned long long sink = 0;
  for (unsigned long long x = 1;; ++x) sink = sink + x * x;
}

}  // namespace detail

// Takes "--busy" out of `argc`/`argv` (the rest keep their order) and, when
// it was there, starts the load. Call it first in main: it forks.
inline bool take_busy_option(int& argc, char** argv) {
  bool busy = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0) {
      busy = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  std::printf(
      "machine: %d cores, load average %s; %s\n", cores, load_average().c_str(),
      busy ? "--busy: a CPU load runs on every core" : "quiet run (--busy loads every core)");
  std::fflush(stdout);
  detail::busy_owner() = ::getpid();
  std::atexit(detail::stop_busy_load);
  if (!busy) return false;
  const pid_t parent = ::getpid();
  for (int i = 0; i < cores; ++i) {
    const pid_t child = ::fork();
    if (child == 0) detail::spin(parent);
    if (child > 0) detail::busy_children().push_back(child);
  }
  return true;
}

}  // namespace zavo_bench
