/*
 * Answers the page's questions about sync state, settings and recent jobs, and pauses or resumes
 * the active engine. The bodies work on the active slots of the AppContext, fetch the slot once
 * and test it, since it is empty when no account runs. An empty slot is not an error: it gives a
 * default status, an empty log or a pause that touches no engine. plug_status_commands wraps the
 * bodies as handlers and gives pause and resume a null reply, as they return nothing themselves.
 */
#include "quilo_ruzorur/commands/status.hpp"

#include <optional>

#include "families.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "zavo_sync/status.hpp"

namespace QuiloRuzorur::commands {

namespace {

constexpr std::int64_t kActivityLimit = 100;

}  // namespace

nlohmann::ordered_json get_status(context::AppContext& context) {
  const auto engine = context.active_engine.get();
  // Without an engine a default SyncStatus goes through the same conversion, so the page reads one
  // shape in both cases.
  if (!engine) return zavo_sync::engine::to_json(zavo_sync::engine::SyncStatus{});
  return zavo_sync::engine::to_json(engine->status());
}

nlohmann::ordered_json get_settings(context::AppContext& context,
                                    const settings::Keychain& keychain) {
  // Works on a copy, so all settings fields in the reply belong to the same moment even if another
  // thread changes them meanwhile.
  const settings::Settings copy = context.settings.get();
  const std::string sync_root = path_text(copy.sync_root);

  // These two values stand when there is no active account: not paired, and no managed root.
  bool paired = false;
  std::optional<std::string> root;
  if (copy.active_account) {
    const auto token = settings::load_token(keychain, *copy.active_account);
    // A keychain error and a missing token both count as not paired; the error is not reported.
    paired = token && token->has_value();
    // A failed lookup falls back to the sync root, silently.
    auto found = context::file_provider()->root_path(*copy.active_account);
    if (found) root = std::move(*found);
  }

  // An ordered object keeps the order of insertion, so the order of these lines is the order of
  // keys in the reply.
  nlohmann::ordered_json view;
  view["api_base_url"] = copy.api_base_url;
  view["sync_root"] = sync_root;
  view["poll_interval_secs"] = copy.poll_interval_secs;
  view["paired"] = paired;
  // With a root from the file provider, files_path is that root and the managed flag is true.
  // Without one, files_path repeats sync_root and the flag is false.
  view["files_path"] = root.value_or(sync_root);
  view["files_path_is_managed"] = root.has_value();
  return view;
}

tl::expected<nlohmann::ordered_json, std::string> get_activity_log(context::AppContext& context) {
  auto entries = nlohmann::ordered_json::array();
  const auto store = context.active_store.get();
  if (!store) return entries;
  auto jobs = store->recent_jobs(kActivityLimit);
  if (!jobs) return tl::unexpected(error_text(jobs.error()));
  for (const auto& job : *jobs) {
    // A general object: its keys come out sorted.
    nlohmann::json entry;
    entry["id"] = job.id;
    entry["kind"] = job.kind;
    entry["state"] = job.state;
    entry["attempts"] = job.attempts;
    // A job without an error gets an explicit null, so the key is present in each entry.
    entry["last_error"] = job.last_error ? nlohmann::json(*job.last_error) : nlohmann::json();
    // Converting after the sort fixes the order attempts, id, kind, last_error, state, whatever
    // the order of the assignments above.
    entries.push_back(nlohmann::ordered_json(entry));
  }
  return entries;
}

// The tray is refreshed even when no engine runs. The pause reaches the engine only; no settings
// flag is written here.
void pause_sync(context::AppContext& context, const Desktop& desktop) {
  if (const auto engine = context.active_engine.get()) engine->pause();
  desktop.refresh_tray();
}

void resume_sync(context::AppContext& context, const Desktop& desktop) {
  if (const auto engine = context.active_engine.get()) engine->resume();
  desktop.refresh_tray();
}

namespace detail {

void plug_status_commands(CommandRegistry& registry) {
  registry.plug("get_status",
                [](const Invocation& call) -> Reply { return get_status(call.context); });
  registry.plug("get_settings", [](const Invocation& call) -> Reply {
    return get_settings(call.context, call.keychain);
  });
  registry.plug("get_activity_log",
                [](const Invocation& call) -> Reply { return get_activity_log(call.context); });
  registry.plug("pause_sync", [](const Invocation& call) -> Reply {
    pause_sync(call.context, call.desktop);
    return nlohmann::ordered_json(nullptr);
  });
  registry.plug("resume_sync", [](const Invocation& call) -> Reply {
    resume_sync(call.context, call.desktop);
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace detail

}  // namespace QuiloRuzorur::commands
