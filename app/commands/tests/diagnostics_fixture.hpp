// The common set-up of these tests: a fresh HOME under /tmp, a manual clock,
// the recording runtime installed, a context over given settings, and the
// "QuiloRuzorur::commands" log captured.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "test_support.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/store.hpp"
#include "zavo_sync/engine.hpp"

namespace QuiloRuzorur::commands::testing {

namespace fs = std::filesystem;

// Creates missing parent folders first, since a stream does not. The temporary stream closes at
// the end of its statement, so the content is written out when this returns.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields not set here keep the defaults of AccountSettings.
inline settings::AccountSettings account(std::string id, std::string label, std::string server,
                                         fs::path root) {
  settings::AccountSettings a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.api_base_url = std::move(server);
  a.sync_root = std::move(root);
  return a;
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // A writable array, because mkdtemp replaces the X characters in place; home_ takes the
    // resulting name afterwards.
    char pattern[] = "/tmp/quilo-commands-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~CommandsTest() override {
    // Removes a provider the test may have installed, so the next test does not inherit it.
    context::install_file_provider(nullptr);
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the destructor.
    fs::remove_all(home_, ignored);
  }

  // The reference holds until the next call, which replaces the context.
  context::AppContext& make_context(settings::Settings settings) {
    context_ = std::make_unique<context::AppContext>(std::move(settings));
    return *context_;
  }

  // An opened account with a real store and an engine that never runs.
  context::AccountRuntime runtime(const std::string& id) {
    auto api = zavo_api::client::ApiClient::create("http://127.0.0.1:9/", std::string("t"));
    EXPECT_TRUE(api);
    // The id is part of the file name, so accounts "a" and "b" in one test get separate databases.
    auto store = zavo_state::store::Store::open(home_ / ("state-" + id + ".db"), clock_);
    EXPECT_TRUE(store);
    zavo_sync::engine::EngineEnvironment environment;
    environment.clock = &clock_;
    // The receiving end stays local and is gone when this method returns; only the engine handle
    // goes into the result.
    auto [engine, commands] = zavo_sync::engine::Engine::create(*api, *store, {}, environment);
    return context::AccountRuntime{*api, engine, *store, {}};
  }

  // Declared before context_ and so destroyed after it, as stores and engines made here refer to
  // this clock.
  zavo_core::time::ManualClock clock_;
  fs::path home_;
  QuiloRuzorur::testing::LogCapture log_{"QuiloRuzorur::commands"};
  std::unique_ptr<context::AppContext> context_;
};

}  // namespace QuiloRuzorur::commands::testing
