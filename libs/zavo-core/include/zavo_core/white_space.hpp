// Unicode White_Space: the 25 code points that carry the property, and
// trimming them from both ends of UTF-8 text (CR, NBSP and the ideographic
// space included). Header-only; pure; any thread.
//
//   trim_white_space("\u00a0 id\r") == "id"
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zavo_core::text {

inline constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

[[nodiscard]] constexpr bool is_white_space(char32_t c) {
  for (const char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

namespace detail {
// The length of the white space that starts at `at`, or 0. Only complete,
// well-formed sequences count, so invalid bytes are never trimmed.
[[nodiscard]] constexpr std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return is_white_space(c) ? length : 0;
}
}  // namespace detail

// `text` without the White_Space at its start and end.
[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = detail::white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // Walk back over white space: each candidate ends the text, 1 to 3 bytes long.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (detail::white_space_at(text, text.size() - n) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace zavo_core::text
