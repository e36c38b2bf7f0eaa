/*
 * Chooses the mapping that governs a server folder and turns the folder's remote path into a local
 * directory below that mapping's root or the sync root. The mapping found by mapping_for_chain is
 * passed on to compute_local_path_for_folder and walks_children, together with the same `enabled`
 * list. Paths are only composed here, so a result does not tell whether the directory exists.
 */
#include "zavo_sync/folder_paths.hpp"

#include <algorithm>

#include "zavo_core/naming.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;

namespace {

// The remote path cut at every "/".
std::vector<std::string_view> split_components(std::string_view remote_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = remote_path.find('/', start);
    // At the last part `slash` is npos, so the length is a huge count that substr cuts to the end.
    // An empty path gives one empty part, and "a//b" gives "a", "" and "b".
    parts.push_back(remote_path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// `base` followed by the sanitised components; nothing when one of them
// would step out of `base`.
std::optional<fs::path> append_components(fs::path base,
                                          std::span<const std::string_view> components) {
  for (const auto component : components) {
    const auto name = zavo_core::naming::sanitize_for(component, zavo_core::naming::RuleSet::MacOs);
    // Empty parts add no level, so an empty remote path yields `base` itself.
    if (name.empty()) continue;
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    base /= fs::path(name);
  }
  return base;
}

}  // namespace

// The chain must run from the folder up to its top ancestor, since its first match wins: with
// chain {C, B, A} and mappings on A and B, B's is taken. The pointer returned points into
// `enabled` and lives no longer than it.
const EngineMapping* mapping_for_chain(std::span<const EngineMapping> enabled,
                                       std::span<const std::string> chain) {
  for (const auto& ulid : chain) {
    const auto it = std::find_if(enabled.begin(), enabled.end(), [&](const EngineMapping& m) {
      return m.folder_id && *m.folder_id == ulid;
    });
    if (it != enabled.end()) return &*it;
  }
  const auto whole = std::find_if(enabled.begin(), enabled.end(),
                                  [](const EngineMapping& m) { return !m.folder_id; });
  return whole == enabled.end() ? nullptr : &*whole;
}

std::optional<fs::path> compute_local_path_for_folder(const fs::path& sync_root,
                                                      std::span<const EngineMapping> enabled,
                                                      const EngineMapping* mapping,
                                                      std::string_view folder_ulid,
                                                      std::string_view remote_path) {
  const auto components = split_components(remote_path);
  const std::span<const std::string_view> all(components);
  if (enabled.empty() || mapping == nullptr) return append_components(sync_root, all);
  if (!mapping->folder_id) return append_components(mapping->local_path, all);
  if (*mapping->folder_id == folder_ulid) return mapping->local_path;
  // subspan(1) is valid because split_components returns at least one part. With a mapping on
  // top-level "Docs", "Docs/2024" becomes `local_path`/2024.
  return append_components(mapping->local_path, all.subspan(1));
}

bool walks_children(std::span<const EngineMapping> enabled, const EngineMapping* mapping) {
  if (enabled.empty()) return true;
  // Where mappings exist but none covers the folder, it still gets a path under the sync root, yet
  // its subfolders are not walked.
  if (mapping == nullptr) return false;
  return mapping->include_subfolders;
}

}  // namespace zavo_sync::engine
