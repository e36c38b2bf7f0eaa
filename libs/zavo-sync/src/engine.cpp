/*
 * Builds the engine handle and its command channel, and gives callers and the worker access to one
 * shared state. Callers change settings directly under a lock, while pause, resume, sync and
 * shutdown travel as commands to the receiver that creation returns. Pausing and shutting down
 * also trip a stop token, so work in progress need not wait for the command to be read. The worker
 * is built from the engine's own members and reaches settings, chunk size, jitter and the stop
 * source through the same shared block, each behind its mutex.
 */
#include "zavo_sync/engine.hpp"

#include "fetch_ahead.hpp"
#include "worker.hpp"

namespace zavo_sync::engine {

std::pair<Engine, CommandReceiver> Engine::create(zavo_api::client::ApiClient api,
                                                  zavo_state::store::Store store,
                                                  EngineSettings settings,
                                                  EngineEnvironment environment) {
  auto shared = std::make_shared<Shared>();
  // Held as a plain pointer, so a clock passed in by the caller must outlive the engine. It has to
  // be set before the engine is constructed, because the constructor dereferences it.
  shared->clock =
      environment.clock != nullptr ? environment.clock : &zavo_core::time::system_clock();
  shared->jitter = environment.jitter ? std::move(environment.jitter) : backoff::random_jitter();
  // Copied before the next line moves the settings away.
  shared->placed_mappings = settings.mappings;
  shared->settings = std::move(settings);
  shared->request_workers = zavo_sync::detail::request_workers();
  auto [sender, receiver] = command_channel();
  return {Engine(std::move(api), std::move(store), std::move(shared), std::move(sender)),
          std::move(receiver)};
}

// The two trackers read the clock through the member, not the parameter, which has been moved from
// by then. The shared state must therefore stay declared ahead of them in the class.
Engine::Engine(zavo_api::client::ApiClient api, zavo_state::store::Store store,
               std::shared_ptr<Shared> shared, CommandSender commands)
    : api_(std::move(api)),
      store_(std::move(store)),
      shared_(std::move(shared)),
      ignore_(*shared_->clock),
      own_removals_(*shared_->clock),
      commands_(std::move(commands)) {}

const zavo_core::time::Clock& Engine::clock() const { return *shared_->clock; }

// Returns a copy, so a caller keeps a consistent set of values even if an update follows.
EngineSettings Engine::settings() const {
  std::shared_lock lock(shared_->settings_mutex);
  return shared_->settings;
}

// The callback runs with the exclusive lock held, so it must be short and must not call back into
// anything that reads the settings, or it would block on itself.
void Engine::update_settings(const std::function<void(EngineSettings&)>& change) const {
  std::unique_lock lock(shared_->settings_mutex);
  change(shared_->settings);
}

void Engine::pause() const {
  // The stop comes before the command, so the loop's handling of the
  // command (which takes a fresh token) always follows it.
  request_loop_stop();
  status_.update([&](SyncStatus& record) {
    record.paused = true;
    commands_.send(EngineCommand::Pause);
  });
}

void Engine::resume() const {
  status_.update([&](SyncStatus& record) {
    record.paused = false;
    commands_.send(EngineCommand::Resume);
  });
}

void Engine::sync_now() const { commands_.send(EngineCommand::SyncNow); }

void Engine::shutdown() const {
  // Stops running work first; otherwise the command could sit unread until a long transfer ended.
  request_loop_stop();
  commands_.send(EngineCommand::Shutdown);
}

void Engine::request_loop_stop() const {
  // The token's callbacks only wake a waiting transfer; they take no lock.
  std::lock_guard lock(shared_->stop_mutex);
  // A second request on the same source has no effect, so repeated pauses are harmless.
  shared_->loop_stop.request_stop();
}

bool Engine::is_paused() const {
  return status_.read([](const SyncStatus& record) { return record.paused; });
}

SyncStatus Engine::status() const { return status_.snapshot(); }

void Engine::set_last_error(std::optional<std::string> text) const {
  status_.set_last_error(std::move(text));
}

void Engine::refresh_conflict_count() const {
  const auto conflicts = store_.list_open_conflicts();
  // If the store cannot be read, the last known count stays in the status rather than dropping to
  // zero.
  if (!conflicts) return;
  const auto count = static_cast<std::int64_t>(conflicts->size());
  status_.update([count](SyncStatus& record) { record.open_conflicts = count; });
}

void Engine::refresh_folder_decision_count() const {
  const auto decisions = store_.list_pending_folder_decisions();
  if (!decisions) return;
  const auto count = static_cast<std::int64_t>(decisions->size());
  status_.update([count](SyncStatus& record) { record.pending_folder_decisions = count; });
}

EngineWorker::EngineWorker(const Engine& engine)
    : engine_(engine),
      api_(engine.api_),
      store_(engine.store_),
      shared_(engine.shared_),
      ignore_(engine.ignore_),
      own_removals_(engine.own_removals_),
      status_(engine.status_),
      safety_(engine.safety_) {}

// The lock covers the call itself, so the jitter source need not cope with concurrent callers.
double EngineWorker::jitter() {
  std::lock_guard lock(shared_->jitter_mutex);
  return shared_->jitter();
}

std::filesystem::path EngineWorker::sync_root() const {
  std::shared_lock lock(shared_->settings_mutex);
  return shared_->settings.sync_root;
}

std::int64_t EngineWorker::chunk_size() const {
  std::lock_guard lock(shared_->chunk_mutex);
  return shared_->chunk_size;
}

void EngineWorker::set_chunk_size(std::int64_t bytes) {
  std::lock_guard lock(shared_->chunk_mutex);
  shared_->chunk_size = bytes;
}

// Reads, computes and stores under one lock, so no other change can slip in between, as it could
// with a separate get and set. The callback must not use the chunk size accessors, which take the
// same mutex.
void EngineWorker::adjust_chunk_size(const std::function<std::int64_t(std::int64_t)>& next) {
  std::lock_guard lock(shared_->chunk_mutex);
  shared_->chunk_size = next(shared_->chunk_size);
}

// The token stays tied to the source current at this moment: once stopped, it remains stopped even
// after a renewal, so new work has to ask again.
std::stop_token EngineWorker::loop_stop() const {
  std::lock_guard lock(shared_->stop_mutex);
  return shared_->loop_stop.get_token();
}

void EngineWorker::renew_loop_stop() {
  std::lock_guard lock(shared_->stop_mutex);
  // A stop source cannot be reset, only replaced. One that has not been stopped is kept, because
  // replacing it would cut off tokens already handed out from later stop requests.
  if (shared_->loop_stop.stop_requested()) shared_->loop_stop = std::stop_source();
}

void EngineWorker::begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                                  std::int64_t total_bytes) {
  status_.begin_transfer(std::move(name), std::move(direction), done_bytes, total_bytes);
}

void EngineWorker::add_transferred(std::int64_t bytes) { status_.add_transferred(bytes); }

void EngineWorker::end_transfer() { status_.end_transfer(); }

void EngineWorker::set_last_error(std::optional<std::string> text) {
  status_.set_last_error(std::move(text));
}

}  // namespace zavo_sync::engine
