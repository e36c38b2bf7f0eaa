// The engine's loggers, one per log target, made by zavo_core::log (which
// gives each target the application's outputs and filter level, or a copy of
// spdlog's default logger before the application set logging up).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "zavo_core/log.hpp"

namespace zavo_sync::detail {

inline std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  return zavo_core::log::logger(target);
}

inline std::shared_ptr<spdlog::logger> engine_log() { return logger("zavo_sync::engine"); }

}  // namespace zavo_sync::detail
