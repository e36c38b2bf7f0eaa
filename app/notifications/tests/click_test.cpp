// Clicks end to end: a real window "main" under Xvfb showing pages of a local
// HTTP server, the mock notification service on a private session bus, and
// clicks that the service reports. The click target is set once per process,
// so one application run drives every case in turn from a worker thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/notifications.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_notif_testing/notification_bus.hpp"
#include "zavo_testing/eventually.hpp"
#include "zavo_testing/http_server.hpp"

// GLib and GIO keep process-lifetime allocations too in this test; the
// shared exemptions come with zavo_gui_test_env.
extern "C" const char* zavo_gui_test_extra_leaks();
extern "C" const char* zavo_gui_test_extra_leaks() {
  return "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n";
}

namespace QuiloRuzorur::notifications {
namespace {

using shell::AppHandle;
using shell::Window;

constexpr auto kPatience = std::chrono::seconds(120);

TEST(NotificationClicks, ClicksBringTheMainWindowAndOpenOnlyWebAddresses) {
  zavo_notif_testing::NotificationBus bus(std::string("body"));
  ASSERT_TRUE(bus.started());
  auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request& request) {
    return zavo_testing::Response::text(
        200, "<!doctype html><html><body>" + request.path + "</body></html>", "text/html");
  });
  ASSERT_TRUE(server);
  const std::string base = (*server)->base_url();

  auto context = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().text();
  context->configuration.app.windows.clear();
  const auto web_data =
      std::filesystem::temp_directory_path() / ("quilo-notif-test-" + std::to_string(::getpid()));

  std::atomic<int> main_window_opened{0};
  shell::AppBuilder builder;
  builder.web_data_folder(web_data);
  builder.setup([&](const AppHandle& app) -> zavo_core::Result<void> {
    ZAVO_TRY(window, app.create_window(shell::WindowBuilder("main", base + "start")));
    (void)window;
    init(app, [&](const AppHandle&) { ++main_window_opened; });
    return {};
  });
  auto app = std::move(builder).build(std::move(*context));
  ASSERT_TRUE(app) << app.error().text();
  const AppHandle handle = app->handle();

  std::string failure;
  std::thread driver([&] {
    auto fail = [&](std::string text) {
      failure = std::move(text);
      handle.exit(1);
    };
    guint32 posted = 0;  // the mock numbers its notifications 1, 2, 3, ...
    auto post = [&](std::optional<std::string> url) -> std::optional<guint32> {
      auto shown = show("Neue Nachricht", "Text", url).get();
      if (!shown) return std::nullopt;
      return ++posted;
    };
    auto click = [&](guint32 id) {
      return bus.service_emits("ActionInvoked", g_variant_new("(us)", id, "default"));
    };
    auto main_window = [&]() { return handle.get_window("main"); };
    auto main_shows = [&](const std::string& path) {
      return zavo_testing::eventually(kPatience, [&] {
        const auto window = main_window();
        return window && window->is_visible().value_or(false) && window->url() == base + path;
      });
    };
    auto hide_main = [&] {
      return shell::run_on_main_wait([&] { return main_window()->hide().has_value(); })
          .value_or(false);
    };

    if (!zavo_testing::eventually(
            kPatience, [&] { return main_window() && main_window()->url() == base + "start"; })) {
      return fail("main did not load its start page");
    }
    // An http address, written with capitals and surrounding blanks, while
    // main is hidden: navigated, shown.
    if (!hide_main()) return fail("hide failed");
    auto id =
        post(std::string(" HTTP://127.0.0.1:") + std::to_string((*server)->port()) + "/one\n");
    if (!id || !click(*id)) return fail("post or click failed");
    if (!main_shows("one")) return fail("click did not open /one in main");

    // Other schemes, and no address: brought forward, page unchanged.
    for (const std::optional<std::string>& url :
         {std::optional<std::string>("mailto:someone@example.com"),
          std::optional<std::string>("javascript:alert(1)"),
          std::optional<std::string>("file:///etc/passwd"), std::optional<std::string>()}) {
      if (!hide_main()) return fail("hide failed");
      id = post(url);
      if (!id || !click(*id)) return fail("post or click failed");
      if (!main_shows("one")) return fail("click on " + url.value_or("no URL") + " misbehaved");
    }

    // A forged click and a click on a closed notification change nothing: a
    // later real click wins, and /evil is never requested.
    const auto evil = post(base + "evil");
    const auto closed = post(base + "evil");
    const auto real = post(base + "two");
    if (!evil || !closed || !real) return fail("posts failed");
    if (!bus.stranger_emits("ActionInvoked", g_variant_new("(us)", *evil, "default")) ||
        !bus.service_emits("NotificationClosed", g_variant_new("(uu)", *closed, 2U)) ||
        !click(*closed) || !click(*real)) {
      return fail("signals failed");
    }
    if (!main_shows("two")) return fail("real click did not open /two");
    for (const auto& request : (*server)->requests()) {
      if (request.path == "/evil") return fail("a forged click loaded /evil");
    }

    // Without a window main: the start-up's main window is opened instead.
    if (!shell::run_on_main_wait([&] {
           return main_window()->close().has_value();
         }).value_or(false) ||
        !zavo_testing::eventually(kPatience, [&] { return !main_window().has_value(); })) {
      return fail("main did not close");
    }
    id = post(base + "three");
    if (!id || !click(*id)) return fail("post or click failed");
    if (!zavo_testing::eventually(kPatience, [&] { return main_window_opened.load() == 1; })) {
      return fail("open_main_window was not called");
    }
    handle.exit(0);
  });

  const guint watchdog = g_timeout_add_seconds(
      600,
      [](gpointer data) -> gboolean {
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      const_cast<AppHandle*>(&handle));
  auto code = app->run();
  g_source_remove(watchdog);
  driver.join();
  std::filesystem::remove_all(web_data);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << failure;
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace QuiloRuzorur::notifications
