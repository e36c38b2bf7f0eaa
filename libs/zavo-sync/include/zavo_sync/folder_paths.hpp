// Where a remote folder lives on the local disk, and which sync mapping
// covers it. The initial reconcile walks the remote tree with these rules;
// they are pure functions of the settings and the folder's place in the
// tree, touching no disk.
//
// A folder's remote path is the "/"-joined names from its top-level
// ancestor down to itself. The engine passes each name through the name
// rules first, so a name holding "/" stays one level, like an item's name.
// Its chain is its own ULID followed by its ancestors' ULIDs, nearest first.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_sync/settings.hpp"

namespace zavo_sync::engine {

// The mapping of a folder: the first enabled mapping (in list order) whose
// folder is the nearest ULID of `chain` that any mapping names; else the
// first enabled whole-account mapping; else none. `enabled` holds only the
// enabled mappings.
[[nodiscard]] const EngineMapping* mapping_for_chain(std::span<const EngineMapping> enabled,
                                                     std::span<const std::string> chain);

// The folder's local directory. With no enabled mapping or no mapping of
// its own: the sync root followed by every component of the remote path.
// Under a whole-account mapping: that mapping's root followed by every
// component. The mapped folder itself: the mapping's root. A folder below a
// mapped folder: the mapping's root followed by the components after the
// first. Each component passes the macOS name rules first; empty components
// (from "a//b") are dropped.
//
// Nothing when a component is "." or "..": such a folder gets no local
// directory at all, so a server name can never lead outside the roots.
[[nodiscard]] std::optional<std::filesystem::path> compute_local_path_for_folder(
    const std::filesystem::path& sync_root, std::span<const EngineMapping> enabled,
    const EngineMapping* mapping, std::string_view folder_ulid, std::string_view remote_path);

// Whether the reconcile goes on below a folder: not when its mapping leaves
// subfolders out, and not for a folder no mapping covers while some mapping
// is enabled. With no enabled mapping at all, the whole tree is walked.
[[nodiscard]] bool walks_children(std::span<const EngineMapping> enabled,
                                  const EngineMapping* mapping);

}  // namespace zavo_sync::engine
