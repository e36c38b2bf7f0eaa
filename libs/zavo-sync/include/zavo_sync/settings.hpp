// The engine's live copy of one account's settings. The engine reads it
// under a shared lock on every tick; the mapping command replaces the
// mappings under the exclusive lock and then asks for a sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo_sync::engine {

// One mapping of a remote folder (or the whole account) to a local folder.
struct EngineMapping {
  std::string id;
  std::optional<std::string> folder_id;  // absent: the whole account
  std::filesystem::path local_path;      // the mapping's local root
  bool include_subfolders = true;
  bool enabled = true;
  std::vector<std::string> excluded_folder_ids;
  std::vector<std::string> excluded_local_paths;  // local exclusion patterns

  friend bool operator==(const EngineMapping&, const EngineMapping&) = default;
};

struct EngineSettings {
  // Size above which a new remote folder is mirrored only after the user
  // agrees; absent means 500 MiB, 0 or less turns the question off.
  std::optional<std::int64_t> mirror_threshold_bytes;
  // Root of the local mirror, and the folder whose health the deletion
  // safety watches.
  std::filesystem::path sync_root;
  std::vector<EngineMapping> mappings;
  // Poll period; the run loop waits at least 5 s.
  std::uint64_t poll_interval_secs = 60;
  // With this set, polling and the reconcile also download file contents;
  // without it only the items' metadata is kept.
  bool mirror_contents = false;

  friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

}  // namespace zavo_sync::engine
