// Telling the engine's own copy of an item's content from local data the
// server never had, before the engine replaces or removes a local file on
// the server's word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zavo_sync::detail {

// Whether something the engine may replace or remove stands at `path`: a
// file or a symbolic link (not followed). A folder never counts.
[[nodiscard]] bool holds_file(const std::filesystem::path& path);

// Whether the file at `path` holds anything other than the content last
// synced there (`synced_sha256`; absent when the engine never synced the
// file). A file that cannot be read counts as different: only a file known
// to be the engine's own copy may go.
[[nodiscard]] bool differs_from_synced(const std::filesystem::path& path,
                                       const std::optional<std::string>& synced_sha256);

}  // namespace zavo_sync::detail
