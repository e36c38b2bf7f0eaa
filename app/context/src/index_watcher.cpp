// The database-change watcher: one chain of timers per account. Each check
// reads two modification times and, when they moved forward, signals the
// account's domain on the blocking pool; the next check is timed from the
// end of this one, so a slow signal never piles checks up and no thread is
// held between checks.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "log.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/task_runtime.hpp"

namespace QuiloRuzorur::context {

namespace {

constexpr std::chrono::seconds kCheckPeriod{5};

// A modification time; compares by seconds, then nanoseconds.
struct Stamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

std::optional<Stamp> modification_time(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(info.st_mtim.tv_sec),
               static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

struct Watch {
  std::string account_id;
  std::string identifier;
  std::string database;
  std::string wal;
  // Only the check that runs touches it; checks of one watch never overlap.
  std::optional<Stamp> last;
  // Weak: the runtime holds the timer that holds this watch.
  std::weak_ptr<TaskRuntime> runtime;
};

// The watchers that are alive, by account id. A watcher dies with the
// runtime that holds its timer. Never destroyed: the default runtime's
// threads may still run while the process exits.
struct Watchers {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Watch>> by_account;
};
Watchers& watchers() {
  static auto* all = new Watchers();
  return *all;
}

void watch_index_task(const std::shared_ptr<Watch>& watch);

void schedule_check(const std::shared_ptr<Watch>& watch) {
  if (auto runtime = watch->runtime.lock()) {
    runtime->spawn_after(kCheckPeriod, [watch] { watch_index_task(watch); });
  }
}

void signal_domain(const std::shared_ptr<Watch>& watch) {
  if (auto signalled = file_provider()->signal_domain(watch->identifier); !signalled) {
    detail::app_log()->debug("signal skipped: {} account={}", signalled.error(), watch->account_id);
  }
  schedule_check(watch);
}

// One check.
void watch_index_task(const std::shared_ptr<Watch>& watch) {
  const auto database = modification_time(watch->database);
  const auto wal = modification_time(watch->wal);
  if (!database && !wal) {
    schedule_check(watch);
    return;
  }
  const Stamp stamp = database && wal ? std::max(*database, *wal) : database ? *database : *wal;
  const bool moved_forward = watch->last && stamp > *watch->last;
  // Taken even when the signal fails: a failed signal is not repeated for
  // the same change.
  watch->last = stamp;
  if (!moved_forward) {
    schedule_check(watch);
    return;
  }
  if (auto runtime = watch->runtime.lock()) {
    runtime->spawn_blocking([watch] { signal_domain(watch); });
  }
}

}  // namespace

void start_watcher(const std::string& account_id) {
  auto path = QuiloRuzorur::settings::state_db_path(account_id);
  if (!path) {
    detail::app_log()->warn("index watcher not started: {} account={}", path.error().text(),
                            zavo_core::log::quoted(account_id));
    return;
  }
  auto current = runtime();
  auto watch = std::make_shared<Watch>();
  watch->account_id = account_id;
  watch->identifier = domain_identifier(account_id);
  watch->database = path->native();
  watch->wal = path->native() + "-wal";
  watch->runtime = current;
  {
    auto& all = watchers();
    std::lock_guard lock(all.mutex);
    auto& slot = all.by_account[account_id];
    if (!slot.expired()) return;
    slot = watch;
  }
  schedule_check(watch);
}

}  // namespace QuiloRuzorur::context
