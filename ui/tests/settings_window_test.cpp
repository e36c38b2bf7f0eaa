// The built settings UI (ui/dist, embedded by the build) in the real
// `settings` window under Xvfb: the page starts, polls, shows the overview,
// pauses from the sidebar badge and lists the accounts. The commands answer
// from a small in-test table in the shape of the real replies; the page and
// its way through the shell (asset scheme, module script, permission checks,
// command calls) are the real ones. A snapshot PNG is kept in the build tree.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"

// GTK, fontconfig, the accessibility bus and WebKit keep process-lifetime
// allocations that they never free; only those are exempt from leak checks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

bool built_ui_embedded() {
  for (const auto& entry : settings_ui_assets().table) {
    if (entry.key.starts_with("/assets/index-") && entry.key.ends_with(".js")) return true;
  }
  return false;
}

// Asks `probe` every 50 ms until it yields something other than null or
// false, then hands that value on.
void poll(const Window& window, const std::string& probe, std::function<void(json)> then) {
  window.evaluate(probe, [window, probe, then](const zavo_core::Result<json>& value) {
    if (value && !value->is_null() && *value != json(false)) {
      then(*value);
      return;
    }
    auto* again = new std::function<void()>([=] { poll(window, probe, then); });
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          const std::unique_ptr<std::function<void()>> next(
              static_cast<std::function<void()>*>(data));
          (*next)();
          return G_SOURCE_REMOVE;
        },
        again);
  });
}

TEST(SettingsWindowTest, ShowsTheOverviewPausesFromTheBadgeAndListsTheAccounts) {
  if (!built_ui_embedded()) GTEST_SKIP() << "ui/dist was not built before configuring";
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  const fs::path web_data =
      fs::temp_directory_path() / ("quilo-settings-window-" + std::to_string(::getpid()));
  const fs::path snapshot = fs::path(UI_SCREENSHOT_DIR) / "real-window-overview.png";
  fs::create_directories(snapshot.parent_path());
  fs::remove(snapshot);

  std::mutex calls_mutex;
  std::vector<std::string> calls;
  std::atomic<bool> paused{false};
  const auto record = [&](const CommandCall& call) {
    const std::lock_guard lock(calls_mutex);
    calls.push_back(call.command);
  };
  CommandTable commands;
  const auto answer = [&](const char* name, std::function<ordered_json()> reply) {
    commands.add(name, HandlerThread::Pool, [&, reply](const AppHandle&, const CommandCall& call) {
      record(call);
      return CommandReply(reply());
    });
  };
  answer("get_settings", [] {
    return ordered_json::parse(R"({"api_base_url": "http://127.0.0.1:8787/",
      "sync_root": "/home/nutzer/Quilo Ruzorur", "poll_interval_secs": 60, "paired": true,
      "files_path": "/home/nutzer/Quilo Ruzorur", "files_path_is_managed": false})");
  });
  answer("get_status", [&] {
    ordered_json status = ordered_json::parse(R"({"running": true, "paused": false,
      "last_error": null, "pending_jobs": 0, "cursor": 42, "last_poll_at": null,
      "last_sync_at": null, "items_synced": 7, "bytes_transferred": 0, "auth_ok": true,
      "offline": false, "current_transfer": null, "open_conflicts": 0,
      "pending_folder_decisions": 0, "safety": {"started_at": null, "in_initial_grace": false,
      "pending_deletes": 0, "recent_propagated_deletes": 0, "tripped_alert": null}})");
    status["paused"] = paused.load();
    return status;
  });
  answer("get_activity_log", [] { return ordered_json::array(); });
  answer("pause_sync", [&] {
    paused = true;
    return ordered_json(nullptr);
  });
  answer("list_accounts", [] {
    return ordered_json::parse(R"([{"id": "primary", "label": "127.0.0.1",
      "api_base_url": "http://127.0.0.1:8787/", "sync_root": "/home/nutzer/Quilo Ruzorur",
      "active": true, "paired": true, "running": true, "paused": false}])");
  });

  auto generated = generate_context(settings_ui_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  json overview;
  json after_pause;
  json accounts;
  std::string snapshot_error = "not taken";
  AppBuilder builder;
  builder.web_data_folder(web_data).invoke_handler(std::move(commands));
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().text();
  const AppHandle handle = app->handle();
  const guint watchdog = g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the settings window did not get through within 240 s";
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      const_cast<AppHandle*>(&handle));

  auto code = app->run([&](const AppHandle& running, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    const auto found = running.get_window("settings");
    if (!found || !found->show()) {
      ADD_FAILURE() << "no settings window";
      running.exit(1);
      return;
    }
    const Window window = *found;
    poll(window,
         "document.querySelector('.main-card') && {title: document.querySelector('.topbar "
         "h1').textContent, headline: document.querySelector('.headline').textContent, badge: "
         "document.querySelector('.badge').title}",
         [&, window, running](json seen) {
           overview = std::move(seen);
           window.snapshot(snapshot.string(), [&, window, running](zavo_core::Result<void> taken) {
             snapshot_error = taken ? "" : taken.error().text();
             (void)window.evaluate("document.querySelector('.badge').click()", [](auto) {});
             poll(window,
                  "document.querySelector('.badge').title === 'Sync fortsetzen' && "
                  "document.querySelector('.headline').textContent",
                  [&, window, running](json headline) {
                    after_pause = std::move(headline);
                    (void)window.evaluate(
                        "[...document.querySelectorAll('.nav-item')].find(b => b.textContent === "
                        "'Konten').click()",
                        [](auto) {});
                    poll(window,
                         "document.querySelector('.account strong') && "
                         "[...document.querySelectorAll('.account strong')].map(e => "
                         "e.textContent)",
                         [&, running](json labels) {
                           accounts = std::move(labels);
                           running.exit(0);
                         });
                  });
           });
         });
  });
  g_source_remove(watchdog);
  std::error_code ignored;
  fs::remove_all(web_data, ignored);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(
      overview,
      json({{"title", "Übersicht"}, {"headline", "Alles synchron"}, {"badge", "Sync pausieren"}}));
  EXPECT_EQ(after_pause, json("Synchronisation pausiert"));
  EXPECT_EQ(accounts, json({"127.0.0.1"}));
  EXPECT_EQ(snapshot_error, "");
  EXPECT_TRUE(fs::exists(snapshot));
  const std::lock_guard lock(calls_mutex);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pause_sync"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list_accounts"), 1);
}

}  // namespace
}  // namespace QuiloRuzorur::shell
