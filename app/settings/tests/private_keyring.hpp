// A real keyring for the token store's tests: a private session bus
// (dbus-run-session) with gnome-keyring-daemon's secret service on it, its
// login keyring unlocked, all kept under a temporary home folder.
//
// The bus lives as long as this object: its last process reads a pipe from
// the test, so it ends when the object closes the pipe, or when the test
// process dies.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zavo_testing/private_session_bus.hpp"

namespace QuiloRuzorur::testing {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    const auto home = folder_.path() / "home";
    const auto runtime = folder_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    bus_.emplace(
        "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1 || exit 1; ",
        std::vector<std::string>{"org.freedesktop.secrets"}, folder_.path() / "address",
        std::vector<std::string>{
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/local/bin:/usr/bin:/bin"});
    if (!bus_->failure().empty()) {
      ADD_FAILURE() << bus_->failure();
    } else if (bus_->address().empty()) {
      ADD_FAILURE() << "the private keyring did not start";
    }
  }

  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  [[nodiscard]] const std::string& address() const { return bus_->address(); }

  // Locks the login keyring with the secret service's own Lock call.
  void lock() const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    const char* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60'000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }

 private:
  TempFolder folder_;
  // Ends (daemon and all) before the folder is removed.
  std::optional<zavo_testing::PrivateSessionBus> bus_;
};

}  // namespace QuiloRuzorur::testing
