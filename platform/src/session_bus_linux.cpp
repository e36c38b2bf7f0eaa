/*
 * Looks at two environment variables in turn and yields an address or nothing, without connecting
 * to a bus.
 */
#include "zavo_platform/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace zavo_platform {

std::optional<std::string> session_bus_address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given != nullptr && *given != '\0') {
    if (std::strstr(given, "autolaunch:") != nullptr) return std::nullopt;
    return std::string(given);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Some characters are reserved in D-Bus addresses; a comma in the path, for example, becomes
  // %2c. GLib allocates the escaped text, hence the g_free.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

}  // namespace zavo_platform
