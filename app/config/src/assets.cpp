/*
 * Serves the built-in assets from a table sorted by key whose contents are stored
 * brotli-compressed. A lookup finds its entry by binary search and decompresses it into a new
 * vector on each call, whereas the listing hands out views of the stored bytes, still compressed.
 * The rest gathers a page's CSP hashes and gives icons one view of their pixels, whatever holds
 * them.
 */
#include "quilo_app_config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace QuiloRuzorur {

namespace {

// Decodes one self-contained brotli stream; nothing when it is damaged,
// truncated or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round fills the chunk at most once, so 40000 bytes of output need at least three. All
  // input is supplied up front, so a request for more input means a truncated stream; it ends the
  // loop and is refused below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[16384];
    size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

const AssetEntry* find_entry(const BuiltInAssets& assets, std::string_view key) {
  // The generator sorts the table by key.
  const auto it = std::ranges::lower_bound(assets.table, key, {}, &AssetEntry::key);
  // The search stops at the first key not less than the wanted one, so a missing key lands on a
  // neighbour or on the end, which must be ruled out before the entry is read.
  if (it == assets.table.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetProvider::lookup_asset(std::string_view key) const {
  const AssetEntry* entry = find_entry(assets_, key);
  if (entry == nullptr) return std::nullopt;
  return decode(entry->stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list_assets()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries;
  entries.reserve(assets_.table.size());
  for (const AssetEntry& entry : assets_.table) entries.emplace_back(entry.key, entry.stored);
  return entries;
}

// The global hashes come first and are returned even for an unknown key. The scan does not stop at
// a match, so several records for one page add up.
std::vector<CspHashSource> AssetProvider::csp_hashes_for(std::string_view key) const {
  std::vector<CspHashSource> hashes(assets_.global_hashes.begin(), assets_.global_hashes.end());
  for (const HtmlCspHashes& html : assets_.per_html_hashes) {
    if (html.html_key == key) hashes.insert(hashes.end(), html.hashes.begin(), html.hashes.end());
  }
  return hashes;
}

std::span<const std::uint8_t> IconImage::pixels() const {
  return std::visit([](const auto& storage) { return std::span<const std::uint8_t>(storage); },
                    pixel_storage);
}

// Equal pixel bytes are not enough: 16 by 64 and 32 by 32 icons hold the same number of pixels, so
// the dimensions are compared too.
bool IconImage::operator==(const IconImage& other) const {
  return width == other.width && height == other.height &&
         std::ranges::equal(pixels(), other.pixels());
}

}  // namespace QuiloRuzorur
