// The fake Quilo service in a child process of its own, so that its memory is
// not counted as the benchmark's, with a tree of folders and items and rounds
// of server-side changes made on request:
//
//   Service service(ServiceShape{100'000, 1'000, 100'000});   // fork before any thread
//   service.command("tree");                                 // build the tree
//   auto [from, to] = service.command("changes 0");          // one round of changes
//   client for service.base_url() with kServiceToken ...
//
// Folder f sits below folder f / 10 - 1 (the first ten at the top); item i
// lives in folder i % folders. A round of `events` changes touches each item
// at most once, in shuffled order: 50% new versions, 20% renames, 10% moves,
// 10% deletions, 10% creations.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo_bench/exit.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_bench {

inline constexpr const char* kServiceToken = "bench-token";

struct ServiceShape {
  int items = 100'000;
  int folders = 1'000;
  int events = 100'000;  // changes per round
  // How long the service waits before every reply, as a network's round trip.
  std::chrono::milliseconds latency{0};
};

namespace service_detail {

using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
constexpr int kFanOut = 10;  // subfolders per folder in the tree

// ---- the line protocol between this process and the service process ----

class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  void send(const std::string& line) const {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) die("service channel closed");
      done += static_cast<std::size_t>(n);
    }
  }
  // The next line without its "\n"; nothing at the end of the stream.
  [[nodiscard]] std::optional<std::string> receive() const {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  int fd_;
};

// ---- the service process ----

// The fake service's tree as the benchmark changes it: the folders, and the
// items that still exist.
class ServiceModel {
 public:
  ServiceModel(FakeQuilo& quilo, const ServiceShape& shape) : quilo_(quilo), shape_(shape) {}

  // Folder f sits below folder f / kFanOut - 1 (the first kFanOut are at the
  // top); item i lives in folder i % folders.
  void build_tree() {
    for (int f = 0; f < shape_.folders; ++f) {
      std::optional<std::string> parent;
      if (f >= kFanOut) parent = folders_[static_cast<std::size_t>(f / kFanOut - 1)];
      folders_.push_back(quilo_.add_folder("Ordner " + std::to_string(f), parent));
    }
    for (int i = 0; i < shape_.items; ++i) {
      live_.push_back(quilo_.add_item("Dokument " + std::to_string(i) + ".pdf",
                                      folders_[static_cast<std::size_t>(i % shape_.folders)],
                                      content(i)));
    }
    next_number_ = shape_.items;
  }

  // One round of changes: every change on an item of its own, so that the
  // item's state on the server when the change is applied is the one the
  // change made.
  void make_changes(int round) {
    enum class Kind { Update, Rename, Move, Delete, Create };
    std::mt19937_64 random(static_cast<std::uint64_t>(round) + 1);
    std::shuffle(live_.begin(), live_.end(), random);
    const int n = shape_.events;
    const std::vector<std::pair<Kind, int>> mix = {
        {Kind::Update, n / 2}, {Kind::Rename, n / 5}, {Kind::Move, n / 10}, {Kind::Delete, n / 10}};
    std::vector<std::pair<Kind, std::size_t>> operations;
    std::size_t next_item = 0;
    for (const auto& [kind, count] : mix) {
      for (int i = 0; i < count; ++i) operations.emplace_back(kind, next_item++);
    }
    if (next_item > live_.size()) die("too few items for the events of a round");
    while (static_cast<int>(operations.size()) < n) operations.emplace_back(Kind::Create, 0);
    std::shuffle(operations.begin(), operations.end(), random);

    std::vector<bool> deleted(live_.size(), false);
    std::vector<std::string> created;
    for (const auto& [kind, index] : operations) {
      const std::string& ulid = live_[index];
      switch (kind) {
        case Kind::Update:
          quilo_.add_version(ulid, content(next_number_++));
          break;
        case Kind::Rename:
          quilo_.rename_item(ulid, "Umbenannt " + std::to_string(next_number_++) + ".pdf");
          break;
        case Kind::Move:
          quilo_.move_item(ulid, random_folder(random));
          break;
        case Kind::Delete:
          quilo_.delete_item(ulid);
          deleted[index] = true;
          break;
        case Kind::Create: {
          const int number = next_number_++;
          created.push_back(quilo_.add_item("Neu " + std::to_string(number) + ".pdf",
                                            random_folder(random), content(number)));
          break;
        }
      }
    }
    std::vector<std::string> still;
    for (std::size_t i = 0; i < live_.size(); ++i) {
      if (!deleted[i]) still.push_back(std::move(live_[i]));
    }
    still.insert(still.end(), created.begin(), created.end());
    live_ = std::move(still);
  }

 private:
  static Content content(int number) {
    const auto n = static_cast<std::uint64_t>(number);
    return Content::generated(1'000 + (n * 7'919) % 5'000'000, n);
  }
  const std::string& random_folder(std::mt19937_64& random) const {
    return folders_[random() % folders_.size()];
  }

  FakeQuilo& quilo_;
  const ServiceShape& shape_;
  std::vector<std::string> folders_;
  std::vector<std::string> live_;
  int next_number_ = 0;
};

// Serves the benchmark's commands until told to stop: "tree" builds the
// tree, "changes <round>" makes one round of changes; both answer with the
// change feed's cursor before and after.
[[noreturn]] inline void run_service(int fd, const ServiceShape& shape) {
  const Channel channel(fd);
  FakeQuilo::Options options;
  options.token = kServiceToken;
  options.keep_request_log = false;
  options.latency = shape.latency;
  auto started = FakeQuilo::start(options);
  if (!started) {
    channel.send("error " + started.error().full_text());
    _exit(1);
  }
  FakeQuilo& quilo = **started;
  ServiceModel model(quilo, shape);
  channel.send(quilo.base_url());
  while (const auto command = channel.receive()) {
    const std::int64_t before = quilo.cursor();
    if (*command == "tree") {
      model.build_tree();
    } else if (command->starts_with("changes ")) {
      model.make_changes(std::stoi(command->substr(8)));
    } else {
      break;
    }
    channel.send(std::to_string(before) + " " + std::to_string(quilo.cursor()));
  }
  quilo.stop();
  _exit(0);
}

}  // namespace service_detail

// The service process as seen from here.
class Service {
 public:
  explicit Service(const ServiceShape& shape) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) die("socketpair failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      close(fds[0]);
      service_detail::run_service(fds[1], shape);
    }
    close(fds[1]);
    channel_.emplace(fds[0]);
    const auto first = channel_->receive();
    if (!first || !first->starts_with("http://")) die("the service did not start");
    base_url_ = *first;
  }
  ~Service() {
    channel_->send("quit");
    waitpid(pid_, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  // Sends a command; yields the feed's cursor before and after it.
  std::pair<std::int64_t, std::int64_t> command(const std::string& text) const {
    channel_->send(text);
    const auto reply = channel_->receive();
    if (!reply) die("the service ended during \"" + text + "\"");
    const auto space = reply->find(' ');
    return {std::stoll(reply->substr(0, space)), std::stoll(reply->substr(space + 1))};
  }

 private:
  pid_t pid_ = 0;
  std::optional<service_detail::Channel> channel_;
  std::string base_url_;
};

}  // namespace zavo_bench
