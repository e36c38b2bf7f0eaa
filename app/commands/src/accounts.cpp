/*
 * Keeps three places in step as accounts are listed, switched, paused, removed or reset: the saved
 * settings, the map of running accounts and the slots for the active engine, client and store. The
 * handlers plugged in at the end check the `id` argument where there is one and hand over to the
 * command bodies. Bodies copy or take what they need under a lock, then stop engines, read tokens
 * and drive windows with it released. Wherever an account's token and database are deleted, its
 * engine is first told to stop and awaited for a bounded time.
 */
#include "quilo_ruzorur/commands/accounts.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "families.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/log.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::commands {

namespace {

using context::AccountRuntime;
using context::AppContext;

std::shared_ptr<spdlog::logger> commands_log() {
  return zavo_core::log::logger("QuiloRuzorur::commands");
}

// A token that cannot be read counts the same as none, so a keychain failure makes an account look
// unpaired instead of raising an error.
bool has_token(const settings::Keychain& keychain, std::string_view id) {
  const auto token = settings::load_token(keychain, id);
  return token && token->has_value();
}

// Look-up, move and erase happen under one lock, so of two callers only one gets the runtime and
// later look-ups find none. The slow shutdown can then run with the lock released.
std::optional<AccountRuntime> take_runtime(AppContext& context, std::string_view id) {
  return context.accounts.with([&](auto& accounts) -> std::optional<AccountRuntime> {
    const auto it = accounts.find(std::string(id));
    if (it == accounts.end()) return std::nullopt;
    AccountRuntime runtime = std::move(it->second);
    accounts.erase(it);
    return runtime;
  });
}

// Unlike take_runtime this leaves the entry in place: the account keeps running and the caller
// works on its copy without holding the lock.
std::optional<AccountRuntime> copy_runtime(AppContext& context, std::string_view id) {
  return context.accounts.with([&](const auto& accounts) -> std::optional<AccountRuntime> {
    const auto it = accounts.find(std::string(id));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  });
}

// Waits, bounded, for a run loop that was told to shut down.
void await_run_loop_end(const std::string& id, const AccountRuntime& runtime) {
  // A timeout is only logged and the caller carries on, so a stuck run loop delays a removal by at
  // most the bound and cannot prevent it.
  if (!runtime.run_loop.wait_for(kRunLoopEndBound)) {
    commands_log()->warn("engine did not stop in time; deleting its data all the same account={}",
                         zavo_core::log::quoted(id));
  }
}

// The shutdown has to come first: the wait alone tells the run loop nothing and would simply use
// up its bound.
void stop_engine(const std::string& id, const AccountRuntime& runtime) {
  runtime.engine.shutdown();
  await_run_loop_end(id, runtime);
}

// Empties the slots only; the runtime map and the active id in the settings stay as they are.
void clear_active_slots(AppContext& context) {
  context.active_engine.set(std::nullopt);
  context.active_api.set(std::nullopt);
  context.active_store.set(std::nullopt);
}

}  // namespace

// Settings and running ids are copied first, each under its own lock, because the token look-up
// for each account goes to the keychain and may wait.
nlohmann::ordered_json list_accounts(AppContext& context, const settings::Keychain& keychain) {
  const settings::Settings copy = context.settings.get();
  const std::set<std::string> running = context.accounts.with([](const auto& accounts) {
    std::set<std::string> ids;
    for (const auto& entry : accounts) ids.insert(entry.first);
    return ids;
  });

  auto list = nlohmann::ordered_json::array();
  for (const auto& account : copy.accounts) {
    nlohmann::ordered_json info;
    info["id"] = account.id;
    info["label"] = account.label;
    info["api_base_url"] = account.api_base_url;
    info["sync_root"] = path_text(account.sync_root);
    info["active"] = copy.active_account.has_value() && *copy.active_account == account.id;
    info["paired"] = has_token(keychain, account.id);
    // Running means having an entry in the runtime map, so a paused account still counts. `paused`
    // comes from the settings, not from the engine: a pause that writes no setting, such as
    // pause_sync, does not show here.
    info["running"] = running.count(account.id) != 0;
    info["paused"] = account.paused;
    list.push_back(std::move(info));
  }
  return list;
}

// Check, change, save and roll-back share one hold of the settings lock, so nobody sees a switch
// that was not saved. The slots are touched only after the save has succeeded.
TextResult switch_active_account(AppContext& context, std::string_view id) {
  const auto saved = context.settings.with(
      [&](settings::Settings& settings) -> tl::expected<std::filesystem::path, std::string> {
        const bool known = std::any_of(settings.accounts.begin(), settings.accounts.end(),
                                       [&](const auto& account) { return account.id == id; });
        if (!known) return tl::unexpected(std::string(kUnknownAccount));
        // Copied whole and before the first change, since apply_active_account may alter more than
        // the active id; putting back the id alone would not undo that.
        settings::Settings previous = settings;
        settings.active_account = std::string(id);
        // Comes before the save so that the file, the sync root returned below and the base URL
        // read later belong to the new account.
        settings.apply_active_account();
        if (auto written = settings.save(); !written) {
          // Memory stays what the file says: the switch did not happen.
          settings = std::move(previous);
          return tl::unexpected(error_text(written.error()));
        }
        return settings.sync_root;
      });
  if (!saved) return tl::unexpected(saved.error());

  if (const auto runtime = copy_runtime(context, id)) {
    context.activate(*runtime);
  } else {
    // An account that is not running has no engine or store to offer, but still gets a client
    // without a token for its base URL. If no client can be made from that URL, the slot is left
    // empty.
    context.active_engine.set(std::nullopt);
    context.active_store.set(std::nullopt);
    const std::string base = context.settings.with(
        [](const settings::Settings& settings) { return settings.api_base_url; });
    auto client = zavo_api::client::ApiClient::create(base, std::nullopt);
    context.active_api.set(client ? std::optional(std::move(*client)) : std::nullopt);
  }
  settings::write_sync_root_file(*saved);
  return {};
}

// The engine is changed only if the account is running; for a stopped one just the flag is saved.
// An id without a settings entry ends in kUnknownAccount.
TextResult set_account_paused(AppContext& context, std::string_view id, bool paused) {
  if (const auto runtime = copy_runtime(context, id)) {
    if (paused) {
      runtime->engine.pause();
    } else {
      runtime->engine.resume();
    }
  }
  return context.settings.with([&](settings::Settings& settings) -> TextResult {
    const auto it = std::find_if(settings.accounts.begin(), settings.accounts.end(),
                                 [&](const auto& account) { return account.id == id; });
    if (it == settings.accounts.end()) return tl::unexpected(std::string(kUnknownAccount));
    it->paused = paused;
    if (auto written = settings.save(); !written) {
      return tl::unexpected(error_text(written.error()));
    }
    return {};
  });
}

TextResult switch_account(AppContext& context, std::string_view id) {
  return switch_active_account(context, id);
}

TextResult pause_account(AppContext& context, const Desktop& desktop, std::string_view id) {
  auto done = set_account_paused(context, id, true);
  // Refreshed only after the flag is saved, and outside the settings lock, which
  // set_account_paused has released by then.
  if (done) desktop.refresh_tray();
  return done;
}

TextResult resume_account(AppContext& context, const Desktop& desktop, std::string_view id) {
  auto done = set_account_paused(context, id, false);
  if (done) desktop.refresh_tray();
  return done;
}

zavo_core::Result<void> add_account_login(const Desktop& desktop) {
  return desktop.open_signin_window(/*clear_browsing_data=*/true);
}

// An id without a settings entry is not refused: the steps find nothing to remove and the rest
// runs as usual. The only error returned is that of the settings save.
TextResult remove_account(AppContext& context, const Desktop& desktop,
                          const settings::Keychain& keychain, std::string_view id) {
  const std::string account_id(id);

  // 1-4: the engine stopped before its token and database go.
  if (const auto runtime = take_runtime(context, account_id)) stop_engine(account_id, *runtime);
  settings::delete_token(keychain, account_id);
  context::purge_account_data(account_id);

  // 5: the settings entry, the new active account, the save.
  struct Outcome {
    bool active_changed = false;
    std::optional<std::string> active;
    std::optional<std::string> save_error;
    std::vector<std::string> ids;
  };
  // Collects what the later steps need in one hold of the lock, so that slots, keychain and
  // windows are handled without it.
  const Outcome outcome = context.settings.with([&](settings::Settings& settings) {
    Outcome out;
    std::erase_if(settings.accounts,
                  [&](const settings::AccountSettings& account) { return account.id == id; });
    if (settings.active_account && *settings.active_account == id) {
      out.active_changed = true;
      // The first remaining account takes over: with a, b, c and b active, removing b activates a.
      // Removing the last one leaves none active, and removing an inactive one changes nothing
      // here.
      settings.active_account = settings.accounts.empty()
                                    ? std::nullopt
                                    : std::optional<std::string>(settings.accounts.front().id);
    }
    settings.apply_active_account();
    if (auto written = settings.save(); !written) out.save_error = error_text(written.error());
    out.active = settings.active_account;
    for (const auto& account : settings.accounts) out.ids.push_back(account.id);
    return out;
  });

  // 6: the slots follow the new active account, also after a failed save,
  // since the token and the data of the removed one are gone already.
  if (outcome.active_changed) {
    std::optional<AccountRuntime> next;
    if (outcome.active) next = copy_runtime(context, *outcome.active);
    if (next) {
      context.activate(*next);
    } else {
      // Reached when no account is left or the next one is not running. No client without a token
      // is built here, unlike in switch_active_account.
      clear_active_slots(context);
    }
  }
  // After a failed save the windows are left alone: browsing data stays and no sign-in window
  // opens.
  if (outcome.save_error) return tl::unexpected(*outcome.save_error);

  // 7: whether a paired account remains; the tokens are read unlocked.
  bool paired_left = false;
  for (const auto& remaining : outcome.ids) {
    if (has_token(keychain, remaining)) {
      paired_left = true;
      break;
    }
  }

  // 8-10: the web windows follow.
  if (!desktop.has_window("main")) return {};
  (void)desktop.clear_browsing_data("main");
  if (paired_left) {
    desktop.open_main_window();
    return {};
  }
  (void)desktop.request_close("main");
  // Only logged, because the account is already gone and the removal itself has succeeded.
  if (auto opened = desktop.open_signin_window(/*clear_browsing_data=*/true); !opened) {
    commands_log()->warn("could not open sign-in window after removal: {}",
                         error_text(opened.error()));
  }
  return {};
}

// The settings are only read: the account keeps its entry and stays the active one, so
// list_accounts still shows it, no longer running and, once its token is gone, not paired. With no
// active account the id "primary" is used.
void logout(AppContext& context, const settings::Keychain& keychain) {
  const std::string id = context.settings.with([](const settings::Settings& settings) {
    return settings.active_account.value_or("primary");
  });
  if (const auto runtime = take_runtime(context, id)) stop_engine(id, *runtime);
  settings::delete_token(keychain, id);
  context::purge_account_data(id);
  clear_active_slots(context);
}

void factory_reset(AppContext& context, const settings::Keychain& keychain) {
  // Must be read before the settings are replaced below, which would lose the ids whose tokens and
  // data have to go.
  std::vector<std::string> ids = context.settings.with([](const settings::Settings& settings) {
    std::vector<std::string> out;
    for (const auto& account : settings.accounts) out.push_back(account.id);
    return out;
  });
  // The swap empties the shared map in one step, so no other command can pick up a runtime that is
  // about to stop.
  const auto runtimes = context.accounts.with([](auto& accounts) {
    std::unordered_map<std::string, AccountRuntime> taken;
    taken.swap(accounts);
    return taken;
  });
  // Every engine told first, so that they end together; then each awaited.
  for (const auto& [id, runtime] : runtimes) runtime.engine.shutdown();
  for (const auto& [id, runtime] : runtimes) {
    await_run_loop_end(id, runtime);
    // Adds accounts that run without a settings entry, whose token and data would otherwise stay
    // behind. With a and b in the settings and b and c running, the list becomes a, b, c.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  clear_active_slots(context);

  for (const auto& id : ids) settings::delete_token(keychain, id);
  for (const auto& id : ids) context::purge_account_data(id);
  context.settings.set(settings::Settings::first_start());

  std::error_code ignored;
  // With the error code passed in, a file that cannot be deleted does not throw, and the command
  // still answers null.
  std::filesystem::remove_all(zavo_state::paths::app_data_dir(), ignored);
}

namespace detail {

namespace {

// Success becomes JSON null; an error text becomes the rejection unchanged.
Reply text_reply(const TextResult& result) {
  if (!result) return reject(result.error());
  return nlohmann::ordered_json(nullptr);
}

// The handler of a command whose one argument is the required text `id`.
template <class Body>
Handler with_id(Body body) {
  // `body` is captured by value because the handler lives on in the registry after with_id
  // returns. A missing or unsuitable `id` is rejected before the body runs.
  return [body](const Invocation& call) -> Reply {
    const auto id = call.arguments().text("id");
    if (!id) return reject(id.error());
    return body(call, *id);
  };
}

}  // namespace

// Names must match kOwnCommands byte for byte, or plug() adds nothing. The thread comes from that
// list too, so a handler that starts to wait needs its entry changed there.
void plug_account_commands(CommandRegistry& registry) {
  registry.plug("list_accounts", [](const Invocation& call) -> Reply {
    return list_accounts(call.context, call.keychain);
  });
  registry.plug("switch_account", with_id([](const Invocation& call, const std::string& id) {
                  return text_reply(switch_account(call.context, id));
                }));
  registry.plug("pause_account", with_id([](const Invocation& call, const std::string& id) {
                  return text_reply(pause_account(call.context, call.desktop, id));
                }));
  registry.plug("resume_account", with_id([](const Invocation& call, const std::string& id) {
                  return text_reply(resume_account(call.context, call.desktop, id));
                }));
  registry.plug("add_account_login", [](const Invocation& call) -> Reply {
    if (auto opened = add_account_login(call.desktop); !opened) {
      return reject(error_text(opened.error()));
    }
    // Answers true where the other commands without a result answer null.
    return nlohmann::ordered_json(true);
  });
  registry.plug("remove_account", with_id([](const Invocation& call, const std::string& id) {
                  return text_reply(remove_account(call.context, call.desktop, call.keychain, id));
                }));
  registry.plug("logout", [](const Invocation& call) -> Reply {
    logout(call.context, call.keychain);
    return nlohmann::ordered_json(nullptr);
  });
  registry.plug("factory_reset", [](const Invocation& call) -> Reply {
    factory_reset(call.context, call.keychain);
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace detail

}  // namespace QuiloRuzorur::commands
