// Rebuild requests through the real socket, on the real domain manager
// stand-in in the temporary HOME's group folder.
#include <cstdlib>

#include "fixture.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "zavo_bridge/fileprovider.h"
#include "zavo_testing/line_client.hpp"

namespace QuiloRuzorur::fpipc::testing {
namespace {

class RebuildTest : public FpipcTest {
 protected:
  RebuildTest() {
    context_->settings.with([](auto& settings) {
      QuiloRuzorur::settings::AccountSettings account;
      account.id = "idle";
      account.label = "Idle account";
      settings.accounts.push_back(account);
    });
    server_ = Server::start(context_, ServerOptions{});
    EXPECT_NE(server_, nullptr) << log();
  }

  [[nodiscard]] std::string ask(const std::string& account) const {
    return zavo_testing::line::exchange(server_->socket_path(),
                                        R"({"op":"rebuild","account":")" + account + "\"}\n")
        .value();
  }

  [[nodiscard]] static std::string list() {
    char* text = zavo_fp_list(nullptr);
    std::string out = text == nullptr ? "<null>" : text;
    std::free(text);
    return out;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(RebuildTest, AnAccountWithoutTokenOrRuntimeIsRebuilt) {
  ASSERT_TRUE(fileprovider::register_domain("other", "Other"));
  ASSERT_TRUE(fileprovider::register_domain("idle", "Old label"));
  EXPECT_EQ(ask("idle"), "{\"ok\":true}\n");
  // Removed and added again: now behind the other domain.
  EXPECT_EQ(list(), fileprovider::domain_id("other") + "\n" + fileprovider::domain_id("idle"));
  EXPECT_TRUE(log_shows("info FileProvider domain rebuilt account=idle"));
}

TEST_F(RebuildTest, AnUnknownAccountTouchesNoDomain) {
  ASSERT_TRUE(fileprovider::register_domain("x2", "X"));
  EXPECT_EQ(ask("x"), R"({"ok":false,"error":"unknown account x","kind":"other"})"
                      "\n");
  EXPECT_EQ(ask("IDLE"), R"({"ok":false,"error":"unknown account IDLE","kind":"other"})"
                         "\n");
  EXPECT_EQ(list(), fileprovider::domain_id("x2"));
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
