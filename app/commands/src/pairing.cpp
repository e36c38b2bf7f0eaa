#include "quilo_ruzorur/commands/pairing.hpp"

#include <glib.h>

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

// Steps 1 to 5: the account recorded and saved under the settings lock. A
// failed save puts the settings back as they were, so that memory never
// points at an account whose handles are not there.
Result<AccountSettings> record_account(context::AppContext& context, const PairingInputs& inputs,
                                       const std::string& new_id) {
  return context.settings.with([&](Settings& settings) -> Result<AccountSettings> {
    Settings before = settings;
    AccountSettings record;
    if (inputs.new_account) {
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
    return record;
  });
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
void stop_running_account(context::AppContext& context, const std::string& id) {
  std::optional<context::AccountRuntime> running =
      context.accounts.with([&](auto& accounts) -> std::optional<context::AccountRuntime> {
        const auto found = accounts.find(id);
        if (found == accounts.end()) return std::nullopt;
        auto runtime = std::move(found->second);
        accounts.erase(found);
        return runtime;
      });
  if (!running) return;
  if (!running->shut_down(kOldLoopWait)) {
    commands_log()->warn("previous engine still running after shutdown account={}", id);
  }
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

  ZAVO_TRY(account, record_account(context, inputs, new_id));
  const settings::Keychain& keychain =
      services.keychain != nullptr ? *services.keychain : settings::secret_service_keychain();
  ZAVO_TRY_VOID(settings::store_token(keychain, account.id, inputs.token));
  ZAVO_TRY(client, zavo_api::client::ApiClient::create(inputs.api_base_url, inputs.token));
  subscribe_whole_account(client);

  stop_running_account(context, account.id);
  ZAVO_TRY(runtime, context::open_account(context, account, inputs.token));
  context.activate(runtime);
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
