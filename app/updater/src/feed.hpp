// The update feed: reading it strictly and deciding what it offers.
#pragma once

#include <optional>
#include <string_view>

#include "quilo_app_config/configuration.hpp"
#include "quilo_ruzorur/update_facility.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::updater::detail {

// SemVer precedence: <0, 0 or >0. Build metadata does not count.
[[nodiscard]] int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// Reads a feed body; nothing when it offers no package for `target` or no
// version newer than `running`. Unknown keys are ignored.
[[nodiscard]] zavo_core::Result<std::optional<Update>> read_feed(std::string_view body,
                                                                 std::string_view target,
                                                                 std::string_view running);

}  // namespace QuiloRuzorur::updater::detail
