// Values placed in API paths (ULIDs, upload ids) are percent-encoded as one
// path segment, so that a value from outside cannot add segments, climb with
// "..", or start a query.
#pragma once

#include <string>
#include <string_view>

namespace zavo_api::client::detail {

// Every byte except ASCII letters, digits, "-", "_" and "~" becomes "%XX"
// (dots too, so "." and ".." stay plain names).
inline std::string path_segment(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace zavo_api::client::detail
