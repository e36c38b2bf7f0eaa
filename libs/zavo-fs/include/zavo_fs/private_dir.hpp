// Folders that only the user may enter.
//
// The application data folder, the folder shared with the file-provider
// extension and the thumbnail cache hold the account's database and pictures
// of its files: their names list the whole account. They are created with
// permission bits 0700, so other local users cannot even list them, whatever
// the files inside are given. Stateless; any thread may call this.
#pragma once

#include <filesystem>

#include "zavo_core/result.hpp"

namespace zavo_fs {

// Creates `folder` and every missing ancestor with permission bits 0700
// (before the process's file-creation mask). Folders that exist already keep
// their bits: an ancestor may be shared on purpose. Fails with the system's
// error when a folder cannot be made or something other than a folder is in
// the way.
[[nodiscard]] zavo_core::Result<void> create_private_dirs(const std::filesystem::path& folder);

}  // namespace zavo_fs
