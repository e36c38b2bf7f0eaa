// The built-in files of the settings UI and the default window icon.
//
// The build compresses every file of the UI's output folder with brotli into a
// static table (see tools/embed_assets.cpp); at run time the window shell
// serves them at its own application origin through an `AssetProvider`.
// Everything here refers to static data and is read-only after start; every
// operation may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace QuiloRuzorur {

// One file: key "/" + its path relative to the UI folder; stored bytes one
// self-contained brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

enum class CspHashKind { Script, Style };

// "'sha256-<base64 of the decoded file's SHA-256>'" (53 characters).
struct CspHashSource {
  CspHashKind kind;
  std::string_view text;
  bool operator==(const CspHashSource&) const = default;
};

struct HtmlCspHashes {
  std::string_view html_key;
  std::span<const CspHashSource> hashes;
};

// References to the static table and hash lists; owns nothing. The table is
// sorted by key in byte order (the generator writes it so), which lookups
// rely on.
struct BuiltInAssets {
  std::span<const AssetEntry> table;
  std::span<const CspHashSource> global_hashes;
  std::span<const HtmlCspHashes> per_html_hashes;
};

// The settings UI compiled into the client by the build.
[[nodiscard]] BuiltInAssets settings_ui_assets();

// The shell's view of the built-in assets.
class AssetProvider {
 public:
  explicit AssetProvider(BuiltInAssets assets) : assets_(assets) {}

  // The shell's set-up hook; does nothing.
  void prepare_assets() const {}

  // The decoded content of the entry whose key equals `key` exactly (no "/"
  // added, no case folding, no percent-decoding); nothing when no key matches
  // or the stored stream does not decode. Decodes afresh on every call.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;

  // Every entry in table order with its stored (still compressed) bytes.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
  list_assets() const;

  // The global hash sources, then those of the HTML asset `key`.
  [[nodiscard]] std::vector<CspHashSource> csp_hashes_for(std::string_view key) const;

  [[nodiscard]] const BuiltInAssets& assets() const { return assets_; }

 private:
  BuiltInAssets assets_;
};

// The reply to a window's request for a path at the application origin.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Resolves a window request: strips one trailing "/", percent-decodes,
// tries the path, path + ".html", path + "/index.html", then "index.html";
// answers 500 "text/plain" "asset not found: <path>" when all miss. The
// content type comes from the bytes' signature (PNG) or the extension.
[[nodiscard]] AssetResponse resolve_asset_request(const AssetProvider& provider,
                                                  std::string_view request_path);

// Decoded RGBA pixels (red, green, blue, alpha; rows from the top), either
// borrowed from static data or owned; exactly width * height * 4 bytes.
struct IconImage {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixel_storage;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] std::span<const std::uint8_t> pixels() const;
  bool operator==(const IconImage& other) const;
};

// The 32 by 32 default window icon, borrowing static pixels.
[[nodiscard]] IconImage default_window_icon();

}  // namespace QuiloRuzorur
