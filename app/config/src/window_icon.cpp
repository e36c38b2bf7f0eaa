#include "quilo_app_config/assets.hpp"

#include <array>
#include <cstdint>

namespace QuiloRuzorur {

namespace {

constexpr std::uint32_t kIconSize = 32;

// The logo at 32 by 32: a white ring with a short tail (the emblem) on a
// vertical blue gradient that is darker at the top; every pixel opaque.
// Computed by the compiler, so the pixels are static data the icon borrows.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> pixels{};
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      // Gradient from (18, 62, 140) at the top to (52, 130, 230) at the bottom.
      const int t = static_cast<int>(y);
      int red = 18 + (52 - 18) * t / 31;
      int green = 62 + (130 - 62) * t / 31;
      int blue = 140 + (230 - 140) * t / 31;
      // Distances in half-pixel units from the centre (15.5, 15.5).
      const int dx = 2 * static_cast<int>(x) - 31;
      const int dy = 2 * static_cast<int>(y) - 31;
      const int distance_squared = dx * dx + dy * dy;
      const bool ring = distance_squared >= 12 * 12 && distance_squared <= 19 * 19;
      const bool tail = x >= 19 && x <= 25 && y >= 19 && y <= 25 && (x - y <= 1 && y - x <= 1);
      if (ring || tail) red = green = blue = 255;
      const std::uint32_t at = (y * kIconSize + x) * 4;
      pixels[at] = static_cast<std::uint8_t>(red);
      pixels[at + 1] = static_cast<std::uint8_t>(green);
      pixels[at + 2] = static_cast<std::uint8_t>(blue);
      pixels[at + 3] = 255;
    }
  }
  return pixels;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

IconImage default_window_icon() {
  return IconImage{std::span<const std::uint8_t>(kIconPixels), kIconSize, kIconSize};
}

}  // namespace QuiloRuzorur
