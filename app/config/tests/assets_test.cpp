// The built-in assets: the generator run on tests/fixture-ui at build time,
// read back through the provider and an independent brotli decoder, and the
// window request resolution with its fallbacks.
#include "quilo_app_config/assets.hpp"

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace QuiloRuzorur {
BuiltInAssets fixture_ui_assets();  // generated from tests/fixture-ui

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// The macro must name the directory the generator read, because the tests compare these files byte
// for byte with the built-in table.
const fs::path kFixture = QUILO_FIXTURE_UI_DIR;

// Binary mode keeps the bytes as they are on disk, which icon.png needs. A file that cannot be
// opened yields an empty string and no error, so a wrong path shows up as a mismatch in the
// comparing test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Decodes with the one-shot decoder, independent of the provider's streaming
// loop.
std::string brotli_decode(std::span<const std::uint8_t> stored, size_t expected_size) {
  std::string out(expected_size, '\0');
  // The decoder reads size as the room in the buffer and overwrites it with the number of bytes it
  // wrote; the resize below cuts the unused rest. Content longer than expected_size makes the
  // decoder fail and the expectation with it.
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(stored.size(), stored.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Builds the source expression a Content-Security-Policy lists for a script or style: the SHA-256
// of the exact content in base64, prefixed and in single quotes. It is computed here from the
// files, so the generator's hashes are checked against a second calculation.
std::string csp_hash_of(const std::string& content) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  // The 32 digest bytes become 44 characters, and EVP_EncodeBlock adds a terminating zero, so 45
  // of the 64 bytes are used and the array can be read as a C string.
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

TEST(EmbeddedAssets, EveryFixtureFileRoundTripsThroughTheGeneratorAndBrotli) {
  std::vector<std::string> expected_keys;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (entry.is_regular_file()) {
      // Keys are rooted at "/" and use forward slashes on every platform: assets/app-x1.js in the
      // fixture directory becomes "/assets/app-x1.js".
      expected_keys.push_back("/" + fs::relative(entry.path(), kFixture).generic_string());
    }
  }
  // A directory iterator promises no order. The final comparison is by position, so it also
  // requires the provider to list its keys in ascending order.
  std::sort(expected_keys.begin(), expected_keys.end());

  const AssetProvider provider(fixture_ui_assets());
  provider.prepare_assets();
  const auto listed = provider.list_assets();
  std::vector<std::string> keys;
  for (const auto& [key, stored] : listed) {
    keys.emplace_back(key);
    // The leading slash has to go first: joined to an absolute path, kFixture would be dropped and
    // the file looked up from the filesystem root.
    const std::string original = read_file(kFixture / key.substr(1));
    // The listing hands out the stored (compressed) bytes, not the content.
    EXPECT_NE(std::string(stored.begin(), stored.end()), original) << key;
    // The spare byte lets a stream that decodes to one byte too many show its surplus in the
    // comparison. It also keeps the buffer from being empty for an empty file.
    EXPECT_EQ(brotli_decode(stored, original.size() + 1), original) << key;
    const auto looked_up = provider.lookup_asset(key);
    ASSERT_TRUE(looked_up) << key;
    EXPECT_EQ(text_of(*looked_up), original) << key;
  }
  EXPECT_THAT(keys, ElementsAreArray(expected_keys));
}

// The provider does no normalising: a missing or extra slash, other letter case or
// percent-encoding is a miss. Such leniency belongs to resolve_asset_request(), which finds the
// same page for "index.html".
TEST(EmbeddedAssets, LookupTakesTheKeyExactly) {
  const AssetProvider provider(fixture_ui_assets());
  EXPECT_TRUE(provider.lookup_asset("/index.html"));
  for (const char* key :
       {"index.html", "/INDEX.HTML", "/index.html/", "/index%2Ehtml", "/nothing", ""}) {
    EXPECT_FALSE(provider.lookup_asset(key)) << key;
  }
}

TEST(EmbeddedAssets, ContentSecurityHashesOfScriptsAndInlineBlocks) {
  const AssetProvider provider(fixture_ui_assets());
  const std::string script_hash = csp_hash_of(read_file(kFixture / "assets/app-x1.js"));
  // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(script_hash.size(), 53u);

  // The fixture's one script file is allowed on each page through the global list. A page's own
  // hashes follow the global ones, and a key without hashes of its own gets the global list alone
  // rather than an empty one.
  const auto global = provider.csp_hashes_for("/index.html");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].kind, CspHashKind::Script);
  EXPECT_EQ(global[0].text, script_hash);
  EXPECT_EQ(provider.csp_hashes_for("/not-in-the-table.html"), global);

  // about.html carries an inline script and an inline style of its own.
  const auto about = provider.csp_hashes_for("/about.html");
  ASSERT_EQ(about.size(), 3u);
  EXPECT_EQ(about[0], global[0]);
  EXPECT_EQ(about[1].kind, CspHashKind::Script);
  EXPECT_EQ(about[1].text, csp_hash_of("window.fixture = \"inline\";"));
  EXPECT_EQ(about[2].kind, CspHashKind::Style);
  EXPECT_EQ(about[2].text, csp_hash_of("body{margin:0}"));
}

TEST(AssetRequest, ResolutionTable) {
  const AssetProvider provider(fixture_ui_assets());
  const std::string index = read_file(kFixture / "index.html");
  const std::string about = read_file(kFixture / "about.html");
  const std::string settings = read_file(kFixture / "settings/index.html");
  const std::string script = read_file(kFixture / "assets/app-x1.js");
  struct Case {
    const char* path;
    std::string body;
    const char* content_type;
  };
  // Each row gives a requested path, the file whose content must come back and the content type.
  // The rows walk through the candidates: the path itself, with ".html", with "/index.html", and
  // last the entry page.
  const Case cases[] = {
      {"/", index, "text/html"},
      {"", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"index.html", index, "text/html"},
      {"/about", about, "text/html"},         // path + ".html"
      {"/settings", settings, "text/html"},   // path + "/index.html"
      {"/settings/", settings, "text/html"},  // one trailing "/" removed
      {"/missing-page", index, "text/html"},  // the entry page
      {"/assets/app-x1.js", script, "text/javascript"},
      {"/assets/app%2Dx1.js", script, "text/javascript"},  // percent-decoded
      {"/assets/style-x2.css", read_file(kFixture / "assets/style-x2.css"), "text/css"},
      {"/icon.png", read_file(kFixture / "icon.png"), "image/png"},  // by its signature
      {"/assets/gr%C3%BC%C3%9Fe%20data.txt", "plain text\n", "text/html"},
      // A missing script falls back to the entry page under the requested
      // path's type.
      {"/assets/gone.js", index, "text/javascript"},
  };
  for (const Case& c : cases) {
    const AssetResponse response = resolve_asset_request(provider, c.path);
    // The fallback to the entry page also answers 200, so the status cannot tell a hit from a
    // miss. "/missing-page" is recognised as a fallback only by its body.
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(text_of(response.body), c.body) << c.path;
    EXPECT_EQ(response.content_type, c.content_type) << c.path;
  }
}

TEST(AssetRequest, NoCandidateAnswers500AssetNotFound) {
  // A table without an entry page: nothing to fall back on.
  const BuiltInAssets full = fixture_ui_assets();
  std::vector<AssetEntry> without_index;
  for (const AssetEntry& entry : full.table) {
    if (entry.key != "/index.html") without_index.push_back(entry);
  }
  const AssetProvider provider(BuiltInAssets{without_index, full.global_hashes, {}});
  for (const auto& [path, reported] : {std::pair{"/missing", "missing"},
                                       std::pair{"/", "index.html"}, std::pair{"/a%20b/", "a b"}}) {
    const AssetResponse response = resolve_asset_request(provider, path);
    EXPECT_EQ(response.status, 500) << path;
    EXPECT_EQ(response.content_type, "text/plain") << path;
    // The message names the path after decoding and trimming: "/a%20b/" is reported as "a b", and
    // "/", which leaves nothing, as "index.html".
    EXPECT_EQ(text_of(response.body), std::string("asset not found: ") + reported) << path;
  }
}

// Stored data that does not decode cleanly counts as absent, so the resolution goes on to the next
// candidate instead of sending partial content or an error.
TEST(AssetRequest, DamagedEntryFallsThroughToTheEntryPage) {
  const BuiltInAssets full = fixture_ui_assets();
  std::vector<AssetEntry> table(full.table.begin(), full.table.end());
  // Owns the altered bytes, since an entry only refers to its stored data; it must outlive the
  // provider. Growing the outer vector moves the inner ones, which keep their buffers, so entries
  // set earlier stay valid.
  std::vector<std::vector<std::uint8_t>> damaged;
  for (AssetEntry& entry : table) {
    if (entry.key == "/about.html" || entry.key == "/assets/app-x1.js") {
      auto& bytes = damaged.emplace_back(entry.stored.begin(), entry.stored.end());
      if (entry.key == "/about.html") {
        bytes.resize(bytes.size() / 2);  // truncated stream
      } else {
        // The content before this byte is complete, yet the lookup must still refuse the entry:
        // the stream has to end exactly where the stored bytes end.
        bytes.push_back(0);  // stray byte after the stream's end
      }
      entry.stored = bytes;
    }
  }
  const AssetProvider provider(BuiltInAssets{table, full.global_hashes, full.per_html_hashes});
  EXPECT_FALSE(provider.lookup_asset("/about.html"));
  EXPECT_FALSE(provider.lookup_asset("/assets/app-x1.js"));
  const AssetResponse response = resolve_asset_request(provider, "/about");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(text_of(response.body), read_file(kFixture / "index.html"));
}

TEST(WindowIcon, Is32By32OpaqueRgba) {
  const IconImage icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  const auto pixels = icon.pixels();
  // 32 * 32 pixels of 4 bytes each. The reads below rely on this size: the blue of the bottom left
  // pixel is at (31 * 32) * 4 + 2 = 3970. There the gradient has reached 230, against 140 at the
  // top, and both corners lie outside the ring.
  ASSERT_EQ(pixels.size(), 4096u);
  for (size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255) << i;
  // Borrowed static pixels: every icon refers to the same bytes.
  EXPECT_EQ(default_window_icon().pixels().data(), pixels.data());
  // The gradient is darker at the top: compare the blue of the corners.
  EXPECT_LT(pixels[2], pixels[(31 * 32) * 4 + 2]);
}

}  // namespace
}  // namespace QuiloRuzorur
