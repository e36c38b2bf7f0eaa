// The common set-up of this module's tests: a short temporary HOME (the
// socket path must stay below 104 bytes), an application context behind a
// shared handle, and the "QuiloRuzorur::fpipc" log captured.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "quilo_ruzorur/fpipc.hpp"
#include "zavo_state/paths.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/gate.hpp"

namespace QuiloRuzorur::fpipc::testing {

namespace fs = std::filesystem;

constexpr auto kGenerousWait = std::chrono::seconds(60);

using zavo_testing::Gate;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Keeps every event as "<level> <message>" lines, readable from any thread.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

class FpipcTest : public ::testing::Test {
 protected:
  FpipcTest() {
    char pattern[] = "/tmp/qfp-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    context_ = std::make_shared<AppContext>(QuiloRuzorur::settings::Settings{});

    sink_ = std::make_shared<CaptureSink>();
    sink_->set_pattern("%l %v");
    spdlog::drop("QuiloRuzorur::fpipc");
    auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::fpipc", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  ~FpipcTest() override {
    spdlog::drop("QuiloRuzorur::fpipc");
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  [[nodiscard]] std::string log() { return sink_->text(); }

  // Waits (generously) until the log holds `text`.
  [[nodiscard]] bool log_shows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  [[nodiscard]] static fs::path shared_dir() { return zavo_state::paths::shared_data_dir(); }

  fs::path home_;
  SharedContext context_;
  std::shared_ptr<CaptureSink> sink_;
};

// The fixture above with the fake service and one running account "acct"
// (store, API client and engine); the test starts the server when its own
// set-up is done.
class AccountTest : public FpipcTest {
 protected:
  AccountTest() {
    quilo_ = zavo_testing::quilo::FakeQuilo::start().value();
    auto api = zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value();
    auto store = zavo_state::store::Store::open(home_ / "state.db").value();
    auto engine = zavo_sync::engine::Engine::create(api, store, {}).first;
    runtime_ = AccountRuntime{api, engine, store, {}};
    context_->accounts.with([&](auto& accounts) { accounts.emplace("acct", *runtime_); });
  }

  void start_server() {
    server_.reset();
    server_ = Server::start(context_, ServerOptions{});
    ASSERT_NE(server_, nullptr) << log();
  }

  std::unique_ptr<zavo_testing::quilo::FakeQuilo> quilo_;
  std::optional<AccountRuntime> runtime_;
  std::unique_ptr<Server> server_;
};

}  // namespace QuiloRuzorur::fpipc::testing
