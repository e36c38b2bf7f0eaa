/*
 * Answers whether a page's host needs a sync token, adopts a token that the page minted, and
 * restores the web view's sign-in from a stored token. Each command first turns the caller's
 * address into a trusted origin and then into a host label, which selects the accounts to work on.
 * The first two share one rule for what counts as provisioned, so a page told that no token is
 * needed and a duplicate hand-over are judged alike. Settings, running engines and cool-downs are
 * read in separate short holds, and the results are copied out before the service is contacted.
 */
#include "quilo_ruzorur/web_session.hpp"

#include <algorithm>

#include "log.hpp"
#include "quilo_ruzorur/origin_trust.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/url.hpp"
#include "zavo_core/version.hpp"

namespace QuiloRuzorur::commands {

namespace {

using nlohmann::ordered_json;

// Used when the page names no scopes. The list is built once on first use, so the returned
// reference stays valid.
const std::vector<std::string>& default_scopes() {
  static const std::vector<std::string> scopes = {"files:read", "files:write", "files:lock"};
  return scopes;
}

ordered_json provision_result(const std::string& device_id,
                              const std::vector<std::string>& scopes) {
  return ordered_json{{"ok", true}, {"device_id", device_id}, {"scopes", scopes}};
}

// A failed read and a missing token both count as having no token.
bool has_token(const WebSessionServices& services, std::string_view id) {
  const auto token = services.load_token(id);
  return token && token->has_value();
}

}  // namespace

bool is_provisioned(const HostAccountState& entry) {
  // A missing flag counts as accepted: a token without an engine is provisioned, a token whose
  // engine reports false is not, and without a token the flag does not matter.
  return entry.has_token && entry.auth_ok.value_or(true);
}

bool provisioning_needed(const std::vector<HostAccountState>& entries) {
  // An empty list gives true, so a host without accounts needs a token. One provisioned entry is
  // enough to give false.
  return std::none_of(entries.begin(), entries.end(), is_provisioned);
}

std::vector<HostAccountState> accounts_for_host(context::AppContext& context, std::string_view host,
                                                const WebSessionServices& services) {
  // The pairs are copied out, so the settings hold has ended before the accounts are locked below.
  const auto pairs = context.settings.with([&](const settings::Settings& current) {
    return services.find_account_by_host(current.accounts, host);
  });
  std::vector<HostAccountState> entries;
  entries.reserve(pairs.size());
  for (const auto& [id, token_readable] : pairs) {
    // The engine is copied out of the map, so its status is asked after the accounts hold has
    // ended. An account without a running engine yields nothing and keeps an empty flag.
    const auto engine = context.accounts.with(
        [&id = id](const auto& accounts) -> std::optional<zavo_sync::engine::Engine> {
          const auto it = accounts.find(id);
          if (it == accounts.end()) return std::nullopt;
          return it->second.engine;
        });
    std::optional<bool> auth_ok;
    if (engine) auth_ok = engine->status().auth_ok;
    entries.push_back(HostAccountState{id, token_readable, auth_ok});
  }
  return entries;
}

WebReply sync_provisioning_request(context::AppContext& context, const WebCaller& caller,
                                   const WebSessionServices& services) {
  const auto origin = trusted_origin(caller.page_url, services.origin_policy);
  if (!origin) return tl::unexpected(origin.error());
  const std::string host = settings::host_label(*origin);
  const bool needed = provisioning_needed(accounts_for_host(context, host, services));
  bridge::detail::commands_log()->info(
      "bridge asked whether this origin needs a sync token host={} needed={}", host, needed);
  return ordered_json{{"needed", needed},
                      {"device_os", "macos"},
                      {"device_hostname", services.device_hostname()},
                      {"app_version", zavo_core::version::kVersionText}};
}

WebReply provision_from_session(context::AppContext& context, const WebCaller& caller,
                                SessionToken session, const WebSessionServices& services) {
  const auto origin = trusted_origin(caller.page_url, services.origin_policy);
  if (!origin) return tl::unexpected(origin.error());
  const std::string host = settings::host_label(*origin);
  const auto log = bridge::detail::commands_log();

  // Checked again here even if the page has asked before, since another call may have provisioned
  // the origin in the meantime.
  const auto entries = accounts_for_host(context, host, services);
  if (!provisioning_needed(entries)) {
    log->info("origin already provisioned — ignoring duplicate call host={}",
              zavo_core::log::bounded(host));
    // The new token is dropped and the stored one stays. The reply echoes the page's own values;
    // absent scopes come back as an empty list, not as the default scopes.
    return provision_result(session.device_id, session.scopes.value_or(std::vector<std::string>{}));
  }

  // An account of this origin whose token the service refused is re-paired
  // in place: it becomes the active account, which the completion updates.
  const auto target = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
    // Comparing the optional with false is true only for a flag that is present and false. Writing
    // `!entry.auth_ok` would instead pick accounts that have no engine.
    return entry.has_token && entry.auth_ok == false;
  });
  const bool re_pair = target != entries.end();
  bool some_token = false;
  if (re_pair) {
    // The switch is saved before the completion runs, and a failed save ends the command without
    // handing over the token.
    auto saved = context.settings.with([&](settings::Settings& current) {
      current.active_account = target->id;
      current.apply_active_account();
      return current.save();
    });
    if (!saved) return tl::unexpected(saved.error().full_text());
  } else {
    // This looks at the accounts of all hosts, not just this origin's: a token for another
    // deployment means that the active account is in use and must not be overwritten.
    some_token = context.settings.with([&](const settings::Settings& current) {
      return std::any_of(current.accounts.begin(), current.accounts.end(),
                         [&](const auto& account) { return has_token(services, account.id); });
    });
  }
  log->info("adopting a sync token minted from the web session host={} re_pair={}",
            zavo_core::log::bounded(host), re_pair);

  PairingHandOver hand_over;
  hand_over.api_base_url = *origin;
  hand_over.token = std::move(session.token);
  hand_over.device_id = std::move(session.device_id);
  // Only absent scopes get the defaults; an empty list sent by the page stays empty. The session's
  // values are moved out here and must not be read afterwards.
  hand_over.scopes = session.scopes ? std::move(*session.scopes) : default_scopes();
  // A fresh installation (no account holds a token) pairs its active account
  // in place instead of adding a second one.
  hand_over.new_account = !re_pair && some_token;
  return services.complete_pairing(hand_over);
}

WebReply web_session_heal(context::AppContext& context, const WebCaller& caller,
                          const NavigateMain& navigate_main, const WebSessionServices& services) {
  // Tested before anything else, so a call from another window neither checks its address nor
  // starts a cool-down.
  if (caller.window_label != "main") return false;
  const auto origin = trusted_origin(caller.page_url, services.origin_policy);
  if (!origin) return tl::unexpected(origin.error());
  const std::string host = settings::host_label(*origin);
  const auto log = bridge::detail::commands_log();

  // Checked and stored in one hold, before anything slow: of two calls that
  // arrive together exactly one proceeds, and a call made while an earlier
  // one still waits for the service is suppressed.
  const auto now = services.clock->steady_now();
  // With the last heal at 100 s, a call at 129 s is suppressed and one at 130 s proceeds. A
  // suppressed call leaves the stored time alone, so repeated calls do not prolong the wait; an
  // attempt that fails later still counts.
  const bool suppressed = context.heal_cooldowns.with([&](auto& cooldowns) {
    const auto last = cooldowns.find(caller.window_label);
    if (last != cooldowns.end() && now - last->second < kHealCooldown) return true;
    cooldowns.insert_or_assign(caller.window_label, now);
    return false;
  });
  if (suppressed) {
    log->info("web-session heal suppressed (cooldown) host={}", zavo_core::log::bounded(host));
    return false;
  }

  // Keeps the token together with the base URL of its own account, so that the client below cannot
  // pair it with another account's address.
  struct DeviceAccess {
    std::string api_base_url;
    std::string token;
  };
  // Takes the first account of the host, in settings order, whose token can be read, and passes
  // over those without one. The engine's flag is not consulted: a refused token shows up as a
  // failed login below.
  auto access = context.settings.with([&](const settings::Settings& current) {
    for (const auto& account : current.accounts) {
      if (settings::host_label(account.api_base_url) != host) continue;
      auto token = services.load_token(account.id);
      if (token && token->has_value()) {
        return std::optional<DeviceAccess>(DeviceAccess{account.api_base_url, std::move(**token)});
      }
    }
    return std::optional<DeviceAccess>();
  });
  if (!access) {
    log->info("no provisioned account for this origin — not healing host={}",
              zavo_core::log::bounded(host));
    return false;
  }

  auto client = zavo_api::client::ApiClient::create(access->api_base_url, std::move(access->token));
  if (!client) return tl::unexpected(client.error().full_text());
  const auto login = client->web_login(std::nullopt);
  if (!login) {
    // The typed error can be null, so it is tested before its kind. The kind changes only the log
    // line; the page gets false either way.
    const auto* typed = login.error().typed();
    if (typed != nullptr && typed->is<zavo_core::error::Error::Unauthorized>()) {
      log->warn("device token rejected during heal — sign-in required host={}",
                zavo_core::log::bounded(host));
    } else {
      log->warn("web-session heal failed: {} host={}",
                zavo_core::log::bounded(login.error().full_text()), zavo_core::log::bounded(host));
    }
    return false;
  }

  const auto link = zavo_core::url::Url::parse(login->login_url);
  if (!link) return tl::unexpected(link.error().full_text());
  // Nothing but a web page is loaded into the window (no file: or
  // javascript: link from a misbehaving service).
  if (link->scheme() != "http" && link->scheme() != "https") {
    return tl::unexpected(std::string("bad url: the sign-in link is not http or https"));
  }
  // The window receives the parsed link written out again, which is the same value whose scheme
  // was just checked.
  if (auto navigated = navigate_main(link->str()); !navigated) {
    return tl::unexpected(navigated.error().full_text());
  }
  log->info("web session healed from the device token host={}", zavo_core::log::bounded(host));
  return true;
}

}  // namespace QuiloRuzorur::commands
