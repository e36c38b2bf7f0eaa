/*
 * Checks which D-Bus session address session_bus_address() settles on: the one in
 * DBUS_SESSION_BUS_ADDRESS or, with that unset, one built from a socket under XDG_RUNTIME_DIR.
 * Each test pins both variables through ScopedEnv, so the desktop session running the tests cannot
 * sway the result. RuntimeDir supplies the folder and, on request, the socket. Both helpers undo
 * their work in destructors, so scope and declaration order decide what each call sees.
 */
#include "zavo_platform/session_bus.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, since a later setenv may invalidate getenv's pointer. old_ stays empty
    // only for an unset variable, so one set to "" is restored as "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A runtime folder holding a listening socket named "bus" (a space in the
// path, to see it escaped), removed at the end.
class RuntimeDir {
 public:
  RuntimeDir() {
    char pattern[] = "/tmp/quilo bus-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty, which the test asserts
    // against.
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~RuntimeDir() {
    if (socket_ >= 0) ::close(socket_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

  bool listen_on_bus() {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = (path_ / "bus").string();
    // Stopping one byte short keeps the final zero from address{}, so the path stays terminated.
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    return socket_ >= 0 &&
           ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int socket_ = -1;
};

TEST(SessionBus, AGivenAddressIsTakenUnlessItWouldAutolaunch) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  {
    ScopedEnv given("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    EXPECT_EQ(zavo_platform::session_bus_address(), "unix:path=/run/user/1000/bus");
  }
  // The second value starts with a usable entry, yet one autolaunch entry rejects the whole list.
  for (const char* launching : {"autolaunch:", "unix:path=/x;autolaunch:scope=*user"}) {
    ScopedEnv given("DBUS_SESSION_BUS_ADDRESS", launching);
    EXPECT_EQ(zavo_platform::session_bus_address(), std::nullopt) << launching;
  }
  // Neither an address nor a runtime folder: no bus, and none is started.
  ScopedEnv unset("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(zavo_platform::session_bus_address(), std::nullopt);
}

TEST(SessionBus, WithoutAnAddressOnlyTheRuntimeFoldersBusSocketCounts) {
  ScopedEnv unset("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  RuntimeDir runtime_dir;
  ASSERT_FALSE(runtime_dir.path().empty());
  // Declared after runtime_dir, so the variable is restored before the folder is removed.
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path().string());
  EXPECT_EQ(zavo_platform::session_bus_address(), std::nullopt) << "no socket yet";

  ASSERT_TRUE(runtime_dir.listen_on_bus());
  const auto address = zavo_platform::session_bus_address();
  ASSERT_TRUE(address.has_value());
  // Searching backwards from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(address->rfind("unix:path=", 0), 0U);
  EXPECT_NE(address->find("quilo%20bus-"), std::string::npos) << *address;
}

}  // namespace
