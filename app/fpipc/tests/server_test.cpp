// The server and its frame over a real Unix socket, with stub op handlers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "fixture.hpp"
#include "zavo_testing/gate.hpp"
#include "zavo_testing/line_client.hpp"

namespace QuiloRuzorur::fpipc::testing {
namespace {

using zavo_testing::line::Client;

const std::string kFetch = R"({"op":"fetch","account":"a","ulid":"u"})";
const std::string kFetched = "{\"ok\":true,\"path\":\"/cache/u\"}\n";

// Holds the ops that a test makes slow until it opens; opens when it goes,
// so that a failed test still lets the server end.
using zavo_testing::Gate;

// Connects and sends `request` (its line feed included); the client waits
// for the reply.
Client send_request(const fs::path& socket, const std::string& request) {
  auto client = Client::connect(socket).value();
  EXPECT_TRUE(client.send(request));
  return client;
}

class ServerTest : public FpipcTest {
 protected:
  ServerTest() {
    // The stubs take any id and account; the ops without a stub stay unset.
    options_.handlers.precheck = nullptr;
    options_.handlers.create = nullptr;
    options_.handlers.modify = nullptr;
    options_.handlers.rebuild = nullptr;
    // A request for the item "slow" waits at the gate.
    options_.handlers.fetch = [this](const SharedContext&, const Request::Fetch& request) {
      ++fetches_;
      if (request.ulid == "slow") gate_.enter();
      return zavo_core::Result<Response>(Response::with_path("/cache/" + request.ulid));
    };
    options_.handlers.thumbnail = [this](const SharedContext&, const Request::Thumbnail& request) {
      if (request.ulid == "slow") gate_.enter();
      return zavo_core::Result<Response>(
          zavo_core::fail(zavo_core::ErrorChain(zavo_core::error::Error::NotFound{})));
    };
    options_.handlers.remove = [](const SharedContext&, const Request::Delete&) {
      return zavo_core::Result<Response>(
          zavo_core::fail(zavo_core::ErrorChain(DiskFull{"voll\nganz"}).context("löschen")));
    };
  }

  void start() {
    server_ = Server::start(context_, options_);
    ASSERT_NE(server_, nullptr) << log();
  }

  [[nodiscard]] fs::path socket() const { return server_->socket_path(); }

  ServerOptions options_;
  std::atomic<int> fetches_{0};
  std::unique_ptr<Server> server_;
  Gate gate_;  // opens before the server goes
};

TEST_F(ServerTest, AnswersOneLineWhetherThePeerEndsItsSideOrNot) {
  start();
  const std::string reply = "{\"ok\":true,\"path\":\"/cache/u\"}\n";
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch + "\n", /*keep_open=*/true).value(),
            reply);
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(),
            reply);  // no line feed, side ended
  EXPECT_EQ(zavo_testing::line::exchange(socket(), "  " + kFetch + "\r\n").value(), reply);
  // The second line is never read.
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch + "\n" + kFetch + "\n", true).value(),
            reply);
  EXPECT_EQ(fetches_.load(), 4);
}

TEST_F(ServerTest, AnswersFaultsAndFailuresWithTheirExactReplies) {
  start();
  EXPECT_EQ(zavo_testing::line::exchange(socket(), "").value(),
            "{\"ok\":false,\"error\":\"malformed request: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal at line 1 column 0\"}\n");
  EXPECT_EQ(zavo_testing::line::exchange(socket(), R"({"op":"thumbnail","account":"a","ulid":"u"})")
                .value(),
            "{\"ok\":false,\"error\":\"not found\",\"kind\":\"not_found\"}\n");
  EXPECT_EQ(zavo_testing::line::exchange(
                socket(), R"({"op":"delete","account":"a","ulid":"u","is_folder":false})")
                .value(),
            "{\"ok\":false,\"error\":\"löschen\",\"kind\":\"disk_full\"}\n");
  EXPECT_EQ(zavo_testing::line::exchange(socket(), R"({"op":"rebuild","account":"a"})").value(),
            "{\"ok\":false,\"error\":\"rebuild is not available\",\"kind\":\"other\"}\n");
  EXPECT_TRUE(log_shows("debug thumbnail failed: not found account=a ulid=u"));
  EXPECT_TRUE(log_shows("warning delete failed: löschen account=a ulid=u"));
  EXPECT_EQ(log().find("rebuild"), std::string::npos);
}

TEST_F(ServerTest, AFailedPrecheckIsAnsweredWithoutRunningTheOp) {
  options_.handlers.precheck = [](const SharedContext&,
                                  const Request& request) -> zavo_core::Result<void> {
    if (std::holds_alternative<Request::Fetch>(request.op)) {
      return zavo_core::fail(zavo_core::ErrorChain(zavo_core::error::Error::Unauthorized{}));
    }
    return {};
  };
  start();
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(),
            "{\"ok\":false,\"error\":\"unauthorized\",\"kind\":\"unauthorized\"}\n");
  EXPECT_TRUE(log_shows("warning fetch failed: unauthorized account=a ulid=u"));
  EXPECT_EQ(fetches_.load(), 0);
}

TEST_F(ServerTest, ClosesWithoutReplyOnInvalidUtf8) {
  start();
  EXPECT_EQ(zavo_testing::line::exchange(socket(), "{\"op\":\"fetch\xff\"}\n").value(), "");
  EXPECT_TRUE(log_shows("debug FileProvider IPC request failed: request is not valid UTF-8"));
  EXPECT_EQ(fetches_.load(), 0);
}

TEST_F(ServerTest, APeerGoneBeforeTheReplyLetsTheOpFinishAndRaisesNoSigpipe) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  options_.handlers.fetch = [&](const SharedContext&, const Request::Fetch&) {
    released.wait();
    finished = true;
    return zavo_core::Result<Response>(Response::with_path(std::string(64 * 1024, 'p')));
  };
  start();
  {
    auto client = Client::connect(socket()).value();
    ASSERT_TRUE(client.send(kFetch + "\n"));
  }  // the peer is gone
  release.set_value();
  EXPECT_TRUE(log_shows("debug FileProvider IPC request failed:"));
  EXPECT_TRUE(finished.load());
}

TEST_F(ServerTest, PreparesItsFoldersAndAnOwnerOnlySocket) {
  const fs::path shared = shared_dir();
  fs::create_directories(shared / "fp-cache" / "old");
  std::ofstream(shared / "fp-cache" / "stale") << "x";
  fs::create_directories(shared / "fp-upload" / "staged");
  fs::create_directories(shared / "fp-thumbs");
  std::ofstream(shared / "fp-thumbs" / "A.img") << "img";
  std::ofstream(shared / "fp.sock") << "left by a crashed run";
  ::umask(0);

  start();
  EXPECT_TRUE(fs::is_directory(shared / "fp-cache"));
  EXPECT_TRUE(fs::is_empty(shared / "fp-cache"));
  EXPECT_FALSE(fs::exists(shared / "fp-upload"));
  EXPECT_TRUE(fs::exists(shared / "fp-thumbs" / "A.img"));
  struct stat info {};
  ASSERT_EQ(::stat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(log_shows("info FileProvider IPC listening path=\"" + socket().string() + "\""));
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(),
            "{\"ok\":true,\"path\":\"/cache/u\"}\n");
}

// The shared folder lists the accounts' databases and holds the socket: on
// a first start without any account the server makes it, the user's alone,
// and one that an earlier version left wider is narrowed.
TEST_F(ServerTest, TheSharedFolderIsOwnerOnlyWhoeverMadeItFirst) {
  const fs::path shared = shared_dir();
  const mode_t previous_mask = ::umask(022);
  const auto mode_of = [](const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return info.st_mode & 07777;
  };
  ASSERT_FALSE(fs::exists(shared));
  start();
  EXPECT_EQ(mode_of(shared), 0700u);
  EXPECT_EQ(mode_of(shared / "fp-cache"), 0700u);
  server_.reset();

  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  start();
  ::umask(previous_mask);
  EXPECT_EQ(mode_of(shared), 0700u);
}

TEST_F(ServerTest, SocketPathMustBeShorterThan104Bytes) {
  // "<dir>/fp.sock" of exactly 103 and 104 bytes.
  const auto dir_of_length = [&](std::size_t socket_length) {
    const std::string base = home_.string() + "/";
    return fs::path(base + std::string(socket_length - base.size() - 8, 'd'));
  };
  options_.shared_dir = dir_of_length(104);
  EXPECT_EQ(Server::start(context_, options_), nullptr);
  EXPECT_TRUE(
      log_shows("error FileProvider IPC socket unavailable: path must be shorter than SUN_LEN"));
  EXPECT_FALSE(fs::exists(options_.shared_dir / "fp.sock"));

  options_.shared_dir = dir_of_length(103);
  start();
  EXPECT_EQ(socket().string().size(), 103u);
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(),
            "{\"ok\":true,\"path\":\"/cache/u\"}\n");
}

TEST_F(ServerTest, AnIdleClientDoesNotHoldUpAnother) {
  start();
  const std::string answer = "{\"ok\":true,\"path\":\"/cache/u\"}\n";
  // Each exchange ends while the next client connects and waits, so some
  // of them meet a worker that has just answered and is watching the socket:
  // a client that then keeps quiet is left to the I/O thread.
  for (int round = 0; round < 20; ++round) {
    auto idle = Client::connect(socket()).value();
    EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), answer);
    EXPECT_EQ(
        zavo_testing::line::exchange(socket(), R"({"op":"thumbnail","account":"a","ulid":"u"})")
            .value(),
        "{\"ok\":false,\"error\":\"not found\",\"kind\":\"not_found\"}\n");
    ASSERT_TRUE(idle.send(kFetch + "\n"));
    EXPECT_EQ(idle.read_until_closed().value(), answer) << "round " << round;
  }
}

// A worker that has just answered takes the next connection itself; while it
// runs that op, however long, other connections are still accepted.
TEST_F(ServerTest, AnOpOnAWarmWorkerDoesNotHoldUpTheNextClient) {
  std::promise<void> slow_started;
  std::promise<void> release;
  auto released = release.get_future().share();
  options_.handlers.fetch = [&](const SharedContext&, const Request::Fetch& request) {
    if (request.ulid == "slow") {
      slow_started.set_value();
      released.wait();
    }
    return zavo_core::Result<Response>(Response::with_path("/cache/" + request.ulid));
  };
  start();
  const std::string answer = "{\"ok\":true,\"path\":\"/cache/u\"}\n";
  ASSERT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), answer);
  // Right after that answer: most likely taken by the worker that gave it.
  auto slow = Client::connect(socket()).value();
  ASSERT_TRUE(slow.send(R"({"op":"fetch","account":"a","ulid":"slow"})"
                        "\n"));
  ASSERT_EQ(slow_started.get_future().wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), answer);
  release.set_value();
  EXPECT_EQ(slow.read_until_closed().value(), "{\"ok\":true,\"path\":\"/cache/slow\"}\n");
}

// A reply larger than the socket's buffer is finished by the I/O thread,
// whether the line came at once or the peer sent it in pieces.
TEST_F(ServerTest, AReplyLargerThanTheSocketBufferArrivesWhole) {
  const std::string path(4 * 1024 * 1024, 'p');
  options_.handlers.fetch = [&](const SharedContext&, const Request::Fetch&) {
    return zavo_core::Result<Response>(Response::with_path(path));
  };
  start();
  const std::string expected = "{\"ok\":true,\"path\":\"" + path + "\"}\n";
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch + "\n").value(), expected);
  auto client = Client::connect(socket()).value();
  ASSERT_TRUE(client.send(kFetch.substr(0, 10)));
  ASSERT_TRUE(client.send(kFetch.substr(10) + "\n"));
  EXPECT_EQ(client.read_until_closed().value(), expected);
}

TEST_F(ServerTest, ALineWithoutLineFeedIsCappedAt1MiB) {
  start();
  auto client = Client::connect(socket()).value();
  ASSERT_TRUE(client.send(std::string(kMaxLineBytes, ' ')));
  EXPECT_EQ(client.read_until_closed().value(),
            "{\"ok\":false,\"error\":\"malformed request: request line longer than 1048576 "
            "bytes\"}\n");
  // A line just below the cap is read.
  EXPECT_EQ(zavo_testing::line::exchange(
                socket(), std::string(kMaxLineBytes - kFetch.size() - 1, ' ') + kFetch + "\n")
                .value(),
            "{\"ok\":true,\"path\":\"/cache/u\"}\n");
}

// The read time-out counts from the accept: a peer that sends nothing, stops
// half-way or trickles a byte at a time is closed once it has passed, and
// the others are served meanwhile.
TEST_F(ServerTest, SilentAndTricklingPeersAreClosedAfterTheReadTimeOut) {
  options_.read_timeout = std::chrono::milliseconds(300);
  start();
  auto silent = Client::connect(socket()).value();
  auto partial = send_request(socket(), "{\"op\":");
  auto trickling = Client::connect(socket()).value();
  std::atomic<bool> trickled_to_the_end{false};
  std::thread trickle([&, fd = trickling.fd()] {
    // Far more bytes than the time-out lets through at this pace.
    const std::string line = std::string(2000, ' ') + kFetch + "\n";
    for (const char byte : line) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    trickled_to_the_end = true;
  });
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), kFetched);
  EXPECT_TRUE(silent.closed_within(kGenerousWait));
  EXPECT_TRUE(partial.closed_within(kGenerousWait));
  EXPECT_EQ(trickling.read_until_closed().value(), "");
  trickle.join();
  EXPECT_FALSE(trickled_to_the_end.load());
  ASSERT_TRUE(log_shows("debug FileProvider IPC request failed: read timed out"));
  EXPECT_EQ(fetches_.load(), 1);
}

// Twice as many slow ops as either of the old fixed pools had workers: a
// fetch and a delete are still answered at once.
TEST_F(ServerTest, NoRequestWaitsBehindSlowOnes) {
  start();
  std::vector<Client> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(send_request(socket(), R"({"op":"fetch","account":"a","ulid":"slow"})"
                                          "\n"));
    slow.push_back(send_request(socket(), R"({"op":"thumbnail","account":"a","ulid":"slow"})"
                                          "\n"));
  }
  ASSERT_TRUE(gate_.wait_until_inside(32));
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), kFetched);
  EXPECT_EQ(zavo_testing::line::exchange(
                socket(), R"({"op":"delete","account":"a","ulid":"u","is_folder":false})")
                .value(),
            "{\"ok\":false,\"error\":\"löschen\",\"kind\":\"disk_full\"}\n");
  gate_.open();
  for (auto& client : slow) EXPECT_FALSE(client.read_until_closed().value().empty());
}

// The precheck of the largest request blocks; on the I/O thread that would
// stall every other peer.
TEST_F(ServerTest, TheLargestRequestDoesNotHoldUpSmallOnes) {
  options_.handlers.precheck = [this](const SharedContext&,
                                      const Request& request) -> zavo_core::Result<void> {
    const auto* fetch = std::get_if<Request::Fetch>(&request.op);
    if (fetch != nullptr && fetch->account == "large") gate_.enter();
    return {};
  };
  start();
  const std::string head = R"({"op":"fetch","account":"large","ulid":"u","padding":")";
  const std::string largest = head + std::string(kMaxLineBytes - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(largest.size(), kMaxLineBytes);
  auto large = send_request(socket(), largest);
  ASSERT_TRUE(gate_.wait_until_inside(1));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), kFetched);
  }
  gate_.open();
  EXPECT_EQ(large.read_until_closed().value(), kFetched);
}

TEST_F(ServerTest, AMegabyteFieldIsCutInTheLog) {
  start();
  const std::string account(kMaxLineBytes - 100, 'a');
  EXPECT_EQ(zavo_testing::line::exchange(socket(), R"({"op":"delete","account":")" + account +
                                                       R"(","ulid":"u","is_folder":false})")
                .value(),
            "{\"ok\":false,\"error\":\"löschen\",\"kind\":\"disk_full\"}\n");
  ASSERT_TRUE(log_shows("warning delete failed: löschen account=" + std::string(256, 'a') +
                        "\xE2\x80\xA6(+" + std::to_string(account.size() - 256) +
                        " bytes) ulid=u"));
  EXPECT_LT(log().size(), 4096u);
}

// At the cap, the connection that has waited longest for its line makes way;
// while every connection runs an op, a new peer waits and is served once
// one has ended.
TEST_F(ServerTest, AtTheCapAnIdleConnectionMakesWayAndBusyOnesAreWaitedFor) {
  options_.max_connections = 2;
  start();
  auto oldest = Client::connect(socket()).value();
  ASSERT_TRUE(oldest.send("{"));
  auto newer = Client::connect(socket()).value();
  EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), kFetched);
  EXPECT_EQ(oldest.read_until_closed().value(), "");
  ASSERT_TRUE(log_shows("closed for a new connection: too many open"));
  ASSERT_TRUE(newer.send(kFetch + "\n"));
  EXPECT_EQ(newer.read_until_closed().value(), kFetched);

  const std::string slow_fetch = R"({"op":"fetch","account":"a","ulid":"slow"})"
                                 "\n";
  auto first = send_request(socket(), slow_fetch);
  auto second = send_request(socket(), slow_fetch);
  ASSERT_TRUE(gate_.wait_until_inside(2));
  auto waiting = send_request(socket(), kFetch + "\n");
  gate_.open();
  EXPECT_EQ(waiting.read_until_closed().value(), kFetched);
  EXPECT_EQ(first.read_until_closed().value(), "{\"ok\":true,\"path\":\"/cache/slow\"}\n");
  EXPECT_EQ(second.read_until_closed().value(), "{\"ok\":true,\"path\":\"/cache/slow\"}\n");
}

int open_descriptors() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A flood of idle connections neither uses up the process's descriptors nor
// keeps an ordinary request out.
TEST_F(ServerTest, TwoThousandIdleConnectionsLeaveRoomForAFetch) {
  constexpr int kIdle = 2000;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t needed = kIdle + kMaxConnections + 512;
  if (saved.rlim_max < needed) GTEST_SKIP() << "the hard limit on descriptors is too low";
  rlimit raised = saved;
  raised.rlim_cur = std::max(saved.rlim_cur, needed);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  start();
  const int before = open_descriptors();
  {
    std::vector<Client> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(Client::connect(socket()).value());
    EXPECT_EQ(zavo_testing::line::exchange(socket(), kFetch).value(), kFetched);
    // The test's own clients, and at most the cap on the server's side.
    EXPECT_LE(open_descriptors(), before + kIdle + static_cast<int>(kMaxConnections) + 8);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  server_.reset();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(ServerTest, RetriesAfterAcceptFailsAndServesOnceItWorksAgain) {
  options_.accept_pause = std::chrono::milliseconds(20);
  start();
  // The sanitizers check a type the first time they meet it and need a
  // descriptor for that: meet the log's types before none is left.
  ASSERT_TRUE(log_shows("FileProvider IPC listening"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Use up every descriptor but one, which the client takes: the server's
  // accept then finds none.
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto client = Client::connect(socket());
  const bool sent = client && client->send(kFetch + "\n");
  const bool warned = sent && log_shows("warning FileProvider IPC accept failed:");
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(warned);
  EXPECT_EQ(client->read_until_closed().value(), "{\"ok\":true,\"path\":\"/cache/u\"}\n");
}

TEST_F(ServerTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Widen the socket so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  for (auto dir = socket().parent_path(); dir != home_; dir = dir.parent_path()) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto client = Client::connect(socket());
    if (!client) ::_exit(3);
    if (!client->send(kFetch + "\n")) ::_exit(0);  // refused before sending: fine
    auto reply = client->read_until_closed(kGenerousWait);
    ::_exit(reply && reply->empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log_shows("warning FileProvider IPC peer refused: uid 65534"));
  EXPECT_EQ(fetches_.load(), 0);
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
