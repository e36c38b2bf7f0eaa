// Build-time generator of the built-in asset table.
//
//   quilo_embed_assets <folder> <output.cpp> <function-name>
//
// Compresses every regular file below <folder> with brotli (one self-contained
// stream each) and writes a C++ source that defines
// `QuiloRuzorur::BuiltInAssets <function-name>()` over static data: the table
// sorted by key ("/" + the path relative to the folder), the content-security
// hash sources of every script file (global list) and of the inline scripts
// and styles of each HTML file (per-HTML map). The output is a pure function
// of the folder's contents, so two builds of the same folder are identical.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/text.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string content;
  std::string stored;
};

struct Hash {
  bool script;
  std::string text;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string compress(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  size_t out_size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const uint8_t*>(content.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string csp_hash(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(content.data(), content.size(), digest, &digest_size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(digest_size));
  base64.resize(static_cast<size_t>(written));
  return "'sha256-" + base64 + "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The bodies of inline <script> (without src) and <style> elements.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> hashes;
  const std::string folded = zavo_core::text::ascii_lower(html);
  for (const auto& [tag, script] :
       {std::pair{std::string("script"), true}, std::pair{std::string("style"), false}}) {
    size_t pos = 0;
    while ((pos = folded.find("<" + tag, pos)) != std::string::npos) {
      const size_t open_end = folded.find('>', pos);
      if (open_end == std::string::npos) break;
      const std::string_view attributes(folded.data() + pos, open_end - pos);
      const size_t close = folded.find("</" + tag, open_end);
      if (close == std::string::npos) break;
      const bool external = script && attributes.find("src=") != std::string_view::npos;
      if (!external && close > open_end + 1) {
        hashes.push_back(
            {script, csp_hash(std::string_view(html).substr(open_end + 1, close - open_end - 1))});
      }
      pos = close;
    }
  }
  return hashes;
}

void write_bytes(std::ostream& out, std::string_view bytes) {
  out << "{";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n    ";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "\n}";
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* kind(bool script) {
  return script ? "QuiloRuzorur::CspHashKind::Script" : "QuiloRuzorur::CspHashKind::Style";
}

void generate(const fs::path& folder, const fs::path& output, const std::string& function) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    File file;
    file.key = "/" + fs::relative(entry.path(), folder).generic_string();
    file.content = read_file(entry.path());
    file.stored = compress(file.content);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<Hash> global;
  std::vector<std::pair<std::string, std::vector<Hash>>> per_html;
  for (const File& file : files) {
    const std::string key = zavo_core::text::ascii_lower(file.key);
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) {
      global.push_back({true, csp_hash(file.content)});
    } else if (ends_with(key, ".html") || ends_with(key, ".htm")) {
      auto hashes = inline_hashes(file.content);
      if (!hashes.empty()) per_html.emplace_back(file.key, std::move(hashes));
    }
  }

  std::ostringstream out;
  out << "// Generated by quilo_embed_assets from " << folder.filename().string()
      << "; do not edit.\n"
      << "#include \"quilo_app_config/assets.hpp\"\n\n"
      << "namespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].content.size() << " bytes, "
        << files[i].stored.size() << " stored\n"
        << "constexpr std::uint8_t kStored" << i << "[] = ";
    write_bytes(out, files[i].stored);
    out << ";\n\n";
  }
  out << "constexpr QuiloRuzorur::AssetEntry kTable[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_literal(files[i].key) << ", kStored" << i << "},\n";
  }
  if (files.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n";
  out << "constexpr QuiloRuzorur::CspHashSource kGlobalHashes[] = {\n";
  for (const Hash& hash : global)
    out << "    {" << kind(hash.script) << ", " << cpp_literal(hash.text) << "},\n";
  if (global.empty()) out << "    {QuiloRuzorur::CspHashKind::Script, \"\"},\n";
  out << "};\n\n";
  for (size_t i = 0; i < per_html.size(); ++i) {
    out << "constexpr QuiloRuzorur::CspHashSource kHtmlHashes" << i << "[] = {\n";
    for (const Hash& hash : per_html[i].second) {
      out << "    {" << kind(hash.script) << ", " << cpp_literal(hash.text) << "},\n";
    }
    out << "};\n\n";
  }
  out << "constexpr QuiloRuzorur::HtmlCspHashes kPerHtml[] = {\n";
  for (size_t i = 0; i < per_html.size(); ++i) {
    out << "    {" << cpp_literal(per_html[i].first) << ", kHtmlHashes" << i << "},\n";
  }
  if (per_html.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
      << "namespace QuiloRuzorur {\n\n"
      << "BuiltInAssets " << function << "() {\n"
      << "  return BuiltInAssets{\n"
      << "      std::span<const AssetEntry>(kTable, " << files.size() << "),\n"
      << "      std::span<const CspHashSource>(kGlobalHashes, " << global.size() << "),\n"
      << "      std::span<const HtmlCspHashes>(kPerHtml, " << per_html.size() << ")};\n"
      << "}\n\n}  // namespace QuiloRuzorur\n";

  const std::string text = out.str();
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quilo_embed_assets <folder> <output.cpp> <function-name>\n";
    return 2;
  }
  try {
    generate(argv[1], argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::cerr << "quilo_embed_assets: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
