// The application context: the state that every command handler, tray
// handler, window function, background task and socket task shares. Start-up
// builds one from the loaded settings and keeps it, behind a shared handle,
// for the life of the process.
//
//   auto engine = context.active_engine.get();          // copy out, unlock
//   if (engine) engine->pause();                         // use without a lock
//   context.accounts.with([&](auto& accounts) { accounts.erase(id); });
//
// Each field sits behind a mutex of its own (Guarded). The rule for every
// user: hold one only to copy a value out, put one in, or make a short change
// in place; never hold two at once; never wait (network, engine, platform)
// while holding one. Copy the handles you need and release the lock first.
// The settings mutex alone is also held across Settings::save, so that saves
// never interleave.
#pragma once

#include <cassert>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "quilo_ruzorur/settings.hpp"
#include "zavo_api/client.hpp"
#include "zavo_state/store.hpp"
#include "zavo_sync/engine.hpp"

namespace QuiloRuzorur::context {

namespace detail {
// Counts the context mutexes the calling thread holds, to catch a second one.
class HeldGuard {
 public:
  HeldGuard();
  ~HeldGuard();
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;
};
}  // namespace detail

// A value behind a plain, blocking, non-recursive mutex. A thread that takes
// a second Guarded's mutex while it holds one stops on an assertion in
// builds with assertions.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy of the value.
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    detail::HeldGuard held;
    return value_;
  }

  // Puts `value` in. The previous value is released after the unlock, so
  // that dropping its last handle (a database pool, say) happens unlocked.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      detail::HeldGuard held;
      std::swap(value_, value);
    }
  }

  // Runs `change` on the value under the lock and yields what it returns.
  // `change` must be short and must not touch another Guarded.
  template <class F>
  decltype(auto) with(F&& change) {
    std::lock_guard lock(mutex_);
    detail::HeldGuard held;
    return std::forward<F>(change)(value_);
  }
  template <class F>
  decltype(auto) with(F&& read) const {
    std::lock_guard lock(mutex_);
    detail::HeldGuard held;
    return std::forward<F>(read)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A shared view on the end of an engine's run loop. Copies share one state.
class RunLoopEnd {
 public:
  RunLoopEnd();

  // Records that the loop has returned and wakes every waiter.
  void mark_ended() const;
  [[nodiscard]] bool ended() const;
  // Waits until the loop has returned, at most `timeout` (real time); true
  // when it has.
  [[nodiscard]] bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One opened account. Every field is a cheap handle onto shared state; a copy
// stays usable after its entry in `AppContext::accounts` is gone.
struct AccountRuntime {
  zavo_api::client::ApiClient api;
  zavo_sync::engine::Engine engine;
  zavo_state::store::Store store;
  // Ends when the engine's run loop returns.
  RunLoopEnd run_loop;

  // Sends the engine its shutdown command and waits at most `timeout` for
  // its run loop to return; true when it has. Callers that delete or reopen
  // the account's database do this first.
  [[nodiscard]] bool shut_down(std::chrono::nanoseconds timeout) const;
};

class AppContext {
 public:
  explicit AppContext(QuiloRuzorur::settings::Settings loaded);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Makes `runtime` the active account: fills the three active-account slots
  // one after another (API client, engine, store). It does not check that
  // the runtime is in `accounts`, changes no setting, and stops nothing: the
  // handles it replaces are only released.
  void activate(const AccountRuntime& runtime);

  // The active account's handles; empty until an account is activated.
  // `active_api` may hold a client without a token while none is active.
  Guarded<std::optional<zavo_state::store::Store>> active_store;
  Guarded<std::optional<zavo_api::client::ApiClient>> active_api;
  Guarded<std::optional<zavo_sync::engine::Engine>> active_engine;
  // The one in-memory copy of the settings file.
  Guarded<QuiloRuzorur::settings::Settings> settings;
  // Every opened account, by account id.
  Guarded<std::unordered_map<std::string, AccountRuntime>> accounts;
  // When the web-session heal last ran, by the key its caller chooses.
  Guarded<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> heal_cooldowns;
};

}  // namespace QuiloRuzorur::context
