// The application namespace, the two capabilities and their resolution into
// the grant table, and the admission check.
#include "quilo_app_config/permissions.hpp"

#include <algorithm>

#include "quilo_app_config/own_commands.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {

namespace {

using zavo_core::Result;
using zavo_core::error::Error;

// Bridge commands that only the service's pages use: not granted to the
// settings window.
constexpr std::array<std::string_view, 4> kWebOnlyCommands = {
    "bridge_open_external", "bridge_passkey_create", "bridge_passkey_get", "web_session_heal"};

// A capability: the windows and page contexts it covers and the permissions
// it names. A permission without "<namespace>:" is one of the application's.
struct Capability {
  // The window labels are compiled as glob patterns, and a label fits if one of them matches.
  std::string_view identifier;
  std::vector<std::string_view> windows;
  bool local_pages = true;
  bool remote_pages = false;
  std::vector<std::string> permissions;
};

// Builds the permission lists from kOwnCommands, so a new command is granted to the settings
// window unless it is listed in kWebOnlyCommands. The web windows get only the WebBridge family; a
// command of that family outside the list goes to both.
std::vector<Capability> capabilities() {
  Capability settings{"settings-window", {"settings"}, true, false, {}};
  Capability web{"web-windows", {"login", "main"}, true, true, {}};
  for (const OwnCommand& command : kOwnCommands) {
    const bool web_only =
        std::ranges::find(kWebOnlyCommands, command.name) != kWebOnlyCommands.end();
    if (!web_only) {
      settings.permissions.push_back(
          own_permission_identifier(PermissionKind::Allow, command.name));
    }
    if (command.family == CommandFamily::WebBridge) {
      web.permissions.push_back(own_permission_identifier(PermissionKind::Allow, command.name));
    }
  }
  // Overlapping references are not merged. core:default already takes in core:event:default, so
  // each event operation is reached twice and gets two grants.
  for (const char* permission :
       {"core:default", "core:event:default", "core:window:default", "core:window:allow-show",
        "core:window:allow-hide", "core:window:allow-close", "dialog:default", "dialog:allow-open",
        "opener:default", "opener:allow-open-url", "process:allow-open"}) {
    settings.permissions.emplace_back(permission);
  }
  for (const char* permission : {"core:default", "core:event:default", "core:window:allow-show",
                                 "core:window:allow-hide", "notification:default"}) {
    web.permissions.emplace_back(permission);
  }
  return {std::move(settings), std::move(web)};
}

// Both members point into the PermissionNamespaces given to expand, so that map has to outlive
// them unchanged.
struct Reached {
  std::string_view ns;
  const PermissionEntry* entry;
};

// Splits "<namespace>:<identifier>" at the last ":"; a reference without one
// belongs to `current`.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference,
                                                              std::string_view current) {
  // "core:window:allow-show" gives the namespace "core:window" and the identifier "allow-show",
  // since namespace names may hold colons themselves.
  const size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {current, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Expands a permission or set reference into the permissions it stands for,
// in order; a set stands for its members.
Result<void> expand(const PermissionNamespaces& namespaces, std::string_view reference,
                    std::string_view current, int depth, std::vector<Reached>& out) {
  // Stops sets that contain each other from recursing without end. The built-in data needs little:
  // core:default is at depth 0, core:event:default at 1 and allow-listen at 2.
  if (depth > 16) {
    return zavo_core::fail(
        Error::other("permission sets nest too deep at " + std::string(reference)));
  }
  const auto [ns, identifier] = split_reference(reference, current);
  const auto manifest = namespaces.find(ns);
  if (manifest == namespaces.end()) {
    return zavo_core::fail(Error::other("unknown permission namespace " + std::string(ns)));
  }
  const PermissionSetEntry* set = nullptr;
  // "default" means the default set if the namespace has one. Other names are tried as a single
  // permission first and then as a named set.
  if (identifier == "default" && manifest->second.default_set) {
    set = &*manifest->second.default_set;
  } else if (const auto entry = manifest->second.permissions.find(identifier);
             entry != manifest->second.permissions.end()) {
    // Stores the map's own key, not ns, because ns may view the text of the reference, which need
    // not live as long.
    out.push_back({manifest->first, &entry->second});
    return {};
  } else if (const auto named = manifest->second.permission_sets.find(identifier);
             named != manifest->second.permission_sets.end()) {
    set = &named->second;
  }
  if (set == nullptr) {
    return zavo_core::fail(Error::other("unknown permission " + std::string(reference)));
  }
  for (const std::string& member : set->permissions) {
    // Passes this namespace as the current one, so a member without a colon resolves where its set
    // was defined.
    ZAVO_TRY_VOID(expand(namespaces, member, manifest->first, depth + 1, out));
  }
  return {};
}

// The application's commands keep their bare name as key; the others get the "plugin:" form.
std::string command_key(std::string_view ns, std::string_view command) {
  if (ns == kAppNamespaceKey) return std::string(command);
  return shell_operation_key(ns, command);
}

// One grant per context of the capability: the local one first, then one per
// remote origin pattern. Patterns are compiled afresh for every grant.
Result<std::vector<CommandGrant>> grants_of(const Capability& capability,
                                            const std::vector<std::string>& origins,
                                            std::optional<std::uint64_t> scope_id) {
  std::vector<GlobPattern> windows;
  for (std::string_view window : capability.windows) {
    ZAVO_TRY(pattern, GlobPattern::compile(window));
    windows.push_back(std::move(pattern));
  }
  std::vector<CommandGrant> grants;
  // Every grant gets its own copy of the window patterns, so grants can later be moved into the
  // table one by one.
  if (capability.local_pages) grants.push_back({scope_id, windows, {}, LocalContext{}});
  // With the two production origins a web-windows command gets three grants, one local and two
  // remote. The development policy has seven origins and so gives eight. An origin that does not
  // parse fails the whole table.
  if (capability.remote_pages) {
    for (const std::string& origin : origins) {
      ZAVO_TRY(pattern, RemoteUrlPattern::parse(origin));
      grants.push_back({scope_id, windows, {}, RemoteContext{std::move(pattern)}});
    }
  }
  return grants;
}

// The calling page's URL, parsed once per invocation; none for a local page
// or a URL that does not parse (which then fits no remote grant).
using ParsedPage = std::optional<zavo_core::url::Url>;

ParsedPage parse_page(const CallerPage& page) {
  if (page.is_local) return std::nullopt;
  auto url = zavo_core::url::Url::parse(page.url);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// A local grant fits only local pages and a remote grant only remote ones. A remote page whose URL
// did not parse fits neither.
bool context_fits(const GrantContext& context, const CallerPage& page, const ParsedPage& url) {
  if (std::holds_alternative<LocalContext>(context)) return page.is_local;
  return !page.is_local && url && std::get<RemoteContext>(context).url.matches(*url);
}

bool labels_fit(const CommandGrant& grant, const Invocation& call) {
  const auto matches = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
  };
  // One matching label is enough, from either list. An empty list matches nothing, so it neither
  // admits a call nor stands in the way of the other list.
  return matches(grant.webviews, call.webview_label) || matches(grant.windows, call.window_label);
}

bool admits(const CommandGrant& grant, const Invocation& call, const ParsedPage& url) {
  return labels_fit(grant, call) && context_fits(grant.context, call.page, url);
}

}  // namespace

std::vector<std::string> web_origin_patterns(OriginPolicy policy) {
  const std::string service(build::kServiceWebDomain);
  // The bare domain needs its own pattern, because "*.<domain>" demands the dot and so covers
  // subdomains at any depth but not the domain itself.
  std::vector<std::string> patterns = {"https://*." + service, "https://" + service};
  if (policy == OriginPolicy::Development) {
    const std::string first(build::kFirstDeveloperTestDomain);
    const std::string second(build::kSecondDeveloperTestDomain);
    patterns.push_back("https://*." + first);
    // The ":*" admits any port as well as none, but only over http.
    patterns.push_back("http://" + std::string(build::kLoopbackHostName) + ":*");
    patterns.push_back("http://" + std::string(build::kLoopbackAddress) + ":*");
    patterns.push_back("https://*." + second);
    patterns.push_back("https://" + second);
  }
  return patterns;
}

// Expands each permission of each capability and files the result under command keys, so that a
// call needs only a lookup by key. An unknown permission, namespace or bad pattern fails the whole
// build, and no partial table is returned.
Result<GrantTable> build_grant_table(const PermissionNamespaces& namespaces, OriginPolicy policy) {
  const std::vector<std::string> origins = web_origin_patterns(policy);
  GrantTable table;
  table.has_app_manifest = namespaces.contains(kAppNamespaceKey);
  for (const Capability& capability : capabilities()) {
    for (const std::string& permission : capability.permissions) {
      std::vector<Reached> reached;
      ZAVO_TRY_VOID(expand(namespaces, permission, kAppNamespaceKey, 0, reached));
      for (const auto& [ns, entry] : reached) {
        const bool has_scope = !entry->scope_allow.empty() || !entry->scope_deny.empty();
        const bool has_commands = !entry->commands_allow.empty() || !entry->commands_deny.empty();
        // A permission without commands makes no grants. For opener:default-urls its four URL
        // patterns go into the global scope of "opener"; with no scope either, the permission has
        // no effect.
        if (!has_commands) {
          // A scope-only permission widens its namespace's global scope.
          if (has_scope) {
            ScopeValues& scope = table.global_scopes[std::string(ns)];
            scope.allow.insert(scope.allow.end(), entry->scope_allow.begin(),
                               entry->scope_allow.end());
            scope.deny.insert(scope.deny.end(), entry->scope_deny.begin(), entry->scope_deny.end());
          }
          continue;
        }
        std::optional<std::uint64_t> scope_id;
        if (has_scope) {
          // Ids count up from 0. They stay unique because entries are only ever added to
          // command_scopes.
          scope_id = table.command_scopes.size();
          table.command_scopes.emplace(*scope_id,
                                       ScopeValues{entry->scope_allow, entry->scope_deny});
        }
        for (const std::string& command : entry->commands_allow) {
          // Built anew for each command, since the grants are moved into that command's list on
          // the next lines.
          ZAVO_TRY(grants, grants_of(capability, origins, scope_id));
          auto& list = table.allowed[command_key(ns, command)];
          list.insert(list.end(), std::make_move_iterator(grants.begin()),
                      std::make_move_iterator(grants.end()));
        }
        for (const std::string& command : entry->commands_deny) {
          ZAVO_TRY(grants, grants_of(capability, origins, scope_id));
          // A deny is limited to the windows and pages of its capability, just like an allow. The
          // two capabilities reach no deny permission, so this table stays empty with the current
          // data.
          auto& list = table.denied[command_key(ns, command)];
          list.insert(list.end(), std::make_move_iterator(grants.begin()),
                      std::make_move_iterator(grants.end()));
        }
      }
    }
  }
  return table;
}

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// An empty result means refusal, whether by a deny or for lack of a fitting grant. The pointers
// refer to grants held by this object and must not outlive it. For "plugin:core:window|close" a
// local page in "settings" gets a grant, while one in "main" gets none, as only the settings
// capability names allow-close.
std::vector<const CommandGrant*> CommandAuthority::admitting_grants(const Invocation& call) const {
  std::vector<const CommandGrant*> admitting;
  const ParsedPage url = parse_page(call.page);
  // Denies are checked first, and a single match ends the search, however many allows would fit.
  if (const auto denied = grants_.denied.find(call.key); denied != grants_.denied.end()) {
    if (std::ranges::any_of(denied->second,
                            [&](const CommandGrant& g) { return admits(g, call, url); })) {
      return admitting;
    }
  }
  const auto allowed = grants_.allowed.find(call.key);
  if (allowed == grants_.allowed.end()) return admitting;
  for (const CommandGrant& grant : allowed->second) {
    if (admits(grant, call, url)) admitting.push_back(&grant);
  }
  return admitting;
}

// Needs just one admitting grant and does not look at scopes; a caller that needs the scope ids
// takes the grants from admitting_grants.
Result<void> CommandAuthority::check(const Invocation& call) const {
  if (admitting_grants(call).empty()) return zavo_core::fail(Error::other(refusal_text(call.key)));
  return {};
}

// Returns null if no scope-only permission was reached for the namespace. The pointer refers to
// the table inside this object.
const ScopeValues* CommandAuthority::global_scope(std::string_view ns) const {
  const auto it = grants_.global_scopes.find(ns);
  return it == grants_.global_scopes.end() ? nullptr : &it->second;
}

// Decides by the opener's global scope alone, which is shared by all windows; whether the caller
// may use the operation at all is the matter of check. Without a scope, or with a URL that does
// not parse, the answer is no.
bool opener_url_allowed(const CommandAuthority& authority, std::string_view url) {
  const ScopeValues* scope = authority.global_scope("opener");
  if (scope == nullptr) return false;
  const auto parsed = zavo_core::url::Url::parse(url);
  if (!parsed) return false;
  const auto fits = [&](const std::vector<nlohmann::json>& values) {
    return std::ranges::any_of(values, [&](const nlohmann::json& value) {
      const auto pattern_text = value.find("url");
      if (pattern_text == value.end() || !pattern_text->is_string()) return false;
      const auto pattern = GlobPattern::compile(pattern_text->get<std::string>());
      // Matches the parsed URL written out again, not the text that came in, so the patterns see
      // the parser's form of it.
      return pattern && pattern->matches(parsed->str());
    });
  };
  // A matching deny entry wins over any allow entry, and a URL that matches neither list is
  // refused.
  return !fits(scope->deny) && fits(scope->allow);
}

}  // namespace QuiloRuzorur
