// One real window "main" under Xvfb, with the bridge script installed as the
// program installs it and the web-app commands in the dispatcher: a page of a
// local HTTP server uses the bridge and posts what it got back to its server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "quilo_app_config/build_constants.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/bridge.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/webapp_commands.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_core/version.hpp"
#include "zavo_testing/http_server.hpp"

// GLib and GIO keep process-lifetime allocations too in this test; the
// shared exemptions come with zavo_gui_test_env.
extern "C" const char* zavo_gui_test_extra_leaks();
// The text uses LeakSanitizer's suppression format, one `leak:` pattern to a line, so a further
// entry needs its own "\n".
extern "C" const char* zavo_gui_test_extra_leaks() {
  return "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n";
}

namespace QuiloRuzorur::bridge {
namespace {

using shell::AppHandle;
constexpr auto kPatience = std::chrono::seconds(240);

// The calls run one after another, and only the refused navigation is caught. Should passkeyCreate
// or setBadge reject, the fetch is never reached and the test sees a timeout, not a report.
const char* const kPage = R"(<!doctype html><html><body><script>
(async () => {
  const out = {};
  out.passkey = await window.NativeQuiloApp.passkeyCreate("{}");
  try {
    await window.NativeQuiloDesktop.navigateTo("file:///etc/passwd");
    out.navigate = "resolved";
  } catch (error) {
    out.navigate = typeof error === "string" ? error : String(error && error.message);
  }
  out.badge = await window.NativeQuiloDesktop.setBadge(3);
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)";

// The application's loop runs on the test's thread while a second thread waits for the report,
// reads the badge and ends the loop. What the server's handler captures by reference is declared
// ahead of the server, so it outlives it.
TEST(WebAppWindow, ThePageOfMainUsesTheBridge) {
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> report;
  auto server = zavo_testing::HttpServer::start([&](const zavo_testing::Request& request) {
    if (request.path == "/report") {
      {
        std::lock_guard lock(mutex);
        report = request.body;
      }
      reported.notify_all();
      return zavo_testing::Response::empty(204);
    }
    // Every path but /report gets the page, so a browser's own extra requests do no harm.
    return zavo_testing::Response::text(200, kPage, "text/html");
  });
  ASSERT_TRUE(server);
  const std::string page = (*server)->base_url() + "page";

  // Loopback pages may use the bridge under the development origins.
  auto generated = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  // With no configured windows left, "main" is the one the setup creates, with this page and
  // script.
  generated->configuration.app.windows.clear();
  const auto web_data =
      std::filesystem::temp_directory_path() / ("quilo-webapp-test-" + std::to_string(::getpid()));

  commands::CommandRegistry registry;
  plug_webapp_commands(registry);
  shell::AppBuilder builder;
  builder.web_data_folder(web_data)
      .manage(std::make_shared<context::AppContext>(settings::Settings::defaults()))
      .invoke_handler(commands::command_table(registry, commands::shell_environment({})))
      .setup([&](const AppHandle& app) -> zavo_core::Result<void> {
        ZAVO_TRY(window, app.create_window(
                             shell::WindowBuilder("main", page)
                                 .with_initialization_script(init_script(
                                     PASSKEY_ENTRIES, "macos", zavo_core::version::kVersionText,
                                     build::kDevelopmentBuild))));
        (void)window;
        return {};
      });
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().text();
  const AppHandle handle = app->handle();

  // Written by the driver and read after the join, so it needs no lock. Empty means that there was
  // no window "main"; 0 means a window without a count.
  std::optional<std::int64_t> badge;
  std::thread driver([&] {
    {
      std::unique_lock lock(mutex);
      // The predicate also covers a report that came before the wait began. A timeout is recorded
      // without leaving the lambda, because exit must still be called or run() would not return.
      if (!reported.wait_for(lock, kPatience, [&] { return report.has_value(); })) {
        ADD_FAILURE() << "the page did not report within " << kPatience.count() << " s";
      }
    }
    if (const auto main = handle.get_window("main")) badge = main->badge_count().value_or(0);
    handle.exit(0);
  });
  const auto code = app->run();
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the process.
  driver.join();
  std::filesystem::remove_all(web_data);
  ASSERT_TRUE(code) << code.error().text();

  ASSERT_TRUE(report);
  const auto got = nlohmann::json::parse(*report);
  // The comparison is by text, which works because nlohmann::json sorts object keys: error,
  // message, success.
  EXPECT_EQ(got.at("passkey").dump(),
            R"({"error":"unsupported","message":"Passkeys require macOS 12","success":false})");
  EXPECT_EQ(got.at("navigate"), "refusing to open 'file' URL");
  EXPECT_EQ(got.at("badge"), true);
  // The page's `true` shows only that the command answered; this count comes from the window
  // itself.
  EXPECT_EQ(badge, 3);
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
