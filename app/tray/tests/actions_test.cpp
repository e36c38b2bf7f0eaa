// The tray's actions: menu items, clicks on the icon, and the settings
// window they bring forward (real windows under Xvfb).
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quilo_shell/main_thread.hpp"
#include "quilo_shell/window.hpp"

namespace QuiloRuzorur::tray::testing {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;
using shell::TrayIconEventKind;

TEST_F(TrayTest, PauseAndResumePauseTheActiveEngineAndRefreshAtOnce) {
  add_account("primary", "Büro");
  build_app();
  create();
  auto engine = open_fine("primary");
  // pause and resume act on the active engine alone; an engine that is merely open is not reached.
  activate(engine);

  trays_->choose(kTrayId, "pause");
  runtime_->run_queued();
  EXPECT_TRUE(engine.status().paused);
  // The clock has not been moved, so this tooltip comes from the refresh inside set_paused_task
  // and not from the loop's next round.
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");

  trays_->choose(kTrayId, "resume");
  runtime_->run_queued();
  EXPECT_FALSE(engine.status().paused);
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur");
  // The pause lives in the engine only; the account's saved flag keeps its value.
  EXPECT_EQ(context_->settings.get().accounts.front().paused, false) << "nothing saved";
}

TEST_F(TrayTest, MenuItemsThatFindNothingToDoDoNothing) {
  add_account("primary", "Büro");
  const fs::path missing = home_ / "missing root";
  const fs::path file = home_ / "a file";
  // A desktop entry, the kind of file a default handler might run. It exists, so only the folder
  // check keeps it from the opener.
  std::ofstream(file) << "[Desktop Entry]\nExec=false\n";
  settings_.sync_root = missing;
  build_app();
  create();
  open_fine("primary");  // opened, but no account is active

  struct Case {
    const char* id;
    std::function<void()> before;
  };
  // The first open_folder case meets the missing root set above, the second moves the root to the
  // file first. The last two ids match no branch of on_menu_event.
  const std::vector<Case> cases = {
      {"pause", [] {}},
      {"resume", [] {}},
      {"open_folder", [] {}},
      {"open_folder", [&] { context_->settings.with([&](auto& s) { s.sync_root = file; }); }},
      {"no_such_item", [] {}},
      {"", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    c.before();
    trays_->forget_calls();
    // create has already started tasks, so the count is compared with this baseline. An equal
    // count shows that the action returned before spawning, not that its task found nothing to do.
    const auto spawned = runtime_->spawned();
    trays_->choose(kTrayId, c.id);
    runtime_->run_queued();
    EXPECT_EQ(runtime_->spawned(), spawned) << "no task started";
    EXPECT_TRUE(trays_->calls().empty()) << "no refresh";
  }
  EXPECT_TRUE(opened_folders_.empty());
  EXPECT_FALSE(fs::exists(missing)) << "the sync root is not created";
}

TEST_F(TrayTest, OpenFolderOpensAnExistingSyncRootFolder) {
  settings_.sync_root = home_ / "Quilo Ruzorur";
  // The folder must exist beforehand, as the action opens only an existing directory and creates
  // none.
  fs::create_directories(settings_.sync_root);
  build_app();
  create();
  trays_->choose(kTrayId, "open_folder");
  EXPECT_TRUE(opened_folders_.empty()) << "the opener waits: not on the main thread";
  runtime_->run_queued();
  ASSERT_EQ(opened_folders_.size(), 1U);
  EXPECT_EQ(opened_folders_.front(), settings_.sync_root);
}

TEST_F(TrayTest, AccountItemsSwitchOpenTheMainWindowAndRefresh) {
  add_account("primary", "Büro");
  add_account("b", "Privat");
  settings_.active_account = "primary";
  build_app();
  create();
  trays_->forget_calls();

  // The prefix is stripped as long as it leads the id: "account:account:b" becomes "account:b" and
  // then "b".
  trays_->choose(kTrayId, "account:account:b");
  runtime_->run_queued();
  EXPECT_EQ(switched_, std::vector<std::string>{"b"});
  EXPECT_EQ(main_window_opened_, 1);
  // The switch changes the signature from "primary|primary=Büro|b=Privat" to
  // "b|primary=Büro|b=Privat", which is what makes the refresh rebuild the menu.
  EXPECT_EQ(trays_->count("set_menu"), 1U) << "refreshed with the new check mark";
  // Account items come first and in the order of the settings, so item 1 is b.
  EXPECT_TRUE(shown()->menu.items[1].checked);
  EXPECT_FALSE(shown()->menu.items[0].checked);
  EXPECT_EQ(log(), "");
}

TEST_F(TrayTest, SwitchesToUnknownAccountsWarnAndDoNothingElse) {
  add_account("primary", "Büro");
  build_app();
  create();
  // The bare prefix leaves an empty account id, which is still passed to the switch link.
  for (const char* id : {"account:", "account:nobody"}) {
    SCOPED_TRACE(id);
    trays_->forget_calls();
    trays_->choose(kTrayId, id);
    runtime_->run_queued();
    EXPECT_TRUE(trays_->calls().empty()) << "no refresh";
  }
  // Both ids reached the link, so it is the link that refuses them and not the menu handler.
  EXPECT_EQ(switched_, (std::vector<std::string>{"", "nobody"}));
  EXPECT_EQ(main_window_opened_, 0);
  // After a refusal the task logs the link's message and returns, before the main window is opened
  // and before the refresh.
  EXPECT_EQ(log(),
            "warning tray account switch failed: unbekanntes Konto account=\n"
            "warning tray account switch failed: unbekanntes Konto account=nobody\n");
}

TEST_F(TrayTest, WithoutContextOnlySettingsAndQuitAct) {
  build_app(/*with_context=*/false);
  create();
  // The first three return before starting a task; the account item starts one, which ends when it
  // finds no context.
  for (const char* id : {"pause", "resume", "open_folder", "account:primary"}) {
    trays_->forget_calls();
    trays_->choose(kTrayId, id);
    runtime_->run_queued();
    EXPECT_TRUE(trays_->calls().empty());
  }
  EXPECT_TRUE(switched_.empty());
  EXPECT_TRUE(opened_folders_.empty());
}

TEST_F(TrayTest, QuitEndsTheRunLoopWithZero) {
  build_app();
  create();
  // run() occupies the test's thread, so the choice is made from a second thread and handed over
  // to the main one.
  std::thread user([this] {
    // Once the loop runs, as the desktop delivers a menu event.
    (void)shell::run_on_main_wait([this] { trays_->choose(kTrayId, "quit"); });
  });
  const auto code = app_->run();
  // Joined before the first assertion: ASSERT_TRUE may return, and destroying a thread that is
  // still joinable ends the process.
  user.join();
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(*code, 0);
}

// Which of the windows `settings` and `main` exist, whether an account is
// paired, and which window comes forward.
struct WindowCase {
  const char* name;
  bool settings_window;
  bool main_window;
  // Whether the second account has a token; the first one has none in all cases.
  bool paired;
  // Without a context the account entries are missing, which counts as unpaired whatever the
  // tokens say.
  bool with_context;
  const char* forward;  // "" for none
};

class SettingsWindow : public TrayTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SettingsWindow, ComesForward) {
  const WindowCase& c = GetParam();
  // With the unpaired account in front, the paired cases show that one token anywhere in the list
  // is enough.
  add_account("first", "Erstes", /*paired=*/false);
  add_account("second", "Zweites", c.paired);
  build_app(c.with_context);
  std::vector<std::string> labels;
  if (c.settings_window) labels.emplace_back("settings");
  if (c.main_window) labels.emplace_back("main");
  for (const auto& label : labels) {
    // Created hidden, so a window found visible later was brought forward by the call under test.
    auto window =
        app().create_window(shell::WindowBuilder(label, "about:blank").with_visible(false));
    ASSERT_TRUE(window) << window.error().full_text();
  }

  // This read fills the token map; without it both accounts would count as unpaired.
  create();  // the tray's first token read
  const int lookups_before = lookups();
  show_settings_window(app());
  EXPECT_EQ(lookups(), lookups_before) << "the main thread asks no keychain";

  for (const auto& label : labels) {
    // Checks both ways: the expected window is visible and the other one stays hidden.
    EXPECT_EQ(app().get_window(label)->is_visible().value_or(false), label == c.forward) << label;
  }
}

// A paired user prefers settings and others prefer main, each falling back to the window that
// exists. With no window at all there is no label to check, so that case only shows that the call
// returns.
INSTANTIATE_TEST_SUITE_P(
    Tray, SettingsWindow,
    ::testing::Values(WindowCase{"PairedShowsSettings", true, true, true, true, "settings"},
                      WindowCase{"UnpairedShowsMain", true, true, false, true, "main"},
                      WindowCase{"UnpairedWithoutMainShowsSettings", true, false, false, true,
                                 "settings"},
                      WindowCase{"PairedWithoutSettingsShowsMain", false, true, true, true, "main"},
                      WindowCase{"NoContextShowsMain", true, true, true, false, "main"},
                      WindowCase{"NoWindowNothing", false, false, true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, OnlyALeftClickOnTheIconBringsTheSettingsWindow) {
  add_account("primary", "Büro");
  build_app();
  create();
  auto settings =
      app().create_window(shell::WindowBuilder("settings", "about:blank").with_visible(false));
  ASSERT_TRUE(settings);
  // A double click is a kind of its own and is ignored even with the left button.
  const std::vector<TrayIconEvent> ignored = {
      {TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up},
      {TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Down},
      {TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up},
      {TrayIconEventKind::Enter},
      {TrayIconEventKind::Move},
      {TrayIconEventKind::Leave},
  };
  for (const auto& event : ignored) trays_->icon_event(kTrayId, event);
  // A failed query counts as visible here and as hidden below, so in both places it fails the
  // test.
  EXPECT_FALSE(settings->is_visible().value_or(true));

  // The handler does not look at the button's state, so press and release each bring the window
  // up. It is hidden before each event so that the second cannot pass on the first one's effect.
  for (const auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
    ASSERT_TRUE(settings->hide());
    trays_->icon_event(kTrayId, {TrayIconEventKind::Click, MouseButton::Left, state});
    EXPECT_TRUE(settings->is_visible().value_or(false));
  }
}

}  // namespace
}  // namespace QuiloRuzorur::tray::testing
