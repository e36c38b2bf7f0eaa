// Pairing this computer as a device of a service account, and the look-up of
// accounts by the host of their API base URL.
//
//   const auto services = pairing_services(call.desktop, keychain);
//   ZAVO_TRY(result, pair_device(context, services, {.code = " 123456\n"}));
//   reply(provision_result_json(result));       // {"ok":true,"device_id":...,"scopes":[...]}
//
// Every pairing ends in complete_pairing, which the web bridge's
// self-provisioning calls as well: it records the account in the settings
// (saved before anything else happens), stores the token, asks the service
// for the default subscription, restarts the account's store, client and
// engine, makes the account active, starts its file-provider domain and its
// database watcher, announces the pairing and opens the main window.
//
// Both block (network, keychain, database): run them as tasks, never on the
// main thread, and with no lock of the AppContext held. The token is a
// secret: it goes to the token store and the account's client and nowhere
// else (no log line, no error text, no reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

// The app event that tells every window an account was paired; its payload
// is the device id, as a JSON text, in the case the service sent it.
inline constexpr std::string_view kPairedEvent = "zavo://paired";

// What a pairing needs beyond the AppContext. The desktop parts run on
// whatever thread the pairing runs on and must not block for long.
struct PairingServices {
  // Where the account's token goes (null: the user's secret service). Must
  // outlive the call.
  const settings::Keychain* keychain = nullptr;
  // Emits kPairedEvent with the device id; a failure is the callee's to drop.
  std::function<void(const std::string& device_id)> announce_paired;
  // Starts opening (or focusing) the main window; returns at once.
  std::function<void()> open_main_window;
};

// A command call's pairing services: `keychain`, the paired event emitted
// through `desktop` (payload: the device id as a JSON text) and its main
// window. They refer to both, which must outlive them.
[[nodiscard]] PairingServices pairing_services(const Desktop& desktop,
                                               const settings::Keychain& keychain);

// The reply of a pairing: `ok` is always true (a failure is an error
// instead); the device id and the scopes exactly as given.
struct ProvisionResult {
  bool ok = true;
  std::string device_id;
  std::vector<std::string> scopes;
  friend bool operator==(const ProvisionResult&, const ProvisionResult&) = default;
};

// {"ok":...,"device_id":...,"scopes":[...]}, keys in this order.
[[nodiscard]] nlohmann::ordered_json provision_result_json(const ProvisionResult& result);

// What every caller hands to complete_pairing.
struct PairingInputs {
  std::string api_base_url;  // as the caller has it: not trimmed, not normalised
  std::string token;
  std::string device_id;
  std::vector<std::string> scopes;
  std::optional<std::string> label;  // wished for a new account
  bool new_account = false;          // false: update the active account
};

// The shared end of every pairing. Errors (their text() is the rejection):
//   "invalid account id"      the lower-cased device id cannot name files;
//                             nothing changed
//   "active account missing"  updating, and no account has the active id
//                             (or "primary" when none is active); nothing changed
//   the save's own message    settings.json not written; the settings in
//                             memory are as they were; no token stored
//   "Ein Konto mit der Kennung „<id>“ ist bereits eingerichtet. …"
//                             a new account whose id an account already has
//                             (compared in lower case); nothing changed
//   the token store's, the client's, the open's
//                             what the pairing changed is undone, and only
//                             that: a new account leaves the settings (the
//                             account active before it is active again), an
//                             updated one gets back its address and label;
//                             the account's token and the running engines are
//                             put back (a re-paired account's stopped engine
//                             is started again with its previous token and
//                             its record as it now stands). Whatever the user
//                             saved while the pairing waited (a pause, say)
//                             stays, in memory and on disk.
// A failed default subscription is only logged (WARN "default subscription
// failed: <text>", target QuiloRuzorur::commands).
[[nodiscard]] zavo_core::Result<ProvisionResult> complete_pairing(context::AppContext& context,
                                                                  const PairingServices& services,
                                                                  PairingInputs inputs);

// The arguments of the pair_device command.
struct PairDeviceArgs {
  std::string code;
  std::optional<std::string> api_base_url;  // none: the top-level base URL
  std::optional<std::string> hostname;      // none: device_hostname()
  std::optional<std::string> label;
  bool new_account = false;
};

// Pairs with a one-time code: checks, when updating, that the account to
// update exists (before the service spends the code), builds a client
// without a token for the base URL ("bad url: ..." when it does not parse;
// nothing is sent), sends the code trimmed of Unicode white space with the
// OS "macos", the host name and the app version, and hands the reply to
// complete_pairing. Errors: those of complete_pairing, and the client's.
[[nodiscard]] zavo_core::Result<ProvisionResult> pair_device(context::AppContext& context,
                                                             const PairingServices& services,
                                                             PairDeviceArgs args);

// The name this device reports: HOSTNAME, else COMPUTERNAME, else "Desktop".
// A variable that is set but empty counts (and gives ""); one that is not
// valid UTF-8 counts as unset. Not trimmed. Never fails.
[[nodiscard]] std::string device_hostname();

// `device_id` in full Unicode lower case (what becomes a new account's id).
// Text that is not valid UTF-8 comes back unchanged.
[[nodiscard]] std::string account_id_for_device(std::string_view device_id);

// One account whose API base URL has the host asked for.
struct HostAccount {
  std::string id;
  bool has_token = false;
  friend bool operator==(const HostAccount&, const HostAccount&) = default;
};

// The accounts of a list whose host label equals a host byte for byte (no
// case folding, no trimming), in list order. Lazy: each step reads the token
// of the next matching account only, through `keychain`; a failed read counts
// as no token. Holds references to the list and the keychain: the caller
// keeps both alive (and holds the settings lock) while it walks.
class AccountsByHost {
 public:
  AccountsByHost(const std::vector<settings::AccountSettings>& accounts, std::string host,
                 const settings::Keychain& keychain);

  // The next match, or nothing at the end.
  [[nodiscard]] std::optional<HostAccount> next();

  class iterator {
   public:
    using value_type = HostAccount;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(AccountsByHost* walk) : walk_(walk) { ++*this; }
    const HostAccount& operator*() const { return *current_; }
    const HostAccount* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = walk_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.current_.has_value();
    }

   private:
    AccountsByHost* walk_ = nullptr;
    std::optional<HostAccount> current_;
  };
  // One pass only: begin() starts from where the walk stands.
  [[nodiscard]] iterator begin() { return iterator(this); }
  [[nodiscard]] std::default_sentinel_t end() const { return {}; }

 private:
  const std::vector<settings::AccountSettings>* accounts_;
  std::string host_;
  const settings::Keychain* keychain_;
  std::size_t position_ = 0;
};

[[nodiscard]] AccountsByHost find_account_by_host(
    const std::vector<settings::AccountSettings>& accounts, std::string_view host,
    const settings::Keychain& keychain);

}  // namespace QuiloRuzorur::commands
