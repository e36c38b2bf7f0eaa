// The launcher badge on a private session bus: a listener of the
// launcher-entry signal sees each count, and no count; without a bus the call
// just returns.
#include "zavo_bridge/launcher_badge.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zavo_notif_testing/notification_bus.hpp"

namespace zavo_bridge {
namespace {

constexpr const char* kUri = "application://de.ferrix.quilo-connect-desktop.desktop";

// One received signal. A property missing from the signal keeps its default, so an absent count
// reads as 0 and an absent visibility as hidden.
struct Update {
  std::string uri;
  std::int64_t count = 0;
  bool visible = false;
};

void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
  // The "&s" format lends a pointer into the parameters, so the text is copied into the Update
  // before returning. The "@a{sv}" format hands over a reference, which has to be released below.
  const gchar* uri = nullptr;
  GVariant* properties = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
  Update update{uri};
  (void)g_variant_lookup(properties, "count", "x", &update.count);
  // GLib writes a gboolean, which is as wide as an int; a C++ bool would be too small to receive
  // it.
  gboolean visible = FALSE;
  (void)g_variant_lookup(properties, "count-visible", "b", &visible);
  update.visible = visible != FALSE;
  g_variant_unref(properties);
  // The pointer is the vector given at subscription. The callback runs only while the test
  // iterates its context, on the same thread, so no lock is needed.
  static_cast<std::vector<Update>*>(data)->push_back(update);
}

TEST(LauncherBadge, EachCountReachesTheListenersOfTheSessionBus) {
  zavo_notif_testing::NotificationBus bus(std::nullopt);
  ASSERT_TRUE(bus.started());
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default when subscribing, so this
  // push must come before the subscription.
  g_main_context_push_thread_default(context);
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  std::vector<Update> updates;
  // The null sender, path and first argument match any value; only the interface and the signal
  // name filter.
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_update, &updates, nullptr);
  // A round trip after the subscription: the bus has its match rule by then.
  GVariant* id = g_dbus_connection_call_sync(
      listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);

  show_launcher_badge(kUri, 3);
  show_launcher_badge(kUri, std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Nothing is delivered unless the context is iterated. The iteration does not block, so the
  // deadline holds even if no signal comes.
  while (updates.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, FALSE);
    g_usleep(5000);
  }
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].uri, kUri);
  EXPECT_EQ(updates[0].count, 3);
  EXPECT_TRUE(updates[0].visible);
  EXPECT_FALSE(updates[1].visible);

  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_dbus_connection_close_sync(listener, nullptr, nullptr);
  g_object_unref(listener);
  g_main_context_pop_thread_default(context);
  // Runs what closing and unsubscribing have left queued in the context before it is released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

// The address is unset and the runtime folder does not exist, so GLib finds no bus by the variable
// or by its fallback socket in that folder.
TEST(LauncherBadge, WithoutASessionBusNothingHappens) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  show_launcher_badge(kUri, 5);  // returns; nothing to see
}

}  // namespace
}  // namespace zavo_bridge
