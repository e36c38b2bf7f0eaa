// Opening one account: store, API client, engine, run loop, registration.
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "zavo_sync/local_changes.hpp"

namespace QuiloRuzorur::context {

namespace {

namespace engine = zavo_sync::engine;

engine::EngineSettings engine_settings(const QuiloRuzorur::settings::AccountSettings& account) {
  engine::EngineSettings settings;
  settings.mirror_threshold_bytes = std::nullopt;
  settings.sync_root = account.sync_root;
  settings.poll_interval_secs = account.poll_interval_secs;
  settings.mirror_contents = false;
  settings.mappings.reserve(account.mappings.size());
  for (const auto& mapping : account.mappings) settings.mappings.push_back(engine_mapping(mapping));
  return settings;
}

}  // namespace

engine::EngineMapping engine_mapping(const QuiloRuzorur::settings::SyncMapping& mapping) {
  return engine::EngineMapping{
      .id = mapping.id,
      .folder_id = mapping.folder_id,
      .local_path = mapping.local_path,
      .include_subfolders = mapping.include_subfolders,
      .enabled = mapping.enabled,
      .excluded_folder_ids = mapping.excluded_folder_ids,
      .excluded_local_paths = mapping.excluded_local_paths,
  };
}

zavo_core::Result<AccountRuntime> open_account(
    AppContext& context, const QuiloRuzorur::settings::AccountSettings& account,
    const std::string& token) {
  ZAVO_TRY(path, QuiloRuzorur::settings::state_db_path(account.id));
  const auto& clock = runtime()->clock();
  ZAVO_TRY(store, zavo_state::store::Store::open(path, clock));
  ZAVO_TRY(api, zavo_api::client::ApiClient::create(account.api_base_url, token));

  auto [engine, commands] = engine::Engine::create(api, store, engine_settings(account),
                                                   engine::EngineEnvironment{.clock = &clock});
  // No part of the client produces local changes: the sender goes at once,
  // and the run loop stops looking at the closed channel.
  auto channel = engine::local_change_channel();
  auto local_changes = std::move(channel.second);
  { const auto dropped = std::move(channel.first); }

  RunLoopEnd run_loop;
  try {
    std::thread([engine = std::optional(engine), commands = std::move(commands),
                 local_changes = std::move(local_changes), run_loop]() mutable {
      engine->run(std::move(commands), std::move(local_changes));
      // The loop's handles go before the end is announced, so whoever waited
      // for it may delete the database without a pool still open on it.
      engine.reset();
      run_loop.mark_ended();
    }).detach();
  } catch (const std::system_error& error) {
    return zavo_core::fail(zavo_core::ErrorChain(error.code()).context("starting the run loop"));
  }

  if (account.paused) engine.pause();

  AccountRuntime opened{.api = std::move(api),
                        .engine = std::move(engine),
                        .store = std::move(store),
                        .run_loop = std::move(run_loop)};
  context.accounts.with([&](auto& accounts) { accounts.insert_or_assign(account.id, opened); });
  return opened;
}

}  // namespace QuiloRuzorur::context
