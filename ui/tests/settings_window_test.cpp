// The built settings UI (ui/dist, embedded by the build) in the real
// `settings` window under Xvfb, answered by the program's own command
// handlers: a temporary HOME with a paired account in settings.json, its
// token in a keychain in memory, its engine opened for real against the fake
// Quilo service on 127.0.0.1. The page starts, polls, shows the overview,
// pauses the engine from the sidebar badge without saving a setting, and
// lists the account. A snapshot PNG is kept in the build tree.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_ruzorur/webapp_commands.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  ::unsetenv("ZAVO_API_URL");
  char pattern[] = "/tmp/quilo-settings-window-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path snapshot = fs::path(UI_SCREENSHOT_DIR) / "real-window-overview.png";
  fs::create_directories(snapshot.parent_path());
  fs::remove(snapshot);

  auto runtime = std::make_shared<context::PoolRuntime>();
  context::install_runtime(runtime);
  context::install_file_provider(std::make_shared<context::testing::RecordingFileProvider>());
  auto quilo = zavo_testing::quilo::FakeQuilo::start();
  ASSERT_TRUE(quilo) << quilo.error().full_text();

  // A paired account in settings.json, its token in the keychain, opened
  // for real and active, as start-up leaves it.
  settings::AccountSettings account;
  account.id = "primary";
  account.label = "127.0.0.1";
  account.api_base_url = (*quilo)->base_url();
  account.sync_root = home / "Quilo Ruzorur";
  settings::Settings initial = settings::Settings::defaults();
  initial.accounts = {account};
  initial.active_account = account.id;
  initial.apply_active_account();
  ASSERT_TRUE(initial.save());
  const std::string saved = read_file(settings::settings_file_path());
  settings::MemoryKeychain keychain;
  ASSERT_TRUE(settings::store_token(keychain, account.id, (*quilo)->token()));
  auto app_context = std::make_shared<context::AppContext>(settings::Settings::load());
  auto opened = context::open_account(*app_context, account, (*quilo)->token());
  ASSERT_TRUE(opened) << opened.error().full_text();
  const context::AccountRuntime engine_runtime = *opened;
  app_context->activate(engine_runtime);

  std::atomic<int> tray_refreshes{0};
  commands::DesktopHooks hooks;
  hooks.refresh_tray = [&](const AppHandle&) { ++tray_refreshes; };
  commands::CommandRegistry registry = commands::settings_commands();
  bridge::plug_webapp_commands(registry);
  CommandTable table = commands::command_table(
      registry,
      commands::shell_environment(hooks, [&]() -> const settings::Keychain& { return keychain; }));

  auto generated = generate_context(settings_ui_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  json overview;
  json after_pause;
  bool engine_paused = false;
  json accounts;
  std::string snapshot_error = "not taken";
  AppBuilder builder;
  builder.manage(app_context)
      .invoke_handler(std::move(table))
      .blocking_pool([runtime](std::function<void()> work) {
        runtime->spawn_blocking(std::move(work));
        return true;
      })
      .web_data_folder(home / "webkit");
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().text();
  const AppHandle handle = app->handle();
  // Generous: a loaded machine can take half a minute to start a web process.
  const guint watchdog = g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the settings window did not get through within 240 s";
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      const_cast<AppHandle*>(&handle));

  // The engine's first run against the empty service ends with nothing
  // pending: the overview then settles on "Alles synchron".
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
         "document.querySelector('.headline')?.textContent === 'Alles synchron' && {title: "
         "document.querySelector('.topbar h1').textContent, headline: "
         "document.querySelector('.headline').textContent, badge: "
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
                    engine_paused = engine_runtime.engine.is_paused();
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
  EXPECT_TRUE(engine_runtime.shut_down(std::chrono::seconds(60))) << "the run loop did not end";
  runtime->shut_down();
  context::install_runtime(nullptr);
  context::install_file_provider(nullptr);
  (*quilo)->stop();
  const std::string after = read_file(settings::settings_file_path());
  std::error_code ignored;
  fs::remove_all(home, ignored);

  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(
      overview,
      json({{"title", "Übersicht"}, {"headline", "Alles synchron"}, {"badge", "Sync pausieren"}}));
  EXPECT_EQ(after_pause, json("Synchronisation pausiert"));
  EXPECT_TRUE(engine_paused);
  EXPECT_EQ(tray_refreshes, 1);
  // Pausing from the badge is not remembered across starts: nothing saved.
  EXPECT_EQ(after, saved);
  EXPECT_EQ(accounts, json({"127.0.0.1"}));
  EXPECT_EQ(snapshot_error, "");
  EXPECT_TRUE(fs::exists(snapshot));
}

}  // namespace
}  // namespace QuiloRuzorur::shell
