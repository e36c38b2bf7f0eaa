// Rebuild requests through the real socket, on the real domain manager
// stand-in in the temporary HOME's group folder.
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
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

// Counts answers until `expected` have come.
class Answers {
 public:
  explicit Answers(int expected) : expected_(expected) {}
  std::function<void(Response)> take() {
    return [this](Response response) {
      std::lock_guard lock(mutex_);
      texts_.push_back(response.serialise());
      if (static_cast<int>(texts_.size()) == expected_) all_.notify_all();
    };
  }
  [[nodiscard]] std::vector<std::string> wait() {
    std::unique_lock lock(mutex_);
    all_.wait_for(lock, kGenerousWait,
                  [&] { return static_cast<int>(texts_.size()) >= expected_; });
    return texts_;
  }

 private:
  int expected_;
  std::mutex mutex_;
  std::condition_variable all_;
  std::vector<std::string> texts_;
};

// A thousand requests at once while the platform call hangs: they join one
// rebuild on one blocking thread, the runtime's other blocking work runs
// meanwhile (its pool has four threads here), and every request is answered
// once the rebuild ends. A request after that starts a rebuild of its own.
TEST_F(RebuildTest, AThousandRequestsAtOnceShareOneRebuildAndHoldUpNoOtherWork) {
  context::PoolRuntime::Options options;
  options.blocking.max_threads = 4;
  auto runtime = std::make_shared<context::PoolRuntime>(options);
  context::install_runtime(runtime);
  // The platform call waits at the gate.
  auto held = std::make_shared<Gate>();
  DomainRebuilds rebuilds([held](std::string_view, std::string_view) -> DomainRebuilds::Outcome {
    held->enter();
    return {};
  });

  constexpr int kRequests = 1'000;
  Answers answers(kRequests);
  for (int i = 0; i < kRequests; ++i) do_rebuild(*context_, "idle", answers.take(), rebuilds);
  ASSERT_TRUE(held->wait_until_inside(1));
  std::vector<std::promise<void>> others(8);
  for (auto& other : others) runtime->spawn_blocking([&other] { other.set_value(); });
  for (auto& other : others) {
    EXPECT_EQ(other.get_future().wait_for(kGenerousWait), std::future_status::ready);
  }

  held->open();
  const auto texts = answers.wait();
  EXPECT_EQ(texts, std::vector<std::string>(kRequests, "{\"ok\":true}\n"));
  EXPECT_EQ(held->entered(), 1);
  Answers later(1);
  do_rebuild(*context_, "idle", later.take(), rebuilds);
  EXPECT_EQ(later.wait(), std::vector<std::string>{"{\"ok\":true}\n"});
  EXPECT_EQ(held->entered(), 2);
  context::install_runtime(nullptr);
  runtime->shut_down();
}

// Through the socket: the requests wait for the rebuild without holding the
// server's workers, and each gets its reply when it ends.
TEST_F(RebuildTest, RequestsOverTheSocketAreAnsweredWhenTheSharedRebuildEnds) {
  server_.reset();
  auto held = std::make_shared<Gate>();
  auto rebuilds = std::make_shared<DomainRebuilds>(
      [held](std::string_view, std::string_view) -> DomainRebuilds::Outcome {
        held->enter();
        return {};
      });
  ServerOptions options;
  options.handlers.rebuild = [rebuilds](const SharedContext& context,
                                        const Request::Rebuild& request,
                                        OpHandlers::Answer answer) {
    do_rebuild(
        *context, request.account,
        [answer = std::move(answer)](Response response) { answer(std::move(response)); },
        *rebuilds);
  };
  server_ = Server::start(context_, options);
  ASSERT_NE(server_, nullptr) << log();

  std::vector<zavo_testing::line::Client> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(zavo_testing::line::Client::connect(server_->socket_path()).value());
    ASSERT_TRUE(clients.back().send(R"({"op":"rebuild","account":"idle"})"
                                    "\n"));
  }
  ASSERT_TRUE(held->wait_until_inside(1));
  // Other requests are served meanwhile.
  EXPECT_EQ(ask("nobody"), R"({"ok":false,"error":"unknown account nobody","kind":"other"})"
                           "\n");
  held->open();
  for (auto& client : clients)
    EXPECT_EQ(client.read_until_closed().value_or("none"), "{\"ok\":true}\n");
  EXPECT_EQ(held->entered(), 1);
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
