// The tray's three icons as PNG bytes, embedded at build time.
#pragma once

#include <cstdint>
#include <span>

namespace QuiloRuzorur::tray::detail {

[[nodiscard]] std::span<const std::uint8_t> normal_png();
[[nodiscard]] std::span<const std::uint8_t> paused_png();
[[nodiscard]] std::span<const std::uint8_t> error_png();

}  // namespace QuiloRuzorur::tray::detail
