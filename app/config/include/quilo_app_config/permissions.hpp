// The permission tables: which window, showing a page from which origin, may
// invoke which command.
//
// Every call from a page to native code, whether to one of the application's
// own commands (own_commands.hpp) or to an operation of the window shell or a
// plugin (key "plugin:<namespace>|<operation>"), passes `CommandAuthority`
// first. The tables are resolved at start from two capabilities,
// `settings-window` (the built-in settings UI in `settings`) and `web-windows`
// (the service's pages in `login` and `main`), and never change afterwards.
// Reading them is thread-safe; nothing is mutable after construction.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilo_app_config/build_constants.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {

// ---------------------------------------------------------------------------
// Permission namespaces (manifests)

// One permission: the commands it allows or denies and the scope values it
// carries. Identifiers are lower-case words joined by "-".
struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::vector<nlohmann::json> scope_allow;
  std::vector<nlohmann::json> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform

  bool operator==(const PermissionEntry&) const = default;
};

// A named set of permission identifiers, standing for its members in order.
// A member is an identifier of the same namespace, or "<namespace>:<id>".
struct PermissionSetEntry {
  std::string identifier;
  std::vector<std::string> permissions;

  bool operator==(const PermissionSetEntry&) const = default;
};

// One namespace: its permissions by identifier, its named sets and its
// optional default set (referred to as "<namespace>:default").
struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
  std::map<std::string, PermissionSetEntry, std::less<>> permission_sets;

  bool operator==(const PermissionManifest&) const = default;
};

using PermissionNamespaces = std::map<std::string, PermissionManifest, std::less<>>;

// The key of the application's own namespace; no shell or plugin namespace can
// take it (their names are lower-case words, ":" and "-").
inline constexpr std::string_view kAppNamespaceKey = "__app__";

// The shell's key for an operation of one of its namespaces.
[[nodiscard]] std::string shell_operation_key(std::string_view ns, std::string_view operation);

// The application namespace: an allow and a deny entry for each own command.
[[nodiscard]] PermissionManifest build_app_namespace();

// The application namespace and the 17 namespaces of the shell and its plugins.
[[nodiscard]] PermissionNamespaces build_permission_namespaces();

// ---------------------------------------------------------------------------
// Patterns

// A glob pattern over window and webview labels: "*" any run, "?" one
// character, "[...]" a class; case-sensitive.
class GlobPattern {
 public:
  [[nodiscard]] static zavo_core::Result<GlobPattern> compile(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const { return text_; }
  bool operator==(const GlobPattern&) const = default;

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The subset of URL patterns (constructor-string form) that the remote origins
// use: "<scheme>://<host>[:<port>]" where the host may hold "*" (any run of
// characters, dots included) and the port may be "*". Path, query and fragment
// are wildcards. A pattern without a port admits only URLs without an explicit
// (non-default) port.
class RemoteUrlPattern {
 public:
  [[nodiscard]] static zavo_core::Result<RemoteUrlPattern> parse(std::string_view text);
  // True when the page URL parses and its scheme, host and port fit.
  [[nodiscard]] bool matches(std::string_view page_url) const;
  [[nodiscard]] bool matches(const zavo_core::url::Url& page_url) const;
  [[nodiscard]] const std::string& text() const { return text_; }
  bool operator==(const RemoteUrlPattern&) const = default;

 private:
  RemoteUrlPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;                 // lower case, may hold "*"
  std::optional<std::string> port_;  // absent: no explicit port; "*": any
};

// ---------------------------------------------------------------------------
// Grants

// The page contexts a grant can fit: a page of the built-in assets, or a page
// served from elsewhere whose current URL matches the pattern.
struct LocalContext {
  bool operator==(const LocalContext&) const = default;
};
struct RemoteContext {
  RemoteUrlPattern url;
  bool operator==(const RemoteContext&) const = default;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  GrantContext context;

  bool operator==(const CommandGrant&) const = default;
};

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const ScopeValues&) const = default;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;
  bool has_app_manifest = true;

  bool operator==(const GrantTable&) const = default;
};

// Whether the development-only origins (developer test domains, loopback over
// plain HTTP) are granted. The product uses `kThisBuildOrigins`; tests build
// both.
enum class OriginPolicy { Development, Release };
inline constexpr OriginPolicy kThisBuildOrigins =
    build::kDevelopmentBuild ? OriginPolicy::Development : OriginPolicy::Release;

// The remote origin patterns of `web-windows` in force under `policy`, in order.
[[nodiscard]] std::vector<std::string> web_origin_patterns(OriginPolicy policy);

// Resolves the two capabilities into the grant table. Fails only when a
// pattern does not compile.
[[nodiscard]] zavo_core::Result<GrantTable> build_grant_table(
    const PermissionNamespaces& namespaces, OriginPolicy policy);

// ---------------------------------------------------------------------------
// Admission

// The page that invokes: one of the built-in assets, or a page whose current
// URL (read by the shell from the web view, never from the page) is `url`.
struct CallerPage {
  static CallerPage local() { return CallerPage{true, {}}; }
  static CallerPage remote(std::string url) { return CallerPage{false, std::move(url)}; }
  bool is_local = true;
  std::string url;
};

struct Invocation {
  std::string_view key;  // the command key exactly as invoked
  std::string_view window_label;
  std::string_view webview_label;
  CallerPage page;
};

// The shell's permission authority. Immutable after construction.
class CommandAuthority {
 public:
  CommandAuthority(PermissionNamespaces namespaces, GrantTable grants)
      : namespaces_(std::move(namespaces)), grants_(std::move(grants)) {}

  // The grants of the key that admit the invocation; empty means refused.
  [[nodiscard]] std::vector<const CommandGrant*> admitting_grants(const Invocation& call) const;

  // Ok, or the refusal "Command <key> not allowed by ACL".
  [[nodiscard]] zavo_core::Result<void> check(const Invocation& call) const;

  // The global scope of a namespace (only the opener's exists), or null.
  [[nodiscard]] const ScopeValues* global_scope(std::string_view ns) const;

  [[nodiscard]] const PermissionNamespaces& namespaces() const { return namespaces_; }
  [[nodiscard]] const GrantTable& grants() const { return grants_; }

  bool operator==(const CommandAuthority&) const = default;

 private:
  PermissionNamespaces namespaces_;
  GrantTable grants_;
};

// "Command " + key + " not allowed by ACL".
[[nodiscard]] std::string refusal_text(std::string_view key);

// True when `url` fits the opener's URL scope ("mailto:*", "tel:*",
// "http://*", "https://*", minus the deny list).
[[nodiscard]] bool opener_url_allowed(const CommandAuthority& authority, std::string_view url);

}  // namespace QuiloRuzorur
