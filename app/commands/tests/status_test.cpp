// The status commands on real accounts: engines with their run loops against
// the fake service, real SQLite stores, the domain manager stand-in.
#include "quilo_ruzorur/commands/status.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "zavo_platform/fileprovider.hpp"
#include "zavo_state/store.hpp"

namespace QuiloRuzorur::commands {
namespace {

using StatusTest = CommandsTest;

// Compared as dumped text, so key order counts as much as the values. Times, errors and the
// current transfer are null when absent, while counters and the cursor are 0.
constexpr const char* kDefaultStatus =
    R"({"running":false,"paused":false,"last_error":null,"pending_jobs":0,"cursor":0,)"
    R"("last_poll_at":null,"last_sync_at":null,"items_synced":0,"bytes_transferred":0,)"
    R"("auth_ok":false,"offline":false,"current_transfer":null,"open_conflicts":0,)"
    R"("pending_folder_decisions":0,"safety":{"started_at":null,"in_initial_grace":false,)"
    R"("pending_deletes":0,"recent_propagated_deletes":0,"tripped_alert":null}})";

TEST_F(StatusTest, WithoutActiveHandlesTheReadsAnswerDefaultsAndPauseOnlyRefreshesTheTray) {
  EXPECT_EQ(get_status(*context_).dump(), kDefaultStatus);
  EXPECT_EQ(get_activity_log(*context_).value().dump(), "[]");
  pause_sync(*context_, desktop_);
  resume_sync(*context_, desktop_);
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"refresh_tray", "refresh_tray"}));
}

// Both engines are open but only `a` is activated, so `b` shows whether a pause spreads too far.
TEST_F(StatusTest, PauseSyncPausesOnlyTheActiveEngineAndSavesNothing) {
  use_accounts({account("a"), account("b")});
  const auto a = open(account("a"));
  const auto b = open(account("b"));
  context_->activate(a);
  // Saved first to have a baseline: the file must stay byte for byte the same through pausing and
  // resuming.
  ASSERT_TRUE(context_->settings.with([](const settings::Settings& s) { return s.save(); }));
  const std::string saved = read_file(app_dir() / "settings.json");

  // The second pause must leave the engine paused rather than toggle it, and it refreshes the tray
  // again, hence the count of 2 below.
  pause_sync(*context_, desktop_);
  pause_sync(*context_, desktop_);

  const auto status = get_status(*context_);
  EXPECT_TRUE(status["paused"].get<bool>());
  // With sorted keys the first would be "auth_ok".
  EXPECT_EQ(status.begin().key(), "running");  // record order, not sorted
  EXPECT_FALSE(b.engine.status().paused);
  EXPECT_EQ(read_file(app_dir() / "settings.json"), saved);
  // The pause lives in the engine alone; the settings in memory do not take it over either.
  EXPECT_FALSE(context_->settings.get().accounts.front().paused);
  EXPECT_EQ(desktop_.count("refresh_tray"), 2U);

  resume_sync(*context_, desktop_);
  EXPECT_FALSE(get_status(*context_)["paused"].get<bool>());
  EXPECT_EQ(read_file(app_dir() / "settings.json"), saved);
}

TEST_F(StatusTest, TheActivityLogIsTheHundredNewestJobsWithSortedKeys) {
  auto store = zavo_state::store::Store::open(home_ / "jobs.db", clock_).value();
  context_->active_store.set(store);
  EXPECT_EQ(get_activity_log(*context_).value().dump(), "[]");
  // Ids run from 1 to 150, so the newest hundred are 150 down to 51 (150 - 100 + 1).
  for (int i = 1; i <= 150; ++i) {
    ASSERT_TRUE(store.enqueue_job("download", R"({"kind":"download","item_ulid":"x"})"));
  }

  const auto log = get_activity_log(*context_).value();

  ASSERT_EQ(log.size(), 100U);
  // An entry has five fields; the payload given to enqueue_job is not among them.
  EXPECT_EQ(log.front().dump(),
            R"({"attempts":0,"id":150,"kind":"download","last_error":null,"state":"pending"})");
  EXPECT_EQ(log.back()["id"], 51);
  // Each id is exactly one below its predecessor, which rules out gaps, duplicates and a wrong
  // order between the two ends.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["id"].get<std::int64_t>() + 1, log[i - 1]["id"].get<std::int64_t>());
  }
}

TEST_F(StatusTest, SettingsViewReportsTheFileProviderRootOrFallsBackToTheSyncRoot) {
  auto a = account("a");
  // The byte 0xFF is never valid in UTF-8. The literal is split because the following "a" would
  // otherwise be read as another hex digit of the escape.
  a.sync_root = home_ /
                "Quilo\xff"
                "a";
  use_accounts({a, account("b")});
  ASSERT_TRUE(settings::store_token(keychain_, "a", "token-a"));
  // In the JSON text the invalid byte becomes U+FFFD, encoded as EF BF BD; the path itself keeps
  // its original byte.
  const std::string root_text = home_.string() +
                                "/Quilo\xEF\xBF\xBD"
                                "a";

  // Not managed: no domain, so the lookup fails and the sync root stands in.
  auto view = get_settings(*context_, keychain_);
  EXPECT_EQ(view.dump(), R"({"api_base_url":")" + quilo_->base_url() + R"(","sync_root":")" +
                             root_text +
                             R"(","poll_interval_secs":60,"paired":true,"files_path":")" +
                             root_text + R"(","files_path_is_managed":false})");

  // Managed: the domain's root as its serving side reported it to the stand-in.
  ASSERT_TRUE(context::file_provider()->register_domain("a", "Label of a"));
  const fs::path finder_root = home_ / "Library" / "CloudStorage" / "Quilo-a";
  {
    zavo_platform::fileprovider::DomainManager manager;
    std::promise<std::optional<zavo_platform::fileprovider::Error>> reported;
    // The outcome arrives through a callback, so the test waits on the future before it reads the
    // view again; an empty optional means no error.
    manager.report_storage(context::domain_identifier("a"), {finder_root, std::nullopt},
                           [&reported](auto error) { reported.set_value(std::move(error)); });
    ASSERT_FALSE(reported.get_future().get().has_value());
  }
  view = get_settings(*context_, keychain_);
  EXPECT_EQ(view["files_path"], finder_root.string());
  EXPECT_TRUE(view["files_path_is_managed"].get<bool>());

  // A token that cannot be read counts as not paired.
  keychain_.set_mode(settings::MemoryKeychain::Mode::Failing);
  // The token is still stored; only reading it fails, and the view answers "not paired" instead of
  // an error.
  EXPECT_FALSE(get_settings(*context_, keychain_)["paired"].get<bool>());

  // No active account: not paired, the sync root as files path.
  context_->settings.with([](settings::Settings& s) { s.active_account.reset(); });
  // Reading works again and the token of `a` is still there, so "not paired" below can only come
  // from the missing active account.
  keychain_.set_mode(settings::MemoryKeychain::Mode::Working);
  view = get_settings(*context_, keychain_);
  EXPECT_FALSE(view["paired"].get<bool>());
  EXPECT_EQ(view["files_path"], root_text);
  EXPECT_FALSE(view["files_path_is_managed"].get<bool>());
}

}  // namespace
}  // namespace QuiloRuzorur::commands
