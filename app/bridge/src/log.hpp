// This module's log target: its events belong to the commands.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "zavo_core/log.hpp"

namespace QuiloRuzorur::bridge::detail {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> commands_log() {
  return zavo_core::log::logger("QuiloRuzorur::commands");
}

}  // namespace QuiloRuzorur::bridge::detail
