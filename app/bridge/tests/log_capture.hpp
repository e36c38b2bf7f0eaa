// Captures the events of the QuiloRuzorur::commands target for a test.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace QuiloRuzorur::testing {

// Registers the target's logger once per process, on the first instance;
// each instance sees only the lines written during its life, as
// "<level> <message>".
class CommandsLog {
 public:
  CommandsLog() : start_(sink()->last_formatted().size()) {}

  [[nodiscard]] std::vector<std::string> lines() const {
    auto all = sink()->last_formatted();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(start_), all.end());
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  static std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink() {
    static const auto captured = [] {
      auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000);
      ring->set_pattern("%l %v");
      // Replaces the plain logger that an earlier event may have made.
      spdlog::drop("QuiloRuzorur::commands");
      auto logger = std::make_shared<spdlog::logger>("QuiloRuzorur::commands", ring);
      logger->set_level(spdlog::level::trace);
      spdlog::register_logger(logger);
      return ring;
    }();
    return captured;
  }

  std::size_t start_;
};

}  // namespace QuiloRuzorur::testing
