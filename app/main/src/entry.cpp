// The process entry of QuiloRuzorur.
#include <csignal>
#include <cstdio>
#include <exception>

#include "quilo_ruzorur/main.hpp"
#include "quilo_ruzorur/single_instance.hpp"
#include "zavo_state/paths.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // A write to a closed socket or pipe must fail with an error, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Before logging: a second launch writes no log and reads no settings.
    auto instance = QuiloRuzorur::SingleInstance::acquire(zavo_state::paths::app_data_dir());
    if (instance.role() == QuiloRuzorur::SingleInstance::Role::Secondary) {
      (void)instance.wake_primary();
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
