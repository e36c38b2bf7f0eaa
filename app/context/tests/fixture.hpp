// The common set-up of this module's tests: a fresh HOME under /tmp (so the
// data folders are real folders of the test alone), a manual clock, the
// recording runtime and file-provider port installed, and the "QuiloRuzorur"
// log captured for assertions.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"
#include "quilo_ruzorur/testing/recording_runtime.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::context::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    char pattern[] = "/tmp/quilo-context-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);

    runtime_ = std::make_shared<RecordingRuntime>(clock_);
    port_ = std::make_shared<RecordingFileProvider>();
    install_runtime(runtime_);
    install_file_provider(port_);

    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    sink_->set_pattern("%l %v");
    spdlog::drop("QuiloRuzorur");
    auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  ~ContextTest() override {
    spdlog::drop("QuiloRuzorur");
    install_file_provider(nullptr);
    install_runtime(nullptr);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The captured log, one "<level> <message>" line per event.
  [[nodiscard]] std::string log() const { return log_text_.str(); }

  [[nodiscard]] static fs::path shared_dir() { return zavo_state::paths::shared_data_dir(); }
  [[nodiscard]] static fs::path app_dir() { return zavo_state::paths::app_data_dir(); }

  zavo_core::time::ManualClock clock_;
  fs::path home_;
  std::shared_ptr<RecordingRuntime> runtime_;
  std::shared_ptr<RecordingFileProvider> port_;
  std::ostringstream log_text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace QuiloRuzorur::context::testing
