// The current user's home folder, which both the desktop client's data
// folders and the file-provider stand-in's application-group folder start
// from.
//
// Reads the environment and the user database on every call, so a changed
// HOME takes effect at once; touches no file. Any thread may call it.
#pragma once

#include <filesystem>
#include <optional>

namespace zavo_core::home {

// HOME when set and not empty, otherwise the user database's home folder for
// the current user id; nothing when neither gives one.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace zavo_core::home
