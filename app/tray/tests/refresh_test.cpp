// The tray's refresh: the summed state of real engines, the menu and its
// signature, the faults of the tray facility, and the loop's timing on the
// manual clock.
#include <string>
#include <vector>

#include "fixture.hpp"

namespace QuiloRuzorur::tray::testing {
namespace {

using shell::MenuItem;
using shell::MenuItemKind;

// How the test opens an account: Paused is a fine engine that is paused afterwards, while Failing
// and Refused both have to count as errors.
enum class Kind { Fine, Paused, Failing, Refused };

// One row of the table. `name` becomes part of the test's name, so it must be unique and hold only
// letters and digits. The position in `accounts` gives the id: the second entry is "a1".
struct StateCase {
  const char* name;
  std::vector<Kind> accounts;
  TrayIconState expected;
};

class StateTable : public TrayTest, public ::testing::WithParamInterface<StateCase> {};

// The tray is created before any engine is opened, so it starts as Normal, and a single refresh
// has to find the summed state of all engines.
TEST_P(StateTable, SumsEveryOpenedEngine) {
  const StateCase& c = GetParam();
  for (std::size_t i = 0; i < c.accounts.size(); ++i) {
    add_account("a" + std::to_string(i), "Konto " + std::to_string(i));
  }
  build_app();
  create();
  // Drops the calls made by the creation, so what is counted below comes from the refresh alone.
  trays_->forget_calls();
  for (std::size_t i = 0; i < c.accounts.size(); ++i) {
    const std::string id = "a" + std::to_string(i);
    switch (c.accounts[i]) {
      case Kind::Fine:
        open_fine(id);
        break;
      case Kind::Paused:
        open_fine(id).pause();
        break;
      case Kind::Failing:
        open_failing(id);
        break;
      case Kind::Refused:
        open_refused(id);
        break;
    }
  }

  refresh_now();

  EXPECT_EQ(state_->recorded_state.load(), static_cast<std::uint8_t>(c.expected));
  if (c.expected == TrayIconState::Normal) {
    // The tray was created normal: nothing to do, not even a lookup.
    EXPECT_TRUE(trays_->calls().empty()) << trays_->calls().front();
  } else {
    EXPECT_EQ(shown()->tooltip, tooltip(c.expected));
    EXPECT_EQ(shown()->icon, icon(c.expected));
    EXPECT_TRUE(shown()->icon_as_template);
    // An engine's state is not part of the menu signature, so even an error swaps only icon and
    // tooltip.
    EXPECT_EQ(trays_->count("set_menu"), 0U);
  }
}

// An error outranks a pause in either order, and a single paused engine is enough for Paused. With
// nothing opened the state is Normal.
INSTANTIATE_TEST_SUITE_P(
    Tray, StateTable,
    ::testing::Values(
        StateCase{"NothingOpened", {}, TrayIconState::Normal},
        StateCase{"AllFine", {Kind::Fine, Kind::Fine}, TrayIconState::Normal},
        StateCase{"PausedAndError", {Kind::Paused, Kind::Failing}, TrayIconState::Error},
        StateCase{"ErrorBeforePaused", {Kind::Failing, Kind::Paused}, TrayIconState::Error},
        StateCase{"RefusedTokenIsAnErrorNotAPause", {Kind::Refused}, TrayIconState::Error},
        StateCase{"AllPaused", {Kind::Paused, Kind::Paused}, TrayIconState::Paused},
        StateCase{"OnePausedOneFine", {Kind::Fine, Kind::Paused}, TrayIconState::Paused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, TooltipsAreTheStatesOwnTexts) {
  EXPECT_EQ(tooltip(TrayIconState::Normal), "Quilo Ruzorur");
  EXPECT_EQ(tooltip(TrayIconState::Paused), "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");
  EXPECT_EQ(tooltip(TrayIconState::Error), "Quilo Ruzorur \xE2\x80\x94 Sync-Fehler");
  for (auto state : {TrayIconState::Normal, TrayIconState::Paused, TrayIconState::Error}) {
    const auto image = icon(state);
    EXPECT_EQ(image.width, 44U);
    EXPECT_EQ(image.height, 44U);
    bool visible = false;
    // Four bytes per pixel, alpha last. The icon is shown as a template, where only alpha forms
    // the picture, so the colour bytes must be 0; the OR of the three is 0 only when each is. One
    // pixel with alpha is enough to be visible.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      EXPECT_EQ(image.pixels[i] | image.pixels[i + 1] | image.pixels[i + 2], 0) << "not black";
      visible = visible || image.pixels[i + 3] != 0;
    }
    EXPECT_TRUE(visible);
  }
  EXPECT_NE(icon(TrayIconState::Normal), icon(TrayIconState::Paused));
  EXPECT_NE(icon(TrayIconState::Paused), icon(TrayIconState::Error));
}

// Three refreshes, two changes of state: the one in the middle finds the pause already recorded
// and sets nothing, so each counter of icon and tooltip calls shows only the real swaps.
TEST_F(TrayTest, PauseThenResumeSwapsIconAndTooltipTwiceAndRebuildsNothing) {
  add_account("primary", "Büro");
  build_app();
  create();
  auto engine = open_fine("primary");
  trays_->forget_calls();

  engine.pause();
  refresh_now();
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");
  EXPECT_EQ(shown()->icon, icon(TrayIconState::Paused));
  refresh_now();  // unchanged: nothing set again
  engine.resume();
  refresh_now();
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur");
  EXPECT_EQ(shown()->icon, icon(TrayIconState::Normal));

  EXPECT_EQ(trays_->count("set_icon"), 2U);
  EXPECT_EQ(trays_->count("set_tooltip Quilo Ruzorur \xE2\x80\x94 Sync pausiert"), 1U);
  EXPECT_EQ(trays_->count("set_tooltip Quilo Ruzorur"), 1U);
  EXPECT_EQ(trays_->count("set_menu"), 0U);
  EXPECT_EQ(trays_->count("new_menu"), 0U);
}

// The part of the menu that does not depend on accounts, in display order. With account items, a
// further separator stands before it.
std::vector<MenuItem> fixed_items() {
  return {
      {MenuItemKind::Item, "open_settings", "Einstellungen\xE2\x80\xA6", true, false},
      {MenuItemKind::Item, "open_folder",
       "Sync-Ordner \xC3\xB6"
       "ffnen",
       true, false},
      {MenuItemKind::Item, "pause", "Sync pausieren", true, false},
      {MenuItemKind::Item, "resume", "Sync fortsetzen", true, false},
      {MenuItemKind::Separator, "", "", true, false},
      {MenuItemKind::Item, "quit", "Beenden", true, false},
  };
}

// An account without a token gets no item. With no active account either, the signature is the
// empty string, the same as that of an empty menu.
TEST_F(TrayTest, WithoutTokensTheMenuStartsWithSettingsAndNoSeparator) {
  add_account("primary", "Büro", /*paired=*/false);
  build_app();
  create();
  EXPECT_EQ(shown()->menu.items, fixed_items());
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur");
  EXPECT_EQ(shown()->icon, icon(TrayIconState::Normal));
  EXPECT_TRUE(shown()->icon_as_template);
  EXPECT_EQ(state_->menu_signature(), "");
}

// Without a context there are no settings and engines to read, so a refresh leaves the tray alone
// instead of failing.
TEST_F(TrayTest, WithoutContextTheMenuHasNoAccounts) {
  build_app(/*with_context=*/false);
  create();
  EXPECT_EQ(shown()->menu.items, fixed_items());
  trays_->forget_calls();
  refresh_now();
  EXPECT_TRUE(trays_->calls().empty());
}

TEST_F(TrayTest, TwoAccountsTheSecondActiveOnlyItIsChecked) {
  add_account("primary", "Büro");
  add_account("b2", "Privat");
  settings_.active_account = "b2";
  build_app();
  create();
  std::vector<MenuItem> expected = {
      {MenuItemKind::CheckItem, "account:primary", "Büro", true, false},
      {MenuItemKind::CheckItem, "account:b2", "Privat", true, true},
      {MenuItemKind::Separator, "", "", true, false},
  };
  for (auto& item : fixed_items()) expected.push_back(item);
  EXPECT_EQ(shown()->menu.items, expected);
  // The signature is the active id followed by "|id=label" for each account shown: "b2", then
  // "|primary=Büro", then "|b2=Privat". The refresh rebuilds the menu only when this text differs.
  EXPECT_EQ(state_->menu_signature(), "b2|primary=Büro|b2=Privat");
  trays_->forget_calls();
  refresh_now();
  EXPECT_TRUE(trays_->calls().empty()) << "an unchanged menu is left alone";
}

TEST_F(TrayTest, EachSignatureChangeRebuildsOnce) {
  add_account("primary", "Büro");
  add_account("b2", "Privat");
  // Starts without a token, so that the third change can bring its item in.
  add_account("c3", "Verein", /*paired=*/false);
  settings_.active_account = "primary";
  build_app();
  create();

  // The changes add up, so their order matters. The signature goes from
  // "primary|primary=Büro|b2=Privat" to one starting with "b2", then shows "Büro neu", gains
  // "|c3=Verein", loses the primary entry and ends without entries.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"new active account",
       [&] { context_->settings.with([](auto& s) { s.active_account = "b2"; }); }},
      {"changed label",
       [&] { context_->settings.with([](auto& s) { s.accounts[0].label = "Büro neu"; }); }},
      {"token gained", [&] { set_token("c3", ""); }},  // an empty token counts
      {"token lost", [&] { set_token("primary", std::nullopt); }},
      {"token lookup fails",
       [&] {
         // The flag shares the fixture's mutex with the token data, so it is set under the lock.
         std::lock_guard lock(mutex_);
         failing_tokens_ = true;
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    trays_->forget_calls();
    change();
    refresh_now();
    // The second refresh meets the signature just recorded; the counts of 1 below show that it
    // does not rebuild again.
    refresh_now();
    EXPECT_EQ(trays_->count("set_menu"), 1U);
    EXPECT_EQ(trays_->count("new_menu"), 1U);
  }
  // The lookups now fail: no account item is left.
  EXPECT_EQ(shown()->menu.items, fixed_items());
  // The active id still leads the signature when no account is left to list.
  EXPECT_EQ(state_->menu_signature(), "b2");
}

TEST_F(TrayTest, TokensAreReadInTheBackgroundWhileTheMenuShowsTheLastRead) {
  add_account("primary", "Büro");
  add_account("b2", "Privat");
  build_app();
  create();
  ASSERT_EQ(shown()->menu.items.front().id, "account:primary");
  set_token("primary", std::nullopt);
  // Both baselines are taken after the creation, which has already read the tokens once.
  const int lookups_before = lookups();
  const auto blocking = runtime_->spawned_blocking();
  trays_->forget_calls();

  // Unlike refresh_now(), this leaves the queued work waiting, so the state between the request
  // and the finished read can be checked. The second call must not start another read while the
  // first is pending.
  refresh(app());
  refresh(app());
  EXPECT_EQ(lookups(), lookups_before) << "a refresh asks no keychain";
  EXPECT_EQ(runtime_->spawned_blocking(), blocking + 1) << "one read at a time, on its own";
  EXPECT_TRUE(trays_->calls().empty()) << "the menu of the last read stays meanwhile";

  runtime_->run_queued();  // the read, then the refresh for what it found
  // One lookup for each of the two accounts; the refresh that follows the read uses its result and
  // asks for none.
  EXPECT_EQ(lookups(), lookups_before + 2);
  EXPECT_EQ(trays_->count("set_menu"), 1U);
  EXPECT_EQ(shown()->menu.items.front().id, "account:b2");
}

TEST_F(TrayTest, OddIdsAndLabelsGoIntoTheSignatureAndMenuAsWritten) {
  const std::string long_label(10'000, 'x');
  add_account("a|b", "c=d");
  add_account("under_score", "Mein_Konto\nzweite Zeile");
  add_account("long", long_label);
  settings_.active_account = "a|b";
  build_app();
  create();
  // Nothing is escaped: the active id "a|b" is followed by "|a|b=c=d". The text is only compared,
  // never split again, so separators inside ids and labels do no harm to the menu.
  EXPECT_EQ(state_->menu_signature(),
            "a|b|a|b=c=d|under_score=Mein_Konto\nzweite Zeile|long=" + long_label);
  ASSERT_GE(shown()->menu.items.size(), 3U);
  EXPECT_EQ(shown()->menu.items[0].id, "account:a|b");
  EXPECT_EQ(shown()->menu.items[0].label, "c=d");
  EXPECT_TRUE(shown()->menu.items[0].checked);
  EXPECT_EQ(shown()->menu.items[1].label, "Mein_Konto\nzweite Zeile");
  EXPECT_EQ(shown()->menu.items[2].label, long_label);

  // Plain text comparison: the same text from other entries is no change.
  const std::vector<std::pair<AccountEntries, std::string>> table = {
      {{{{"a", "b|c=d"}}, std::nullopt}, "|a=b|c=d"},
      {{{{"a", "b"}, {"c", "d"}}, std::nullopt}, "|a=b|c=d"},
      {{{{"x=y", "|"}}, "x=y"}, "x=y|x=y=|"},
      {{{}, std::nullopt}, ""},
  };
  // The first two rows are different entries with the same text "|a=b|c=d", so going from one to
  // the other would not rebuild the menu. Without an active id the text begins with "|".
  for (const auto& [entries, signature] : table) EXPECT_EQ(menu_signature(entries), signature);
  EXPECT_EQ(menu_signature(std::nullopt), "");
}

TEST_F(TrayTest, AFailedBuildWarnsOnEachRefreshAndIsRetried) {
  add_account("primary", "Büro", /*paired=*/false);
  // Without a token at first, so the creation succeeds with the fixed items alone; the token set
  // later forces the rebuild that has to fail.
  build_app();
  create();
  set_token("primary", "token");
  // With -1 the operation goes on failing until heal(), so both refreshes run into it.
  trays_->fail("append", -1);
  refresh_now();
  refresh_now();
  EXPECT_EQ(occurrences(log(), "warning tray menu rebuild failed: append refused"), 2U) << log();
  EXPECT_EQ(trays_->count("set_menu"), 0U);
  // A menu that could not be built does not count as shown: the old signature stays, the next
  // refresh sees the same difference and tries again.
  EXPECT_EQ(state_->menu_signature(), "");

  trays_->heal();
  refresh_now();
  EXPECT_EQ(trays_->count("set_menu"), 1U);
  EXPECT_EQ(shown()->menu.items.front().id, "account:primary");
  EXPECT_EQ(occurrences(log(), "tray menu rebuild failed"), 2U);
}

// Differs from a failed build: here the new signature is kept although set_menu failed, so the
// second refresh sees no change and neither warns nor retries.
TEST_F(TrayTest, AFailedSetMenuWarnsOnceAndWaitsForTheNextChange) {
  add_account("primary", "Büro", /*paired=*/false);
  build_app();
  create();
  set_token("primary", "token");
  trays_->fail("set_menu");
  refresh_now();
  refresh_now();
  EXPECT_EQ(occurrences(log(), "warning tray menu rebuild failed: set_menu refused"), 1U) << log();
  EXPECT_EQ(trays_->count("set_menu"), 1U);
  EXPECT_EQ(shown()->menu.items, fixed_items()) << "the old menu stays";

  // Changes the signature from "|primary=Büro" to "primary|primary=Büro", which triggers the next
  // attempt. The failure was set for one call only, so this one succeeds without heal().
  context_->settings.with([](auto& s) { s.active_account = "primary"; });
  refresh_now();
  EXPECT_EQ(trays_->count("set_menu"), 2U);
  EXPECT_TRUE(shown()->menu.items.front().checked);
}

TEST_F(TrayTest, AFailedIconDecodeIsLoggedAndTheStateStaysRecorded) {
  add_account("primary", "Büro");
  build_app();
  create();
  auto engine = open_fine("primary");
  // Fails a single decode. As the state is recorded all the same, the icon stays at Normal until
  // the next change of state, while the tooltip is set independently of it.
  trays_->fail("decode_png");
  engine.pause();
  refresh_now();
  EXPECT_EQ(occurrences(log(), "warning tray icon swap failed: decode_png refused"), 1U) << log();
  EXPECT_EQ(state_->recorded_state.load(), static_cast<std::uint8_t>(TrayIconState::Paused));
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert") << "tooltip still set";
  EXPECT_EQ(shown()->icon, icon(TrayIconState::Normal));
  trays_->forget_calls();
  refresh_now();
  EXPECT_TRUE(trays_->calls().empty()) << "not retried until the state changes";
}

TEST_F(TrayTest, ATrayThatCannotBeBuiltFailsCreationAndStartsNothing) {
  add_account("primary", "Büro");
  // Every facility call that building the tray makes fails once in turn. The account item is
  // needed because check_item and the separator after the accounts occur only with one.
  for (const char* operation :
       {"new_menu", "check_item", "item", "append", "separator", "decode_png", "build"}) {
    SCOPED_TRACE(operation);
    // A fresh facility and app for each round, so that no failure or tray of the round before is
    // left over; it is installed before the app is built.
    trays_ = std::make_shared<shell::testing::RecordingTrays>();
    shell::install_tray_facility(trays_);
    build_app();
    // As if a token read had run (the tray is made only once in the
    // program, before any read): the menu gets its account item.
    state_->set_known_tokens({{"primary", true}});
    trays_->fail(operation);
    // Compared after the failure: neither the refresh loop nor a token read may have been started
    // for a tray that does not exist.
    const auto spawned = runtime_->spawned();
    const auto spawned_blocking = runtime_->spawned_blocking();
    const auto created = create_tray(app());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().full_text(), std::string(operation) + " refused");
    EXPECT_EQ(runtime_->spawned(), spawned);
    EXPECT_EQ(runtime_->spawned_blocking(), spawned_blocking);
    EXPECT_EQ(shown(), nullptr);
  }
}

TEST_F(TrayTest, TheLoopRefreshesAtOnceThenFiveSecondsAfterEachRefresh) {
  add_account("primary", "Büro");
  build_app();
  ASSERT_TRUE(create_tray(app()));
  auto engine = open_fine("primary");
  engine.pause();
  // The queue has not run yet, so the pause is not visible: creation alone does not refresh.
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur");
  runtime_->run_queued();  // the loop's task: its first refresh at once
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");
  EXPECT_EQ(runtime_->pending_timers(), 1U) << "one timer, no waiting thread";

  engine.resume();
  // One millisecond short of the interval: 4,999 ms must not fire the timer, and the further 1 ms
  // makes it due at exactly 5,000.
  clock_.advance(std::chrono::milliseconds(4'999));
  runtime_->fire_due_timers();
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");
  clock_.advance(std::chrono::milliseconds(1));
  runtime_->fire_due_timers();
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur");
  // The refresh has set the next timer; the count stays at 1, so timers neither pile up nor run
  // out.
  EXPECT_EQ(runtime_->pending_timers(), 1U);

  engine.pause();
  // Moves the clock in steps of one second up to five, so the timer becomes due on the last step.
  runtime_->advance(clock_, std::chrono::seconds(5), std::chrono::seconds(1));
  EXPECT_EQ(shown()->tooltip, "Quilo Ruzorur \xE2\x80\x94 Sync pausiert");
  EXPECT_EQ(runtime_->pending_timers(), 1U);
}

}  // namespace
}  // namespace QuiloRuzorur::tray::testing
