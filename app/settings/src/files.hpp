// File helpers of the settings module: whole-file reads and atomic
// replacement. UTF-8 checks and lossy conversion are zavo_core::text's.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::settings::detail {

// The whole content of a file; an error for a missing file, a folder, or any
// failed read.
[[nodiscard]] zavo_core::Result<std::string> read_whole_file(const std::filesystem::path& file);

// Permission bits of the file that `write_file_atomically` puts in place.
enum class FileMode {
  // 0666 less the umask for a new file; an existing file keeps its bits.
  KeepOrDefault,
  // 0600, whatever the old file had.
  OwnerOnly,
};

// Stands in for rename(2), so tests can make the last step fail.
using RenameFunction = std::function<int(const char* from, const char* to)>;

// Replaces `file` with `bytes`: a new file beside it, created exclusively with
// the final permission bits, written, flushed to disk and renamed over `file`.
// On failure the temporary file is removed and `file` is left as it was. The
// folder must exist.
[[nodiscard]] zavo_core::Result<void> write_file_atomically(const std::filesystem::path& file,
                                                            std::string_view bytes, FileMode mode,
                                                            const RenameFunction& rename = {});

}  // namespace QuiloRuzorur::settings::detail
