/*
 * Carries local changes from a sender to a receiver over one channel, and decides whether a path
 * is excluded by a mapping. For the exclusion, path and mapping root are split into components,
 * the root's are taken off, and the rest is tested against each pattern. All comparisons are made
 * on text from lossy_utf8, not on the raw bytes.
 */
#include "zavo_sync/local_changes.hpp"

#include <string>
#include <string_view>

#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

bool LocalChangeSender::send(LocalChange change) const { return sender_.send(std::move(change)); }

LocalChangeReceiver::Received LocalChangeReceiver::try_recv() {
  auto received = receiver_.try_recv();
  return Received{std::move(received.value), received.closed};
}

// The callback keeps its own copy of the bell and only rings it; the change itself still has to be
// taken with try_recv.
void LocalChangeReceiver::attach(Doorbell bell) {
  receiver_.on_activity([bell] { bell.ring(); });
}

std::pair<LocalChangeSender, LocalChangeReceiver> local_change_channel() {
  auto [sender, receiver] = zavo_core::Channel<LocalChange>::open();
  return {LocalChangeSender(std::move(sender)), LocalChangeReceiver(std::move(receiver))};
}

namespace {

// The path's components as text, skipping the empty one a trailing "/"
// leaves.
std::vector<std::string> component_texts(const std::filesystem::path& path) {
  // Components are taken as written: "." and ".." are not resolved.
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    parts.push_back(local_paths::lossy_utf8(part.native()));
  }
  return parts;
}

// The components of `path` below `root`, or nothing when `root` does not
// cover `path`.
std::optional<std::vector<std::string>> below(const std::filesystem::path& root,
                                              const std::filesystem::path& path) {
  const auto root_parts = component_texts(root);
  auto parts = component_texts(path);
  // Also keeps the index in the loop below within `parts`.
  if (root_parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    // Whole components are compared, so "/home/a" does not cover "/home/ab".
    if (root_parts[i] != parts[i]) return std::nullopt;
  }
  // A path equal to the root leaves an empty list, which no pattern matches.
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  return parts;
}

std::string_view trim_slashes(std::string_view pattern) {
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  return pattern;
}

// A pattern without "/" matches a whole component at any depth: "build" matches "src/build/x" but
// not "src/builds". One with "/" is anchored at the mapping's root: "src/gen" matches itself and
// "src/gen/a.c", but not "lib/src/gen", nor "src/generated", whose character at index 7 is "e"
// rather than "/".
bool pattern_matches(std::string_view pattern, const std::vector<std::string>& relative) {
  if (pattern.find('/') == std::string_view::npos) {
    for (const auto& part : relative) {
      if (part == pattern) return true;
    }
    return false;
  }
  std::string relative_text;
  for (const auto& part : relative) {
    if (!relative_text.empty()) relative_text += '/';
    relative_text += part;
  }
  if (relative_text == pattern) return true;
  return relative_text.size() > pattern.size() && relative_text.starts_with(pattern) &&
         relative_text[pattern.size()] == '/';
}

}  // namespace

// Each enabled mapping that covers the path is asked, so with nested mappings the outer one's
// patterns apply inside the inner one too.
bool is_locally_excluded(const std::filesystem::path& path,
                         const std::vector<EngineMapping>& mappings) {
  for (const auto& mapping : mappings) {
    if (!mapping.enabled) continue;
    const auto relative = below(mapping.local_path, path);
    if (!relative) continue;
    for (const auto& raw : mapping.excluded_local_paths) {
      // `pattern` is a view into this string, which therefore has to stay alive until the match is
      // done. A pattern of slashes alone trims to nothing and is skipped.
      const std::string text = local_paths::lossy_utf8(raw);
      const std::string_view pattern = trim_slashes(text);
      if (!pattern.empty() && pattern_matches(pattern, *relative)) return true;
    }
  }
  return false;
}

}  // namespace zavo_sync::engine
