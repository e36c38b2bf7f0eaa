// What the module's sources share: its log target and plain message errors.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "zavo_core/log.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::fpipc::detail {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> log() {
  return zavo_core::log::logger("QuiloRuzorur::fpipc");
}

// An error made of text alone: it carries no typed cause, so its kind is
// "other" whatever the text quotes.
struct Message {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

[[nodiscard]] inline zavo_core::ErrorChain message_error(std::string text) {
  return zavo_core::ErrorChain(Message{std::move(text)});
}

}  // namespace QuiloRuzorur::fpipc::detail
