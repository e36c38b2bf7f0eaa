// The engine's loggers, one per log target. The application configures the
// sinks of the default logger before engines start; a target's logger is a
// copy of it made on first use, unless someone (a test) registered one first.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace zavo_sync::detail {

[[nodiscard]] std::shared_ptr<spdlog::logger> logger(const std::string& target);

inline std::shared_ptr<spdlog::logger> engine_log() { return logger("zavo_sync::engine"); }

}  // namespace zavo_sync::detail
