/*
 * Runs a D-Bus session of its own through `dbus-run-session` and a shell script that starts the
 * services, waits for their names and writes the bus address to a file. The constructor polls for
 * that file; the destructor closes the pipe that keeps the shell alive, signals the process group
 * and reaps the child.
 */
#include "zavo_testing/private_session_bus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zavo_testing {

PrivateSessionBus::PrivateSessionBus(const std::string& services,
                                     const std::vector<std::string>& wait_for,
                                     const std::filesystem::path& address_file,
                                     const std::optional<std::vector<std::string>>& environment,
                                     std::chrono::seconds patience) {
  std::string script = services;
  for (const auto& name : wait_for) {
    // A name that does not appear ends the script before the address is written, so the file
    // implies that the awaited names are there.
    script += "gdbus wait --session --timeout 120 " + name + " || exit 1; ";
  }
  const std::string file = address_file.string();
  // Writing under another name and renaming keeps the constructor from reading half an address.
  // The final `cat` blocks until the pipe closes.
  script += "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\" > '" + file + ".part' && mv '" + file +
            ".part' '" + file + "'; exec cat >/dev/null";
  char* const argv[] = {const_cast<char*>("dbus-run-session"),
                        const_cast<char*>("--"),
                        const_cast<char*>("sh"),
                        const_cast<char*>("-c"),
                        const_cast<char*>(script.c_str()),
                        nullptr};
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  // If the child kept the writing end, its `cat` would not see the end of input.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group, which the destructor signals by the negative
  // pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&pid_, "dbus-run-session", &actions, &attributes, argv,
                   environment ? envp.data() : environ) != 0) {
    pid_ = -1;
    failure_ = "cannot start dbus-run-session";
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[0]);
  keep_alive_ = pipe_fds[1];
  const auto deadline = std::chrono::steady_clock::now() + patience;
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
      // The child has been reaped, so the destructor must not signal or await that pid.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateSessionBus::~PrivateSessionBus() {
  if (keep_alive_ >= 0) ::close(keep_alive_);
  if (pid_ > 0) {
    // The session ends once its child has read the closed pipe; the services
    // leave with the bus or with the process group.
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace zavo_testing
