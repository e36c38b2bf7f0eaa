// Small byte-and-text helpers that several libraries need: hex encoding,
// ASCII lower-casing, percent-decoding and turning arbitrary bytes into valid
// UTF-8.
//
// Pure functions: no locale, no state, any thread may call them. Texts are
// UTF-8 in std::string; "bytes" may hold anything, NUL included.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zavo_core::text {

// Two lower-case hex digits per byte ("00ff10").
[[nodiscard]] std::string to_hex(std::span<const unsigned char> bytes);
[[nodiscard]] std::string to_hex(std::string_view bytes);

// `text` with A-Z turned into a-z; every other byte, non-ASCII included, stays.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal once both are ASCII lower-cased.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Replaces every "%XY" (X and Y hex digits, either case) by the byte XY. A
// "%" not followed by two hex digits stays as it is; "+" is not a space here.
// The result is bytes: pass it through `lossy_utf8` to get text.
[[nodiscard]] std::string percent_decode(std::string_view text);

// `bytes` as valid UTF-8: every maximal invalid sequence (a byte that cannot
// start a sequence, or the longest start of a sequence that breaks off) is
// replaced by one U+FFFD. Overlong forms, surrogates and code points beyond
// U+10FFFF are invalid.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 as `lossy_utf8` judges it (which then
// returns it unchanged); builds nothing.
[[nodiscard]] bool is_utf8(std::string_view bytes);

}  // namespace zavo_core::text
