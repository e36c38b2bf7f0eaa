// Where a server resumed a ranged download, read from the "content-range"
// header of its 206 reply. Strict on purpose: anything but the exact form
// "bytes <start>-..." means the bytes cannot be trusted to continue the
// partial file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo_sync::engine {

// The start position of `header` ("bytes 1000-1999/2000" gives 1000), or
// nothing when the header is missing, holds a character other than visible
// ASCII or a tab, does not begin with "bytes " (lower case, one blank), or
// its start is not an unsigned 64-bit decimal (an optional "+", then digits).
[[nodiscard]] std::optional<std::uint64_t> content_range_start(
    std::optional<std::string_view> header);

// "server resumed at Some(0) instead of 1000; retrying" (or "None" when no
// start could be read).
[[nodiscard]] std::string resumed_elsewhere_text(std::optional<std::uint64_t> start,
                                                 std::uint64_t offset);

}  // namespace zavo_sync::engine
