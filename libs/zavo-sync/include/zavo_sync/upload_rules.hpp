// The pure rules of the upload job: what an upload is called, which MIME
// type it announces, how big the next session's chunks should be, and under
// which key an interrupted session is kept for resuming.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavo_sync::engine {

inline constexpr std::int64_t kMinChunkSize = 1'048'576;
inline constexpr std::int64_t kMaxChunkSize = 67'108'864;

// The last component of `path` as UTF-8 text (invalid bytes replaced by
// U+FFFD); "upload.bin" when the path has no final name (a root, or one
// ending in "..").
[[nodiscard]] std::string upload_name(const std::filesystem::path& path);

// The MIME type of the path's last component by its extension (the text
// after its last '.', unless that '.' begins the name), matched without
// regard to case. Nothing for no extension or an unknown one.
[[nodiscard]] std::optional<std::string> mime_type_for(const std::filesystem::path& path);

// How long one chunk exchange should take: a third of the client's shortest
// time limit, so that a chunk sized by the measured rate finishes well
// before the client gives up on it, even when the rate drops meanwhile.
[[nodiscard]] std::chrono::nanoseconds chunk_exchange_target(std::chrono::nanoseconds total_limit,
                                                             std::chrono::nanoseconds stall_limit);

// The engine's next chunk size after a chunk of `chunk_bytes` was accepted
// `elapsed` after it was sent: halfway from `current` towards the bytes the
// measured rate moves in `target`, kept between 1 MiB and 64 MiB. Chunks
// under 1 MiB say too little about the rate and change nothing.
[[nodiscard]] std::int64_t next_chunk_size(std::int64_t current, std::int64_t chunk_bytes,
                                           std::chrono::nanoseconds elapsed,
                                           std::chrono::nanoseconds target);

// Where an upload goes: a new item in `folder_ulid`, or a new version of
// `target_item_ulid` based on `parent_version`.
struct UploadDestination {
  std::optional<std::string> folder_ulid{};
  std::optional<std::string> target_item_ulid{};
  std::optional<std::int64_t> parent_version{};
};

// The key of the kept session of an upload: the path text, then one line
// naming the destination. A session kept for one destination is never
// resumed for another, even with the same bytes. Rows written before the
// destination was part of the key hold the bare path text.
[[nodiscard]] std::string upload_session_key(std::string_view path_text,
                                             const UploadDestination& destination);

// An optional text the way failure messages show it: None, or Some("…")
// with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_text(const std::optional<std::string>& text);

}  // namespace zavo_sync::engine
