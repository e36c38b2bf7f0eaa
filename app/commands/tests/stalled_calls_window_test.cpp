// Calls that wait never hold up the others: a settings page (a real
// WebKitGTK window under Xvfb) opens the folder list eight times, twice as
// many as the shell's pool once had threads, while the fake service never
// answers it; the status the window polls still answers at once.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "window_run.hpp"
#include "zavo_api/client.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur {
BuiltInAssets stalled_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kStalledCalls = 8;

// Counts the calls of `name` that have started, keeping the thread its entry
// declares.
void count_starts(shell::CommandTable& table, const std::string& name, std::atomic<int>& started) {
  const shell::CommandHandler original = *table.find(name);
  table.add(name, original.thread,
            [original, &started](const shell::AppHandle& app, const shell::CommandCall& call) {
              ++started;
              return original.run(app, call);
            });
}

TEST(StalledCallsWindowTest, StatusAnswersWhileTwiceTheOldPoolOfFolderListsStalls) {
  char pattern[] = "/tmp/quilo-stalled-calls-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  auto runtime = std::make_shared<context::PoolRuntime>();
  context::install_runtime(runtime);
  auto quilo = zavo_testing::quilo::FakeQuilo::start().value();
  quilo->inject(zavo_testing::quilo::Fault{
      .method = "GET", .path_prefix = "/api/v2/files/folders", .times = -1, .hang = true});

  auto app_context = std::make_shared<context::AppContext>(settings::Settings::first_start());
  app_context->active_api.set(
      zavo_api::client::ApiClient::create(quilo->base_url(), quilo->token()).value());

  static settings::MemoryKeychain keychain;
  shell::CommandTable table =
      command_table(settings_commands(),
                    shell_environment({}, []() -> const settings::Keychain& { return keychain; }));
  std::atomic<int> started{0};
  count_starts(table, "list_remote_folders", started);
  table.add("diagnostics_text", shell::HandlerThread::Main,
            [&](const shell::AppHandle&, const shell::CommandCall&) {
              return shell::CommandReply(json(started.load()));
            });
  json report;
  table.add("get_settings", shell::HandlerThread::Main,
            [&](const shell::AppHandle& app, const shell::CommandCall& call) {
              report = call.args;
              app.exit(0);
              return shell::CommandReply(json(nullptr));
            });

  auto generated = generate_context(stalled_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  shell::AppBuilder builder;
  builder.manage(app_context).invoke_handler(std::move(table)).web_data_folder(home / "webkit");
  dispatch_on_runtime(builder);
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().full_text();
  const auto code = testing::run_with_watchdog(*app);
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(*code, 0);

  EXPECT_EQ(report["started"], kStalledCalls) << report.dump();
  EXPECT_EQ(report["settled_at_status"], 0) << "the folder lists were still waiting";
  EXPECT_EQ(report["error"], nullptr) << report.dump();
  ASSERT_TRUE(report["status_keys"].is_array()) << report.dump();
  EXPECT_EQ(report["status_keys"].front(), "running");

  // Ends the stalled requests, so that the runtime's threads can be joined.
  quilo->stop();
  runtime->shut_down();
  context::install_runtime(nullptr);
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace QuiloRuzorur::commands
