// A private D-Bus session (dbus-run-session) for tests, with the test's own
// services started on it.
//
//   zavo_testing::PrivateSessionBus bus(
//       "/usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 & ",
//       {"org.freedesktop.Notifications"}, folder / "address");
//   if (!bus.started()) ... bus.failure() says why;
//
// `services` is shell text run first inside the session; it starts the
// services (in the background, or in the foreground when they fork) and ends
// with "; " or "& ". The session counts as started once every name in
// `wait_for` is owned on the bus (gdbus wait, 120 s each), and the object then
// holds the bus address. The session's last process reads a pipe from the
// test, so it ends with this object (pipe closed, process group killed,
// session reaped) or with the test process. The address is written to
// `address_file` (and a ".part" beside it), whose folder must exist.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo_testing {

class PrivateSessionBus {
 public:
  // `environment`: the session's whole environment ("NAME=value" each);
  // nothing to pass the test process's own. `patience`: how long to wait for
  // the address (starting a bus and its services may take long on a loaded
  // machine).
  PrivateSessionBus(const std::string& services, const std::vector<std::string>& wait_for,
                    const std::filesystem::path& address_file,
                    const std::optional<std::vector<std::string>>& environment = std::nullopt,
                    std::chrono::seconds patience = std::chrono::seconds(120));
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  [[nodiscard]] bool started() const { return !address_.empty(); }
  // The bus address; empty when the session did not start.
  [[nodiscard]] const std::string& address() const { return address_; }
  // Why the session could not be started ("pipe failed", "cannot start
  // dbus-run-session"); empty otherwise, also when it started but the
  // services never came up.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  // The dbus-run-session process (also its process group); -1 once gone.
  [[nodiscard]] pid_t session_pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  std::string address_;
  std::string failure_;
};

}  // namespace zavo_testing
