// The folders the desktop client keeps its data in, and the placement of an
// account's state database in the folder shared with the file-provider
// extension. The folder functions never touch the disk and are computed anew
// on every call, so a changed HOME takes effect at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/home.hpp"
#include "zavo_core/result.hpp"

namespace zavo_state::paths {

// HOME when set and not empty, otherwise the user database's home folder for
// the current user id; nothing when neither gives one.
using zavo_core::home::home_dir;

// <home>/Library/Application Support/QuiloRuzorur, or ./QuiloRuzorur.
[[nodiscard]] std::filesystem::path app_data_dir();

// <home>/Library/Group Containers/R3XK8PLM2Q.de.ferrix.quilo-connect-desktop,
// or app_data_dir() without a home folder.
[[nodiscard]] std::filesystem::path shared_data_dir();

// <home>/Quilo Ruzorur, or ./Quilo Ruzorur.
[[nodiscard]] std::filesystem::path default_sync_root();

// "state.db" for the account "primary", "state-<id>.db" for any other valid
// id. An id that is not a valid account id is an error, never a file name.
[[nodiscard]] zavo_core::Result<std::string> database_file_name(std::string_view account_id);

// Moves a database named `name` (with its "-wal" and "-shm" companions) from
// the application data folder into the shared data folder when only the
// legacy copy exists, and yields the path to use. Never fails: every failure
// picks a path instead. A database is never separated from its "-wal" file:
// if a companion cannot follow, what was moved is moved back and the legacy
// path is used.
[[nodiscard]] std::filesystem::path migrate_into_shared(const std::string& name);

}  // namespace zavo_state::paths
