// The single-instance socket against real Unix sockets: a peer that
// connects and says nothing holds up neither the listener nor a later
// launch, and a launch whose primary cannot be asked ends with the reason.
// Time-outs are short and injected; nothing sleeps.
#include "quilo_ruzorur/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zavo_core/unique_fd.hpp"

namespace QuiloRuzorur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavo_core::UniqueFd;

constexpr auto kGenerousWait = 60s;

sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A peer that connects and sends nothing.
UniqueFd silent_peer(const fs::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(socket);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  return fd;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    char pattern[] = "/tmp/quilo-instance-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  ~SingleInstanceTest() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  [[nodiscard]] fs::path socket() const { return folder_ / "instance.sock"; }

  // The launch's outcome, or nothing when it did not end within the
  // generous bound (it runs on a thread of its own so that a hang fails
  // the test instead of stopping it).
  static std::optional<zavo_core::Result<void>> launch(const fs::path& folder,
                                                       std::chrono::milliseconds patience) {
    auto outcome = std::make_shared<std::promise<zavo_core::Result<void>>>();
    auto ended = outcome->get_future();
    std::thread([folder, patience, outcome] {
      const auto second = SingleInstance::acquire(folder);
      EXPECT_EQ(second.role(), SingleInstance::Role::Secondary);
      outcome->set_value(second.wake_primary(patience));
    }).detach();
    if (ended.wait_for(kGenerousWait) != std::future_status::ready) return std::nullopt;
    return ended.get();
  }

  fs::path folder_;
};

TEST_F(SingleInstanceTest, SilentPeersHoldUpNeitherTheListenerNorLaterLaunches) {
  auto first = SingleInstance::acquire(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  std::atomic<int> woken{0};
  // Silent peers keep their place far longer than the test runs.
  ASSERT_TRUE(first.listen([&] { ++woken; }, std::chrono::hours(1)));

  // More silent peers than the listener keeps and than its queue holds.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(silent_peer(socket()));
  for (int launch_number = 1; launch_number <= 3; ++launch_number) {
    const auto outcome = launch(folder_, 30s);
    ASSERT_TRUE(outcome.has_value()) << "launch " << launch_number << " did not end";
    EXPECT_TRUE(*outcome) << outcome->error().text();
    EXPECT_EQ(woken.load(), launch_number);
    silent.push_back(silent_peer(socket()));
  }
}

TEST_F(SingleInstanceTest, APeerThatStaysSilentIsClosedAfterItsTimeOut) {
  auto first = SingleInstance::acquire(folder_);
  ASSERT_TRUE(first.listen([] {}, 50ms));
  const UniqueFd peer = silent_peer(socket());
  pollfd entry{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kGenerousWait / 1ms)), 1) << "never closed";
  char byte = 0;
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0);
}

// The first instance holds the lock, but what listens on its socket (if
// anything) never answers: the launch gives up within its patience and says
// why.
TEST_F(SingleInstanceTest, ALaunchWhoseFirstInstanceCannotBeAskedEndsWithTheReason) {
  auto first = SingleInstance::acquire(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);

  auto outcome = launch(folder_, 300ms);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text(), "the running client did not take the connection within 0.3 s");

  // A socket whose owner never accepts and never reads.
  const UniqueFd deaf(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(socket());
  ASSERT_EQ(::bind(deaf.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(deaf.get(), 4), 0);
  outcome = launch(folder_, 300ms);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text(), "the running client did not answer within 0.3 s");
}

}  // namespace
}  // namespace QuiloRuzorur
