// A small client for line-based Unix-socket servers: connect, send bytes,
// optionally end the sending side, and read what comes back until the server
// closes. For tests and benchmarks of the file-provider socket.
//
//   auto reply = zavo_testing::line::exchange(path, "{\"op\":\"fetch\",...}\n");
//   EXPECT_EQ(reply.value(), "{\"ok\":true,\"path\":\"...\"}\n");
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace zavo_testing::line {

// One connected client socket; closed by its destructor.
class Client {
 public:
  [[nodiscard]] static zavo_core::Result<Client> connect(const std::filesystem::path& path);

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  // Writes all of `bytes` (no SIGPIPE if the server has gone).
  [[nodiscard]] zavo_core::Result<void> send(std::string_view bytes);
  // Ends the sending side; the server sees the end of the stream.
  void close_sending();
  // Everything the server sends until it closes its side (a reset after the
  // data counts as the close), or nothing when `bound` passes first.
  [[nodiscard]] std::optional<std::string> read_until_closed(
      std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Whether the server has closed without sending anything more, waiting at
  // most `bound`.
  [[nodiscard]] bool closed_within(std::chrono::milliseconds bound);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects, sends `request`, ends the sending side unless `keep_open`, and
// returns what the server answered before closing.
[[nodiscard]] zavo_core::Result<std::string> exchange(const std::filesystem::path& path,
                                                      std::string_view request,
                                                      bool keep_open = false);

}  // namespace zavo_testing::line
