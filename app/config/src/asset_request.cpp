#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "quilo_app_config/assets.hpp"

namespace QuiloRuzorur {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid.
size_t utf8_sequence_length(const std::string& bytes, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > bytes.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

// Percent-decodes `text` and reads the bytes as UTF-8, writing U+FFFD for each
// invalid sequence.
std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(bytes, pos, length);
      pos += length;
    }
  }
  return out;
}

std::string key_for(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

bool starts_with_bytes(const std::vector<std::uint8_t>& bytes,
                       std::initializer_list<std::uint8_t> signature) {
  return bytes.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin());
}

std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes) {
  if (starts_with_bytes(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return "image/png";
  if (starts_with_bytes(bytes, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(bytes, {'G', 'I', 'F', '8'})) return "image/gif";
  const size_t dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (extension == "css") return "text/css";
  if (extension == "js" || extension == "mjs") return "text/javascript";
  return "text/html";
}

}  // namespace

AssetResponse resolve_asset_request(const AssetProvider& provider, std::string_view request_path) {
  std::string_view trimmed = request_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_utf8(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string("index.html")};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (auto bytes = provider.lookup_asset(key_for(candidates[i]))) {
      AssetResponse response;
      response.status = 200;
      response.content_type = content_type_for(path, *bytes);
      response.body = std::move(*bytes);
      return response;
    }
    if (i + 1 < candidates.size()) {
      spdlog::debug("asset {} not found; trying {}", path, candidates[i + 1]);
    }
  }

  const std::string error = "asset not found: " + path;
  spdlog::error("{}", error);
  return AssetResponse{500, "text/plain", std::vector<std::uint8_t>(error.begin(), error.end())};
}

}  // namespace QuiloRuzorur
