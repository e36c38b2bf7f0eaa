/*
 * Checks a downloaded package against a minisign signature and reads the signed comment that comes
 * with it. parse_public_key produces the key that verify_file needs; verify_file checks the
 * package first and the comment second, and returns the comment only when both hold.
 * signed_file_name then finds the file name in that comment and does no checking of its own, so it
 * belongs after verify_file. Both parsers rely on lines_of and decode_base64 to refuse text of the
 * wrong shape.
 */
#include "signature.hpp"

#include <sodium.h>

#include <array>
#include <fstream>
#include <vector>

#include "refuse.hpp"

namespace QuiloRuzorur::updater::detail {
namespace {

using zavo_core::Result;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static runs the initialisation once, even with several threads calling, and later calls
  // reuse its result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at "\n", dropping one "\r" before it; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return refuse("libsodium could not be initialised");
  // Room for every full group of four characters plus one partial group: 56 characters give 45
  // bytes of room for the 42 they hold. The real length is set afterwards.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return refuse("not Base64");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  // Base64 is used twice: the whole key file is encoded once more around the Base64 line inside
  // it.
  auto file = decode_base64(base64_file);
  if (!file) return refuse("updater public key: the key file is not Base64");
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return refuse("updater public key: not a minisign public-key file");
  }
  auto line = decode_base64(lines[1]);
  if (!line || line->size() != 42) {
    return refuse("updater public key: the key line does not hold 42 bytes");
  }
  if (line->substr(0, 2) != "Ed") return refuse("updater public key: unknown algorithm");
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  return PublicKey{line->substr(2, 8), line->substr(10, 32)};
}

Result<std::string> verify_file(const PublicKey& key, std::string_view minisig_text,
                                const std::filesystem::path& file, std::uint64_t max_bytes) {
  if (!sodium_ready()) return refuse("libsodium could not be initialised");
  const auto lines = lines_of(minisig_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return refuse("signature: malformed signature file");
  }
  auto signature_line = decode_base64(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, cut apart below.
  if (!signature_line || signature_line->size() != 74) {
    return refuse("signature: malformed signature line");
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return refuse("signature: malformed global signature");
  }
  const std::string tag = signature_line->substr(0, 2);
  const std::string key_id = signature_line->substr(2, 8);
  const std::string signature = signature_line->substr(10, 64);
  const auto* pk = reinterpret_cast<const unsigned char*>(key.key.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());

  // The id only picks the key and proves nothing; testing it early gives a clearer message than a
  // failed verification would.
  if (key_id != key.key_id) return refuse("signature: made with another key");

  std::ifstream in(file, std::ios::binary);
  if (!in) return refuse("signature: cannot read the package");
  // "ED" signs the 64-byte BLAKE2b hash of the file, so the package is read in blocks and never
  // held whole in memory.
  if (tag == "ED") {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::array<char, 64 * 1024> buffer{};
    while (in) {
      in.read(buffer.data(), buffer.size());
      // The last read usually falls short and ends the loop, but its bytes still count: 150,000
      // bytes arrive as 65,536, 65,536 and 18,928.
      const auto got = in.gcount();
      if (got > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
      }
    }
    if (in.bad()) return refuse("signature: cannot read the package");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    if (crypto_sign_verify_detached(sig, digest.data(), digest.size(), pk) != 0) {
      return refuse("signature: the package does not match its signature");
    }
  } else if (tag == "Ed") {
    // "Ed" signs the file's bytes themselves, so all of them must be in memory at once;
    // `max_bytes` bounds that allocation.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > max_bytes) return refuse("signature: cannot read the package");
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) {
      return refuse("signature: cannot read the package");
    }
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), pk) != 0) {
      return refuse("signature: the package does not match its signature");
    }
  } else {
    return refuse("signature: unknown signature algorithm");
  }

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes followed by the comment without its prefix.
  // This ties the comment to this package's signature, so one taken from another signature fails.
  std::string signed_text = signature;
  signed_text.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), pk) != 0) {
    return refuse("signature: the trusted comment does not match its signature");
  }
  return std::string(trusted);
}

// Fields are separated by tabs and the first that starts with "file:" wins:
// "timestamp:5\tfile:a.zip" gives "a.zip". A bare "file:" gives an empty name, which differs from
// nothing found.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  while (true) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kFile)) return std::string(field.substr(kFile.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace QuiloRuzorur::updater::detail
