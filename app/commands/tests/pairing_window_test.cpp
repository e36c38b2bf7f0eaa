// Pairing from a page of the settings window (a real WebKitGTK window under
// Xvfb): the page invokes pair_device through the dispatcher's table against
// the fake Quilo service, listens for the paired event, and reports both.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "window_run.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur {
// Runs one pairing from the page's call to the stored token and checks it from both sides. The
// fake service is given a code and the application context its address; a get_settings handler
// then stores what the page reports and ends the loop. Afterwards the report is compared with the
// device the service recorded, and the keychain is searched for that device's token. The runtime
// and file provider are installed before the context is built and stay until every account has
// shut down.
BuiltInAssets pairing_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PairingWindowTest, ASettingsPagePairsAndHearsThePairedEvent) {
  // A writable array, because mkdtemp replaces the X's in place; a string literal could not be
  // changed.
  char pattern[] = "/tmp/quilo-pairing-window-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  // Shared by the runtime and the fake service, so both read the same time.
  zavo_core::time::ManualClock clock;
  context::install_runtime(std::make_shared<context::testing::RecordingRuntime>(clock));
  context::install_file_provider(std::make_shared<context::testing::RecordingFileProvider>());
  zavo_testing::quilo::FakeQuilo::Options options;
  options.clock = &clock;
  auto quilo = zavo_testing::quilo::FakeQuilo::start(options).value();
  quilo->add_pairing_code("123456");

  settings::Settings initial;
  initial.api_base_url = quilo->base_url();
  initial.sync_root = home / "Quilo Ruzorur";
  auto app_context = std::make_shared<context::AppContext>(initial);

  settings::MemoryKeychain keychain;
  std::atomic<int> main_windows{0};
  DesktopHooks hooks;
  hooks.open_main_window = [&](const shell::AppHandle&) { ++main_windows; };
  // The spelled-out return type hands out the keychain itself; a deduced one would return by
  // value, away from the object checked below.
  shell::CommandTable table = command_table(
      settings_commands(),
      shell_environment(hooks, [&]() -> const settings::Keychain& { return keychain; }));
  json report;
  // The page reports through get_settings; this test's handler records it.
  table.add("get_settings", shell::HandlerThread::Main,
            [&](const shell::AppHandle& app, const shell::CommandCall& call) {
              // Written on the main thread during the run and read only after it returns, so it
              // needs no lock.
              report = call.args;
              app.exit(0);
              return shell::CommandReply(json(nullptr));
            });

  auto generated = generate_context(pairing_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  shell::AppBuilder builder;
  builder.manage(app_context).invoke_handler(std::move(table)).web_data_folder(home / "webkit");
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().full_text();
  const auto code = testing::run_with_watchdog(*app);
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(*code, 0);

  // Stops the test here when nothing paired, since front() on an empty list is undefined.
  ASSERT_EQ(quilo->devices().size(), 1U);
  const auto device = quilo->devices().front();
  EXPECT_EQ(report["error"], nullptr) << report.dump();
  // Comparing JSON objects ignores the order of their keys, so the order is checked separately
  // through the `keys` array.
  EXPECT_EQ(report["result"],
            json::parse(R"({"ok": true, "device_id": ")" + device.id +
                        R"(", "scopes": ["files:read", "files:write", "sync"]})"));
  EXPECT_EQ(report["keys"], json::parse(R"(["ok", "device_id", "scopes"])"));
  EXPECT_EQ(report["heard"], json({{"event", "zavo://paired"}, {"payload", device.id}}));
  EXPECT_EQ(main_windows, 1);
  const std::string id = account_id_for_device(device.id);
  EXPECT_EQ(keychain.find("api-token:" + id).value(), std::optional<std::string>(device.token));

  // Each account gets up to 60 seconds to stop while the runtime is still installed.
  for (const auto& [account, runtime] : app_context->accounts.get()) {
    EXPECT_TRUE(runtime.shut_down(std::chrono::seconds(60))) << account;
  }
  context::install_file_provider(nullptr);
  context::install_runtime(nullptr);
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace QuiloRuzorur::commands
