/*
 * Stores, per normalised path text, the instant until which a change there is ignored. insert and
 * expiry both turn the path into a key with path_key and hash it to one of the shards behind
 * shared_, so they meet in the same map. insert writes under the shard's exclusive lock and
 * sometimes sweeps lapsed entries; expiry only reads, under a shared lock.
 */
#include "zavo_fs/watcher.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zavo_fs::watcher {

namespace {

constexpr std::size_t kShardCount = 16;
// A shard drops lapsed entries whenever it has grown to this many since its
// last sweep, so a long-running engine does not keep every path it ever wrote.
constexpr std::size_t kFirstSweepAt = 256;

// One text per path as the components see it: repeated and trailing '/' and
// inner "." components vanish; a leading "." of a relative path stays.
std::string path_key(const std::filesystem::path& path) {
  // For example "a//b/./c/" gives "a/b/c" and "/" stays "/". A ".." is kept as text, so "a/../b"
  // and "b" are different keys.
  const std::string& text = path.native();
  std::string key;
  if (!text.empty() && text.front() == '/') key = "/";
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + begin, end - begin);
    const bool leading_dot = begin == 0 && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    begin = end + 1;
  }
  return key;
}

IgnoreList::Instant expiry_after(IgnoreList::Instant now, std::uint64_t seconds) {
  using Duration = IgnoreList::Instant::duration;
  using Rep = Duration::rep;
  constexpr Rep kPerSecond = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count();
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kPerSecond);
  Rep sum = 0;
  // The range test comes first so that the multiplication cannot overflow; the addition is checked
  // on its own. With a nanosecond clock kMaxSeconds is 9223372036, and anything beyond becomes
  // Instant::max().
  if (seconds > kMaxSeconds ||
      __builtin_add_overflow(now.time_since_epoch().count(), static_cast<Rep>(seconds) * kPerSecond,
                             &sum)) {
    return IgnoreList::Instant::max();
  }
  return IgnoreList::Instant(Duration(sum));
}

}  // namespace

struct IgnoreList::Shared {
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Instant> expiries;
    std::size_t sweep_at = kFirstSweepAt;
  };

  explicit Shared(const zavo_core::time::Clock& c) : clock(&c) {}

  Shard& shard_for(const std::string& key) {
    return shards[std::hash<std::string>{}(key) % kShardCount];
  }

  const zavo_core::time::Clock* clock;
  std::array<Shard, kShardCount> shards;
};

IgnoreList::IgnoreList() : IgnoreList(zavo_core::time::system_clock()) {}

IgnoreList::IgnoreList(const zavo_core::time::Clock& clock)
    : shared_(std::make_shared<Shared>(clock)) {}

void IgnoreList::insert(const std::filesystem::path& path, std::uint64_t seconds) const {
  const Instant now = shared_->clock->steady_now();
  const Instant expiry = expiry_after(now, seconds);
  std::string key = path_key(path);
  Shared::Shard& shard = shared_->shard_for(key);

  std::unique_lock lock(shard.mutex);
  shard.expiries.insert_or_assign(std::move(key), expiry);
  if (shard.expiries.size() >= shard.sweep_at) {
    std::erase_if(shard.expiries, [now](const auto& entry) { return entry.second <= now; });
    // If 200 entries survive, the next sweep waits for 400; if 50 do, for 256. Doubling keeps a
    // shard full of live entries from being swept on every insertion.
    shard.sweep_at = std::max(kFirstSweepAt, 2 * shard.expiries.size());
  }
}

std::optional<IgnoreList::Instant> IgnoreList::expiry(const std::filesystem::path& path) const {
  const std::string key = path_key(path);
  const Shared::Shard& shard = shared_->shard_for(key);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.expiries.find(key);
  if (found == shard.expiries.end()) return std::nullopt;
  // This may already lie in the past, so the caller has to compare it with the clock.
  return found->second;
}

}  // namespace zavo_fs::watcher
