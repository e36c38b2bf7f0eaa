// The engine's list of local paths it has just written or deleted itself,
// each with the instant until which a change seen there counts as the
// engine's own echo rather than the user's edit.
//
// IgnoreList is a handle: copies share one map. Safe to use from several
// threads at once; the map is split into independently locked shards, so
// insertions for different paths rarely wait on each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "zavo_core/time.hpp"

namespace zavo_fs::watcher {

class IgnoreList {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // An empty list on the system's monotonic clock.
  IgnoreList();
  // An empty list reading `clock`, which must outlive every copy.
  explicit IgnoreList(const zavo_core::time::Clock& clock);

  // Counts changes at `path` as the engine's own for `seconds` from now,
  // replacing whatever expiry the path had. Paths compare component by
  // component: "a//b/" and "a/b" are one key.
  void insert(const std::filesystem::path& path, std::uint64_t seconds) const;

  // The expiry stored for `path`, if any. Entries that have lapsed may be
  // dropped at any time.
  [[nodiscard]] std::optional<Instant> expiry(const std::filesystem::path& path) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavo_fs::watcher
