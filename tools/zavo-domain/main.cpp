// zavo-domain {register|remove}: registers the default file-provider domain,
// or removes it again. One request per run; the answer is a line on standard
// output (success) or standard error (failure) and the exit status.
//
// The request completes on the domain manager's thread; its completion
// writes the outcome and hands the exit status to the main thread, which
// has been waiting for it without a time-out.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include "zavo_platform/fileprovider.hpp"

namespace {

namespace fp = zavo_platform::fileprovider;

constexpr std::string_view DOMAIN_ID = "de.ferrix.quilo-connect-desktop.default";
constexpr std::string_view DOMAIN_NAME = "Quilo Ruzorur";

enum ExitStatus { kSuccess = 0, kFailure = 1, kUsage = 2 };

// Standard output is buffered and flushed when the process exits.
void print(const std::string& line) { std::fputs(line.c_str(), stdout); }

// Standard error gets the bytes at once, unbuffered.
void print_error(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

int register_domain() {
  std::promise<int> status;  // declared first: outlives the manager's thread
  fp::DomainManager manager;
  manager.add_domain(fp::Domain{std::string(DOMAIN_ID), std::string(DOMAIN_NAME), false},
                     [&](std::optional<fp::Error> error) {
                       if (error) {
                         print_error("register failed: " + error->description() + "\n");
                         return status.set_value(kFailure);
                       }
                       print("registered: " + std::string(DOMAIN_ID) + "\n");
                       status.set_value(kSuccess);
                     });
  return status.get_future().get();
}

int remove_domain() {
  std::promise<int> status;
  fp::DomainManager manager;
  const auto removed = [&](std::optional<std::filesystem::path>, std::optional<fp::Error> error) {
    if (error) {
      print_error("remove failed: " + error->description() + "\n");
      return status.set_value(kFailure);
    }
    print("removed: " + std::string(DOMAIN_ID) + "\n");
    status.set_value(kSuccess);
  };
  manager.get_domains([&](std::vector<fp::Domain> domains, std::optional<fp::Error> error) {
    if (error) {
      print_error("list failed: " + error->description() + "\n");
      return status.set_value(kFailure);
    }
    // Only the first domain with the identifier is removed.
    for (auto& domain : domains) {
      if (domain.identifier != DOMAIN_ID) continue;
      return manager.remove_domain(std::move(domain), fp::RemovalMode::Plain, removed);
    }
    print("not registered\n");
    status.set_value(kSuccess);
  });
  return status.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command == "register") return register_domain();
  if (command == "remove") return remove_domain();
  print("usage: zavo-domain {register|remove}\n");
  return kUsage;
}
