// Where each folder of the server's tree belongs locally, by the reconcile's
// rule. The reconcile and the folder refresh both place folders with it, so
// a folder created, renamed or moved on the server while the engine runs
// gets the directory a restart would give it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo_api/records.hpp"
#include "zavo_sync/settings.hpp"

namespace zavo_sync::detail {

struct FolderPlace {
  const zavo_api::records::FolderTreeNode* node = nullptr;
  std::optional<std::string> parent_ulid;
  // The folder names from the top down, each made safe as one directory
  // name and joined by "/": a name holding "/" stays one level.
  std::string remote_path;
  // Whether the reconcile visits the folder: it is not excluded, and no
  // folder above it leaves its subfolders out.
  bool reached = false;
  // Its local directory, inside the sync root or a mapping's root; nothing
  // when the folder is not reached or its names cannot form a directory.
  std::optional<std::filesystem::path> directory;
};

// Every folder of `tree`, depth first, each before its children, siblings
// in the server's order. Excluded folders and the folders below them are
// listed too (the folders table holds every server folder), not reached.
[[nodiscard]] std::vector<FolderPlace> place_folders(
    const std::vector<zavo_api::records::FolderTreeNode>& tree,
    const engine::EngineSettings& settings);

}  // namespace zavo_sync::detail
