// The folder refresh: the folders table rewritten from the server's whole
// folder tree. Database only; no directory is created, renamed or removed,
// and local paths are left as stored (new folders get none).
#include "zavo_sync/engine.hpp"

#include <set>
#include <vector>

#include "log.hpp"
#include "zavo_sync/upload_rules.hpp"

namespace zavo_sync::engine {

using zavo_core::Result;

Result<void> Engine::do_refresh_folder(const std::optional<std::string>& folder_ulid) const {
  const auto log = zavo_sync::detail::engine_log();
  log->debug("refreshing folder tree folder_ulid={}", debug_text(folder_ulid));

  auto tree = with_context(api_.folder_tree(), "folder tree");
  if (!tree) return zavo_core::fail(std::move(tree).error());

  struct Entry {
    const zavo_api::records::FolderTreeNode* node;
    std::optional<std::string> parent_ulid;
  };
  // Depth first, pre-order, siblings in the server's order: a folder is
  // written before its children.
  std::vector<Entry> stack;
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) stack.push_back({&*it, std::nullopt});

  std::set<std::string> seen;
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    const auto& node = *entry.node;
    seen.insert(node.ulid);

    std::string local_path;
    if (auto stored = store_.get_folder(node.ulid); stored && *stored) {
      local_path = std::move((*stored)->local_path);
    }
    ZAVO_TRY_VOID(store_.upsert_folder(zavo_state::store::FolderRecord{
        .ulid = node.ulid,
        .name = node.name,
        .parent_ulid = entry.parent_ulid,
        .local_path = std::move(local_path),
    }));
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) {
      stack.push_back({&*it, node.ulid});
    }
  }

  ZAVO_TRY(stored, store_.list_folders());
  for (const auto& folder : stored) {
    if (seen.contains(folder.ulid)) continue;
    log->debug("folder vanished server-side ulid={} name={}", folder.ulid, folder.name);
    ZAVO_TRY_VOID(store_.delete_items_in_folder(folder.ulid));
    ZAVO_TRY_VOID(store_.delete_folder(folder.ulid));
  }
  return {};
}

}  // namespace zavo_sync::engine
