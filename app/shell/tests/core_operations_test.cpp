// The shell's own window, webview, app-metadata and path operations, called
// the way the shell calls them (from its table, on the main thread) against
// real windows under Xvfb.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_core.hpp"
#include "core_operations.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/testing/window_run.hpp"

namespace QuiloRuzorur {
// Calls the shell's built-in operations directly and compares their answers, values as well as
// error texts, with expected JSON. The window tests use a fixture that starts the shell with two
// windows, runs the test's body inside the setup hook and then asks the shell to exit. The bodies
// store answers in locals of the test, which are compared after the shell has ended. The path
// tests need no running shell: they build the application and window state themselves and pass it
// to the same lookup and call helper. The environment, the GTK settings and the temporary folder
// outlive a single test, so what is changed there is put back or removed.
BuiltInAssets shell_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The answer of `operation` of namespace `ns` called by `caller`'s page:
// {"ok": value} or {"err": text}, as the page would see it.
json call(detail::AppCore& app, detail::WindowCore& caller, std::string_view ns,
          std::string_view operation, const json& args = json::object()) {
  const std::string key = shell_operation_key(ns, operation);
  const auto& operations = detail::core_operations();
  // An unknown operation becomes an ordinary error answer, so a misspelt table row shows up as a
  // mismatch with its key instead of ending the run.
  const auto found = operations.find(key);
  if (found == operations.end()) return {{"err", "no operation " + key}};
  // The last member is the calling page's URL. It stays empty here, so an operation whose answer
  // depends on the page's origin cannot be tested through this helper.
  const CommandReply reply = found->second(app, caller, CommandCall{key, args, caller.label, ""});
  // A success goes through its JSON text and back, so the comparison sees what survives
  // serialisation rather than the operation's in-memory value.
  return reply ? json{{"ok", json::parse(reply->dump())}} : json{{"err", reply.error()}};
}

// Builds the same shape that `call` returns, so one == compares the outcome and the value
// together. ok(nullptr) is the answer of an operation that succeeds with a null value.
json ok(json value) { return {{"ok", std::move(value)}}; }
json err(std::string text) { return {{"err", std::move(text)}}; }

// Holds the generated context and the web data folder of one window test. The context is consumed
// by the first run, so a test can call with_windows once.
class CoreOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's web data.
    web_data_ = fs::temp_directory_path() / ("quilo-core-operations-" + std::to_string(::getpid()));
    auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
    // A fatal failure here makes GoogleTest skip the test body, so with_windows never meets an
    // empty context_.
    ASSERT_TRUE(context) << context.error().text();
    context_.emplace(std::move(*context));
    // Without the configured windows the shell has just the two made below, which the exact window
    // and webview lists in the tests depend on.
    context_->configuration.app.windows.clear();
  }
  void TearDown() override { fs::remove_all(web_data_); }

  // Runs the shell with a hidden, fixed-size window "probe" and a shown,
  // resizable window "zweite", hands both to `body` on the main thread, then
  // ends.
  void with_windows(
      const std::function<void(detail::AppCore&, detail::WindowCore&, detail::WindowCore&)>& body) {
    AppBuilder builder;
    builder.web_data_folder(web_data_).setup([&](const AppHandle& app) -> zavo_core::Result<void> {
      // The query table repeats these settings: the title, 640 by 480, not resizable and hidden. A
      // change here needs the matching rows changed too.
      ZAVO_TRY(probe, app.create_window(WindowBuilder("probe", "about:blank")
                                            .with_title("Sonde")
                                            .with_inner_size(640, 480)
                                            .with_resizable(false)
                                            .with_visible(false)));
      // Visibility and resizing are left at the builder's defaults. The table expects is_visible
      // and is_maximizable to be true for this window, so it also pins those defaults.
      ZAVO_TRY(second, app.create_window(WindowBuilder("zweite", "about:blank")
                                             .with_title("Zweites Fenster")
                                             .with_focused(false)));
      // The body runs to its end before the exit is requested, and its references are meant for
      // use during this call. Whatever a test wants to check later has to be copied out.
      body(*app.core(), *probe.core(), *second.core());
      app.exit(0);
      return {};
    });
    auto app = std::move(builder).build(std::move(*context_));
    // A fatal assertion returns from this helper, not from the test that called it. The test then
    // goes on with whatever its locals hold at that point.
    ASSERT_TRUE(app) << app.error().text();
    // If nothing ends the run, the watchdog records a failure and exits with 99, which the
    // comparison with 0 below reports as well.
    const auto code = testing::run_with_watchdog(*app);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 0);
  }

  // Filled by SetUp and moved from by with_windows. After the move the optional still has a value,
  // so has_value() does not tell whether the context is spent.
  std::optional<GeneratedContext> context_;
  fs::path web_data_;
};

// One call and the complete answer expected for it. Empty braces for `args` make a JSON null, not
// an empty object, so rows written that way also show that an operation copes with null arguments.
struct Case {
  std::string ns;
  std::string operation;
  json args;
  json expected;
};

TEST_F(CoreOperationsTest, QueriesDescribeTheWindowTheyAreAskedAbout) {
  // These outlive the run: the body fills them on the main thread, and the comparisons read them
  // after the shell has ended.
  std::vector<Case> cases;
  std::vector<json> answers;
  json monitors;
  json monitor_at_origin;
  json theme_when_dark;
  with_windows([&](detail::AppCore& app, detail::WindowCore& probe, detail::WindowCore& second) {
    // The window is built in logical pixels while the answers are in physical ones. At a scale of
    // 2, the 640 by 480 window is expected as 1280 by 960.
    const int scale = call(app, probe, "core:window", "scale_factor")["ok"].get<int>();
    // The rows run in order against the same windows. The second is_maximized has to stay behind
    // internal_toggle_maximize, since it shows that the toggle changed nothing. The row that
    // passes the array [1, 2] expects the complaint about `x`: arguments are found by name, so
    // positions in a list do not count.
    cases = {
        // The calling window unless a label names another.
        {"core:window", "title", {}, ok("Sonde")},
        {"core:window", "title", {{"label", "zweite"}}, ok("Zweites Fenster")},
        {"core:window", "inner_size", {}, ok({{"width", 640 * scale}, {"height", 480 * scale}})},
        {"core:window", "outer_size", {}, ok({{"width", 640 * scale}, {"height", 480 * scale}})},
        {"core:window", "is_visible", {}, ok(false)},
        {"core:window", "is_visible", {{"label", "zweite"}}, ok(true)},
        {"core:window", "is_resizable", {}, ok(false)},
        {"core:window", "is_maximizable", {}, ok(false)},
        {"core:window", "is_maximizable", {{"label", "zweite"}}, ok(true)},
        {"core:window", "is_minimizable", {}, ok(true)},
        {"core:window", "is_closable", {}, ok(true)},
        {"core:window", "is_decorated", {}, ok(true)},
        {"core:window", "is_enabled", {}, ok(true)},
        {"core:window", "is_fullscreen", {}, ok(false)},
        {"core:window", "is_minimized", {}, ok(false)},
        {"core:window", "is_maximized", {}, ok(false)},
        {"core:window", "is_always_on_top", {}, ok(false)},
        {"core:window", "theme", {}, ok("light")},
        {"core:window", "get_all_windows", {}, ok({"probe", "zweite"})},
        {"core:window", "activity_name", {}, err("activity_name is not offered on this platform")},
        {"core:window",
         "scene_identifier",
         {},
         err("scene_identifier is not offered on this platform")},
        // A window that cannot be resized is not maximised by the title bar.
        {"core:window", "internal_toggle_maximize", {}, ok(nullptr)},
        {"core:window", "is_maximized", {}, ok(false)},
        {"core:webview",
         "get_all_webviews",
         {},
         ok({{{"label", "probe"}, {"windowLabel", "probe"}},
             {{"label", "zweite"}, {"windowLabel", "zweite"}}})},
        {"core:webview", "webview_position", {}, ok({{"x", 0}, {"y", 0}})},
        {"core:webview", "webview_size", {}, ok({{"width", 640 * scale}, {"height", 480 * scale}})},
        {"core:webview",
         "internal_toggle_devtools",
         {},
         err("the developer tools are not enabled in this build")},
        {"core:app", "name", {}, ok("Quilo Ruzorur")},
        {"core:app", "identifier", {}, ok(std::string(kAppIdentifier))},
        {"core:app", "version", {}, ok(std::string(kVersionText))},
        {"core:app", "bundle_type", {}, ok(nullptr)},
        {"core:app", "supports_multiple_windows", {}, ok(true)},
        // Page input never crashes a query: wrong labels and arguments.
        {"core:window", "title", {{"label", "nirgends"}}, err("no window labelled 'nirgends'")},
        {"core:window",
         "title",
         {{"label", 5}},
         err("plugin:core:window|title needs `label` as a text")},
        {"core:webview",
         "webview_size",
         {{"label", "nirgends"}},
         err("no window labelled 'nirgends'")},
        {"core:window",
         "monitor_from_point",
         {{"x", 1}},
         err("plugin:core:window|monitor_from_point needs `y` as a number")},
        {"core:window", "monitor_from_point", json::array({1, 2}),
         err("plugin:core:window|monitor_from_point needs `x` as a number")},
        {"core:window", "monitor_from_point", {{"x", -1e9}, {"y", -1e9}}, ok(nullptr)},
    };
    for (const Case& c : cases) answers.push_back(call(app, probe, c.ns, c.operation, c.args));
    // An error answer has no "ok" member. Indexing the temporary then yields null, which the
    // is_array check below turns down.
    monitors = call(app, second, "core:window", "available_monitors")["ok"];
    if (monitors.is_array() && !monitors.empty()) {
      // The position goes in unchanged as the arguments, since it is already an object with `x`
      // and `y`. A monitor's own top left corner lies inside it, so the same monitor should come
      // back.
      monitor_at_origin =
          call(app, second, "core:window", "monitor_from_point", monitors[0]["position"])["ok"];
    }
    // This setting belongs to the whole process. The table's "light" row has to be answered before
    // it is switched on, and it is switched off again so that later tests find the light theme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    theme_when_dark = call(app, probe, "core:window", "theme");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  });

  // Has to be fatal, because the loop indexes `answers` by the positions of `cases`.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].expected)
        << cases[i].ns << " " << cases[i].operation << " " << cases[i].args.dump();
  }
  EXPECT_EQ(theme_when_dark, ok("dark"));
  // Xvfb's one screen, described in physical pixels, found again by its corner.
  ASSERT_TRUE(monitors.is_array() && !monitors.empty()) << monitors.dump();
  for (const json& monitor : monitors) {
    EXPECT_GT(monitor["size"]["width"].get<int>(), 0) << monitor.dump();
    // No panel reserves space on the bare test display, so the work area is as large as the
    // monitor.
    EXPECT_EQ(monitor["workArea"]["size"], monitor["size"]) << monitor.dump();
    // JSON numbers compare by value, so both 1 and 1.0 pass.
    EXPECT_EQ(monitor["scaleFactor"], 1) << monitor.dump();
  }
  EXPECT_EQ(monitor_at_origin, monitors[0]);
}

// Each change is followed by a query or call that shows its effect, and the caller is often not
// the window acted on. The whole sequence is compared at once, so the order of the calls is part
// of the expectation.
TEST_F(CoreOperationsTest, ShowHideAndCloseActOnTheLabelledWindowLikeTheProgramsOwnCalls) {
  std::vector<json> seen;
  with_windows([&](detail::AppCore& app, detail::WindowCore& probe, detail::WindowCore& second) {
    seen.push_back(call(app, probe, "core:window", "hide", {{"label", "zweite"}}));
    seen.push_back(call(app, probe, "core:window", "is_visible", {{"label", "zweite"}}));
    seen.push_back(call(app, second, "core:window", "show", {{"label", "probe"}}));
    seen.push_back(call(app, probe, "core:window", "is_visible"));
    seen.push_back(call(app, probe, "core:window", "close", {{"label", "zweite"}}));
    // Asked with no return to the main loop after the close, so the closed window must have left
    // the list by the time close answers.
    seen.push_back(call(app, probe, "core:window", "get_all_windows"));
    seen.push_back(call(app, probe, "core:window", "show", {{"label", "zweite"}}));
  });
  // The braces in ok({"probe"}) make a list with one text, not the text itself.
  EXPECT_EQ(seen, (std::vector<json>{ok(nullptr), ok(false), ok(nullptr), ok(true), ok(nullptr),
                                     ok({"probe"}), err("no window labelled 'zweite'")}));
}

// The path operations are pure; a table of the cases where path rules differ.
TEST(CorePathOperations, ComputeLexicallyWithoutTouchingTheDisk) {
  auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().text();
  // The state is built without AppBuilder, so no window is opened and no main loop runs. The
  // caller below merely lends its label to the calls.
  detail::AppCore app(std::move(*context));
  detail::WindowCore caller("settings", {});
  const std::string cwd = fs::current_path().string();
  // join glues its parts and then normalises: "/a" and "/b" give "/a/b". resolve starts again at
  // an absolute part: "/a", "b", "/c", "d/.." drops "/a/b" at "/c", and "d/.." cancels itself,
  // leaving "/c". A relative result is put behind the current folder, where "/" needs its own
  // case, as appending "/x" to it would give "//x". A leading dot starts a name, not an extension,
  // so ".bashrc" has none.
  const std::vector<Case> cases = {
      {"core:path", "normalize", {{"path", "a/./b/../c/"}}, ok("a/c")},
      {"core:path", "normalize", {{"path", ""}}, ok(".")},
      {"core:path", "normalize", {{"path", "a/.."}}, ok(".")},
      {"core:path", "normalize", {{"path", "/../x"}}, ok("/x")},
      {"core:path", "normalize", {{"path", "../a/.."}}, ok("..")},
      {"core:path", "normalize", {{"path", "//a//b//"}}, ok("/a/b")},
      {"core:path", "join", {{"paths", {"a", "b/", "../c"}}}, ok("a/c")},
      {"core:path", "join", {{"paths", {"/a", "/b"}}}, ok("/a/b")},
      {"core:path", "join", {{"paths", {"", "a", ""}}}, ok("a")},
      {"core:path", "join", {{"paths", json::array()}}, ok(".")},
      {"core:path", "resolve", {{"paths", {"/a", "b", "/c", "d/.."}}}, ok("/c")},
      {"core:path", "resolve", {{"paths", {"/a/b", "../../.."}}}, ok("/")},
      {"core:path", "resolve", {{"paths", {"x"}}}, ok(cwd == "/" ? "/x" : cwd + "/x")},
      {"core:path", "dirname", {{"path", "/a/b/"}}, ok("/a")},
      {"core:path", "dirname", {{"path", "a//b"}}, ok("a")},
      {"core:path", "dirname", {{"path", "a"}}, ok(".")},
      {"core:path", "dirname", {{"path", "/a"}}, ok("/")},
      {"core:path", "dirname", {{"path", "/"}}, ok("/")},
      {"core:path", "dirname", {{"path", ""}}, ok(".")},
      {"core:path", "basename", {{"path", "/a/b.txt"}}, ok("b.txt")},
      {"core:path", "basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, ok("b")},
      {"core:path", "basename", {{"path", ".txt"}, {"ext", ".txt"}}, ok(".txt")},
      {"core:path", "basename", {{"path", "/a/b/"}}, ok("b")},
      {"core:path", "basename", {{"path", "/"}}, ok("")},
      {"core:path", "extname", {{"path", "a/b.tar.gz"}}, ok(".gz")},
      {"core:path", "extname", {{"path", "a/.bashrc"}}, ok("")},
      {"core:path", "extname", {{"path", "a.d/b"}}, ok("")},
      {"core:path", "extname", {{"path", "Bericht."}}, ok(".")},
      {"core:path", "is_absolute", {{"path", "/x"}}, ok(true)},
      {"core:path", "is_absolute", {{"path", "x/"}}, ok(false)},
      {"core:path", "is_absolute", {{"path", ""}}, ok(false)},
      {"core:path", "normalize", json::object(),
       err("plugin:core:path|normalize needs `path` as a text")},
      {"core:path",
       "basename",
       {{"path", "a"}, {"ext", 1}},
       err("plugin:core:path|basename needs `ext` as a text")},
      {"core:path",
       "join",
       {{"paths", {"a", 1}}},
       err("plugin:core:path|join needs `paths` as a list of texts")},
      {"core:path",
       "resolve",
       {{"paths", "a"}},
       err("plugin:core:path|resolve needs `paths` as a list of texts")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(app, caller, c.ns, c.operation, c.args), c.expected)
        << c.operation << " " << c.args.dump();
  }
}

// The program's own folders are the ones the start-up gave (none given: not
// known); the system's follow HOME and GLib. A home that is no UTF-8 reaches
// the page with replacement characters.
TEST(CorePathOperations, WellKnownFoldersAreTheProgramsOwnOrTheSystems) {
  auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().text();
  detail::AppCore app(std::move(*context));
  detail::WindowCore caller("settings", {});
  const char* previous = std::getenv("HOME");
  // Copied before HOME is changed, because setenv may invalidate the text that getenv returned.
  // Afterwards `previous` serves just as a flag for whether HOME was set.
  const std::string saved = previous != nullptr ? previous : "";
  const auto resolve = [&](json args) {
    return call(app, caller, "core:path", "resolve_directory", args);
  };

  // Has to run before app_folders is assigned below, while the folders are still unknown.
  for (const char* own : {"appConfig", "appData", "appLog"}) {
    EXPECT_EQ(resolve({{"directory", own}}),
              err(std::string("the ") + own + " directory is not known on this system"));
  }
  const std::string data = "/srv/daten/QuiloRuzorur";
  // The folders are never created, so the answers cannot depend on their existence.
  app.app_folders = AppFolders{data, data, data + "/logs"};
  ::setenv("HOME", "/home/nutzer", 1);
  // HOME was changed after `app` was built, so this answer shows that the variable is read at the
  // time of the call.
  EXPECT_EQ(resolve({{"directory", "home"}}), ok("/home/nutzer"));
  EXPECT_EQ(resolve({{"directory", "appData"}}), ok(data));
  EXPECT_EQ(resolve({{"directory", "appConfig"}, {"path", "settings.json"}}),
            ok(data + "/settings.json"));
  EXPECT_EQ(resolve({{"directory", "appLog"}}), ok(data + "/logs"));
  // The extra path is normalised as it is joined: "x/../bilder/" becomes "bilder" below the
  // program's cache folder.
  EXPECT_EQ(
      resolve({{"directory", "appCache"}, {"path", "x/../bilder/"}}),
      ok(std::string(g_get_user_cache_dir()) + "/" + std::string(kAppIdentifier) + "/bilder"));
  EXPECT_EQ(resolve({{"directory", "temp"}}), ok(std::string(g_get_tmp_dir())));
  // Directory names are matched with their case: "home" is known, "Home" is not.
  EXPECT_EQ(resolve({{"directory", "Home"}}), err("unknown directory 'Home'"));
  EXPECT_EQ(resolve({{"directory", 3}}),
            err("plugin:core:path|resolve_directory needs `directory` as a text"));

  ::setenv("HOME",
           "/home/n\xfc"
           "tzer",
           1);
  // The byte fc alone is not valid UTF-8, and JSON text has to be. It arrives as ef bf bd, the
  // encoding of the replacement character U+FFFD.
  EXPECT_EQ(resolve({{"directory", "home"}}), ok("/home/n\xef\xbf\xbdtzer"));

  // A HOME that was not set is removed again rather than left empty, since programs can tell the
  // two apart.
  if (previous != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace QuiloRuzorur::shell
