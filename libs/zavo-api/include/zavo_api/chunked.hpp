// Reading a file for a chunked upload: the whole-file checksum and the bytes
// of one chunk.
//
//   ZAVO_TRY(sum, chunked::sha256_file(path));               // 64 hex digits
//   ZAVO_TRY(bytes, chunked::read_chunk(path, 3, state.chunk_size_bytes));
//   ZAVO_TRY(sum3, chunked::sha256_hex(bytes));
//   ZAVO_TRY_VOID(client.upload_chunk(id, 3, bytes, sum3));
//
// With chunk size c, chunk i of a file of n bytes runs from i*c up to the
// smaller of (i+1)*c and n; a chunk that starts at or past the end is empty.
// The chunk size comes from the server, so it is checked before it sizes
// anything: a buffer never holds more than the bytes left in the file.
//
// Each reader also takes an open descriptor instead of a path: the upload of
// a file that must not be swapped for another one between the checks and the
// last chunk opens it once and reads everything from that descriptor
// (pread, so the descriptor's position is neither used nor moved).
//
// Every call blocks on the file system and is safe from any thread. Failures
// to open, position or read the file are input/output errors (std::error_code
// roots, wrapped in Error::Io).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace zavo_api::chunked {

// The whole-file checksum streams through one buffer of this size.
inline constexpr std::size_t kHashBufferBytes = std::size_t{1} << 20;

// SHA-256 of the whole file as 64 lower-case hexadecimal characters. Memory
// stays at one buffer whatever the file size. A stop request ends the read
// with Error::Other "checksum cancelled".
[[nodiscard]] zavo_core::Result<std::string> sha256_file(const std::filesystem::path& path,
                                                         std::stop_token stop = {});
[[nodiscard]] zavo_core::Result<std::string> sha256_file(int fd, std::stop_token stop = {});

// The bytes of chunk `index` of a file cut into chunks of `chunk_size`
// bytes; the file is opened anew for every chunk. A chunk size of zero or
// below, a negative index, or an offset beyond the 64-bit range fails with
// Error::Other before the file is touched.
[[nodiscard]] zavo_core::Result<std::string> read_chunk(const std::filesystem::path& path,
                                                        std::int64_t index,
                                                        std::int64_t chunk_size);
[[nodiscard]] zavo_core::Result<std::string> read_chunk(int fd, std::int64_t index,
                                                        std::int64_t chunk_size);

// SHA-256 of some bytes as 64 lower-case hexadecimal characters: the value
// of a chunk's "Content-SHA256" header.
[[nodiscard]] zavo_core::Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace zavo_api::chunked
