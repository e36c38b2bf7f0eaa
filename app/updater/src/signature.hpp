// minisign keys and signatures, verified with libsodium (Ed25519, BLAKE2b).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::updater::detail {

// The 42 bytes of a key line: "Ed", the 8-byte key id, the Ed25519 key.
struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// Decodes the configured key: the Base64 text of a minisign public-key file
// (a comment line, then the Base64 key line).
[[nodiscard]] zavo_core::Result<PublicKey> parse_public_key(std::string_view base64_file);

// Verifies `file` against the text of its .minisig file: key ids equal;
// "ED" signs the BLAKE2b-512 of the file, the legacy "Ed" the raw bytes (read
// whole, at most `max_bytes`); the global signature covers the signature and
// the trusted comment. Any other tag is refused. Gives the trusted comment,
// which is then known to come from the key's owner.
[[nodiscard]] zavo_core::Result<std::string> verify_file(const PublicKey& key,
                                                         std::string_view minisig_text,
                                                         const std::filesystem::path& file,
                                                         std::uint64_t max_bytes);

// The file a trusted comment names: the text after "file:" in the first of
// its tab-separated fields that starts so, as the signing tool writes it
// ("timestamp:1700000000\tfile:quilo-0.4.0-linux-x86_64.zip\thashed").
// Nothing when no field names a file.
[[nodiscard]] std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// Standard Base64 with padding, strictly.
[[nodiscard]] zavo_core::Result<std::string> decode_base64(std::string_view text);

}  // namespace QuiloRuzorur::updater::detail
