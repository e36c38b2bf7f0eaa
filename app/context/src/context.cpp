/*
 * Implements the check against nested context locks, the run-loop end signal and the switch of
 * active account. Copies of a RunLoopEnd share one State, so a mark made by the thread that ran
 * the engine reaches whoever waits in shut_down.
 */
#include "quilo_ruzorur/context.hpp"

#include <condition_variable>

namespace QuiloRuzorur::context {

namespace detail {

namespace {
thread_local int held_context_mutexes = 0;
}

HeldGuard::HeldGuard() {
  assert(held_context_mutexes == 0 && "a second context mutex taken while one is held");
  ++held_context_mutexes;
}

HeldGuard::~HeldGuard() { --held_context_mutexes; }

}  // namespace detail

struct RunLoopEnd::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool ended = false;
};

RunLoopEnd::RunLoopEnd() : state_(std::make_shared<State>()) {}

void RunLoopEnd::mark_ended() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  state_->changed.notify_all();
}

bool RunLoopEnd::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool RunLoopEnd::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The flag is tested before sleeping, so an end marked earlier returns true at once and a
  // spurious wake goes on waiting.
  return state_->changed.wait_for(lock, timeout, [this] { return state_->ended; });
}

bool AccountRuntime::shut_down(std::chrono::nanoseconds timeout) const {
  engine.shutdown();
  return run_loop.wait_for(timeout);
}

AppContext::AppContext(QuiloRuzorur::settings::Settings loaded) : settings(std::move(loaded)) {}

void AppContext::activate(const AccountRuntime& runtime) {
  // Each slot locks separately, so a reader in between can pair the new client with the old
  // engine.
  active_api.set(runtime.api);
  active_engine.set(runtime.engine);
  active_store.set(runtime.store);
}

}  // namespace QuiloRuzorur::context
