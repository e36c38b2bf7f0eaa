// The web session's commands: whether a page of the service should hand this
// device a sync token (`sync_provisioning_request`), adopting the token it
// minted (`provision_from_session`), and restoring the web view's sign-in
// from the device token (`web_session_heal`).
//
// Each takes the committed address of the calling page (never anything the
// page says about itself), checks it with `trusted_origin`, and works on the
// shared AppContext under its rules: one mutex at a time, none across a
// wait. What they need of the rest of the program (the account look-up by
// host, token reads, the pairing completion, the device name, the clock)
// comes in through WebSessionServices, so the product and the tests plug in
// the same code paths. Every call blocks its thread (keychain, network): run
// them on the task pool, never on the main thread. No token is ever logged,
// returned or put into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "quilo_app_config/permissions.hpp"
#include "quilo_ruzorur/context.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::commands {

// A command's answer: a JSON value, or a plain error text for the page.
using WebReply = tl::expected<nlohmann::ordered_json, std::string>;

// One account whose API base URL host equals the host asked for.
struct HostAccountState {
  std::string id;
  bool has_token = false;         // a token could be read for it
  std::optional<bool> auth_ok{};  // its running engine's flag; none without an engine

  friend bool operator==(const HostAccountState&, const HostAccountState&) = default;
};

// Provisioned: a readable token that no running engine has seen refused.
[[nodiscard]] bool is_provisioned(const HostAccountState& entry);
// Whether a page of this host should mint a token: no entry is provisioned.
[[nodiscard]] bool provisioning_needed(const std::vector<HostAccountState>& entries);

// What provision_from_session hands to the pairing completion.
struct PairingHandOver {
  std::string api_base_url;  // the page's origin
  std::string token;
  std::string device_id;
  std::vector<std::string> scopes;
  bool new_account = false;
};

// The accounts whose API base URL host equals `host`, in settings order:
// id and whether a token reads for it (the pairing commands' look-up).
using FindAccountsByHost = std::function<std::vector<std::pair<std::string, bool>>(
    const std::vector<settings::AccountSettings>& accounts, std::string_view host)>;

struct WebSessionServices {
  // Which origins count as the service's; the product passes the build's.
  OriginPolicy origin_policy = kThisBuildOrigins;
  FindAccountsByHost find_account_by_host;
  // settings::load_token through the program's keychain.
  std::function<zavo_core::Result<std::optional<std::string>>(std::string_view id)> load_token;
  // The device name sent to the service.
  std::function<std::string()> device_hostname;
  // The shared pairing completion: its ProvisionResult, or its error text.
  std::function<WebReply(const PairingHandOver&)> complete_pairing;
  // The monotonic time of the heal's cool-down.
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
};

// A heal is suppressed while less than this has passed since the last one.
inline constexpr std::chrono::seconds kHealCooldown{30};

// The calling page, as the shell hands it with each call.
struct WebCaller {
  std::string window_label;
  std::string page_url;  // the committed address of the calling page
};

// Loads `url` in the window `main`; the shell's error text on refusal.
using NavigateMain = std::function<zavo_core::Result<void>(const std::string& url)>;

// Every account of `host` with its token flag and, where an engine runs for
// it, that engine's `auth_ok`. Holds the settings mutex for the walk (token
// reads included), then the accounts mutex for each look-up alone. Never fails.
[[nodiscard]] std::vector<HostAccountState> accounts_for_host(context::AppContext& context,
                                                              std::string_view host,
                                                              const WebSessionServices& services);

// {"needed", "device_os", "device_hostname", "app_version"}, in this order.
// Only reads. Logs "bridge asked whether this origin needs a sync token".
[[nodiscard]] WebReply sync_provisioning_request(context::AppContext& context,
                                                 const WebCaller& caller,
                                                 const WebSessionServices& services);

// The page's arguments, already checked for their JSON types.
struct SessionToken {
  std::string token;
  std::string device_id;
  std::optional<std::vector<std::string>> scopes;  // none: absent or null
};

// Adopts a token minted by the calling page's signed-in session: ignores a
// duplicate for an already provisioned origin; re-pairs in place an account
// of the origin whose engine saw its token refused; otherwise pairs the
// active account (fresh installation) or adds a new one. The ProvisionResult
// {"ok", "device_id", "scopes"}, or an error text.
[[nodiscard]] WebReply provision_from_session(context::AppContext& context, const WebCaller& caller,
                                              SessionToken session,
                                              const WebSessionServices& services);

// Sends `main` to a one-time sign-in link obtained with the device token of
// the page's account: true when the navigation started, false when turned
// away (another window, the 30 s cool-down per window label, no account with
// a token, the service refused or failed), an error text for an untrusted
// page, a client that cannot be built, a link that is no http(s) URL, or a
// refused navigation. Each call uses a client of its own.
[[nodiscard]] WebReply web_session_heal(context::AppContext& context, const WebCaller& caller,
                                        const NavigateMain& navigate_main,
                                        const WebSessionServices& services);

}  // namespace QuiloRuzorur::commands
