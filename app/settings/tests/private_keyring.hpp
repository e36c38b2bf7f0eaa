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
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace QuiloRuzorur::testing {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    const auto home = folder_.path() / "home";
    const auto runtime = folder_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto address_file = folder_.path() / "address";
    const std::string script =
        "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1 || exit 1; "
        "gdbus wait --session --timeout 120 org.freedesktop.secrets || exit 1; "
        "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
        address_file.string() +
        ".part' && "
        "mv '" +
        address_file.string() + ".part' '" + address_file.string() +
        "'; "
        "exec cat >/dev/null";
    const std::string home_env = "HOME=" + home.string();
    const std::string data_env = "XDG_DATA_HOME=" + (home / ".local/share").string();
    const std::string runtime_env = "XDG_RUNTIME_DIR=" + runtime.string();
    const std::string path_env = "PATH=/usr/local/bin:/usr/bin:/bin";
    char* const envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>(data_env.c_str()),
                          const_cast<char*>(runtime_env.c_str()),
                          const_cast<char*>(path_env.c_str()), nullptr};
    char* const argv[] = {const_cast<char*>("dbus-run-session"),
                          const_cast<char*>("--"),
                          const_cast<char*>("sh"),
                          const_cast<char*>("-c"),
                          const_cast<char*>(script.c_str()),
                          nullptr};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "dbus-run-session", &actions, &attributes, argv, envp) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start dbus-run-session";
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[0]);
    keep_alive_ = pipe_fds[1];
    // Starting the bus and the daemon may take long on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
      if (std::filesystem::exists(address_file)) {
        address_ = read_file(address_file);
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (address_.empty()) ADD_FAILURE() << "the private keyring did not start";
  }

  ~PrivateKeyring() {
    if (keep_alive_ >= 0) ::close(keep_alive_);
    if (pid_ > 0) {
      // The session ends once its child has read the closed pipe; the
      // daemon leaves with the bus.
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  // Locks the login keyring with the secret service's own Lock call.
  void lock() const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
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
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  std::string address_;
};

}  // namespace QuiloRuzorur::testing
