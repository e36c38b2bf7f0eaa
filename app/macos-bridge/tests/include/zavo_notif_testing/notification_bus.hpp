// A private session bus (dbus-run-session) for the notification tests, with
// python3-dbusmock's notification service on it when capabilities are given.
//
// The bus lives as long as this object: its last process reads a pipe from
// the test, so it ends when the object closes the pipe, or when the test
// process dies. The object points DBUS_SESSION_BUS_ADDRESS of the test process
// at the bus.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo_testing/private_session_bus.hpp"

namespace zavo_notif_testing {

// One recorded Notify call, as the mock saw it.
struct NotifyCall {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::optional<std::string> sound_name;
  std::size_t hint_count = 0;
  gint32 expire = 0;
};

class NotificationBus {
 public:
  // `capabilities`: the service's GetCapabilities answer, space-separated;
  // nothing for a bus without a notification service.
  explicit NotificationBus(std::optional<std::string> capabilities) {
    folder_ = std::filesystem::temp_directory_path() /
              ("zavo-notif-bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(folder_);
    std::string services;
    std::vector<std::string> wait_for;
    if (capabilities) {
      services =
          "/usr/bin/python3 -m dbusmock --template notification_daemon "
          "-p '{\"capabilities\": \"" +
          *capabilities + "\"}' >/dev/null 2>&1 & ";
      wait_for.push_back("org.freedesktop.Notifications");
    }
    bus_.emplace(services, wait_for, folder_ / "address");
    address_ = bus_->address();
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~NotificationBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  [[nodiscard]] bool started() const { return !address_.empty(); }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] pid_t session_pid() const { return bus_->session_pid(); }

  // The Notify calls the mock has received, oldest first.
  [[nodiscard]] std::vector<NotifyCall> notify_calls() {
    std::vector<NotifyCall> calls;
    GVariant* reply = mock_call("GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (reply == nullptr) return calls;
    GVariantIter* entries = nullptr;
    g_variant_get(reply, "(a(tav))", &entries);
    guint64 stamp = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(entries, "(tav)", &stamp, &args)) {
      std::vector<GVariant*> values;
      GVariant* value = nullptr;
      while ((value = g_variant_iter_next_value(args)) != nullptr) {
        values.push_back(g_variant_get_variant(value));
        g_variant_unref(value);
      }
      if (values.size() == 8) {
        NotifyCall call;
        call.app_name = g_variant_get_string(values[0], nullptr);
        call.replaces_id = g_variant_get_uint32(values[1]);
        call.summary = g_variant_get_string(values[3], nullptr);
        call.body = g_variant_get_string(values[4], nullptr);
        gsize count = 0;
        const gchar** actions = g_variant_get_strv(values[5], &count);
        for (gsize i = 0; i < count; ++i) call.actions.emplace_back(actions[i]);
        g_free(actions);
        call.hint_count = g_variant_n_children(values[6]);
        const gchar* sound = nullptr;
        if (g_variant_lookup(values[6], "sound-name", "&s", &sound)) call.sound_name = sound;
        call.expire = g_variant_get_int32(values[7]);
        calls.push_back(std::move(call));
      }
      for (GVariant* v : values) g_variant_unref(v);
    }
    g_variant_iter_free(entries);
    g_variant_unref(reply);
    return calls;
  }

  // Has the service itself emit a signal, as a real server does.
  bool service_emits(const char* signal, GVariant* arguments) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("av"));
    const gsize count = g_variant_n_children(arguments);
    for (gsize i = 0; i < count; ++i) {
      g_variant_builder_add(&list, "v", g_variant_get_child_value(arguments, i));
    }
    const std::string signature = g_variant_get_type_string(arguments);
    const std::string inner = signature.substr(1, signature.size() - 2);
    g_variant_unref(g_variant_ref_sink(arguments));
    GVariant* reply = mock_call(
        "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.Notifications", signal, inner.c_str(), &list));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // Emits the signal from this test's own connection, which does not own the
  // service's name: a forgery every client receives.
  bool stranger_emits(const char* signal, GVariant* arguments) {
    GDBusConnection* own = connection();
    if (own == nullptr) return false;
    const bool sent =
        g_dbus_connection_emit_signal(own, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", signal, arguments, nullptr);
    return sent && g_dbus_connection_flush_sync(own, nullptr, nullptr);
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  GDBusConnection* connection() {
    if (connection_ == nullptr && !address_.empty()) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return connection_;
  }

  GVariant* mock_call(const char* method, GVariant* arguments) {
    GDBusConnection* own = connection();
    if (own == nullptr) return nullptr;
    return g_dbus_connection_call_sync(own, "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications",
                                       "org.freedesktop.DBus.Mock", method, arguments, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, nullptr);
  }

  std::filesystem::path folder_;
  std::optional<zavo_testing::PrivateSessionBus> bus_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace zavo_notif_testing
