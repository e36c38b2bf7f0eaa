// The engine's run loop and poll cycle.
#include "zavo_sync/engine.hpp"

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

}  // namespace

Result<void> Engine::poll_changes_silent() const {
  auto polled = poll_changes();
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

std::uint64_t Engine::poll_cycle(backoff::PollBackoff& backoff, std::uint64_t interval_secs) const {
  const auto polled = poll_changes_silent();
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
  const auto log = zavo_sync::detail::engine_log();
  safety_.mark_started(clock());
  refresh_conflict_count();
  refresh_folder_decision_count();

  if (auto reconciled = initial_reconcile(); !reconciled) {
    log->error("initial reconcile failed error={}", reconciled.error().full_text());
    set_last_error("init reconcile: " + reconciled.error().text());
  }

  // Read once: a later change of the setting does not reach a running loop.
  const std::uint64_t interval =
      std::max<std::uint64_t>(settings().poll_interval_secs, kMinimumIntervalSecs);
  backoff::PollBackoff backoff;
  SteadyTime deadline = deadline_after(clock().steady_now(), interval);

  commands.attach(bell);
  local_changes.attach(bell);
  bool local_changes_open = true;

  // When several sources are ready, the one examined first is drawn anew on
  // every pass so that none starves.
  std::minstd_rand pick(std::random_device{}());
  std::array<Source, 3> order{Source::Command, Source::Deadline, Source::LocalChange};

  for (;;) {
    const std::uint64_t seen = bell.rings();
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pick() % order.size()),
                order.end());

    bool handled = false;
    for (const Source source : order) {
      if (source == Source::Command) {
        const auto waited = commands.recv_for(std::chrono::nanoseconds(0));
        if (waited.closed) {
          log->info("sync engine shutting down");
          return;
        }
        if (!waited.command) continue;
        switch (*waited.command) {
          case EngineCommand::Pause:
            log->info("sync engine paused");
            break;
          case EngineCommand::Resume:
            log->info("sync engine resumed");
            [[fallthrough]];
          case EngineCommand::SyncNow: {
            // A sync-now polls also while paused.
            const std::uint64_t delay = poll_cycle(backoff, interval);
            deadline = deadline_after(clock().steady_now(), delay);
            break;
          }
          case EngineCommand::Shutdown:
            log->info("sync engine shutting down");
            return;
        }
        handled = true;
        break;
      }

      if (source == Source::Deadline) {
        if (clock().steady_now() < deadline) continue;
        if (is_paused()) {
          deadline = deadline_after(clock().steady_now(), interval);
        } else {
          const std::uint64_t delay = poll_cycle(backoff, interval);
          process_pending_deletes_silent();
          deadline = deadline_after(clock().steady_now(), delay);
        }
        handled = true;
        break;
      }

      if (!local_changes_open) continue;
      auto received = local_changes.try_recv();
      if (received.closed) local_changes_open = false;
      if (!received.change) continue;
      if (!is_paused()) {
        on_fs_event(*received.change);
        drain_jobs();
      }
      handled = true;
      break;
    }
    if (handled) continue;

    const auto until_deadline = deadline - clock().steady_now();
    bell.wait(seen,
              std::max<std::chrono::nanoseconds>(until_deadline, std::chrono::nanoseconds(0)));
  }
}

}  // namespace zavo_sync::engine
