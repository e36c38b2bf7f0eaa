// This module's log target and the helpers its two sources share.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilo_ruzorur/tray.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur::tray::detail {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> tray_log() {
  return zavo_core::log::logger("QuiloRuzorur::tray");
}

// The account's token through the links' lookup.
[[nodiscard]] zavo_core::Result<std::optional<std::string>> lookup_token(
    const Links& links, std::string_view account_id);

// The links of the application's TrayState; empty ones when it has none.
[[nodiscard]] const Links& links_of(const shell::AppHandle& app);

}  // namespace QuiloRuzorur::tray::detail
