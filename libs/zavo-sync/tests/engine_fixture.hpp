// An engine wired to real parts: the fake Quilo service on 127.0.0.1, a
// state database in a temporary folder, a sync root beside it, a manual
// clock shared by all three, and the engine's log captured for assertions.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "temp_folder.hpp"
#include "worker.hpp"
#include "zavo_api/client.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_sync::engine::testing {

namespace fs = std::filesystem;
using zavo_fs::testing::read_file;
using zavo_fs::testing::write_file;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

// A stored item row for `path`, with a checksum the server never sends.
inline zavo_state::store::ItemRecord item_row(std::string ulid, std::string name,
                                              const fs::path& path,
                                              std::optional<std::string> folder = std::nullopt) {
  return zavo_state::store::ItemRecord{.ulid = std::move(ulid),
                                       .name = std::move(name),
                                       .folder_ulid = std::move(folder),
                                       .local_path = path.string(),
                                       .version_number = 1,
                                       .sha256 = "ab",
                                       .size = 5,
                                       .mtime_unix = 0,
                                       .locked_by_user_id = std::nullopt,
                                       .updated_at = {}};
}

// Runs `sql` on the database beside the engine's own connections.
inline void run_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    root_ = folder_ / "Quilo Ruzorur";
    fs::create_directories(root_);
    FakeQuilo::Options options;
    options.clock = &clock_;
    quilo_ = FakeQuilo::start(options).value();
    api_.emplace(zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value());
    store_.emplace(zavo_state::store::Store::open(folder_ / "state.db", clock_).value());

    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    log_sink_->set_pattern("%l %v");
    spdlog::drop("zavo_sync::engine");
    auto logger = std::make_shared<spdlog::logger>("zavo_sync::engine", log_sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);

    EngineSettings settings;
    settings.sync_root = root_;
    auto [engine, commands] =
        Engine::create(*api_, *store_, settings, EngineEnvironment{&clock_, [] { return 0.5; }});
    engine_.emplace(std::move(engine));
    commands_.emplace(std::move(commands));
  }
  ~EngineTest() override { spdlog::drop("zavo_sync::engine"); }

  Engine& engine() { return *engine_; }
  // The run loop's job steps over the same engine, for tests that drive one
  // step at a time.
  EngineWorker& worker() {
    if (!worker_) worker_.emplace(*engine_);
    return *worker_;
  }
  zavo_state::store::Store& store() { return *store_; }
  FakeQuilo& quilo() { return *quilo_; }
  std::string log() const { return log_text_.str(); }

  // Every request the service saw to a path that begins with `prefix`.
  std::vector<zavo_testing::Request> requests_to(const std::string& prefix) const {
    std::vector<zavo_testing::Request> found;
    for (auto& request : quilo_->requests()) {
      if (request.path.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }

  zavo_state::store::ItemRecord stored_item(const std::string& ulid) {
    auto row = store_->get_item(ulid);
    EXPECT_TRUE(row && *row) << "no row for " << ulid;
    return row && *row ? **row : zavo_state::store::ItemRecord{};
  }

  zavo_core::time::ManualClock clock_;
  zavo_fs::testing::TempFolder folder_;
  fs::path root_;
  std::unique_ptr<FakeQuilo> quilo_;
  std::optional<zavo_api::client::ApiClient> api_;
  std::optional<zavo_state::store::Store> store_;
  std::optional<Engine> engine_;
  std::optional<EngineWorker> worker_;
  std::optional<CommandReceiver> commands_;
  std::ostringstream log_text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

}  // namespace zavo_sync::engine::testing
