// Forcing a file's data to stable storage before it is renamed into place.
//
// On macOS a plain fsync only reaches the drive's cache; the full-sync file
// control also empties that cache. Linux's fsync already waits for the drive.
#pragma once

#include "zavo_core/result.hpp"

namespace zavo_fs {

// Flushes the data of the open file `fd` to stable storage. The error is the
// platform's error code.
[[nodiscard]] zavo_core::Result<void> full_sync(int fd);

}  // namespace zavo_fs
