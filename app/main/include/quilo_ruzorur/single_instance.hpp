// One running client per user: the first process holds a lock on a file in
// the application data folder; a second launch wakes the first through a Unix
// socket beside it and exits.
//
//   auto instance = SingleInstance::acquire(zavo_state::paths::app_data_dir());
//   if (instance.role() == SingleInstance::Role::Secondary) {
//     if (auto woken = instance.wake_primary(); !woken) print(woken.error().text());
//     return 0;
//   }
//   ...
//   instance.listen([app] { ... app.reopen(); });   // once the application exists
//
// The lock is an flock on "instance.lock", so the kernel drops it when the
// process ends, a crash included: nothing stale is left to clean up. The wake
// socket "instance.sock" is owner-only and accepts only peers of the same
// user id. acquire logs nothing and reads no settings: it runs before logging.
//
// Nothing here waits without a bound: a second launch ends within its
// patience whatever the primary or other peers of the socket do, and a peer
// that connects and stays silent neither holds up the listener nor the
// launches after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur {

class SingleInstance {
 public:
  enum class Role {
    Primary,    // this process holds the lock
    Secondary,  // another process holds it
    Unlocked,   // the lock could not be taken for another reason; go on without it
  };

  [[nodiscard]] static SingleInstance acquire(const std::filesystem::path& folder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  [[nodiscard]] Role role() const { return role_; }

  // Secondary: asks the primary to come forward, retrying while it is still
  // starting (or its queue of launches is full), and returns within
  // `patience` in every case: success once the primary took the request,
  // otherwise an error whose text says why it could not be asked ("the
  // running client did not answer within 5 s").
  [[nodiscard]] zavo_core::Result<void> wake_primary(
      std::chrono::milliseconds patience = std::chrono::seconds(5)) const;

  // Primary: serves wake requests on a thread of its own for the life of the
  // process; `on_wake` runs on that thread for each one and must return at
  // once. A peer has `peer_timeout` to send its request and is closed
  // unanswered after it; of the peers still silent only the latest 16 are
  // kept. False when the socket cannot be set up (a second launch then says
  // that the client did not take the connection).
  bool listen(std::function<void()> on_wake,
              std::chrono::milliseconds peer_timeout = std::chrono::seconds(2));

 private:
  SingleInstance(Role role, int lock_fd, std::filesystem::path folder);
  Role role_;
  int lock_fd_;
  std::filesystem::path folder_;
};

}  // namespace QuiloRuzorur
