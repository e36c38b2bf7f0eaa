// The engine's run loop and poll cycle.
#include "worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <random>

#include "log.hpp"

namespace zavo_sync::engine {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kMinimumIntervalSecs = 5;

// `now` plus `seconds`, held below the latest representable instant so
// that an absurd interval or retry-after cannot overflow the deadline.
SteadyTime deadline_after(SteadyTime now, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now);
  const auto bounded = std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(room.count()));
  return now + std::chrono::seconds(static_cast<std::int64_t>(bounded));
}

using zavo_core::Result;

enum class Source { Command, Deadline, LocalChange };

// What one look at a source came to.
enum class Step { Idle, Handled, Stop };

// What the loop keeps from one pass to the next.
struct LoopState {
  std::uint64_t interval = 0;
  SteadyTime deadline;
  backoff::PollBackoff backoff;
  bool local_changes_open = true;
};

// Before the loop: the deletion safety's start, the counts in the status,
// and the initial reconcile (a failure is shown; the next poll repeats it).
void begin_run(EngineWorker& worker) {
  const auto log = zavo_sync::detail::engine_log();
  worker.safety().mark_started(worker.clock());
  worker.refresh_conflict_count();
  worker.refresh_folder_decision_count();

  if (auto reconciled = worker.initial_reconcile(); !reconciled && worker.stopping()) {
    // Repeated by the next poll, like a failed one, but no failure to show.
    log->info("initial reconcile interrupted");
  } else if (!reconciled) {
    log->error("initial reconcile failed error={}", reconciled.error().full_text());
    worker.set_last_error("init reconcile: " + reconciled.error().text());
  }
}

// One command. A Pause also needs the loop's fresh stop token, which the
// loop itself hands out.
Step take_command(EngineWorker& worker, EngineCommand command, LoopState& state) {
  const auto log = zavo_sync::detail::engine_log();
  switch (command) {
    case EngineCommand::Pause:
      log->info("sync engine paused");
      break;
    case EngineCommand::Resume:
      log->info("sync engine resumed");
      [[fallthrough]];
    case EngineCommand::SyncNow: {
      // A sync-now polls also while paused.
      const std::uint64_t delay = worker.poll_cycle(state.backoff, state.interval);
      state.deadline = deadline_after(worker.clock().steady_now(), delay);
      break;
    }
    case EngineCommand::Shutdown:
      log->info("sync engine shutting down");
      return Step::Stop;
  }
  return Step::Handled;
}

// The poll tick, once its deadline has passed: poll, drain and the
// deletion step, or only a new deadline while paused.
Step take_deadline(EngineWorker& worker, LoopState& state) {
  if (worker.clock().steady_now() < state.deadline) return Step::Idle;
  if (worker.is_paused()) {
    state.deadline = deadline_after(worker.clock().steady_now(), state.interval);
  } else {
    const std::uint64_t delay = worker.poll_cycle(state.backoff, state.interval);
    if (!worker.stopping()) worker.process_pending_deletes_silent();
    state.deadline = deadline_after(worker.clock().steady_now(), delay);
  }
  return Step::Handled;
}

// One local change, turned into jobs and drained unless paused.
Step take_local_change(EngineWorker& worker, LocalChangeReceiver& local_changes, LoopState& state) {
  if (!state.local_changes_open) return Step::Idle;
  auto received = local_changes.try_recv();
  if (received.closed) state.local_changes_open = false;
  if (!received.change) return Step::Idle;
  if (!worker.is_paused()) {
    worker.on_fs_event(*received.change);
    worker.drain_jobs();
  }
  return Step::Handled;
}

}  // namespace

Result<void> EngineWorker::poll_changes_silent() {
  auto polled = poll_changes();
  // A poll cut short by a pause or shutdown is no failure to show.
  if (!polled && stopping()) return polled;
  if (!polled) {
    zavo_sync::detail::engine_log()->warn("poll_changes failed error={}",
                                          polled.error().full_text());
    set_last_error("poll: " + polled.error().text());
    return polled;
  }
  // A refused token also ends the poll without an error; its sign-in text
  // stays until a poll succeeds with a valid token.
  status_.update([](SyncStatus& record) {
    if (record.auth_ok) record.last_error.reset();
  });
  return {};
}

std::uint64_t EngineWorker::poll_cycle(backoff::PollBackoff& backoff, std::uint64_t interval_secs) {
  const auto polled = poll_changes_silent();
  // Work cut short by a pause or shutdown is done again at the next poll;
  // it neither drains nor counts as a failed poll.
  if (stopping()) return interval_secs;
  // Jobs queued earlier run even when the server could not be polled.
  drain_jobs();

  std::uint64_t delay = interval_secs;
  if (polled) {
    backoff.failures = 0;
  } else {
    delay = backoff.on_failure(polled.error().typed(), jitter());
    zavo_sync::detail::engine_log()->info("poll failed, backing off retry_in_secs={}", delay);
  }
  const bool offline = backoff.failures >= 2;
  status_.update([offline](SyncStatus& record) { record.offline = offline; });
  return delay;
}

void Engine::run(CommandReceiver commands, LocalChangeReceiver local_changes, Doorbell bell) const {
  EngineWorker worker(*this);
  worker.run(std::move(commands), std::move(local_changes), std::move(bell));
}

void EngineWorker::run(CommandReceiver commands, LocalChangeReceiver local_changes, Doorbell bell) {
  const auto log = zavo_sync::detail::engine_log();
  begin_run(*this);

  // Read once: a later change of the setting does not reach a running loop.
  const std::uint64_t interval =
      std::max<std::uint64_t>(settings().poll_interval_secs, kMinimumIntervalSecs);
  LoopState state;
  state.interval = interval;
  state.deadline = deadline_after(clock().steady_now(), interval);

  commands.attach(bell);
  local_changes.attach(bell);

  // When several sources are ready, the one examined first is drawn anew on
  // every pass so that none starves.
  std::minstd_rand pick(std::random_device{}());
  std::array<Source, 3> order{Source::Command, Source::Deadline, Source::LocalChange};

  for (;;) {
    const std::uint64_t seen = bell.rings();
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pick() % order.size()),
                order.end());

    Step step = Step::Idle;
    for (const Source source : order) {
      if (source == Source::Command) {
        const auto waited = commands.recv_for(std::chrono::nanoseconds(0));
        if (waited.closed) {
          log->info("sync engine shutting down");
          return;
        }
        if (!waited.command) continue;
        step = take_command(*this, *waited.command, state);
        if (*waited.command == EngineCommand::Pause) renew_loop_stop();
      } else if (source == Source::Deadline) {
        step = take_deadline(*this, state);
      } else {
        step = take_local_change(*this, local_changes, state);
      }
      if (step != Step::Idle) break;
    }
    if (step == Step::Stop) return;
    if (step == Step::Handled) continue;

    const auto until_deadline = state.deadline - clock().steady_now();
    bell.wait(seen,
              std::max<std::chrono::nanoseconds>(until_deadline, std::chrono::nanoseconds(0)));
  }
}

}  // namespace zavo_sync::engine
