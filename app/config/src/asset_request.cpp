/*
 * Answers a page's asset request from the built-in assets. The request path is trimmed,
 * percent-decoded and made relative, then tried under four candidate keys in turn. The first one
 * that yields bytes is answered with status 200, and its content type is judged by leading bytes
 * before extension. If none does, the failure is logged and returned as plain text with status
 * 500.
 */
#include "quilo_app_config/assets.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "zavo_core/text.hpp"

namespace QuiloRuzorur {

namespace {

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
  // One trailing slash is dropped, before decoding, so "/docs/" ends up trying "/docs",
  // "/docs.html", "/docs/index.html" and "/index.html", while "/" becomes empty and goes straight
  // to "index.html".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = zavo_core::text::lossy_utf8(zavo_core::text::percent_decode(trimmed));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string("index.html")};
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A lookup also gives nothing when the stored bytes do not decompress, so a damaged entry
    // falls through to the next candidate just as a missing one does.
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
