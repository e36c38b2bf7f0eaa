// Every operation that the built permission tables grant a window, a
// plugin's or the shell's own, works when that window's page calls it: real
// windows under Xvfb, the plugins as the start-up registers them, and a
// private session bus with the mock notification service. The opener and
// the launcher go through a recording desktop, the dialog through a scripted
// backend, so nothing is launched and nobody has to answer.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/plugins.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/dialog.hpp"
#include "quilo_shell/file_dialog.hpp"
#include "quilo_shell/testing/recording_tray.hpp"
#include "quilo_shell/window.hpp"
#include "zavo_notif_testing/notification_bus.hpp"

namespace QuiloRuzorur {
BuiltInAssets grants_test_assets();  // a blank page, embedded by the build

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWatchdogExit = 99;
constexpr const char* kSpareWindow = "spare";    // shown, hidden and maximised by the walk
constexpr const char* kClosedWindow = "doomed";  // closed by the walk

// One call of the walk: from which window, which key, with which arguments.
// With a `body`, the page runs that script instead (with the global object
// as `q`), for an operation that needs resources made first.
struct Call {
  std::string window;
  std::string key;
  json args;
  std::string body = {};
};

// What the page's promise gave: {"ok": value} or {"err": text}.
using Outcomes = std::map<std::string, json>;  // by "<window> <key>"

// A PNG image of 2 by 1 pixels: opaque red, then blue at half alpha.
constexpr std::string_view kTinyPng =
    "[137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,2,0,0,0,1,8,6,0,0,0,244,34,127,138,0,0,"
    "0,14,73,68,65,84,120,156,99,248,207,192,0,66,13,0,15,122,3,126,119,233,127,151,0,0,0,0,73,69,"
    "78,68,174,66,96,130]";

class PluginGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started()) << "no private session bus";
    folder_ = fs::temp_directory_path() / ("quilo-plugin-grants-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "Bericht.pdf") << "%PDF";
    {
      std::ofstream icon(folder_ / "icon.png", std::ios::binary);
      for (const json& byte : json::parse(kTinyPng)) icon.put(static_cast<char>(byte.get<int>()));
    }
    shell::install_tray_facility(trays_);
    auto context = generate_context(grants_test_assets(), kThisBuildOrigins);
    ASSERT_TRUE(context) << context.error().text();
    context_.emplace(std::move(*context));
    context_->configuration.app.windows.at(0).page = AppPage{"index.html"};
    previous_dialog_ = shell::set_open_dialog_backend(
        [](const shell::OpenDialogRequest&) -> shell::OpenDialogResult {
          return std::vector<std::string>{};  // cancelled
        });
    previous_message_ = shell::set_message_dialog_backend(
        [](const shell::MessageDialogRequest&) -> zavo_core::Result<bool> { return true; });
  }
  void TearDown() override {
    shell::set_open_dialog_backend(previous_dialog_);
    shell::set_message_dialog_backend(previous_message_);
    shell::install_tray_facility(nullptr);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Runs the shell with the start-up's plugins, a `settings` and a `main`
  // window on the blank built-in page, and makes `calls` from the pages; the
  // outcomes once every page has answered.
  Outcomes run(const std::vector<Call>& calls) {
    std::map<std::string, std::vector<Call>> by_window;
    for (const Call& call : calls) by_window[call.window].push_back(call);
    Outcomes outcomes;
    shell::AppBuilder builder;
    for (auto& plugin :
         startup_plugins([desktop = desktop_](const shell::AppHandle&) { return desktop; })) {
      builder.plugin(std::move(plugin));
    }
    builder.web_data_folder(folder_ / "webkit")
        .app_folders({folder_, folder_, folder_ / "logs"})
        .setup([&](const shell::AppHandle& app) -> zavo_core::Result<void> {
          auto main =
              app.create_window(shell::WindowBuilder("main", shell::app_page_url("index.html")));
          if (!main) return zavo_core::fail(std::move(main).error());
          // Targets of the walk's window operations, so that the calling
          // pages stay as they are.
          for (const char* label : {kSpareWindow, kClosedWindow}) {
            auto spare =
                app.create_window(shell::WindowBuilder(label, "about:blank").with_visible(false));
            if (!spare) return zavo_core::fail(std::move(spare).error());
          }
          for (const auto& [label, list] : by_window) start_calls(app, label, list, outcomes);
          return {};
        });
    auto app = std::move(builder).build(std::move(*context_));
    EXPECT_TRUE(app) << app.error().text();
    if (!app) return outcomes;
    const shell::AppHandle handle = app->handle();
    // Generous: a loaded machine can take long to start the web processes.
    const guint watchdog = g_timeout_add_seconds(
        240,
        [](gpointer data) -> gboolean {
          ADD_FAILURE() << "the pages did not answer within 240 s";
          static_cast<shell::AppHandle*>(data)->exit(kWatchdogExit);
          return G_SOURCE_REMOVE;
        },
        const_cast<shell::AppHandle*>(&handle));
    pending_windows_ = by_window.size();
    auto code = app->run();
    g_source_remove(watchdog);
    EXPECT_TRUE(code) << code.error().text();
    return outcomes;
  }

  zavo_notif_testing::NotificationBus bus_{std::string("body")};
  std::shared_ptr<commands::testing::RecordingDesktop> desktop_ =
      std::make_shared<commands::testing::RecordingDesktop>();
  std::shared_ptr<shell::testing::RecordingTrays> trays_ =
      std::make_shared<shell::testing::RecordingTrays>();
  fs::path folder_;

 private:
  // The page script: starts every call at once the first time the page has
  // the global object, and answers "loading", "running" or, once all have
  // settled, their outcomes. A call whose key starts with "script:" runs its
  // `body` with the global object as `q`; any other invokes its key.
  static std::string poll_script(const std::vector<Call>& calls) {
    std::string starters;
    for (const Call& call : calls) {
      const std::string body =
          !call.body.empty() ? call.body
          : call.key.starts_with("script:")
              ? call.args.at("body").get<std::string>()
              : "return q.core.invoke(" + json(call.key).dump() + ", " + call.args.dump() + ");";
      starters += "[" + json(call.key).dump() + ", function (q) { " + body + " }],";
    }
    return "(function () {"
           " if (typeof window.__QUILO__ !== 'object') return 'loading';"
           " if (window.__outcomes) return window.__outcomes;"
           " if (window.__started) return 'running';"
           " window.__started = true;"
           " var starters = [" +
           starters +
           "];"
           " Promise.all(starters.map(function (s) {"
           "   return Promise.resolve().then(function () { return s[1](window.__QUILO__); }).then("
           "     function (v) { return {key: s[0], ok: v === undefined ? null : v}; },"
           "     function (e) { return {key: s[0], err: String(e)}; });"
           " })).then(function (r) { window.__outcomes = r; });"
           " return 'running';"
           "})()";
  }

  // Polls the window's page until its calls have settled. Main thread.
  void start_calls(const shell::AppHandle& app, const std::string& label,
                   const std::vector<Call>& calls, Outcomes& outcomes) {
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, app, label, script = poll_script(calls), &outcomes, poll] {
      const auto window = app.get_window(label);
      if (!window) return;
      window->evaluate(script,
                       [this, app, label, &outcomes, poll](const zavo_core::Result<json>& value) {
                         if (value && value->is_array()) {
                           for (const json& outcome : *value) {
                             outcomes[label + " " + outcome["key"].get<std::string>()] = outcome;
                           }
                           if (--pending_windows_ == 0) app.exit(0);
                           *poll = nullptr;  // the function held itself; let it go
                           return;
                         }
                         // Not loaded yet, or still running: look again shortly.
                         g_timeout_add_full(
                             G_PRIORITY_DEFAULT, 100,
                             [](gpointer data) -> gboolean {
                               (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
                               return G_SOURCE_REMOVE;
                             },
                             new std::shared_ptr<std::function<void()>>(poll),
                             [](gpointer data) {
                               delete static_cast<std::shared_ptr<std::function<void()>>*>(data);
                             });
                       });
    };
    (*poll)();
  }

  std::optional<GeneratedContext> context_;
  shell::OpenDialogBackend previous_dialog_;
  shell::MessageDialogBackend previous_message_;
  std::size_t pending_windows_ = 0;
};

// The least a call needs to be valid; {} for the operations without
// arguments.
json minimal_arguments(const std::string& key, const fs::path& folder) {
  static const std::map<std::string, json> arguments = {
      {"plugin:dialog|open", {{"options", {{"directory", true}}}}},
      {"plugin:dialog|message", {{"message", "Fertig"}}},
      {"plugin:dialog|save", {{"options", json::object()}}},
      {"plugin:notification|notify", {{"options", {{"title", "Walk"}}}}},
      {"plugin:notification|show", {{"options", {{"title", "Walk"}}}}},
      {"plugin:notification|batch", {{"notifications", json::array({{{"title", "Walk"}}})}}},
      {"plugin:notification|register_action_types", {{"types", json::array()}}},
      {"plugin:notification|create_channel", {{"channel", {{"id", "walk"}, {"name", "Walk"}}}}},
      {"plugin:notification|delete_channel", {{"id", "walk"}}},
      {"plugin:opener|open_url", {{"url", "https://quilo.example/hilfe"}}},
      {"plugin:process|open", {{"path", "mailto:support@quilo.example"}}},
      // A handler id that names no callback of the page.
      {"plugin:core:event|listen", {{"event", "walk"}, {"handler", 999999}}},
      {"plugin:core:event|unlisten", {{"event", "walk"}, {"eventId", 1}}},
      {"plugin:core:event|emit", {{"event", "walk"}}},
      {"plugin:core:event|emit_to", {{"target", "main"}, {"event", "walk"}}},
      {"plugin:core:app|register_listener", {{"event", "walk"}, {"handler", 999999}}},
      {"plugin:core:app|remove_listener", {{"event", "walk"}, {"id", 1}}},
      {"plugin:core:window|show", {{"label", kSpareWindow}}},
      {"plugin:core:window|hide", {{"label", kSpareWindow}}},
      {"plugin:core:window|internal_toggle_maximize", {{"label", kSpareWindow}}},
      {"plugin:core:window|close", {{"label", kClosedWindow}}},
      {"plugin:core:window|monitor_from_point", {{"x", 0}, {"y", 0}}},
      {"plugin:core:path|resolve_directory", {{"directory", "appData"}}},
      {"plugin:core:path|resolve", {{"paths", {"a", "b"}}}},
      {"plugin:core:path|join", {{"paths", {"a", "b"}}}},
      {"plugin:core:path|normalize", {{"path", "a/../b"}}},
      {"plugin:core:path|dirname", {{"path", "/a/b.txt"}}},
      {"plugin:core:path|extname", {{"path", "/a/b.txt"}}},
      {"plugin:core:path|basename", {{"path", "/a/b.txt"}}},
      {"plugin:core:path|is_absolute", {{"path", "/a/b.txt"}}},
      {"plugin:core:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}},
      {"plugin:core:image|from_bytes", {{"bytes", json::parse(kTinyPng)}}},
      {"plugin:core:menu|new", {{"kind", "Menu"}}},
  };
  if (key == "plugin:opener|reveal_item_in_dir")
    return {{"path", (folder / "Bericht.pdf").string()}};
  if (key == "plugin:core:image|from_path") return {{"path", (folder / "icon.png").string()}};
  const auto found = arguments.find(key);
  return found == arguments.end() ? json::object() : found->second;
}

// The granted operations whose answer on this platform is a refusal: they
// exist, and say why they cannot help.
const std::map<std::string, std::string>& refusals_by_design() {
  static const std::map<std::string, std::string> refusals = {
      {"plugin:core:window|activity_name", "activity_name is not offered on this platform"},
      {"plugin:core:window|scene_identifier", "scene_identifier is not offered on this platform"},
      {"plugin:core:webview|internal_toggle_devtools",
       "the developer tools are not enabled in this build"},
  };
  return refusals;
}

// The image, menu, tray and resource operations that work on a resource:
// the script that makes what the call needs and then calls it. Empty for
// the others, which take plain arguments.
std::string resource_chain(const std::string& key) {
  static const std::string prelude =
      "var p = function (ns, op, args) { return q.core.plugin(ns, op, args || {}); };"
      "var image = function () {"
      "  return p('core:image', 'new', {rgba: [1, 2, 3, 4], width: 1, height: 1}); };"
      "var entry = function (kind) {"
      "  return p('core:menu', 'new', {kind: kind, options: {text: 'Walk'}}); };"
      "var filled = function () { return entry('Check').then(function (item) {"
      "  return p('core:menu', 'new', {kind: 'Menu', options: {items: [item.rid]}})"
      "    .then(function (menu) { return {menu: menu, item: item}; }); }); };"
      // One tray for all setters: a page may have only a few.
      "var tray = function () { return window.__walkTray ||"
      "  (window.__walkTray = p('core:tray', 'new', {tooltip: 'Walk'})); };";
  static const std::map<std::string, std::string> chains = {
      {"image|rgba", "return image().then(function (i) { return p(NS, OP, {rid: i}); });"},
      {"image|size", "return image().then(function (i) { return p(NS, OP, {rid: i}); });"},
      {"resources|close", "return image().then(function (i) { return p(NS, OP, {rid: i}); });"},
      {"menu|append",
       "return Promise.all([entry('MenuItem'), p(NS, 'new', {kind: 'Menu'})]).then(function (r) {"
       "  return p(NS, OP, {rid: r[1].rid, items: [r[0].rid]}); });"},
      {"menu|insert",
       "return Promise.all([entry('Separator'), p(NS, 'new', {kind: 'Menu'})]).then(function (r) {"
       "  return p(NS, OP, {rid: r[1].rid, items: [r[0].rid], position: 0}); });"},
      {"menu|remove",
       "return filled().then(function (f) {"
       "  return p(NS, OP, {rid: f.menu.rid, item: f.item.rid}); });"},
      {"menu|remove_at",
       "return filled().then(function (f) { return p(NS, OP, {rid: f.menu.rid, position: 0}); });"},
      {"menu|get",
       "return filled().then(function (f) { return p(NS, OP, {rid: f.menu.rid, id: f.item.id}); "
       "});"},
      {"menu|set_as_windows_menu_for_app",
       "return entry('Submenu').then(function (s) { return p(NS, OP, {rid: s.rid}); });"},
      {"menu|set_as_help_menu_for_app",
       "return entry('Submenu').then(function (s) { return p(NS, OP, {rid: s.rid}); });"},
      {"menu|set_icon",
       "return Promise.all([entry('Icon'), image()]).then(function (r) {"
       "  return p(NS, OP, {rid: r[0].rid, icon: r[1]}); });"},
      {"tray|get_by_id",
       "return p(NS, 'new', {id: 'walk-get'}).then(function () {"
       "  return p(NS, OP, {id: 'walk-get'}); });"},
      {"tray|remove_by_id",
       "return p(NS, 'new', {id: 'walk-remove'}).then(function () {"
       "  return p(NS, OP, {id: 'walk-remove'}); });"},
      {"tray|set_icon",
       "return Promise.all([tray(), image()]).then(function (r) {"
       "  return p(NS, OP, {rid: r[0].rid, icon: r[1]}); });"},
      {"tray|set_icon_with_as_template",
       "return Promise.all([tray(), image()]).then(function (r) {"
       "  return p(NS, OP, {rid: r[0].rid, icon: r[1], asTemplate: true}); });"},
      {"tray|set_menu",
       "return Promise.all([tray(), filled()]).then(function (r) {"
       "  return p(NS, OP, {rid: r[0].rid, menu: r[1].menu.rid}); });"},
  };
  // Operations on one menu, one entry or one tray, with their further arguments.
  static const std::map<std::string, std::pair<std::string, std::string>> on_one = {
      {"menu|prepend", {"filled().then(function (f) { return f.menu; })", ", items: []"}},
      {"menu|items", {"filled().then(function (f) { return f.menu; })", ""}},
      {"menu|popup", {"filled().then(function (f) { return f.menu; })", ""}},
      {"menu|set_as_app_menu", {"filled().then(function (f) { return f.menu; })", ""}},
      {"menu|set_as_window_menu", {"filled().then(function (f) { return f.menu; })", ""}},
      {"menu|text", {"entry('Check')", ""}},
      {"menu|set_text", {"entry('Check')", ", text: 'Neu'"}},
      {"menu|is_enabled", {"entry('Check')", ""}},
      {"menu|set_enabled", {"entry('Check')", ", enabled: false"}},
      {"menu|is_checked", {"entry('Check')", ""}},
      {"menu|set_checked", {"entry('Check')", ", checked: true"}},
      {"menu|set_accelerator", {"entry('Check')", ", accelerator: 'Ctrl+W'"}},
      {"tray|set_tooltip", {"tray()", ", tooltip: 'Neu'"}},
      {"tray|set_title", {"tray()", ", title: 'Walk'"}},
      {"tray|set_visible", {"tray()", ", visible: false"}},
      {"tray|set_temp_dir_path", {"tray()", ", path: '/tmp'"}},
      {"tray|set_icon_as_template", {"tray()", ", asTemplate: true"}},
      {"tray|set_show_menu_on_left_click", {"tray()", ", onLeft: false"}},
  };
  const std::string name = key.substr(std::string_view("plugin:core:").size());
  const auto bar = name.find('|');
  std::string body;
  if (const auto found = chains.find(name); found != chains.end()) {
    body = found->second;
  } else if (const auto one = on_one.find(name); one != on_one.end()) {
    body = "return " + one->second.first + ".then(function (r) { return p(NS, OP, {rid: r.rid" +
           one->second.second + "}); });";
  } else {
    return {};
  }
  return prelude + "var NS = 'core:" + name.substr(0, bar) + "', OP = '" + name.substr(bar + 1) +
         "';" + body;
}

// Every granted operation, the plugins' and the shell's own, called from
// each window it is granted to.
std::vector<Call> granted_plugin_calls(const fs::path& folder) {
  auto table = build_grant_table(build_permission_namespaces(), kThisBuildOrigins);
  EXPECT_TRUE(table) << table.error().text();
  std::vector<Call> calls;
  for (const auto& [key, grants] : table->allowed) {
    if (!key.starts_with("plugin:")) continue;
    std::set<std::string> windows;
    for (const CommandGrant& grant : grants) {
      if (!std::holds_alternative<LocalContext>(grant.context)) continue;
      for (const GlobPattern& window : grant.windows) windows.insert(window.text());
    }
    for (const std::string& window : windows) {
      if (window == "settings" || window == "main") {
        calls.push_back({window, key, minimal_arguments(key, folder),
                         key.starts_with("plugin:core:") ? resource_chain(key) : ""});
      }
    }
  }
  return calls;
}

json script(std::string body) { return json{{"body", std::move(body)}}; }

// One run, since the notification functions find their service once per
// process: the walk over the tables, then the pages' own interfaces as a web
// page and the settings page use them.
TEST_F(PluginGrantsTest, EveryGrantedPluginOperationAnswersFromItsWindow) {
  std::vector<Call> calls = granted_plugin_calls(folder_);
  // Plugins: the notification plugin's 16 for the web windows; the dialog's
  // three, the opener's two and the launcher's open for the settings window.
  // The shell's own, each from both windows: app metadata 8, event 4, path 8,
  // webview 4, the window's 28 queries, show and hide, image 5, menu 22,
  // tray 12 and resources 1; close from settings.
  constexpr std::size_t kPluginCalls = 22;
  constexpr std::size_t kShellCalls = 2 * (8 + 4 + 8 + 4 + 28 + 2 + 5 + 22 + 12 + 1) + 1;
  ASSERT_EQ(calls.size(), kPluginCalls + kShellCalls);
  const std::size_t granted = calls.size();
  calls.insert(
      calls.end(),
      {
          {"main", "script:notify",
           script("return q.notification.sendNotification({title: 'Neue Datei',"
                  " body: 'Bericht.pdf liegt bereit'});")},
          {"main", "script:channels",
           script("return q.core.plugin('notification', 'create_channel',"
                  " {channel: {id: 'sync', name: 'Abgleich'}}).then(function () {"
                  " return q.core.plugin('notification', 'list_channels'); });")},
          {"settings", "script:file-url", script("return q.opener.openUrl('file:///etc/passwd');")},
          {"settings", "script:missing-path",
           script("return q.opener.revealItemInDir('/nirgends/Bericht.pdf');")},
          {"settings", "script:launcher-path", script("return q.process.open('/etc/passwd');")},
          // An app-event listener hears an event that a page sends.
          {"settings", "script:app-listener",
           script(
               "return new Promise(function (resolve) {"
               " var id = q.core.transformCallback(function (m) { resolve(m.payload); }, true);"
               " q.core.plugin('core:app', 'register_listener', {event: 'app-walk', handler: id})"
               "  .then(function () { return q.event.emit('app-walk', 'angekommen'); }); });")},
      });

  const Outcomes outcomes = run(calls);
  ASSERT_EQ(outcomes.size(), calls.size());
  for (std::size_t i = 0; i < granted; ++i) {
    const json& outcome = outcomes.at(calls[i].window + " " + calls[i].key);
    const auto refusal = refusals_by_design().find(calls[i].key);
    if (refusal != refusals_by_design().end()) {
      EXPECT_EQ(outcome.value("err", ""), refusal->second) << calls[i].window;
      continue;
    }
    EXPECT_FALSE(outcome.contains("err"))
        << calls[i].window << " " << calls[i].key << ": " << outcome.dump();
  }
  EXPECT_EQ(outcomes.at("settings script:app-listener")["ok"], "angekommen");
  EXPECT_EQ(outcomes.at("main plugin:notification|is_permission_granted")["ok"], true);
  EXPECT_EQ(outcomes.at("settings plugin:core:image|size")["ok"],
            json::parse(R"({"width":1,"height":1})"));
  EXPECT_EQ(outcomes.at("main plugin:core:menu|get")["ok"].value("kind", ""), "Check");
  EXPECT_EQ(outcomes.at("main plugin:notification|permission_state")["ok"], "granted");

  // A notification from a web page's interface reaches the service.
  EXPECT_EQ(outcomes.at("main script:notify")["ok"], nullptr);
  bool delivered = false;
  for (const auto& call : bus_.notify_calls()) {
    delivered =
        delivered || (call.summary == "Neue Datei" && call.body == "Bericht.pdf liegt bereit");
  }
  EXPECT_TRUE(delivered) << "the mock service never got the page's notification";
  // The walk's own channel may come and go meanwhile: its calls run at once.
  const json channels = outcomes.at("main script:channels")["ok"];
  EXPECT_NE(std::find(channels.begin(), channels.end(),
                      json::parse(R"({"id":"sync","name":"Abgleich"})")),
            channels.end())
      << channels.dump();

  // The opener and the launcher refuse with clear texts, before the desktop.
  EXPECT_EQ(outcomes.at("settings script:file-url")["err"], "refusing to open 'file' URL");
  EXPECT_EQ(outcomes.at("settings script:missing-path")["err"],
            "no such file or folder: /nirgends/Bericht.pdf");
  EXPECT_EQ(outcomes.at("settings script:launcher-path")["err"],
            "refusing to open '/etc/passwd': only http, https, mailto and tel URLs are opened");
  // The calls run at once, so their order is the pool's.
  std::vector<std::string> reached = desktop_->calls();
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<std::string>{
                         "open_url https://quilo.example/hilfe",
                         "open_url mailto:support@quilo.example",
                         "reveal_item " + (folder_ / "Bericht.pdf").string(),
                     }));
}

}  // namespace
}  // namespace QuiloRuzorur
