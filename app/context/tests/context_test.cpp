// AppContext: the active-account slots and activate, with real runtimes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts_fixture.hpp"

namespace QuiloRuzorur::context::testing {
namespace {

using AppContextTest = AccountsTest;

// Which account the handles in the active slots belong to, told apart by a
// marker each account's store and engine carry.
struct ActiveAccount {
  std::optional<std::string> store;
  std::optional<std::string> engine;
  // Every account of the fixture points at the same fake service, so this shows only that the slot
  // is filled, not whose client is in it.
  std::optional<std::string> api;
};

// The store takes the marker as a key-value row and the engine as its last error, since those can
// be read back through the handles. A failed ASSERT_TRUE leaves only this helper: the engine stays
// unmarked and the calling test goes on.
void mark(const AccountRuntime& runtime, const std::string& name) {
  ASSERT_TRUE(runtime.store.set_kv("owner", name));
  runtime.engine.set_last_error(name);
}

ActiveAccount active(const AppContext& context) {
  ActiveAccount found;
  if (auto store = context.active_store.get()) found.store = store->get_kv("owner").value();
  if (auto engine = context.active_engine.get()) found.engine = engine->status().last_error;
  if (auto api = context.active_api.get()) found.api = api->base_url().str();
  return found;
}

TEST_F(AppContextTest, SlotsStartEmptyAndActivateFillsThemWithoutTouchingAccountsOrSettings) {
  EXPECT_FALSE(context_->active_store.get());
  EXPECT_FALSE(context_->active_api.get());
  EXPECT_FALSE(context_->active_engine.get());

  // A runtime opened into another context is in no map of this one.
  AppContext elsewhere(QuiloRuzorur::settings::Settings{});
  // Opening through `elsewhere` still hands the runtime to the fixture, which shuts it down at the
  // end of the test.
  auto runtime = open(elsewhere, account("work"));
  ASSERT_TRUE(runtime);
  mark(*runtime, "work");

  context_->activate(*runtime);
  context_->activate(*runtime);  // a second time changes nothing

  const auto found = active(*context_);
  EXPECT_EQ(found.store, "work");
  EXPECT_EQ(found.engine, "work");
  EXPECT_EQ(found.api, quilo_->base_url());
  EXPECT_TRUE(context_->accounts.get().empty());
  EXPECT_EQ(context_->settings.get().active_account, std::nullopt);
}

TEST_F(AppContextTest, ACopiedEngineHandleOutlivesItsSlot) {
  auto first = open(account("first"));
  auto second = open(account("second"));
  ASSERT_TRUE(first && second);
  mark(*first, "first");
  mark(*second, "second");
  context_->activate(*first);

  // From here the test holds its own handle, so neither the switch to `second` nor the emptied
  // slot may affect it.
  auto copied = context_->active_engine.get();
  context_->activate(*second);
  EXPECT_EQ(active(*context_).engine, "second");
  context_->active_engine.set(std::nullopt);

  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->status().last_error, "first");
  copied->pause();
  // The pause went through the copy and shows through `first`, so both handles reach one engine.
  EXPECT_TRUE(first->engine.is_paused());
  EXPECT_FALSE(second->engine.is_paused());
}

TEST_F(AppContextTest, AReopenLeavesTheSlotsWithTheHandlesActivatedLast) {
  auto first = open(account("work"));
  ASSERT_TRUE(first);
  mark(*first, "first opening");
  context_->activate(*first);

  auto second = open(account("work"));
  ASSERT_TRUE(second);
  // Only the engine gets a new marker: both openings use the id "work" and so the same database
  // file, where a new "owner" row would replace the old one.
  second->engine.set_last_error("second opening");

  EXPECT_EQ(active(*context_).engine, "first opening");
  context_->activate(context_->accounts.get().at("work"));
  EXPECT_EQ(active(*context_).engine, "second opening");
}

#ifndef NDEBUG
TEST(AppContextLockTest, TakingASecondFieldsMutexWhileHoldingOneStops) {
  AppContext context(QuiloRuzorur::settings::Settings{});
  // EXPECT_DEATH runs the statement in a child process, so this process never holds the settings
  // mutex here and `context` stays usable below.
  EXPECT_DEATH(context.settings.with([&](auto&) { (void)context.accounts.get(); }),
               "second context mutex");
  // One after the other is the way.
  context.settings.with([](auto& settings) { settings.paused = true; });
  EXPECT_TRUE(context.accounts.get().empty());
  EXPECT_TRUE(context.settings.get().paused);
}
#endif

}  // namespace
}  // namespace QuiloRuzorur::context::testing
