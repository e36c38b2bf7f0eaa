// File helpers of the settings module: whole-file reads, atomic replacement
// and its clean-up, and private folders. UTF-8 checks and lossy conversion are
// zavo_core::text's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::settings::detail {

// The most `read_whole_file` reads: far beyond any settings or token file.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{16} << 20;

// The whole content of a regular file of at most `kMaxReadBytes`. A symbolic
// link is followed (a linked settings file is the user's choice), but the
// file is opened without blocking and judged on the open descriptor, so a
// FIFO or a device in its place never stalls the caller. Errors: the
// system's for a missing or unreadable file and EISDIR for a folder (plain
// unreadable files), Other "not a regular file" and Other "larger than 16 MiB"
// (refused files).
[[nodiscard]] zavo_core::Result<std::string> read_whole_file(const std::filesystem::path& file);

// Stands in for rename(2), so tests can make the last step fail.
using RenameFunction = std::function<int(const char* from, const char* to)>;

// Replaces `file` with `bytes`: a new file beside it, named
// ".<name>.tmp.<pid>.<counter>", created exclusively with permission bits
// 0600 (whatever the old file had: everything it writes is the user's
// alone), written, flushed to disk and renamed over `file`. On failure the
// temporary file is removed and `file` is left as it was; a process killed
// half-way leaves the temporary file, which `remove_stale_temporaries` takes
// away at the next start. The folder must exist.
[[nodiscard]] zavo_core::Result<void> write_file_atomically(const std::filesystem::path& file,
                                                            std::string_view bytes,
                                                            const RenameFunction& rename = {});

// Removes from `folder` the temporary files that `write_file_atomically`
// left behind for the module's own files (settings.json, token and
// token-<account id>), by the exact form of their names; any other name,
// however alike, stays. Only safe while no other writer of ours runs: start-up
// calls it under the single-instance lock. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace QuiloRuzorur::settings::detail
