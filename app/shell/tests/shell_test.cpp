// The shell with real WebKitGTK windows (run under Xvfb). Each test runs the
// application until the pages have reported what they saw through commands,
// or until a generous watchdog gives up.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/dialog.hpp"
#include "quilo_shell/file_dialog.hpp"
#include "quilo_shell/main_thread.hpp"
#include "quilo_shell/testing/window_run.hpp"
#include "zavo_core/url.hpp"
#include "zavo_testing/http_server.hpp"

namespace QuiloRuzorur {
BuiltInAssets shell_test_assets();  // the test page, embedded by the build
}

namespace {
// Test-only switches for the windows under Xvfb: no accessibility bus and no
// GPU compositing, which a virtual display does not have.
}  // namespace

namespace QuiloRuzorur::shell {
namespace {

using nlohmann::json;

// A test adjusts context_, fills a command table and calls run(), which blocks until a handler
// calls exit() or the watchdog ends it. What the page saw arrives as command arguments and is
// checked after run() has returned.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the same path, so TearDown has to delete it or local storage would leak into the next
    // test.
    web_data_ =
        std::filesystem::temp_directory_path() / ("quilo-shell-test-" + std::to_string(::getpid()));
    auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
    ASSERT_TRUE(context) << context.error().text();
    context_.emplace(std::move(*context));
  }
  void TearDown() override { std::filesystem::remove_all(web_data_); }

  // The settings window of the configuration, showing `scenario` of the test page.
  void settings_page_scenario(const std::string& scenario) {
    // Must come before run(), which moves the context away, and needs the configured window to be
    // present: at(0) throws after the window list was cleared. For "order" the page is
    // index.html?scenario=order.
    context_->configuration.app.windows.at(0).page = AppPage{"index.html?scenario=" + scenario};
  }

  // Builds and runs the application; returns its exit code.
  int run(AppBuilder builder, RunEventHandler on_run_event = {}) {
    builder.web_data_folder(web_data_);
    // The context is moved into the application, so a test can call run() only once.
    auto app = std::move(builder).build(std::move(*context_));
    EXPECT_TRUE(app) << app.error().text();
    // A fatal assertion cannot be used in a function that returns a value, so failures are
    // recorded with EXPECT and reported as -1, which differs from the codes 0 and 7 that the tests
    // expect.
    if (!app) return -1;
    auto code = testing::run_with_watchdog(*app, std::move(on_run_event));
    EXPECT_TRUE(code) << code.error().text();
    return code ? *code : -1;
  }

  std::optional<GeneratedContext> context_;
  std::filesystem::path web_data_;
};

// The page's report: the call's arguments go into `into` and the
// application ends.
std::function<CommandReply(const AppHandle&, const CommandCall&)> reporting_into(json& into) {
  // The lambda keeps a reference, so the json must outlive the run. The tests register it with
  // HandlerThread::Main and read the value only after run() has returned.
  return [&into](const AppHandle& app, const CommandCall& call) {
    into = call.args;
    app.exit(0);
    return CommandReply(json(nullptr));
  };
}

// Test pages that a local HTTP server serves at "/<name>".
zavo_testing::Response page(const std::string& body) {
  // The type has to be text/html, or WebKit would show the body as text and run no script.
  return zavo_testing::Response::text(200, "<!doctype html><html><body>" + body + "</body></html>",
                                      "text/html");
}

TEST_F(ShellTest, BuiltInPageRunsItsModuleAndAPoolCommandResolvesWithItsValue) {
  // Atomic because the pool handler writes it on another thread than the one that reads it.
  std::atomic<bool> pool_handler_off_main{false};
  std::atomic<bool> settings_hidden_at_setup{false};
  json seen;
  CommandTable commands;
  commands.add("get_status", HandlerThread::Pool, [&](const AppHandle&, const CommandCall& call) {
    pool_handler_off_main = !is_main_thread();
    EXPECT_EQ(call.args, json({{"probe", 1}}));
    EXPECT_EQ(call.window_label, "settings");
    EXPECT_EQ(call.page_url, "quilo://localhost/index.html");
    return CommandReply(json({{"answer", 42}}));
  });
  commands.add("get_settings", HandlerThread::Main, reporting_into(seen));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    const auto settings = app.get_window("settings");
    EXPECT_TRUE(settings.has_value());
    // A failed visibility query counts as visible, so it makes the expectation below fail instead
    // of passing by accident.
    if (settings) settings_hidden_at_setup = !settings->is_visible().value_or(true);
    return zavo_core::Result<void>{};
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_TRUE(settings_hidden_at_setup);
  EXPECT_TRUE(pool_handler_off_main);
  // The page wraps the reply of get_status in "seen" and sends it back, so this proves the whole
  // round trip: 42 left the pool handler, reached the page and came back as an argument.
  EXPECT_EQ(seen, json({{"seen", {{"answer", 42}}}}));
}

TEST_F(ShellTest, BlockingHandlerRunsOnTheBlockingPoolAndItsObjectKeepsItsKeyOrder) {
  settings_page_scenario("order");
  std::atomic<int> blocking_spawns{0};
  std::atomic<bool> ran_off_main{false};
  json keys;
  CommandTable commands;
  commands.add("get_status", HandlerThread::Blocking, [&](const AppHandle&, const CommandCall&) {
    ran_off_main = !is_main_thread();
    // A plain json object sorts its keys and would give "alpha" first. The ordered one keeps
    // "zeta" before "alpha", and the page reports the order it received.
    nlohmann::ordered_json record;
    record["zeta"] = 1;
    record["alpha"] = 2;
    return CommandReply(record);
  });
  commands.add("get_settings", HandlerThread::Main,
               [&](const AppHandle& app, const CommandCall& call) {
                 keys = call.args.value("keys", json());
                 app.exit(0);
                 return CommandReply(nullptr);
               });
  AppBuilder builder;
  builder.invoke_handler(std::move(commands))
      .blocking_pool([&blocking_spawns](std::function<void()> work) {
        // Only blocking handlers should come through here. get_status is the one such command and
        // runs once, so the count must be exactly 1; get_settings runs on the main thread and adds
        // nothing.
        ++blocking_spawns;
        std::thread(std::move(work)).detach();
        return true;
      });

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_EQ(blocking_spawns, 1);
  EXPECT_TRUE(ran_off_main);
  EXPECT_EQ(keys, json({"zeta", "alpha"}));
}

TEST_F(ShellTest, RefusedCommandRejectsWithTheExactTextAndHandlerErrorsArrivePlain) {
  settings_page_scenario("refusal");
  std::atomic<int> refused_handler_runs{0};
  json out;
  CommandTable commands;
  // The command has a handler on purpose: the rejection then comes from the permission check and
  // not from an unknown name, and the counter shows that the handler was not reached.
  commands.add("bridge_open_external", HandlerThread::Main,
               [&](const AppHandle&, const CommandCall&) {
                 ++refused_handler_runs;
                 return CommandReply(json(nullptr));
               });
  commands.add("get_settings", HandlerThread::Pool, [](const AppHandle&, const CommandCall&) {
    // An error that a handler returns reaches the page as its bare text. An exception, as in the
    // next test, gets the prefix "command failed: ".
    return CommandReply(tl::unexpected<std::string>("Einstellungen nicht lesbar"));
  });
  commands.add("get_status", HandlerThread::Main, reporting_into(out));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands));

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_EQ(out.value("refused", ""), "Command bridge_open_external not allowed by ACL");
  EXPECT_EQ(out.value("failed", ""), "Einstellungen nicht lesbar");
  EXPECT_EQ(refused_handler_runs, 0);
}

TEST_F(ShellTest, AHandlerThatThrowsTellsThePageAndLogsItsTextCut) {
  settings_page_scenario("refusal");
  // 1 << 20 is 1048576 characters. The page must receive all of them, while the whole log has to
  // stay below 4096 bytes.
  const std::string huge(1 << 20, 'x');
  json out;
  CommandTable commands;
  commands.add("get_settings", HandlerThread::Pool, [&](const AppHandle&, const CommandCall&) {
    throw std::runtime_error(huge);
    // Never reached, but it gives the lambda its return type. With the throw alone the type would
    // be deduced as void and the handler would not fit the table.
    return CommandReply(json(nullptr));
  });
  commands.add("get_status", HandlerThread::Main, reporting_into(out));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands));

  std::ostringstream logged;
  // The new logger writes into a local stream, so the previous one must be put back before that
  // stream goes out of scope. The sink is the locking kind because the handler fails on a pool
  // thread.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "shell-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));
  EXPECT_EQ(run(std::move(builder)), 0);
  spdlog::set_default_logger(previous);

  EXPECT_EQ(out.value("failed", ""), "command failed: " + huge);
  const std::string log = logged.str();
  EXPECT_NE(log.find("command get_settings failed: xxx"), std::string::npos) << log.substr(0, 512);
  EXPECT_NE(log.find("bytes)"), std::string::npos);
  EXPECT_LT(log.size(), 4096u);
}

TEST_F(ShellTest, LoopbackPageInMainMayCallBridgeCommandsButNotSettingsCommands) {
  auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    // The page tries one bridge command and one settings command, stores both outcomes in "out"
    // and sends them with bridge_get_domain, whose handler ends the application.
    return page(R"(<script>
      const q = window.__QUILO_INTERNALS__;
      (async () => {
        const out = {};
        try { out.bridge = await q.invoke("bridge_get_env", {}); }
        catch (error) { out.bridge = "refused: " + error; }
        try { await q.invoke("get_status", {}); out.settings = "resolved"; }
        catch (error) { out.settings = error; }
        await q.invoke("bridge_get_domain", out);
      })();
    </script>)");
  });
  ASSERT_TRUE(server);
  const std::string address = (*server)->base_url() + "app";
  // Removes the configured windows, so the only page that can call the handlers is the one opened
  // in setup.
  context_->configuration.app.windows.clear();

  std::atomic<int> settings_handler_runs{0};
  json out;
  std::string bridge_page_url;
  CommandTable commands;
  commands.add("bridge_get_env", HandlerThread::Pool,
               [&](const AppHandle&, const CommandCall& call) {
                 // Written on a pool thread without a lock. The page awaits this reply before it
                 // makes the call that ends the application, so the write comes before the check
                 // after run().
                 bridge_page_url = call.page_url;
                 return CommandReply(json({{"platform", "linux"}}));
               });
  commands.add("get_status", HandlerThread::Main, [&](const AppHandle&, const CommandCall&) {
    ++settings_handler_runs;
    return CommandReply(json(nullptr));
  });
  commands.add("bridge_get_domain", HandlerThread::Main, reporting_into(out));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    // Setup returns a result without a value, so the window is dropped from a successful result
    // while an error is passed on.
    return app.create_window(WindowBuilder("main", address).with_title("Quilo Ruzorur"))
        .map([](const Window&) {});
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_EQ(out.value("bridge", json()), json({{"platform", "linux"}}));
  EXPECT_EQ(out.value("settings", ""), "Command get_status not allowed by ACL");
  // The handler count shows that the refusal happened before the handler and not merely in the
  // reply.
  EXPECT_EQ(settings_handler_runs, 0);
  EXPECT_EQ(bridge_page_url, address);
}

TEST_F(ShellTest, FrameOfAnotherOriginCannotInvokeEvenInsideATrustedPage) {
  // The frame's origin is granted too; what refuses it is being a sub-frame.
  auto frame_server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    // The frame gets no __QUILO_INTERNALS__ object, so it posts to the raw message channel.
    // Whatever comes back, answer or rejection, goes to the parent page as a message.
    return page(R"(<script>
      const channel = window.webkit.messageHandlers.quilo_ipc;
      const report = (reply) => parent.postMessage(
          { internals: typeof window.__QUILO_INTERNALS__, reply: String(reply) }, "*");
      channel.postMessage({ s: "guessed", c: "bridge_get_env", a: "{}" })
          .then(report, (error) => report("rejected " + error));
    </script>)");
  });
  ASSERT_TRUE(frame_server);
  const std::string frame_address = (*frame_server)->base_url() + "frame";
  // Started second because its page embeds the frame's address. The two servers listen on
  // different ports, which makes them different origins. The top page passes the frame's message
  // on through bridge_get_domain, which it may call.
  auto top_server = zavo_testing::HttpServer::start([&](const zavo_testing::Request&) {
    return page(R"(<script>
      window.addEventListener("message", (event) =>
          window.__QUILO_INTERNALS__.invoke("bridge_get_domain", event.data));
    </script><iframe src=")" +
                frame_address + R"("></iframe>)");
  });
  ASSERT_TRUE(top_server);
  context_->configuration.app.windows.clear();

  std::atomic<int> bridge_handler_runs{0};
  json report;
  CommandTable commands;
  commands.add("bridge_get_env", HandlerThread::Main, [&](const AppHandle&, const CommandCall&) {
    ++bridge_handler_runs;
    return CommandReply(json(nullptr));
  });
  commands.add("bridge_get_domain", HandlerThread::Main, reporting_into(report));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    return app.create_window(WindowBuilder("main", (*top_server)->base_url() + "top"))
        .map([](const Window&) {});
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_EQ(report.value("internals", ""), "undefined");
  // The refusal arrives as a resolved reply with an "err" field. Had the channel's promise failed,
  // the text would start with "rejected ".
  EXPECT_EQ(report.value("reply", ""), R"({"err":"Command bridge_get_env not allowed by ACL"})");
  EXPECT_EQ(bridge_handler_runs, 0);
}

// The program navigates `main` from a page of an origin without grants to a
// granted one whose reply is slow. WebKit shows the new address at once, but
// the old page keeps running until the new one commits: none of its calls
// may borrow the new address's grants, neither on a plain navigation nor on
// the reload that follows clearing the browsing data.
TEST_F(ShellTest, APageKeepsItsOwnOriginWhileTheProgramNavigatesItsWindowAway) {
  // Setup stores the handle while the server's request handler reads it, so both take this lock.
  std::mutex app_mutex;
  std::optional<AppHandle> running;
  auto trusted_server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    auto reply = page(R"(<script>
      window.__QUILO_INTERNALS__.invoke("bridge_get_env", { from: "trusted" });
    </script>)");
    // Holds back the trusted page for three seconds after the navigation begins. During that time
    // the old page is still running and calling, which is the state under test.
    reply.delay = std::chrono::seconds(3);
    return reply;
  });
  ASSERT_TRUE(trusted_server);
  const std::string trusted = (*trusted_server)->base_url() + "trusted";

  std::atomic<int> loops_seen{0};
  zavo_testing::HttpServer::Options other_host;
  other_host.address = "127.0.0.2";
  auto untrusted_server = zavo_testing::HttpServer::start(
      [&](const zavo_testing::Request& request) {
        // "/looping" is the page's signal and every other path serves the page. The refusal
        // counter equals 20 only once per page load, so each load sends one signal.
        if (request.path != "/looping") {
          // Calls without pause; once twenty were refused it says so.
          return page(R"(<script>
            const q = window.__QUILO_INTERNALS__;
            (async () => {
              let refused = 0;
              for (;;) {
                try { await q.invoke("bridge_get_env", { from: "untrusted" }); }
                catch (error) { if (++refused === 20) fetch("/looping"); }
              }
            })();
          </script>)");
        }
        std::optional<Window> main;
        {
          // The window handle is copied out under the lock and used after its release, so
          // navigating does not hold up anyone who needs app_mutex.
          std::lock_guard lock(app_mutex);
          if (running) main = running->get_window("main");
        }
        if (main) {
          // The first signal navigates to the trusted page. That page's call sends the window
          // back, and the second signal clears the browsing data before it navigates again. The
          // second trusted call then ends the run.
          if (++loops_seen == 2) {
            EXPECT_TRUE(main->clear_all_browsing_data());
          }
          EXPECT_TRUE(main->navigate(trusted));
        }
        return zavo_testing::Response::empty(204);
      },
      other_host);
  ASSERT_TRUE(untrusted_server);
  const std::string untrusted = (*untrusted_server)->base_url() + "untrusted";
  context_->configuration.app.windows.clear();

  std::atomic<int> untrusted_admitted{0};
  std::vector<std::string> trusted_pages;
  CommandTable commands;
  commands.add("bridge_get_env", HandlerThread::Main,
               [&](const AppHandle& app, const CommandCall& call) {
                 // Calls without a "from" argument count as untrusted too. Any number above zero
                 // means that an old page was served under the new address.
                 if (call.args.value("from", "") != "trusted") {
                   ++untrusted_admitted;
                   return CommandReply(json(nullptr));
                 }
                 trusted_pages.push_back(call.page_url);
                 if (trusted_pages.size() == 1) {
                   EXPECT_TRUE(app.get_window("main")->navigate(untrusted));
                 } else {
                   app.exit(0);
                 }
                 return CommandReply(json(nullptr));
               });
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    {
      std::lock_guard lock(app_mutex);
      // Stored before the window is created, so the handle is already there when the first
      // "/looping" request arrives.
      running = app;
    }
    return app.create_window(WindowBuilder("main", untrusted)).map([](const Window&) {});
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  {
    std::lock_guard lock(app_mutex);
    // The servers are still up at this point and may be handling a request, so the handle is
    // dropped under the lock.
    running.reset();
  }
  EXPECT_EQ(untrusted_admitted, 0);
  EXPECT_EQ(loops_seen, 2);
  // Both admitted calls must carry the trusted address, one from the plain navigation and one from
  // the navigation after clearing.
  EXPECT_EQ(trusted_pages, (std::vector<std::string>{trusted, trusted}));
}

// The URL helper decides origins for the permission tables and the bridge's
// trust list; for addresses that parsers read differently it must name the
// origin that WebKit actually loads and commits.
TEST_F(ShellTest, TheUrlHelperNamesTheOriginWebKitCommitsForTrickyAddresses) {
  auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    return page(R"(<script>
      window.__QUILO_INTERNALS__.invoke("bridge_get_domain", {});
    </script>)");
  });
  ASSERT_TRUE(server);
  const std::string port = std::to_string((*server)->port());
  // WebKit reads a backslash as a slash, so the first address goes to localhost and the rest is
  // path. In the last, "localhost:port" before the @ is user name and password and the host is
  // 127.0.0.1. Tabs and newlines are dropped, and %2E is a dot. Both hosts lead to the same
  // server, so each address loads.
  const std::vector<std::string> addresses = {
      "http://localhost:" + port + "\\@127.0.0.1:" + port + "/a",
      "http://127.0.0.1:" + port + "\\@localhost:" + port + "/b",
      "http:\\\\localhost:" + port + "\\c",
      "http://local\thost:" + port + "/d",
      "http://127.0.0.1:" + port + "/e\n/f",
      "http://127%2E0%2E0%2E1:" + port + "/g",
      "http://localhost:" + port + "@127.0.0.1:" + port + "/h",
  };
  context_->configuration.app.windows.clear();

  std::vector<std::string> committed;
  CommandTable commands;
  commands.add("bridge_get_domain", HandlerThread::Main,
               [&](const AppHandle& app, const CommandCall& call) {
                 committed.push_back(call.page_url);
                 if (committed.size() < addresses.size()) {
                   // After the push the size is the index of the next address: the first report
                   // makes it 1 and loads addresses[1]. After the last one the application ends.
                   EXPECT_TRUE(app.get_window("main")->navigate(addresses[committed.size()]));
                 } else {
                   app.exit(0);
                 }
                 return CommandReply(json(nullptr));
               });
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    return app.create_window(WindowBuilder("main", addresses.front())).map([](const Window&) {});
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  // Fatal, because the loop indexes both lists with the same number.
  ASSERT_EQ(committed.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    const auto ours = zavo_core::url::Url::parse(addresses[i]);
    const auto webkit = zavo_core::url::Url::parse(committed[i]);
    ASSERT_TRUE(ours) << ours.error().text();
    ASSERT_TRUE(webkit) << committed[i];
    // Only the origins are compared. WebKit normalises the rest of the address, so the full texts
    // may differ.
    EXPECT_EQ(ours->origin(), webkit->origin()) << committed[i];
  }
}

TEST_F(ShellTest, DataStoresAreChosenByIdentifierAndClearedBeforeTheNextPage) {
  // Each page reports what the previous page of its store left in local
  // storage, then leaves its own mark.
  auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    return page(R"(<script>
      const before = localStorage.getItem("mark");
      localStorage.setItem("mark", "set");
      window.__QUILO_INTERNALS__.invoke("bridge_get_domain", { before });
    </script>)");
  });
  ASSERT_TRUE(server);
  const std::string address = (*server)->base_url() + "store";
  // Both login windows are given this same value, which is what lets the second one find the data
  // of the first. The main window names no store and uses the default one.
  const DataStoreId login_store = {'z', 'a', 'v', 'o', 'l', 'o', 'g', 'i',
                                   'n', 0,   0,   0,   0,   0,   0,   1};
  context_->configuration.app.windows.clear();

  std::vector<std::string> seen;  // "<window>:<before>"
  CommandTable commands;
  commands.add(
      "bridge_get_domain", HandlerThread::Main, [&](const AppHandle& app, const CommandCall& call) {
        const json before = call.args.value("before", json());
        // getItem gives null when there is no mark, written here as "-". The first page of the
        // main window thus reports "main:-".
        seen.push_back(call.window_label + ":" +
                       (before.is_string() ? before.get<std::string>() : "-"));
        const auto open_login = [&] {
          EXPECT_TRUE(
              app.create_window(WindowBuilder("login", address).with_data_store(login_store)));
        };
        // The number of reports so far is the step. Each case starts exactly one page load, whose
        // report leads to the next case, so the order of the five entries is fixed.
        switch (seen.size()) {
          case 1:  // main, default store
            open_login();
            break;
          case 2:  // login, its own store: nothing from main
            // The old window is closed before a new one takes the label "login", so the data must
            // survive in the store and not in the window.
            EXPECT_TRUE(app.get_window("login")->close());
            open_login();
            break;
          case 3:  // a new login window finds its store again by the identifier
            // The navigation follows at once, without waiting for the clearing. The report
            // "login:-" therefore shows that the clearing was finished before the new page read
            // its storage.
            EXPECT_TRUE(app.get_window("login")->clear_all_browsing_data());
            EXPECT_TRUE(app.get_window("login")->navigate(address));
            break;
          case 4:  // cleared before the next page loaded
            // Reports "set" only if clearing the login store left the default store alone.
            EXPECT_TRUE(app.get_window("main")->navigate(address));
            break;
          default:  // the default store kept its data
            app.exit(0);
        }
        return CommandReply(json(nullptr));
      });
  AppBuilder builder;
  builder.invoke_handler(std::move(commands)).setup([&](const AppHandle& app) {
    return app.create_window(WindowBuilder("main", address)).map([](const Window&) {});
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"main:-", "login:-", "login:set", "login:-", "main:set"}));
  // The stores hold the service's cookies: only the user may enter them.
  EXPECT_EQ(std::filesystem::status(web_data_).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(ShellTest, AppEventsReachTheListeningPage) {
  settings_page_scenario("events");
  json delivered;
  CommandTable commands;
  commands.add("get_status", HandlerThread::Pool, [](const AppHandle& app, const CommandCall&) {
    // Sent from a handler and not from setup, so a page is already running when the events go out.
    // The second event has a name whose payload does not appear in the page's report.
    app.emit("zavo://paired", json({{"account", "a1"}}));
    app.emit("zavo://other", json(1));
    return CommandReply(json(nullptr));
  });
  commands.add("get_settings", HandlerThread::Main, reporting_into(delivered));
  AppBuilder builder;
  builder.invoke_handler(std::move(commands));

  EXPECT_EQ(run(std::move(builder)), 0);
  // The page heard the app's event, then its own event sent through the shell.
  EXPECT_EQ(delivered, json::parse(R"({"first": {"event": "zavo://paired",
                                               "payload": {"account": "a1"}},
                                     "echo": {"n": 2}})"));
}

TEST_F(ShellTest, SettingsPageOpensTheFileDialogThroughTheScriptedBackend) {
  settings_page_scenario("dialog");
  std::vector<OpenDialogRequest> asked;
  std::mutex asked_mutex;
  // One answer per request, in order: a chosen folder, then an empty list for a cancelled dialog,
  // which the page sees as null. A third request would make at() throw.
  std::vector<std::vector<std::string>> answers = {{"/home/nutzer/Projekte"}, {}};
  const OpenDialogBackend previous =
      set_open_dialog_backend([&](const OpenDialogRequest& request) -> OpenDialogResult {
        // The real dialog waits for the user, so the backend must not be called on the main
        // thread.
        EXPECT_FALSE(is_main_thread());
        const std::lock_guard lock(asked_mutex);
        asked.push_back(request);
        return answers.at(asked.size() - 1);
      });
  json out;
  CommandTable commands;
  commands.add("get_status", HandlerThread::Main, reporting_into(out));
  AppBuilder builder;
  builder.plugin(make_dialog_plugin()).invoke_handler(std::move(commands));

  EXPECT_EQ(run(std::move(builder)), 0);
  // The scripted backend refers to local variables of this test and must be replaced before they
  // go.
  set_open_dialog_backend(previous);
  // "bad" comes from a call with a wrong option type. It is refused before the backend is asked,
  // which is why only two requests are recorded below.
  EXPECT_EQ(out, json({{"picked", "/home/nutzer/Projekte"},
                       {"cancelled", nullptr},
                       {"bad", "directory and multiple must be true or false"}}));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].directory);
  EXPECT_FALSE(asked[0].multiple);
  EXPECT_EQ(asked[0].title, "Lokaler Ordner");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].name, "Bilder");
  EXPECT_EQ(asked[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_TRUE(asked[1].multiple);
}

// The real chooser, answered the way a user would: the test finds the dialog
// among the toplevel windows and presses its buttons.
TEST_F(ShellTest, NativeOpenDialogAnswersWithTheChosenFolderOrNothing) {
  context_->configuration.app.windows.clear();
  const std::filesystem::path folder =
      web_data_.parent_path() / ("quilo-pick-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<OpenDialogResult> results;
  std::vector<std::string> titles;
  std::thread worker;
  AppBuilder builder;
  builder.setup([&](const AppHandle& app) {
    // native_open_dialog returns only when the dialog is answered, and the main thread has to run
    // that dialog, so the calls come from a worker. The handle is copied because the setup
    // argument does not last as long as the thread.
    worker = std::thread([&, app] {
      OpenDialogRequest request;
      request.directory = true;
      request.title = "Lokaler Ordner";
      request.default_path = folder.string();
      results.push_back(native_open_dialog(request));
      request.title = "Noch einmal";
      results.push_back(native_open_dialog(request));
      app.exit(0);
    });
    // Presses "Öffnen" on the first dialog and "Abbrechen" on the second.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          // The callback is a plain C function and cannot capture, so the list of titles comes in
          // as user data. It also tells the timer how many dialogs were answered.
          auto* seen = static_cast<std::vector<std::string>*>(data);
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* node = toplevels; node != nullptr; node = node->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(node->data) ||
                !gtk_widget_get_visible(GTK_WIDGET(node->data))) {
              continue;
            }
            const char* title = gtk_window_get_title(GTK_WINDOW(node->data));
            // An answered dialog can still be visible at the next tick. Its title is the last one
            // recorded, so it is not answered twice.
            if (!seen->empty() && seen->back() == title) continue;
            // The chooser loads the start folder in the background first.
            char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(node->data));
            // No folder yet means that the chooser is still loading. The dialog is left alone and
            // tried again 50 ms later, because accepting too early would not return the start
            // folder.
            if (shown == nullptr) continue;
            g_free(shown);
            seen->emplace_back(title);
            // The title was added just before, so size 1 is the first dialog and gets the accept
            // answer, and size 2 is the second and gets cancel.
            gtk_dialog_response(GTK_DIALOG(node->data),
                                seen->size() == 1 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            break;
          }
          // Frees the list only; the windows in it are not owned by the caller.
          g_list_free(toplevels);
          return seen->size() < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &titles);
    return zavo_core::Result<void>{};
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  // The worker writes "results" without a lock, so it must have ended before the list is read.
  worker.join();
  std::filesystem::remove_all(folder);
  EXPECT_EQ(titles, (std::vector<std::string>{"Lokaler Ordner", "Noch einmal"}));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0]) << results[0].error().text();
  EXPECT_EQ(*results[0], std::vector<std::string>{folder.string()});
  ASSERT_TRUE(results[1]) << results[1].error().text();
  // Cancelling is a success with an empty list, not an error.
  EXPECT_TRUE(results[1]->empty());
}

TEST(FileDialogPlugin, RefusesEveryWindowButSettingsWithoutAskingTheBackend) {
  std::vector<OpenDialogRequest> files;
  std::vector<MessageDialogRequest> messages;
  const OpenDialogBackend previous = set_open_dialog_backend([&](const OpenDialogRequest& r) {
    files.push_back(r);
    return OpenDialogResult(std::vector<std::string>{"/a", "/b"});
  });
  const MessageDialogBackend previous_message =
      set_message_dialog_backend([&](const MessageDialogRequest& r) -> zavo_core::Result<bool> {
        messages.push_back(r);
        return true;
      });
  const auto plugin = make_dialog_plugin();
  EXPECT_EQ(plugin->commands().names(), (std::vector<std::string>{"message", "open", "save"}));
  struct Case {
    const char* operation;
    json args;
    const char* answer;  // from the settings window
  };
  // The backend always returns two paths. "open" passes both on, while "save" hands back just the
  // first even though "multiple" is set. "message" must stay last because its recorded requests
  // are not cleared between the cases.
  const Case cases[] = {
      {"open", {{"options", {{"multiple", true}}}}, R"(["/a","/b"])"},
      {"save", {{"options", {{"multiple", true}, {"defaultPath", "/h/Bericht.txt"}}}}, R"("/a")"},
      {"message", {{"message", "Fertig"}, {"options", {{"title", "Quilo"}}}}, "true"},
  };
  // No application runs here: the handlers are called directly, and the handle only fills the
  // parameter.
  const AppHandle app(nullptr);
  for (const Case& c : cases) {
    const CommandHandler* handler = plugin->commands().find(c.operation);
    ASSERT_NE(handler, nullptr) << c.operation;
    EXPECT_EQ(handler->thread, HandlerThread::Blocking) << "the user takes their time";
    // The empty label stands for a call without a window name and has to be refused like the
    // others.
    for (const char* label : {"main", "login", ""}) {
      const CommandReply reply =
          handler->run(app, CommandCall{c.operation, c.args, label, "https://quilo.example/"});
      ASSERT_FALSE(reply) << label;
      EXPECT_EQ(reply.error(), "the dialogs are only offered to the settings window");
    }
    // Checked after the refused calls and before the permitted one, so it shows that a refusal
    // reaches neither backend.
    EXPECT_TRUE(files.empty() && messages.empty()) << c.operation;
    const CommandReply reply =
        handler->run(app, CommandCall{c.operation, c.args, "settings", "quilo://localhost/"});
    // An error reply falls back to an empty json, whose text "null" matches none of the expected
    // answers.
    EXPECT_EQ(reply.value_or(nlohmann::ordered_json()).dump(), c.answer) << c.operation;
    if (std::string_view(c.operation) == "save") {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(files[0].save);
      EXPECT_EQ(files[0].default_path, "/h/Bericht.txt");
    }
    files.clear();
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, "Fertig");
  EXPECT_EQ(messages[0].title, "Quilo");
  EXPECT_EQ(messages[0].ok_label, "OK");
  EXPECT_EQ(messages[0].cancel_label, "") << "a message box has one button";
  set_open_dialog_backend(previous);
  set_message_dialog_backend(previous_message);
}

TEST_F(ShellTest, EvaluateHandsBackTheScriptsValueAsJson) {
  settings_page_scenario("order");
  std::vector<std::string> seen;
  AppBuilder builder;
  builder.setup([&](const AppHandle& app) -> zavo_core::Result<void> {
    const auto window = app.get_window("settings");
    if (!window) return zavo_core::fail(zavo_core::error::Error::other("no settings window"));
    const auto record = [&seen](const zavo_core::Result<json>& value) {
      seen.push_back(value ? value->dump() : "error: " + value.error().text());
    };
    window->evaluate("({n: 1 + 1, list: ['ä', null], title: document.title})",
                     [=](const zavo_core::Result<json>& value) {
                       record(value);
                       window->evaluate("undefined", [=](const zavo_core::Result<json>& next) {
                         record(next);
                         window->evaluate("throw new Error('kaputt')",
                                          [=](const zavo_core::Result<json>& last) {
                                            record(last);
                                            app.exit(0);
                                          });
                       });
                     });
    return {};
  });

  EXPECT_EQ(run(std::move(builder)), 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(json::parse(seen[0]).value("n", 0), 2);
  EXPECT_EQ(json::parse(seen[0])["list"], json::parse(R"(["ä", null])"));
  // undefined has no JSON form of its own and arrives as null.
  EXPECT_EQ(seen[1], "null");
  EXPECT_TRUE(seen[2].starts_with("error: script failed")) << seen[2];
}

TEST_F(ShellTest, RequestedCloseOfSettingsIsPreventedWhileOtherWindowsClose) {
  std::vector<std::string> events;
  std::vector<RunEvent> run_events;
  bool settings_kept = false;
  bool settings_hidden = false;
  bool login_gone = false;
  AppBuilder builder;
  builder
      .on_window_event([&](const Window& window, WindowEvent& event) {
        events.push_back(window.label() +
                         (event.kind == WindowEventKind::CloseRequested ? ":close" : ":destroyed"));
        if (event.kind == WindowEventKind::CloseRequested && window.label() == "settings") {
          // Hiding the window and refusing the close together turn a close request into a hide.
          // The login window gets no such treatment and is destroyed.
          EXPECT_TRUE(window.hide());
          event.close_request->prevent_close();
        }
      })
      .setup([&](const AppHandle& app) -> zavo_core::Result<void> {
        ZAVO_TRY(login, app.create_window(WindowBuilder("login", "about:blank")));
        const auto settings = app.get_window("settings");
        if (!settings) return zavo_core::fail(zavo_core::error::Error::other("no settings window"));
        ZAVO_TRY_VOID(settings->show());
        ZAVO_TRY_VOID(settings->close());
        ZAVO_TRY_VOID(login.close());
        // Read directly after the close calls, before the main loop has run, so closing has to
        // take effect at once and not on a later turn.
        settings_kept = app.get_window("settings").has_value();
        settings_hidden = !settings->is_visible().value_or(true);
        // Two conditions: the label no longer finds a window, and the handle that setup still
        // holds fails when it is used.
        login_gone = !app.get_window("login").has_value() && !login.show();
        return {};
      });

  EXPECT_EQ(run(std::move(builder),
                [&](const AppHandle& app, const RunEvent& event) {
                  run_events.push_back(event);
                  if (event.kind == RunEventKind::Ready) {
                    // Called while the Ready event is still being handled. The recorded order has
                    // to be Ready, Reopen, Exit, so the reopen is delivered before the exit.
                    app.reopen();
                    app.exit(7);
                  }
                }),
            7);
  EXPECT_TRUE(settings_kept);
  EXPECT_TRUE(settings_hidden);
  EXPECT_TRUE(login_gone);
  // More events may follow when the application shuts down, so only the first three are compared.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"settings:close", "login:close", "login:destroyed"}));
  ASSERT_EQ(run_events.size(), 3u);
  EXPECT_EQ(run_events[0].kind, RunEventKind::Ready);
  EXPECT_EQ(run_events[1].kind, RunEventKind::Reopen);
  // At this point settings is hidden and login is destroyed, so no window is visible.
  EXPECT_FALSE(run_events[1].has_visible_windows);
  EXPECT_EQ(run_events[2].kind, RunEventKind::Exit);
  EXPECT_EQ(run_events[2].exit_code, 7);
}

TEST_F(ShellTest, WorkersReachTheMainThreadUntilTheLoopEnds) {
  context_->configuration.app.windows.clear();
  std::thread worker;
  std::atomic<bool> ran_on_main{false};
  std::atomic<bool> inline_on_main{false};
  AppBuilder builder;
  builder.setup([&](const AppHandle& app) {
    // Setup is already on the main thread, so the function has to run in place; queueing it and
    // waiting would never end. A failed call counts as false.
    inline_on_main = run_on_main_wait([] { return is_main_thread(); }).value_or(false);
    worker = std::thread([&ran_on_main, app] {
      // Here the call has to be handed over to the main loop, which starts running after setup,
      // and the worker waits for its answer before it ends the application.
      ran_on_main = run_on_main_wait([] { return is_main_thread(); }).value_or(false);
      app.exit(0);
    });
    return zavo_core::Result<void>{};
  });
  EXPECT_EQ(run(std::move(builder)), 0);
  worker.join();
  EXPECT_TRUE(inline_on_main);
  EXPECT_TRUE(ran_on_main);
  // The loop has ended: waiting callers fail instead of blocking.
  std::thread late([] { EXPECT_FALSE(run_on_main_wait([] { return 1; })); });
  late.join();
}

}  // namespace
}  // namespace QuiloRuzorur::shell
