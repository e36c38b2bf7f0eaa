// A private session bus (dbus-run-session) for the notification tests, with
// python3-dbusmock's notification service on it when capabilities are given.
//
// The bus lives as long as this object: its last process reads a pipe from
// the test, so it ends when the object closes the pipe, or when the test
// process dies. The object points DBUS_SESSION_BUS_ADDRESS of the test process
// at the bus.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    const auto address_file = folder_ / "address";
    std::string script;
    if (capabilities) {
      script +=
          "/usr/bin/python3 -m dbusmock --template notification_daemon "
          "-p '{\"capabilities\": \"" +
          *capabilities +
          "\"}' >/dev/null 2>&1 & "
          "gdbus wait --session --timeout 120 org.freedesktop.Notifications || exit 1; ";
    }
    script += "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address_file.string() +
              ".part' && mv '" + address_file.string() + ".part' '" + address_file.string() +
              "'; exec cat >/dev/null";
    char* const argv[] = {const_cast<char*>("dbus-run-session"),
                          const_cast<char*>("--"),
                          const_cast<char*>("sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>(script.c_str()),
                          nullptr};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "dbus-run-session", &actions, &attributes, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[0]);
    keep_alive_ = pipe_fds[1];
    // Starting the bus and the mock may take long on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
      if (std::filesystem::exists(address_file)) {
        std::ifstream in(address_file);
        std::ostringstream text;
        text << in.rdbuf();
        address_ = text.str();
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~NotificationBus() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (keep_alive_ >= 0) ::close(keep_alive_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  [[nodiscard]] bool started() const { return !address_.empty(); }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] pid_t session_pid() const { return pid_; }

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
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace zavo_notif_testing
