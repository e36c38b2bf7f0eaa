// Keeping the engine's file work inside its roots. Names come from the
// server and stored paths from the database; neither may steer a write,
// rename or delete outside the sync root (or a mapping's root). Every path
// the engine creates, writes, renames or deletes passes `check_inside`
// first, and every server name becomes a path component only through
// `child_path`.
//
// The checks are lexical: "." and ".." are resolved on the text, symbolic
// links are not followed (the engine never creates any).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"
#include "zavo_core/text.hpp"
#include "zavo_sync/settings.hpp"

namespace zavo_sync::local_paths {

// True when `name` can stand as one path component: not empty, not "." or
// "..", and without "/" or NUL.
[[nodiscard]] bool is_single_component(std::string_view name);

// `directory` / `name`, or an error naming the refused name when `name` is
// not a single component.
[[nodiscard]] zavo_core::Result<std::filesystem::path> child_path(
    const std::filesystem::path& directory, std::string_view name);

// Whether the root itself counts: a folder to create may be the root, a
// file to write, rename or delete never is.
enum class Reach { RootOrBelow, StrictlyBelow };

// True when `path`, after lexical normalisation, lies below `root` (or is
// `root` itself, with RootOrBelow). Both must be absolute; a relative one is
// never inside.
[[nodiscard]] bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path,
                             Reach reach);

// The roots the engine may touch: the sync root and every mapping's root.
[[nodiscard]] std::vector<std::filesystem::path> allowed_roots(
    const engine::EngineSettings& settings);

// Succeeds when `path` lies inside one of `roots`; otherwise an error
// "refusing to <action> <path>: outside the sync root".
[[nodiscard]] zavo_core::Result<void> check_inside(const std::vector<std::filesystem::path>& roots,
                                                   const std::filesystem::path& path, Reach reach,
                                                   std::string_view action);

// Whether something is at `path`, symbolic links followed; an error (no
// access, a dangling link) counts as nothing.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

// A path as stored text: its bytes, with every sequence that is not valid
// UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// `bytes` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
using zavo_core::text::lossy_utf8;

}  // namespace zavo_sync::local_paths
