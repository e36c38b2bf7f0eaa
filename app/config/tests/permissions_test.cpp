/*
 * Pins down which commands a window and page may invoke, by building the application's own
 * permission manifests and grant tables and comparing them with counts, orders and decisions
 * written out by hand. authority() keeps one CommandAuthority per origin policy for the tests to
 * share, and admitted() puts one invocation through its check and reduces the answer to a bool.
 * The authorities are handed out as const references, so the tests need no particular order. The
 * numbers hang together: 50 own commands give 100 permissions, and web grants multiply with the
 * number of origins, so a new command or origin shifts several expectations at once.
 */
#include "quilo_app_config/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "quilo_app_config/own_commands.hpp"

namespace QuiloRuzorur {
namespace {

using ::testing::ElementsAre;

const std::string kService(build::kServiceWebDomain);
const std::string kFirstTest(build::kFirstDeveloperTestDomain);
const std::string kSecondTest(build::kSecondDeveloperTestDomain);

// Builds both authorities on the first call, whichever policy is asked for, and returns references
// that stay valid until static destruction. Tests may therefore hold the result by reference.
const CommandAuthority& authority(OriginPolicy policy) {
  static const auto make = [](OriginPolicy p) {
    auto namespaces = build_permission_namespaces();
    // The grant table is derived from the namespaces, so they may be moved into the authority only
    // after this call.
    auto grants = build_grant_table(namespaces, p);
    // A helper that returns a value cannot use ASSERT_*, so a failed build throws and GoogleTest
    // reports it as a failure of the calling test. The static being initialised then stays unset,
    // and the next call tries again.
    if (!grants) throw std::runtime_error(grants.error().text());
    return CommandAuthority(std::move(namespaces), std::move(*grants));
  };
  static const CommandAuthority development = make(OriginPolicy::Development);
  static const CommandAuthority release = make(OriginPolicy::Release);
  return policy == OriginPolicy::Development ? development : release;
}

// Passes `window` as both the window label and the webview label, the case of a window whose
// webview shares its name. The refusal text is dropped here; tests that need the text, or two
// different labels, call check() themselves.
bool admitted(OriginPolicy policy, std::string_view key, std::string_view window,
              const CallerPage& page) {
  return authority(policy).check(Invocation{key, window, window, page}).has_value();
}

// ---------------------------------------------------------------------------
// The application namespace

TEST(AppNamespace, AnAllowAndADenyEntryPerOwnCommandInKeyOrder) {
  const PermissionManifest manifest = build_app_namespace();
  EXPECT_FALSE(manifest.default_set);
  EXPECT_TRUE(manifest.permission_sets.empty());
  // 50 own commands times two kinds, allow and deny.
  ASSERT_EQ(manifest.permissions.size(), 100u);

  std::vector<std::string> expected_order;
  // Rebuilds the key order without sorting: "allow-" sorts before "deny-", and kOwnCommands is
  // itself sorted by name. Swapping '_' for '-' keeps that order for names of lower-case letters
  // and underscores, because both characters sort below 'a'. A digit could break it, since digits
  // lie between '-' and '_'.
  for (const char* kind : {"allow-", "deny-"}) {
    for (const OwnCommand& command : kOwnCommands) {
      std::string id = kind;
      // "get_status" becomes "allow-get-status".
      for (char c : command.name) id += c == '_' ? '-' : c;
      expected_order.push_back(id);
    }
  }
  std::vector<std::string> order;
  for (const auto& [key, entry] : manifest.permissions) {
    EXPECT_EQ(key, entry.identifier);
    EXPECT_EQ(key.find('_'), std::string::npos) << key;
    EXPECT_TRUE(entry.scope_allow.empty() && entry.scope_deny.empty() && !entry.platforms);
    order.push_back(key);
  }
  EXPECT_EQ(order, expected_order);

  // Only the identifier is hyphenated. The command inside the entry keeps its underscores, because
  // that is the spelling an invocation carries.
  const PermissionEntry& allow = manifest.permissions.at("allow-get-status");
  EXPECT_THAT(allow.commands_allow, ElementsAre("get_status"));
  EXPECT_TRUE(allow.commands_deny.empty());
  const PermissionEntry& deny = manifest.permissions.at("deny-get-status");
  EXPECT_THAT(deny.commands_deny, ElementsAre("get_status"));
  EXPECT_TRUE(deny.commands_allow.empty());

  EXPECT_TRUE(manifest.permissions.contains("allow-logout"));
  EXPECT_TRUE(manifest.permissions.contains("deny-logout"));
  EXPECT_FALSE(manifest.permissions.contains("allow-get_status"));
  // The command name has 38 characters and '_' to '-' is one for one, so "allow-" gives 6 + 38 =
  // 44 and "deny-" below gives 5 + 38 = 43.
  EXPECT_EQ(
      own_permission_identifier(PermissionKind::Allow, "bridge_request_notification_permission")
          .size(),
      44u);
  EXPECT_EQ(
      own_permission_identifier(PermissionKind::Deny, "bridge_request_notification_permission")
          .size(),
      43u);
}

TEST(OwnCommands, FiftySortedNamesThirtyThreeAppAndSeventeenBridge) {
  // The expected order in the application namespace test is built on this sorting, so a command
  // added out of place fails here as well as there.
  EXPECT_TRUE(std::ranges::is_sorted(kOwnCommands, {}, &OwnCommand::name));
  // 33 and 17 add up to the 50 commands behind the 100 permissions. The 17 bridge commands return
  // as web_keys in the grant totals.
  EXPECT_EQ(std::ranges::count(kOwnCommands, CommandFamily::AppCommands, &OwnCommand::family), 33);
  EXPECT_EQ(std::ranges::count(kOwnCommands, CommandFamily::WebBridge, &OwnCommand::family), 17);
  EXPECT_TRUE(is_own_command("web_session_heal"));
  EXPECT_FALSE(is_own_command("Get_Status"));
}

TEST(ShellNamespaces, PermissionsPerManifest) {
  const PermissionNamespaces namespaces = build_permission_namespaces();
  // Lists 17 namespaces. A namespace may have a default set and no permissions of its own, as
  // "core" does.
  const std::pair<const char*, size_t> expected[] = {
      {"autostart", 6},      {"clipboard", 12},    {"core", 0},          {"core:app", 30},
      {"core:event", 8},     {"core:image", 10},   {"core:menu", 44},    {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 24},    {"core:webview", 36}, {"core:window", 156},
      {"dialog", 10},        {"notification", 32}, {"opener", 7},        {"process", 10},
      {"updater", 8}};
  // The 17 listed plus the application's own. An ASSERT, because the next line dereferences
  // begin().
  ASSERT_EQ(namespaces.size(), 18u);
  EXPECT_EQ(namespaces.begin()->first, kAppNamespaceKey);  // sorts first
  for (const auto& [name, permissions] : expected) {
    ASSERT_TRUE(namespaces.contains(name)) << name;
    EXPECT_EQ(namespaces.at(name).permissions.size(), permissions) << name;
    // Unlike the application namespace, which has no default set, these must each carry one.
    EXPECT_TRUE(namespaces.at(name).default_set) << name;
  }
}

// ---------------------------------------------------------------------------
// The grant table

struct Totals {
  // A key counts once under *_keys however many grants it has, while *_grants counts every grant.
  // One key with 1 settings grant and 8 web grants adds 1 to both settings fields, 1 to web_keys
  // and 8 to web_grants.
  size_t settings_grants = 0, settings_keys = 0, web_grants = 0, web_keys = 0;
};

// Grants per capability, told apart by their window patterns.
Totals totals(const GrantTable& table, bool own) {
  Totals t;
  for (const auto& [key, grants] : table.allowed) {
    // `own` picks one side of the table, so a call with true and one with false together visit
    // each key exactly once.
    if (is_own_command(key) != own) continue;
    size_t settings = 0, web = 0;
    bool web_seen = false;
    for (const CommandGrant& grant : grants) {
      // With no webview patterns and no scope attached, the window patterns and the page's context
      // are what decide a grant. EXPECT rather than ASSERT, since ASSERT needs a void function.
      EXPECT_FALSE(grant.scope_id);
      EXPECT_TRUE(grant.webviews.empty());
      // A single "settings" pattern marks the settings capability; anything else is taken for the
      // web capability and must have two window patterns. A third capability would be counted as
      // web here and show up in those totals.
      if (grant.windows.size() == 1 && grant.windows[0].text() == "settings") {
        EXPECT_FALSE(web_seen) << key << ": settings grants come before web runs";
        EXPECT_TRUE(std::holds_alternative<LocalContext>(grant.context)) << key;
        ++settings;
      } else {
        EXPECT_EQ(grant.windows.size(), 2u);
        web_seen = true;
        ++web;
      }
    }
    t.settings_grants += settings;
    t.web_grants += web;
    // Adds 1 when the key had at least one settings grant, otherwise 0.
    t.settings_keys += settings > 0;
    t.web_keys += web > 0;
  }
  return t;
}

TEST(GrantTable, DerivedTotalsPerCapability) {
  for (OriginPolicy policy : {OriginPolicy::Development, OriginPolicy::Release}) {
    const GrantTable& table = authority(policy).grants();
    // A web permission is granted once for built-in pages and once per remote origin, 1 + 7 in
    // development and 1 + 2 in release. The next line ties this constant to the real pattern list,
    // so the products below cannot drift from it.
    const size_t run = policy == OriginPolicy::Development ? 8 : 3;  // local + remote origins
    EXPECT_EQ(web_origin_patterns(policy).size() + 1, run);
    // The 50 own commands plus 117 shell operations. Keys held by both capabilities count once: 46
    // + 17 - 13 = 50 and 101 + 110 - 94 = 117. The policy changes the number of grants per key,
    // not the set of keys.
    EXPECT_EQ(table.allowed.size(), 167u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.has_app_manifest);

    const Totals own = totals(table, true);
    EXPECT_EQ(own.settings_keys, 46u);
    EXPECT_EQ(own.settings_grants, 46u);
    EXPECT_EQ(own.web_keys, 17u);
    // 17 × 8 = 136 in development, 17 × 3 = 51 in release.
    EXPECT_EQ(own.web_grants, 17 * run);

    const Totals shell = totals(table, false);
    EXPECT_EQ(shell.settings_keys, 101u);
    EXPECT_EQ(shell.settings_grants, 135u);
    EXPECT_EQ(shell.web_keys, 110u);
    // 114 exceeds the 110 keys because some operations are granted through more than one
    // permission, and each such grant is repeated for every origin. Settings has the same effect,
    // with 135 grants on 101 keys.
    EXPECT_EQ(shell.web_grants, 114 * run);
  }
  // With the development origins: 182 grants of own commands, 1,047 of the
  // shell's operations.
  const Totals own = totals(authority(OriginPolicy::Development).grants(), true);
  const Totals shell = totals(authority(OriginPolicy::Development).grants(), false);
  // 46 + 17 × 8 = 182.
  EXPECT_EQ(own.settings_grants + own.web_grants, 182u);
  // 135 + 114 × 8 = 1047.
  EXPECT_EQ(shell.settings_grants + shell.web_grants, 1047u);
}

TEST(GrantTable, GrantsPerOperation) {
  const GrantTable& table = authority(OriginPolicy::Development).grants();
  // Read each count as settings grants plus web runs of 8: get_status is 1 + 0, bridge_get_env 1 +
  // 8, web_session_heal 0 + 8, and 18 for "listen" fits 2 + 2 × 8.
  const std::pair<std::string, size_t> expected[] = {
      {"get_status", 1},
      {"bridge_get_env", 9},
      {"web_session_heal", 8},
      {shell_operation_key("core:event", "listen"), 18},
      {shell_operation_key("core:event", "emit_to"), 18},
      {shell_operation_key("core:window", "is_visible"), 10},
      {shell_operation_key("core:window", "internal_toggle_maximize"), 10},
      {shell_operation_key("core:window", "show"), 9},
      {shell_operation_key("core:window", "close"), 1},
      {shell_operation_key("core:webview", "internal_toggle_devtools"), 9},
      {shell_operation_key("core:path", "join"), 9},
      {shell_operation_key("notification", "notify"), 8},
      {shell_operation_key("dialog", "open"), 2},
      {shell_operation_key("dialog", "message"), 1},
      {shell_operation_key("opener", "open_url"), 2},
      {shell_operation_key("opener", "reveal_item_in_dir"), 1},
      {shell_operation_key("process", "open"), 1},
  };
  for (const auto& [key, count] : expected) {
    // Must stop the test on a missing key, since at() below would throw.
    ASSERT_TRUE(table.allowed.contains(key)) << key;
    EXPECT_EQ(table.allowed.at(key).size(), count) << key;
  }
  // These operations must be absent as keys, not present with an empty grant list.
  for (const std::string& refused :
       {shell_operation_key("clipboard", "read_text"), shell_operation_key("autostart", "enable"),
        shell_operation_key("updater", "check"), shell_operation_key("opener", "open_path"),
        shell_operation_key("process", "execute"), shell_operation_key("core:window", "set_title"),
        shell_operation_key("core:webview", "create_webview"),
        shell_operation_key("core:app", "app_hide")}) {
    EXPECT_FALSE(table.allowed.contains(refused)) << refused;
  }
}

TEST(GrantTable, RemoteOriginsInOrder) {
  // ElementsAre checks length and order too. A "*." pattern does not cover the bare domain, so the
  // service and the second test domain are listed twice, while the first test domain has only the
  // wildcard form.
  EXPECT_THAT(web_origin_patterns(OriginPolicy::Development),
              ElementsAre("https://*." + kService, "https://" + kService, "https://*." + kFirstTest,
                          "http://localhost:*", "http://127.0.0.1:*", "https://*." + kSecondTest,
                          "https://" + kSecondTest));
  EXPECT_THAT(web_origin_patterns(OriginPolicy::Release),
              ElementsAre("https://*." + kService, "https://" + kService));
  // The product uses the compile-time switch of this build.
  EXPECT_EQ(kThisBuildOrigins,
            build::kDevelopmentBuild ? OriginPolicy::Development : OriginPolicy::Release);
}

// ---------------------------------------------------------------------------
// Admission

TEST(Admission, Table) {
  const CallerPage local = CallerPage::local();
  const auto remote = [](std::string url) { return CallerPage::remote(std::move(url)); };
  // Ends in a slash so that rows can append a path, query or fragment.
  const std::string service = "https://" + kService + "/";
  struct Case {
    std::string key;
    std::string window;
    CallerPage page;
    bool development;
    bool release;
  };
  const Case cases[] = {
      // settings and main, local and remote
      {"get_status", "settings", local, true, true},
      {"get_status", "main", remote(service), false, false},
      {"get_status", "main", local, false, false},
      {"get_status", "settings", remote(service), false, false},
      {"bridge_get_env", "settings", local, true, true},
      {"bridge_get_env", "main", local, true, true},
      {"bridge_get_env", "login", local, true, true},
      {"bridge_get_env", "main", remote(service + "files?x=1#top"), true, true},
      {"bridge_get_env", "main", remote("https://app." + kService + "/"), true, true},
      // subdomain depth, look-alikes, letter case and ports
      {"bridge_get_env", "main", remote("https://a.b.c." + kService + "/"), true, true},
      {"bridge_get_env", "main", remote("https://evil" + kService + "/"), false, false},
      {"bridge_get_env", "main", remote("https://" + kService + ".evil.example/"), false, false},
      {"bridge_get_env", "main", remote("https://APP." + kService + "/"), true, true},
      {"bridge_get_env", "main", remote("https://" + kService + ":443/"), true, true},
      {"bridge_get_env", "main", remote("https://" + kService + ":8443/"), false, false},
      // http and https
      {"bridge_get_env", "main", remote("http://" + kService + "/"), false, false},
      {"bridge_get_env", "main", remote("https://localhost/"), false, false},
      // the developer test domains: the first only below it, the second
      // itself too; development builds only
      {"bridge_get_env", "main", remote("https://" + kFirstTest + "/"), false, false},
      {"bridge_get_env", "main", remote("https://x." + kFirstTest + "/"), true, false},
      {"bridge_get_env", "login", remote("https://" + kSecondTest + "/"), true, false},
      {"bridge_get_env", "login", remote("https://x.y." + kSecondTest + "/"), true, false},
      // loopback over plain HTTP on any port, any path
      {"bridge_get_env", "main", remote("http://localhost:5173/index.html"), true, false},
      {"bridge_get_env", "main", remote("http://localhost/"), true, false},
      {"bridge_get_env", "main", remote("http://127.0.0.1:8787/a/b?c"), true, false},
      {"bridge_get_env", "main", remote("http://[::1]:8787/"), false, false},
      {"bridge_get_env", "main", remote("https://other.example/"), false, false},
      {"bridge_get_env", "main", remote("about:blank"), false, false},
      {"bridge_get_env", "main", remote("not a url"), false, false},
      // commands of one window only
      {"bridge_open_external", "settings", local, false, false},
      {"bridge_passkey_create", "settings", local, false, false},
      {"bridge_passkey_get", "settings", local, false, false},
      {"web_session_heal", "settings", local, false, false},
      {"web_session_heal", "login", remote(service), true, true},
      {"list_conflicts", "settings", local, true, true},
      {"list_conflicts", "main", local, false, false},
      {"dismiss_conflict", "login", remote(service), false, false},
      {"create_debug_archive", "settings", local, true, true},
      {"set_sync_root", "settings", local, true, true},
      {"pair_device", "settings", local, true, true},
      // names and labels compare exactly
      {"Get_Status", "settings", local, false, false},
      {"get_status ", "settings", local, false, false},
      {"no_such_command", "settings", local, false, false},
      {"get_status", "Settings", local, false, false},
      {"get_status", "popup", local, false, false},
      {"bridge_get_env", "popup", remote(service), false, false},
      {"bridge_get_env", "", local, false, false},
      // operations of the shell
      {shell_operation_key("core:window", "close"), "settings", local, true, true},
      {shell_operation_key("core:window", "close"), "main", local, false, false},
      {shell_operation_key("core:window", "hide"), "main", remote(service), true, true},
      {shell_operation_key("core:window", "show"), "settings", local, true, true},
      {shell_operation_key("notification", "notify"), "settings", local, false, false},
      {shell_operation_key("notification", "notify"), "login", local, true, true},
      {shell_operation_key("notification", "notify"), "main", remote(service), true, true},
      {shell_operation_key("notification", "notify"), "main", remote("http://127.0.0.1:1/"), true,
       false},
      {shell_operation_key("dialog", "open"), "settings", local, true, true},
      {shell_operation_key("dialog", "open"), "main", local, false, false},
      {shell_operation_key("opener", "open_url"), "main", remote(service), false, false},
      {shell_operation_key("process", "open"), "settings", local, true, true},
      {shell_operation_key("core:event", "listen"), "main", remote("https://other.example/"), false,
       false},
      {shell_operation_key("core:event", "listen"), "settings", remote(service), false, false},
      {shell_operation_key("clipboard", "read_text"), "settings", local, false, false},
      {shell_operation_key("updater", "check"), "main", local, false, false},
  };
  for (const Case& c : cases) {
    // Rows are not numbered, so the message spells out key, window and page to identify the one
    // that failed.
    const std::string where = c.key + " from " + c.window + " on " +
                              (c.page.is_local ? std::string("local page") : c.page.url);
    EXPECT_EQ(admitted(OriginPolicy::Development, c.key, c.window, c.page), c.development)
        << "development build: " << where;
    EXPECT_EQ(admitted(OriginPolicy::Release, c.key, c.window, c.page), c.release)
        << "release build: " << where;
  }
}

TEST(Admission, EveryOwnCommandPerWindow) {
  // settings: every command but the four that only the service's pages use;
  // login and main: the 17 bridge commands, on built-in and service pages.
  const std::set<std::string_view> web_only = {"bridge_open_external", "bridge_passkey_create",
                                               "bridge_passkey_get", "web_session_heal"};
  const CallerPage service = CallerPage::remote("https://" + kService + "/app");
  size_t settings_admitted = 0, web_admitted = 0;
  // Walks the whole command list instead of samples, so a new command has to fit the rule for its
  // family or this test fails.
  for (const OwnCommand& command : kOwnCommands) {
    const bool bridge = command.family == CommandFamily::WebBridge;
    const bool settings =
        admitted(OriginPolicy::Release, command.name, "settings", CallerPage::local());
    // Equality, not just admission: a web-only command that became reachable from settings fails
    // as well.
    EXPECT_EQ(settings, !web_only.contains(command.name)) << command.name;
    settings_admitted += settings;
    for (const char* window : {"login", "main"}) {
      for (const CallerPage& page : {CallerPage::local(), service}) {
        EXPECT_EQ(admitted(OriginPolicy::Release, command.name, window, page), bridge)
            << command.name << " in " << window;
      }
    }
    // Counts just one window and page pair, so each command adds at most 1. The loops above
    // already compare the other pairs.
    web_admitted += admitted(OriginPolicy::Release, command.name, "main", service);
  }
  // 50 commands less the four web-only ones.
  EXPECT_EQ(settings_admitted, 46u);
  EXPECT_EQ(web_admitted, 17u);
}

TEST(Admission, RefusalNamesTheKeyAsInvoked) {
  const CommandAuthority& acl = authority(OriginPolicy::Development);
  // Calls check() directly because admitted() drops the error text.
  const auto refused =
      acl.check(Invocation{"Get_Status", "settings", "settings", CallerPage::local()});
  ASSERT_FALSE(refused);
  // The key is repeated in the caller's own letter case. The refusal below, of a real command from
  // the wrong window, has the same wording, so the text does not tell the two causes apart.
  EXPECT_EQ(refused.error().text(), "Command Get_Status not allowed by ACL");
  const auto web = acl.check(
      Invocation{"get_status", "main", "main", CallerPage::remote("https://" + kService)});
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().text(), "Command get_status not allowed by ACL");
}

TEST(Admission, WebviewLabelAloneCanAdmit) {
  // A grant admits when a webview pattern or a window pattern fits; our grants
  // carry window patterns only, so a webview label changes nothing.
  const CommandAuthority& acl = authority(OriginPolicy::Development);
  // The second field is the window label and the third the webview label. Here only the window
  // fits the "settings" pattern and the call is admitted; with the labels swapped on the next line
  // it is refused.
  EXPECT_TRUE(acl.check(Invocation{"get_status", "settings", "other", CallerPage::local()}));
  EXPECT_FALSE(acl.check(Invocation{"get_status", "other", "settings", CallerPage::local()}));
}

// ---------------------------------------------------------------------------
// The opener's URL scope

TEST(OpenerScope, FourAllowedPatterns) {
  const CommandAuthority& acl = authority(OriginPolicy::Development);
  // The opener's is the only global scope, so no other namespace restricts its arguments this way.
  ASSERT_EQ(acl.grants().global_scopes.size(), 1u);
  const ScopeValues* scope = acl.global_scope("opener");
  // A null scope must end the test before it is dereferenced below.
  ASSERT_NE(scope, nullptr);
  EXPECT_THAT(
      scope->allow,
      ElementsAre(nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
                  nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}));
  EXPECT_TRUE(scope->deny.empty());

  // The upper-case URL shows that a scheme's letter case does not matter, although the patterns
  // are written in lower case.
  for (const char* url :
       {"mailto:someone@quilo.example", "tel:+49301234567", "http://quilo.example/help",
        "https://quilo.example/a?b#c", "HTTPS://QUILO.EXAMPLE/"}) {
    EXPECT_TRUE(opener_url_allowed(acl, url)) << url;
  }
  // Besides schemes that are not listed, an empty string and a bare host are refused: without a
  // scheme no pattern can fit.
  for (const char* url : {"file:///etc/passwd", "ftp://quilo.example/", "javascript:alert(1)",
                          "smb://server/share", "", "quilo.example"}) {
    EXPECT_FALSE(opener_url_allowed(acl, url)) << url;
  }
}

// ---------------------------------------------------------------------------
// Patterns

TEST(GlobPattern, MatchesLabelsCaseSensitively) {
  // A pattern has to cover the whole label, which is why "settings2" does not match.
  const auto settings = GlobPattern::compile("settings");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->matches("settings"));
  EXPECT_FALSE(settings->matches("Settings"));
  EXPECT_FALSE(settings->matches("settings2"));
  const auto any_popup = GlobPattern::compile("popup-*");
  ASSERT_TRUE(any_popup);
  EXPECT_TRUE(any_popup->matches("popup-1"));
  // The '*' stands for what follows the hyphen; the hyphen itself is still required.
  EXPECT_FALSE(any_popup->matches("popup"));
  // Malformed patterns fail at compile time instead of becoming patterns that never match: an
  // unclosed '[' here, and on the next line a final backslash with nothing to escape.
  EXPECT_FALSE(GlobPattern::compile("[abc"));
  EXPECT_FALSE(GlobPattern::compile("tail\\"));
}

TEST(RemoteUrlPattern, RejectsWhatItCannotMatch) {
  // In order: no scheme, an empty scheme, an empty host, a space in the host, a path beyond "/", a
  // port that is not a number, and a port above 65535.
  for (const char* bad : {"quilo.example", "://quilo.example", "https://", "https://a b.example",
                          "https://quilo.example/some/path", "https://quilo.example:port",
                          "https://quilo.example:99999"}) {
    EXPECT_FALSE(RemoteUrlPattern::parse(bad)) << bad;
  }
  // A lone trailing slash is accepted, unlike a longer path. The written-out 443 equals the https
  // default, so a URL without a port matches and one with 444 does not.
  const auto explicit_default = RemoteUrlPattern::parse("https://quilo.example:443/");
  ASSERT_TRUE(explicit_default);
  EXPECT_TRUE(explicit_default->matches("https://quilo.example/x"));
  EXPECT_FALSE(explicit_default->matches("https://quilo.example:444/x"));
}

}  // namespace
}  // namespace QuiloRuzorur
