// A keyring that never answers holds up nothing else: on a private session
// bus, a Secret Service (python3-dbusmock) takes every call and answers none,
// and the token store waits on it without a bound of its own. The tray runs
// as the program runs it (its refresh behind the pause commands, its own
// loop), and the commands go to the runtime's pools as the shell sends them.
// Pause and resume, pressed again and again, and the settings window's polls
// (the status, and the mappings behind the settings lock) all answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_ruzorur/tray.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/testing/recording_tray.hpp"
#include "zavo_testing/eventually.hpp"
#include "zavo_testing/private_session_bus.hpp"

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kPatience = std::chrono::seconds(60);
// Twice the task pool's threads.
constexpr int kPresses = 8;

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SilentKeyringTest : public ::testing::Test {
 protected:
  SilentKeyringTest() {
    char pattern[] = "/tmp/quilo-silent-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    bus_.emplace("/usr/bin/python3 -m dbusmock --template '" SILENT_SECRET_SERVICE "' -l '" +
                     (home_ / "keyring.log").string() + "' >/dev/null 2>&1 & ",
                 std::vector<std::string>{"org.freedesktop.secrets"}, home_ / "bus-address");
    if (!bus_->started()) {
      ADD_FAILURE() << "the private bus did not start: " << bus_->failure();
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    runtime_ = std::make_shared<context::PoolRuntime>();
    context::install_runtime(runtime_);
    trays_ = std::make_shared<shell::testing::RecordingTrays>();
    shell::install_tray_facility(trays_);
  }

  ~SilentKeyringTest() override {
    // The bus goes first: the calls still waiting on the keyring fail, and
    // the threads that made them can be joined.
    bus_.reset();
    if (runtime_) runtime_->shut_down();
    context::install_runtime(nullptr);
    shell::install_tray_facility(nullptr);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Sends the call to the pool its table entry names, as the shell does.
  std::future<shell::CommandReply> invoke(const std::string& name, json args = json::object()) {
    const shell::CommandHandler* handler = table_.find(name);
    auto promise = std::make_shared<std::promise<shell::CommandReply>>();
    auto reply = promise->get_future();
    if (handler == nullptr) {
      promise->set_value(tl::unexpected<std::string>("no handler " + name));
      return reply;
    }
    auto work = [handler = *handler, app = app_->handle(), promise,
                 call = shell::CommandCall{name, std::move(args), "settings", ""}] {
      promise->set_value(handler.run(app, call));
    };
    if (handler->thread == shell::HandlerThread::Pool) {
      runtime_->spawn(std::move(work));
    } else {
      runtime_->spawn_blocking(std::move(work));
    }
    return reply;
  }

  // Whether `reply` comes within the test's patience. When it does not, the
  // keyring goes away (the calls waiting on it fail), so that the test ends
  // instead of hanging.
  template <class T>
  bool arrives(std::future<T>& reply) {
    if (reply.wait_for(kPatience) == std::future_status::ready) return true;
    bus_.reset();
    return false;
  }

  fs::path home_;
  std::optional<zavo_testing::PrivateSessionBus> bus_;
  std::shared_ptr<context::PoolRuntime> runtime_;
  std::shared_ptr<shell::testing::RecordingTrays> trays_;
  std::optional<shell::App> app_;
  shell::CommandTable table_;
};

TEST_F(SilentKeyringTest, PauseAndResumeAndTheSettingsPollsAnswerWhileTheKeyringIsSilent) {
  ASSERT_TRUE(bus_->started());
  static const auto keychain = settings::make_secret_service_keychain(std::chrono::hours(24));

  settings::Settings initial = settings::Settings::first_start();
  for (const char* id : {"primary", "b2"}) {
    settings::AccountSettings account;
    account.id = id;
    account.label = std::string("Konto ") + id;
    account.api_base_url = initial.api_base_url;
    account.sync_root = home_ / id;
    initial.accounts.push_back(account);
  }
  initial.active_account = "primary";
  initial.apply_active_account();
  auto app_context = std::make_shared<context::AppContext>(initial);

  // The tray and the commands wired as the program wires them.
  tray::Links links;
  links.load_token = [](std::string_view id) { return settings::load_token(*keychain, id); };
  DesktopHooks hooks;
  hooks.refresh_tray = [](const shell::AppHandle& app) { tray::refresh(app); };
  table_ = command_table(
      settings_commands(),
      shell_environment(hooks, []() -> const settings::Keychain& { return *keychain; }));
  auto generated = generate_context(BuiltInAssets{}, OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  generated->configuration.app.windows.clear();
  shell::AppBuilder builder;
  builder.manage(app_context)
      .manage(std::make_shared<tray::TrayState>(std::move(links)))
      .web_data_folder(home_ / "webkit");
  auto built = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(built) << built.error().full_text();
  app_.emplace(std::move(*built));
  // On a thread of its own, only so that a tray that waited on the keyring
  // fails the test instead of hanging it.
  auto created = std::async(std::launch::async, [&] { return tray::create_tray(app_->handle()); });
  ASSERT_TRUE(arrives(created)) << "creating the tray waited on the keyring";
  ASSERT_TRUE(created.get());

  // The tray's first token read has reached the keyring, which holds it.
  ASSERT_TRUE(zavo_testing::eventually(kPatience, [&] {
    return file_text(home_ / "keyring.log").find("SearchItems") != std::string::npos;
  })) << file_text(home_ / "keyring.log");

  std::vector<std::future<shell::CommandReply>> presses;
  for (int i = 0; i < kPresses; ++i) {
    presses.push_back(invoke("pause_sync"));
    presses.push_back(invoke("pause_account", {{"id", "b2"}}));
    presses.push_back(invoke("resume_account", {{"id", "b2"}}));
    presses.push_back(invoke("resume_sync"));
  }
  auto status = invoke("get_status");
  auto mappings = invoke("list_mappings");
  ASSERT_TRUE(arrives(status)) << "get_status held up";
  ASSERT_TRUE(arrives(mappings)) << "list_mappings held up behind the settings lock";
  EXPECT_TRUE(status.get());
  EXPECT_TRUE(mappings.get());
  for (auto& press : presses) {
    ASSERT_TRUE(arrives(press)) << "a press held up";
    const auto reply = press.get();
    EXPECT_TRUE(reply) << reply.error();
  }
}

}  // namespace
}  // namespace QuiloRuzorur::commands
