// fake-quilo: runs the fake Quilo service on 127.0.0.1 for trying the client
// by hand. Prints the address, the token, the web sign-in and a pairing
// code, then serves until interrupted.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "zavo_testing/fake_quilo.hpp"

namespace {

// The defaults quoted here are repeated by hand: user, password and latency in FakeQuilo::Options,
// the others in main(). Change both places together.
constexpr std::string_view kUsage =
    "usage: fake-quilo [--port N] [--seed N] [--large-size BYTES] [--empty]\n"
    "                  [--token TEXT] [--pairing-code TEXT] [--user TEXT]\n"
    "                  [--password TEXT] [--state FILE] [--latency MS]\n"
    "  --port N            port on 127.0.0.1 (default 8787; 0 picks a free one)\n"
    "  --seed N            seed of the generated file contents (default 1)\n"
    "  --large-size BYTES  size of the generated large file (default 1073741824)\n"
    "  --empty             start with an empty tree\n"
    "  --token TEXT        the bearer token the service accepts (default dev-token)\n"
    "  --pairing-code TEXT a one-time pairing code (default 123456)\n"
    "  --user TEXT         the e-mail address /signin accepts (default demo@example.com)\n"
    "  --password TEXT     its password (default quilo-demo)\n"
    "  --state FILE        keep the service's state in FILE across restarts (a missing\n"
    "                      file starts the sample tree, or an empty one with --empty)\n"
    "  --latency MS        wait this long before every reply, as over a real network\n"
    "                      (default 0)\n";

// Succeeds only if the number runs to the end of the text: "80x" fails because end stops at the x.
// A value beyond 64 bits fails through errno. The check on the first character is there because
// strtoull accepts "-1" and wraps it to a huge value. `out` may be overwritten even on failure, so
// use it only after true.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // A string_view need not end in a zero byte, which strtoull relies on.
  std::string copy(text);
  // strtoull sets errno on overflow but does not clear it on success, so a stale error would
  // reject good input.
  errno = 0;
  out = std::strtoull(copy.c_str(), &end, 10);
  return errno == 0 && end == copy.c_str() + copy.size() && copy.front() != '-';
}

}  // namespace

int main(int argc, char** argv) {
  zavo_testing::quilo::FakeQuilo::Options options;
  options.port = 8787;
  options.token = "dev-token";
  // Runs for hours and takes gigabytes of uploads: no request log.
  options.keep_request_log = false;
  std::uint64_t seed = 1;
  std::uint64_t large_size = std::uint64_t{1} << 30;
  bool empty = false;
  std::string pairing_code = "123456";

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value so the loop does not read it as an option. The && chains below
    // call this only once the option name has matched, so a value is consumed at most once per
    // option.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view text;
    std::uint64_t number = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--empty") {
      empty = true;
    } else if (arg == "--port" && value(text) && parse_number(text, number) && number <= 65535) {
      // The range check in the condition keeps this cast from dropping bits.
      options.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--seed" && value(text) && parse_number(text, number)) {
      seed = number;
    } else if (arg == "--large-size" && value(text) && parse_number(text, number)) {
      large_size = number;
    } else if (arg == "--token" && value(text) && !text.empty()) {
      options.token = std::string(text);
    } else if (arg == "--pairing-code" && value(text) && !text.empty()) {
      pairing_code = std::string(text);
    } else if (arg == "--user" && value(text) && !text.empty()) {
      options.web_user = std::string(text);
    } else if (arg == "--password" && value(text) && !text.empty()) {
      options.web_password = std::string(text);
    } else if (arg == "--latency" && value(text) && parse_number(text, number) &&
               number <= 60'000) {
      options.latency = std::chrono::milliseconds(number);
    } else if (arg == "--state" && value(text) && !text.empty()) {
      options.state_file = std::string(text);
    } else {
      // A known option with a missing or unacceptable value lands here too. For "--port 70000" the
      // range check fails, no later name matches, and arg still reads "--port" because value()
      // wrote to text. Exit status 2 marks bad usage, 1 a failed start.
      std::cerr << "fake-quilo: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so the server's threads cannot take the signal and end the
  // process by its default action. A signal arriving during startup stays pending until sigwait
  // collects it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto started = zavo_testing::quilo::FakeQuilo::start(options);
  if (!started) {
    std::cerr << "fake-quilo: " << started.error().full_text() << "\n";
    return 1;
  }
  auto& quilo = *started;
  // A restored tree is left as it was; seeding it again would add the samples on every restart.
  if (!empty && !quilo->restored()) quilo->seed_sample_tree(seed, large_size);
  quilo->add_pairing_code(pairing_code);

  // The address is asked of the service because with --port 0 the real port is known only after
  // the start.
  std::cout << "fake Quilo service on " << quilo->base_url() << "\n"
            << "token: " << quilo->token() << "\n"
            << "web sign-in: " << options.web_user << " / " << options.web_password << "\n"
            << "pairing code: " << pairing_code << "\n";
  if (options.state_file) {
    std::cout << "state file: " << options.state_file->string()
              << (quilo->restored() ? " (restored)" : " (new)") << "\n";
  }
  // endl flushes, so the text is visible even through a pipe before sigwait blocks.
  std::cout << "stop with Ctrl-C" << std::endl;
  int received = 0;
  // Either signal ends the wait, and which one came makes no difference: the service is stopped
  // and the exit status is 0.
  sigwait(&signals, &received);
  quilo->stop();
  return 0;
}
