#include "zavo_sync/engine.hpp"

namespace zavo_sync::engine {

std::pair<Engine, CommandReceiver> Engine::create(zavo_api::client::ApiClient api,
                                                  zavo_state::store::Store store,
                                                  EngineSettings settings,
                                                  EngineEnvironment environment) {
  auto shared = std::make_shared<Shared>();
  shared->clock =
      environment.clock != nullptr ? environment.clock : &zavo_core::time::system_clock();
  shared->jitter = environment.jitter ? std::move(environment.jitter) : backoff::random_jitter();
  shared->settings = std::move(settings);
  auto [sender, receiver] = command_channel();
  return {Engine(std::move(api), std::move(store), std::move(shared), std::move(sender)),
          std::move(receiver)};
}

Engine::Engine(zavo_api::client::ApiClient api, zavo_state::store::Store store,
               std::shared_ptr<Shared> shared, CommandSender commands)
    : api_(std::move(api)),
      store_(std::move(store)),
      shared_(std::move(shared)),
      ignore_(*shared_->clock),
      own_removals_(*shared_->clock),
      commands_(std::move(commands)) {}

double Engine::jitter() const {
  std::lock_guard lock(shared_->jitter_mutex);
  return shared_->jitter();
}

EngineSettings Engine::settings() const {
  std::shared_lock lock(shared_->settings_mutex);
  return shared_->settings;
}

void Engine::update_settings(const std::function<void(EngineSettings&)>& change) const {
  std::unique_lock lock(shared_->settings_mutex);
  change(shared_->settings);
}

std::filesystem::path Engine::sync_root() const {
  std::shared_lock lock(shared_->settings_mutex);
  return shared_->settings.sync_root;
}

std::int64_t Engine::chunk_size() const {
  std::lock_guard lock(shared_->chunk_mutex);
  return shared_->chunk_size;
}

void Engine::set_chunk_size(std::int64_t bytes) const {
  std::lock_guard lock(shared_->chunk_mutex);
  shared_->chunk_size = bytes;
}

void Engine::adjust_chunk_size(const std::function<std::int64_t(std::int64_t)>& next) const {
  std::lock_guard lock(shared_->chunk_mutex);
  shared_->chunk_size = next(shared_->chunk_size);
}

void Engine::pause() const {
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

void Engine::shutdown() const { commands_.send(EngineCommand::Shutdown); }

bool Engine::is_paused() const {
  return status_.read([](const SyncStatus& record) { return record.paused; });
}

void Engine::begin_transfer(std::string name, std::string direction, std::int64_t done_bytes,
                            std::int64_t total_bytes) const {
  status_.begin_transfer(std::move(name), std::move(direction), done_bytes, total_bytes);
}

void Engine::add_transferred(std::int64_t bytes) const { status_.add_transferred(bytes); }

void Engine::end_transfer() const { status_.end_transfer(); }

void Engine::set_last_error(std::optional<std::string> text) const {
  status_.set_last_error(std::move(text));
}

void Engine::refresh_conflict_count() const {
  const auto conflicts = store_.list_open_conflicts();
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

}  // namespace zavo_sync::engine
