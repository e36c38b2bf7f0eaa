// The process entry of QuiloRuzorur.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "quilo_ruzorur/main.hpp"
#include "quilo_ruzorur/single_instance.hpp"
#include "zavo_state/paths.hpp"

namespace {

// The soft limit on open descriptors is often 1024, a figure kept for
// programs that still use select(); this one does not, and serves sockets
// (the file-provider socket, HTTP connections, database and log files), so
// it takes what the hard limit allows. Failing leaves the soft limit as it
// was: the socket server caps its connections below it either way.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // A write to a closed socket or pipe must fail with an error, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  try {
    // Before logging: a second launch writes no log and reads no settings.
    auto instance = QuiloRuzorur::SingleInstance::acquire(zavo_state::paths::app_data_dir());
    if (instance.role() == QuiloRuzorur::SingleInstance::Role::Secondary) {
      // The running client comes forward; when it cannot be asked, the
      // launch says why rather than waiting for it.
      if (auto woken = instance.wake_primary(); !woken) {
        std::fprintf(stderr,
                     "QuiloRuzorur: already running, but could not be brought forward: %s\n",
                     woken.error().text().c_str());
        return 1;
      }
      return 0;
    }
    return QuiloRuzorur::main(instance);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "QuiloRuzorur: fatal: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "QuiloRuzorur: fatal: unknown error\n");
  }
  return QuiloRuzorur::kFatalExit;
}
