// The badge on the desktop: docks and launchers that follow the launcher-entry
// convention show a count on the application's icon when it is signalled as
// com.canonical.Unity.LauncherEntry.Update on the session bus.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app_core.hpp"
#include "quilo_app_config/configuration.hpp"

namespace QuiloRuzorur::shell::detail {
namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kPath = "/de/ferrix/quilo/LauncherEntry";

// The session bus address, without ever starting a bus: GLib would autolaunch
// one when no address is given and a display is set.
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
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Main thread only.
GDBusConnection* connection = nullptr;
bool connecting = false;
std::optional<std::optional<std::int64_t>> waiting;  // the count to send once connected

void emit(std::optional<std::int64_t> count) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(count.has_value()));
  const std::string app_uri = "application://" + std::string(kAppIdentifier) + ".desktop";
  // Queued on the connection; a failure only means nobody sees the badge.
  (void)g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "Update",
                                      g_variant_new("(sa{sv})", app_uri.c_str(), &properties),
                                      nullptr);
}

void connected(GObject*, GAsyncResult* result, gpointer) {
  connecting = false;
  connection = g_dbus_connection_new_for_address_finish(result, nullptr);
  if (connection != nullptr && waiting) emit(*waiting);
  waiting.reset();
}

}  // namespace

void publish_badge(std::optional<std::int64_t> count) {
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) {
    emit(count);
    return;
  }
  waiting = count;
  if (connecting) return;
  const auto address = session_bus_address();
  if (!address) return;
  if (connection != nullptr) g_clear_object(&connection);
  connecting = true;
  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, connected, nullptr);
}

}  // namespace QuiloRuzorur::shell::detail
