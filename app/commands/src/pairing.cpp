#include "quilo_ruzorur/commands/pairing.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "quilo_ruzorur/accounts.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/account_id.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/version.hpp"
#include "zavo_core/white_space.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::commands {

namespace {

using settings::AccountSettings;
using settings::Settings;
using zavo_core::Result;
using zavo_core::error::Error;

constexpr std::string_view kDeviceOs = "macos";
constexpr std::string_view kMissingAccount = "active account missing";
// How long a re-pairing waits for the account's old run loop to return before
// the new engine opens the same database. A loop ends within a second or two
// of its shutdown command; this bound only keeps a stuck loop from holding
// the pairing forever.
constexpr auto kOldLoopWait = std::chrono::seconds(30);

std::shared_ptr<spdlog::logger> commands_log() {
  return zavo_core::log::logger("QuiloRuzorur::commands");
}

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (zavo_core::text::lossy_utf8(text) != text) return std::nullopt;
  return text;
}

bool is_blank(std::string_view text) { return zavo_core::text::trim_white_space(text).empty(); }

// The account a pairing without the new-account flag updates.
std::string update_target(const Settings& settings) {
  return settings.active_account.value_or("primary");
}

AccountSettings* find_account(Settings& settings, std::string_view id) {
  for (auto& account : settings.accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

AccountSettings new_account_record(const PairingInputs& inputs, std::string id) {
  const std::string host = settings::host_label(inputs.api_base_url);
  AccountSettings account;
  account.id = std::move(id);
  account.label = inputs.label && !is_blank(*inputs.label) ? *inputs.label : host;
  account.api_base_url = inputs.api_base_url;
  account.sync_root = zavo_state::paths::default_sync_root() / host;
  account.poll_interval_secs = 60;
  account.web_domain = std::nullopt;
  account.paused = false;
  // The one default mapping, built as the settings build it for a sync root.
  Settings scratch;
  scratch.sync_root = account.sync_root;
  scratch.ensure_default_mapping();
  account.mappings = std::move(scratch.mappings);
  return account;
}

void update_account_record(AccountSettings& account, const std::string& api_base_url) {
  const bool host_named = account.label == settings::host_label(account.api_base_url);
  account.api_base_url = api_base_url;
  if (host_named || is_blank(account.label)) account.label = settings::host_label(api_base_url);
}

// Whether an account other than the one being paired already answers to
// `id`. Ids are compared in lower case: a settings file written by hand may
// hold "Primary", and two accounts whose ids differ only in case would share
// a token file name on a case-insensitive disk.
bool id_taken(const Settings& settings, std::string_view id) {
  return std::any_of(settings.accounts.begin(), settings.accounts.end(),
                     [&](const AccountSettings& account) {
                       return account_id_for_device(account.id) == account_id_for_device(id);
                     });
}

std::string taken_text(std::string_view id) {
  return "Ein Konto mit der Kennung „" + std::string(id) +
         "“ ist bereits eingerichtet. Es wurde nichts geändert; um dieses Konto neu zu "
         "verbinden, bitte das bestehende Konto erneut koppeln.";
}

// What a completion changed before its account runs, so that a failure
// further on can undo it: the account as the completion left it, and the
// settings as they were before (of which only what the completion changed is
// ever put back: the user may change the rest while the completion waits).
struct Recorded {
  AccountSettings account;
  bool added = false;  // a new account, not an update
  Settings before;
};

// Steps 1 to 5: the account recorded and saved under the settings lock. A
// failed save puts the settings back as they were, so that memory never
// points at an account whose handles are not there. A new account whose id
// is taken is refused before anything changes.
Result<Recorded> record_account(context::AppContext& context, const PairingInputs& inputs,
                                const std::string& new_id) {
  return context.settings.with([&](Settings& settings) -> Result<Recorded> {
    Settings before = settings;
    AccountSettings record;
    if (inputs.new_account) {
      if (id_taken(settings, new_id)) return zavo_core::fail(Error::other(taken_text(new_id)));
      record = new_account_record(inputs, new_id);
      settings.accounts.push_back(record);
      settings.active_account = record.id;
    } else {
      AccountSettings* account = find_account(settings, update_target(settings));
      if (account == nullptr) return zavo_core::fail(Error::other(std::string(kMissingAccount)));
      update_account_record(*account, inputs.api_base_url);
      record = *account;
    }
    settings.apply_active_account();
    if (auto saved = settings.save(); !saved) {
      settings = std::move(before);
      return zavo_core::fail(std::move(saved).error());
    }
    return Recorded{std::move(record), inputs.new_account, std::move(before)};
  });
}

// The working copy (the active account's five top-level fields) as `from`
// holds it.
void copy_working_copy(Settings& to, const Settings& from) {
  to.api_base_url = from.api_base_url;
  to.sync_root = from.sync_root;
  to.poll_interval_secs = from.poll_interval_secs;
  to.mappings = from.mappings;
  to.web_domain = from.web_domain;
}

// A new account leaves the settings again; the account active before it is
// active again unless the user chose another one meanwhile.
void undo_new_account(Settings& settings, const Recorded& recorded) {
  const std::string& id = recorded.account.id;
  std::erase_if(settings.accounts,
                [&](const AccountSettings& account) { return account.id == id; });
  if (settings.active_account != id) return;
  settings.active_account = recorded.before.active_account;
  if (settings.active_account && find_account(settings, *settings.active_account) != nullptr) {
    settings.apply_active_account();
  } else {
    copy_working_copy(settings, recorded.before);
  }
}

// An updated account gets back its address and label, each unless it was
// changed again meanwhile; everything else of it stays as it is now.
void undo_update(Settings& settings, const Recorded& recorded) {
  const std::string& id = recorded.account.id;
  const auto previous =
      std::find_if(recorded.before.accounts.begin(), recorded.before.accounts.end(),
                   [&](const AccountSettings& account) { return account.id == id; });
  AccountSettings* account = find_account(settings, id);
  if (previous == recorded.before.accounts.end() || account == nullptr) return;
  if (account->api_base_url == recorded.account.api_base_url) {
    account->api_base_url = previous->api_base_url;
  }
  if (account->label == recorded.account.label) account->label = previous->label;
  if (settings.active_account == id) settings.apply_active_account();
}

// Undoes what the completion recorded, in memory and on disk, and nothing
// else: a change the user saved while the completion waited (a pause, a
// mapping, another active account) stays. A save that fails here is logged:
// memory is right either way, and the next save writes it.
void undo_record(context::AppContext& context, const Recorded& recorded) {
  context.settings.with([&](Settings& settings) {
    if (recorded.added) {
      undo_new_account(settings, recorded);
    } else {
      undo_update(settings, recorded);
    }
    if (auto saved = settings.save(); !saved) {
      commands_log()->warn("settings not restored on disk after a failed pairing: {}",
                           saved.error().text());
    }
  });
}

// The account's token as it was: the previous one written back, or the new
// one removed when there was none.
void restore_token(const settings::Keychain& keychain, const std::string& id,
                   const std::optional<std::string>& previous) {
  if (!previous) {
    settings::delete_token(keychain, id);
    return;
  }
  if (auto stored = settings::store_token(keychain, id, *previous); !stored) {
    commands_log()->warn("previous token not restored account={}: {}", id, stored.error().text());
  }
}

void subscribe_whole_account(const zavo_api::client::ApiClient& client) {
  const std::vector<zavo_api::records::Subscription> whole{
      {.folder_ulid = std::nullopt, .include_subfolders = true}};
  if (auto replaced = client.set_subscriptions(whole); !replaced) {
    commands_log()->warn("default subscription failed: {}",
                         zavo_core::log::bounded(replaced.error().text()));
  }
}

// Step 9: the account's running runtime, if any, leaves the context and is
// told to stop; its loop is awaited (bounded) so that the new engine is the
// only one working on the database.
bool stop_running_account(context::AppContext& context, const std::string& id) {
  std::optional<context::AccountRuntime> running =
      context.accounts.with([&](auto& accounts) -> std::optional<context::AccountRuntime> {
        const auto found = accounts.find(id);
        if (found == accounts.end()) return std::nullopt;
        auto runtime = std::move(found->second);
        accounts.erase(found);
        return runtime;
      });
  if (!running) return false;
  if (!running->shut_down(kOldLoopWait)) {
    commands_log()->warn("previous engine still running after shutdown account={}", id);
  }
  return true;
}

// The account's runtime as it was before a failed re-pairing stopped it:
// started again with its record and token as they are after the undo (a
// pause saved meanwhile included), active when the settings name it.
void restart_previous(context::AppContext& context, const std::string& id,
                      const std::optional<std::string>& token) {
  if (!token) return;
  const auto found = context.settings.with(
      [&](Settings& settings) -> std::optional<std::pair<AccountSettings, bool>> {
        const AccountSettings* record = find_account(settings, id);
        if (record == nullptr) return std::nullopt;
        return std::pair(*record, settings.active_account == id);
      });
  if (!found) return;
  const auto& [record, active] = *found;
  auto reopened = context::open_account(context, record, *token);
  if (!reopened) {
    commands_log()->warn("previous engine not restarted account={}: {}", id,
                         reopened.error().text());
    return;
  }
  if (active) context.activate(*reopened);
}

// Why an account did not start, and whether its previous runtime had been
// stopped for it by then.
struct StartFailure {
  zavo_core::ErrorChain error;
  bool stopped = false;
};

// Steps 7 to 10: the client, the default subscription, the previous runtime
// stopped, and the account's store, client and engine opened.
tl::expected<context::AccountRuntime, StartFailure> start_account(context::AppContext& context,
                                                                  const AccountSettings& account,
                                                                  const PairingInputs& inputs) {
  auto client = zavo_api::client::ApiClient::create(inputs.api_base_url, inputs.token);
  if (!client) return tl::unexpected(StartFailure{std::move(client).error(), false});
  subscribe_whole_account(*client);
  const bool stopped = stop_running_account(context, account.id);
  auto runtime = context::open_account(context, account, inputs.token);
  if (!runtime) return tl::unexpected(StartFailure{std::move(runtime).error(), stopped});
  return std::move(*runtime);
}

}  // namespace

PairingServices pairing_services(const Desktop& desktop, const settings::Keychain& keychain) {
  PairingServices services;
  services.keychain = &keychain;
  services.announce_paired = [&desktop](const std::string& device_id) {
    desktop.emit(kPairedEvent, nlohmann::json(device_id));
  };
  services.open_main_window = [&desktop] { desktop.open_main_window(); };
  return services;
}

nlohmann::ordered_json provision_result_json(const ProvisionResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["ok"] = result.ok;
  json["device_id"] = result.device_id;
  json["scopes"] = result.scopes;
  return json;
}

std::string account_id_for_device(std::string_view device_id) {
  if (!g_utf8_validate(device_id.data(), static_cast<gssize>(device_id.size()), nullptr)) {
    return std::string(device_id);
  }
  gchar* lower = g_utf8_strdown(device_id.data(), static_cast<gssize>(device_id.size()));
  std::string id(lower);
  g_free(lower);
  return id;
}

std::string device_hostname() {
  if (auto host = utf8_variable("HOSTNAME")) return *host;
  if (auto host = utf8_variable("COMPUTERNAME")) return *host;
  return "Desktop";
}

Result<ProvisionResult> complete_pairing(context::AppContext& context,
                                         const PairingServices& services, PairingInputs inputs) {
  // The device id, lower-cased, names a new account's files, keychain item
  // and domain. An id that could not is refused whichever way the account is
  // paired (it is garbage from the service either way), before anything
  // changes.
  const std::string new_id = account_id_for_device(inputs.device_id);
  ZAVO_TRY_VOID(zavo_core::check_account_id(new_id));

  ZAVO_TRY(recorded, record_account(context, inputs, new_id));
  const AccountSettings& account = recorded.account;
  const settings::Keychain& keychain =
      services.keychain != nullptr ? *services.keychain : settings::secret_service_keychain();
  // A failure from here on puts back what was changed, so that the settings
  // and the running engines keep naming the same active account.
  std::optional<std::string> previous_token;
  if (auto loaded = settings::load_token(keychain, account.id); loaded) {
    previous_token = std::move(*loaded);
  }
  if (auto stored = settings::store_token(keychain, account.id, inputs.token); !stored) {
    restore_token(keychain, account.id, previous_token);
    undo_record(context, recorded);
    return zavo_core::fail(std::move(stored).error());
  }
  auto opened = start_account(context, account, inputs);
  if (!opened) {
    restore_token(keychain, account.id, previous_token);
    undo_record(context, recorded);
    if (opened.error().stopped) restart_previous(context, account.id, previous_token);
    return zavo_core::fail(std::move(opened.error().error));
  }
  context.activate(*opened);
  context::spawn_domain_register(account.id, account.label);
  context::start_watcher(account.id);

  if (services.announce_paired) services.announce_paired(inputs.device_id);
  if (services.open_main_window) services.open_main_window();
  return ProvisionResult{
      .ok = true, .device_id = std::move(inputs.device_id), .scopes = std::move(inputs.scopes)};
}

Result<ProvisionResult> pair_device(context::AppContext& context, const PairingServices& services,
                                    PairDeviceArgs args) {
  const std::string hostname = args.hostname ? *args.hostname : device_hostname();

  // The base URL, and (when updating) whether the account to update exists:
  // the service spends the code, so a pairing bound to fail stops here.
  ZAVO_TRY(base_url, context.settings.with([&](Settings& settings) -> Result<std::string> {
    if (!args.new_account && find_account(settings, update_target(settings)) == nullptr) {
      return zavo_core::fail(Error::other(std::string(kMissingAccount)));
    }
    return args.api_base_url ? *args.api_base_url : settings.api_base_url;
  }));

  ZAVO_TRY(client, zavo_api::client::ApiClient::create(base_url, std::nullopt));
  const zavo_api::client::DevicePairRequest request{
      .code = std::string(zavo_core::text::trim_white_space(args.code)),
      .device_os = std::string(kDeviceOs),
      .device_hostname = hostname,
      .app_version = std::string(zavo_core::version::kVersionText)};
  ZAVO_TRY(paired, client.pair_device(request));

  return complete_pairing(context, services,
                          PairingInputs{.api_base_url = std::move(base_url),
                                        .token = std::move(paired.token),
                                        .device_id = std::move(paired.device.id),
                                        .scopes = std::move(paired.device.scopes),
                                        .label = std::move(args.label),
                                        .new_account = args.new_account});
}

AccountsByHost::AccountsByHost(const std::vector<settings::AccountSettings>& accounts,
                               std::string host, const settings::Keychain& keychain)
    : accounts_(&accounts), host_(std::move(host)), keychain_(&keychain) {}

std::optional<HostAccount> AccountsByHost::next() {
  while (position_ < accounts_->size()) {
    const AccountSettings& account = (*accounts_)[position_++];
    if (settings::host_label(account.api_base_url) != host_) continue;
    const auto token = settings::load_token(*keychain_, account.id);
    return HostAccount{.id = account.id, .has_token = token && token->has_value()};
  }
  return std::nullopt;
}

AccountsByHost find_account_by_host(const std::vector<settings::AccountSettings>& accounts,
                                    std::string_view host, const settings::Keychain& keychain) {
  return AccountsByHost(accounts, std::string(host), keychain);
}

}  // namespace QuiloRuzorur::commands
