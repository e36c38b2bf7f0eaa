/*
 * Reads the start offset from a Content-Range header value and words the message for a transfer
 * the server resumed at another offset.
 */
#include "zavo_sync/content_range.hpp"

#include <limits>

namespace zavo_sync::engine {

std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (const char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kUnit = "bytes ";
  if (!header->starts_with(kUnit)) return std::nullopt;
  std::string_view start = header->substr(kUnit.size());
  start = start.substr(0, start.find('-'));
  if (start.starts_with('+')) start.remove_prefix(1);
  if (start.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : start) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently to a wrong offset.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string resumed_elsewhere_text(std::optional<std::uint64_t> start, std::uint64_t offset) {
  const std::string where = start ? "Some(" + std::to_string(*start) + ")" : "None";
  return "server resumed at " + where + " instead of " + std::to_string(offset) + "; retrying";
}

}  // namespace zavo_sync::engine
