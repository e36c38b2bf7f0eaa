/*
 * Flattens the folder tree into a list, using an explicit stack instead of recursion. Each stack
 * entry carries what a folder inherits from its parent: id, remote path, chain of ancestors and
 * whether the walk reaches below. The results point into `tree`, which must outlive them.
 */
#include "folder_places.hpp"

#include <algorithm>
#include <set>

#include "zavo_core/naming.hpp"
#include "zavo_sync/folder_paths.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::detail {

using engine::EngineMapping;

std::vector<FolderPlace> place_folders(const std::vector<zavo_api::records::FolderTreeNode>& tree,
                                       const engine::EngineSettings& settings) {
  std::vector<EngineMapping> enabled;
  std::copy_if(settings.mappings.begin(), settings.mappings.end(), std::back_inserter(enabled),
               [](const EngineMapping& mapping) { return mapping.enabled; });
  // Exclusions of all enabled mappings are pooled, so a folder named by one is excluded whichever
  // mapping governs it.
  std::set<std::string> excluded;
  for (const auto& mapping : enabled) {
    excluded.insert(mapping.excluded_folder_ids.begin(), mapping.excluded_folder_ids.end());
  }
  const auto roots = local_paths::allowed_roots(settings);

  struct Entry {
    const zavo_api::records::FolderTreeNode* node;
    std::optional<std::string> parent_ulid;
    std::string parent_remote_path;
    std::vector<std::string> parent_chain;
    bool parent_walks_children;
  };
  std::vector<Entry> stack;
  // Pushed in reverse because the stack pops from the back: siblings A, B go in as B, A and come
  // out as A, B.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    stack.push_back(Entry{&*it, std::nullopt, {}, {}, true});
  }

  std::vector<FolderPlace> places;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    const auto& node = *entry.node;

    FolderPlace place;
    place.node = &node;
    place.parent_ulid = entry.parent_ulid;
    const std::string name =
        zavo_core::naming::sanitize_for(node.name, zavo_core::naming::RuleSet::MacOs);
    place.remote_path =
        entry.parent_remote_path.empty() ? name : entry.parent_remote_path + "/" + name;
    place.reached = entry.parent_walks_children && !excluded.contains(node.ulid);

    // The folder's own id comes before its ancestors, so mapping_for_chain prefers a mapping on
    // the folder itself to one inherited from above.
    std::vector<std::string> chain{node.ulid};
    chain.insert(chain.end(), entry.parent_chain.begin(), entry.parent_chain.end());
    const EngineMapping* mapping = engine::mapping_for_chain(enabled, chain);
    if (place.reached) {
      place.directory = engine::compute_local_path_for_folder(settings.sync_root, enabled, mapping,
                                                              node.ulid, place.remote_path);
      // A failed check clears only the directory: the folder stays reached, and its children are
      // still placed and checked on their own.
      if (place.directory &&
          !local_paths::check_inside(roots, *place.directory, local_paths::Reach::RootOrBelow,
                                     "create")) {
        place.directory.reset();
      }
    }
    // An unreached folder passes false to its children, so one exclusion cuts off the whole
    // subtree while its folders are still listed.
    const bool walks = place.reached && engine::walks_children(enabled, mapping);
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back(Entry{&*it, node.ulid, place.remote_path, chain, walks});
    }
    places.push_back(std::move(place));
  }
  return places;
}

}  // namespace zavo_sync::detail
