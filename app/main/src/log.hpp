// This module's log targets.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "zavo_core/log.hpp"

namespace QuiloRuzorur::detail {

// Fetched by name at each call; nothing is cached here, so a caller with several messages can keep
// the returned pointer.
[[nodiscard]] inline std::shared_ptr<spdlog::logger> app_log() {
  return zavo_core::log::logger("QuiloRuzorur");
}

[[nodiscard]] inline std::shared_ptr<spdlog::logger> webwindow_log() {
  return zavo_core::log::logger("QuiloRuzorur::webwindow");
}

}  // namespace QuiloRuzorur::detail
