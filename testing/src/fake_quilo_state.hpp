// The fake service's state file: what a restarted fake needs to answer as
// before (the tree with its contents, the change feed, tokens and devices,
// subscriptions, web sessions), as one JSON document. Generated contents are
// kept as their size and seed, not as bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_testing::quilo::state {

struct Snapshot {
  std::uint64_t ulid_counter = 0;
  std::vector<Folder> folders;
  std::vector<Item> items;
  std::vector<ChangeEvent> changes;
  std::int64_t next_change_id = 1;
  std::int64_t forgotten_through = 0;
  std::map<std::string, Actor> tokens;
  std::vector<Device> devices;
  std::vector<Subscription> subscriptions;
  std::map<std::string, std::string> web_sessions;  // session cookie -> CSRF token
  std::set<std::string> open_web_logins;
  std::set<std::string> pairing_codes;
};

[[nodiscard]] std::string to_text(const Snapshot& snapshot);

// The snapshot in `file`; nothing when there is no such file. A file that
// cannot be read or is not a state file is an error naming it.
[[nodiscard]] zavo_core::Result<std::optional<Snapshot>> read(const std::filesystem::path& file);

// Replaces `file` by `text` atomically: a temporary file beside it, synced,
// then renamed over it.
[[nodiscard]] zavo_core::Result<void> write(const std::filesystem::path& file,
                                            std::string_view text);

}  // namespace zavo_testing::quilo::state
