// The commands through the real window shell under Xvfb: the settings
// window's page calls them and reports what reached it; a page in `main`
// is refused by the permission tables.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_testing/http_server.hpp"

namespace QuiloRuzorur {
// Runs two windows in one process and compares what their pages can do. The settings window loads
// the embedded test page, while `main`, created during set-up, loads a page from a local HTTP
// server. Both report through bridge_get_domain, whose handler files the arguments under the
// calling window's label. A timer on the main loop watches that map and ends the run once it holds
// two entries, after which the test checks each report.
BuiltInAssets commands_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ShellCommandsTest, SettingsPageGetsRecordsInFieldOrderAndMainIsRefused) {
  char pattern[] = "/tmp/quilo-shell-commands-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  // `refused` starts as "resolved" and is overwritten only when get_status rejects, so a call that
  // wrongly went through would show up in the final comparison instead of passing unnoticed.
  auto server = zavo_testing::HttpServer::start([](const zavo_testing::Request&) {
    return zavo_testing::Response::text(200, R"(<!doctype html><html><body><script>
      const q = window.__QUILO_INTERNALS__;
      (async () => {
        let refused = "resolved";
        try { await q.invoke("get_status", {}); } catch (error) { refused = error; }
        await q.invoke("bridge_get_domain", { refused });
      })();
    </script></body></html>)",
                                        "text/html");
  });
  ASSERT_TRUE(server);
  const std::string main_address = (*server)->base_url() + "app";

  auto generated = generate_context(commands_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  auto context =
      std::make_shared<context::AppContext>(settings::Settings::first_start());  // "primary"

  std::mutex reports_mutex;
  std::map<std::string, json> reports;  // by window label
  CommandRegistry registry = settings_commands();
  registry.plug("bridge_get_domain", [&](const Invocation& call) -> Reply {
    std::lock_guard lock(reports_mutex);
    // Keyed by label, so a second report from the same window replaces its first and cannot be
    // mistaken for the other window's.
    reports[call.call.window_label] = call.args;
    return nlohmann::ordered_json(nullptr);
  });
  // Static, so that the lambda below can name it without a capture.
  static settings::MemoryKeychain keychain;
  shell::AppBuilder builder;
  builder.manage(context)
      .invoke_handler(command_table(
          registry, shell_environment({}, []() -> const settings::Keychain& { return keychain; })))
      .web_data_folder(home / "webkit")
      .setup([&](const shell::AppHandle& app) {
        // Mapping to nothing drops the window from the result and keeps only success or the error,
        // which is what set-up passes on.
        return app.create_window(shell::WindowBuilder("main", main_address).with_title("Quilo"))
            .map([](const shell::Window&) {});
      });
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().text();
  const shell::AppHandle handle = app->handle();

  // Ends the run once both pages reported; a generous watchdog otherwise.
  struct Watch {
    // GLib hands the callback a single pointer, so all it needs is gathered here. The object lives
    // on the test's stack and has to outlast the timer.
    shell::AppHandle app;
    std::mutex* mutex;
    std::map<std::string, json>* reports;
    int ticks = 0;
  } watch{handle, &reports_mutex, &reports};
  const guint poll = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        // The same lock the handler takes, so the size is never read in the middle of an
        // insertion.
        std::lock_guard lock(*w->mutex);
        if (w->reports->size() == 2) {
          w->app.exit(0);
          return G_SOURCE_REMOVE;
        }
        // At 50 ms a tick there are 20 ticks a second, so 240 * 20 = 4800 ticks make 240 s; the
        // next one gives up. Exit code 99 then also fails the check for 0.
        if (++w->ticks > 240 * 20) {
          ADD_FAILURE() << "the pages did not report within 240 s";
          w->app.exit(99);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  // The configured settings window (hidden) loads the test page at run.
  auto code = app->run();
  (void)poll;
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);

  const json settings_report = reports["settings"];
  // Key names travel as an array, so this comparison covers their order as well as their presence.
  EXPECT_EQ(settings_report["status_keys"],
            json({"running", "paused", "last_error", "pending_jobs", "cursor", "last_poll_at",
                  "last_sync_at", "items_synced", "bytes_transferred", "auth_ok", "offline",
                  "current_transfer", "open_conflicts", "pending_folder_decisions", "safety"}));
  EXPECT_EQ(settings_report["safety_keys"],
            json({"started_at", "in_initial_grace", "pending_deletes", "recent_propagated_deletes",
                  "tripped_alert"}));
  EXPECT_EQ(settings_report["accounts"],
            json::array({json({"id", "label", "api_base_url", "sync_root", "active", "paired",
                               "running", "paused"})}));
  EXPECT_EQ(settings_report["account_id"], "primary");
  // Two different failures: here the id is a string that names no account, while below the number
  // 7 is already rejected for its type.
  EXPECT_EQ(settings_report["switched"], "unbekanntes Konto");
  EXPECT_EQ(settings_report["typed"],
            "invalid args `id` for command `switch_account`: invalid type: integer `7`, expected "
            "a string");
  EXPECT_EQ(reports["main"], json({{"refused", "Command get_status not allowed by ACL"}}));
  EXPECT_FALSE(fs::exists(settings::settings_file_path()));

  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace QuiloRuzorur::commands
