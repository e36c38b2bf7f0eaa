// ContextTest plus the fake Quilo service and an AppContext: accounts are
// opened for real (store in the temporary HOME, client on 127.0.0.1, engine
// with its run loop), and every engine opened is shut down and awaited when
// the test ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/context.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace QuiloRuzorur::context::testing {

constexpr auto kGenerousWait = std::chrono::seconds(60);

class AccountsTest : public ContextTest {
 protected:
  AccountsTest() {
    zavo_testing::quilo::FakeQuilo::Options options;
    options.clock = &clock_;
    quilo_ = zavo_testing::quilo::FakeQuilo::start(options).value();
    context_ = std::make_unique<AppContext>(QuiloRuzorur::settings::Settings{});
  }
  ~AccountsTest() override {
    for (const auto& runtime : opened_) {
      EXPECT_TRUE(runtime.shut_down(kGenerousWait)) << "a run loop did not end";
    }
  }

  [[nodiscard]] QuiloRuzorur::settings::AccountSettings account(const std::string& id) const {
    QuiloRuzorur::settings::AccountSettings account;
    account.id = id;
    account.label = "Label of " + id;
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / "Quilo Ruzorur";
    account.paused = false;
    account.mappings.clear();
    return account;
  }

  // open_account, with the runtime kept for the shut-down at the end.
  zavo_core::Result<AccountRuntime> open(AppContext& context,
                                         const QuiloRuzorur::settings::AccountSettings& account) {
    auto opened = open_account(context, account, quilo_->token());
    if (opened) opened_.push_back(*opened);
    return opened;
  }
  zavo_core::Result<AccountRuntime> open(const QuiloRuzorur::settings::AccountSettings& account) {
    return open(*context_, account);
  }

  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  std::unique_ptr<AppContext> context_;
  std::vector<AccountRuntime> opened_;
};

}  // namespace QuiloRuzorur::context::testing
