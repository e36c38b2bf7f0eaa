/*
 * Decides which names and paths the engine may act on. child_path accepts only a single name to
 * join to a directory, and check_inside accepts a path covered by one of the roots that
 * allowed_roots collects from the settings. The comparison works on the text of the paths alone,
 * so symbolic links are not resolved.
 */
#include "zavo_sync/local_paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace zavo_sync::local_paths {

namespace fs = std::filesystem;
using zavo_core::error::Error;

namespace {

// The components of a normalised absolute path, without the empty last one
// that a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  // Normalising first means "/sync/../etc" is judged as "/etc" and cannot pass as something below
  // "/sync".
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

// The length 2 is given explicitly because a plain literal would end at the NUL, leaving only "/"
// to be searched for.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

zavo_core::Result<fs::path> child_path(const fs::path& directory, std::string_view name) {
  if (!is_single_component(name)) {
    return zavo_core::fail(
        Error::other("refusing the name \"" + std::string(name) + "\" as a local file name"));
  }
  return directory / fs::path(std::string(name));
}

bool is_inside(const fs::path& root, const fs::path& path, Reach reach) {
  if (!root.is_absolute() || !path.is_absolute()) return false;
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  // Has to come before std::equal, which reads as many parts of the path as the root has.
  if (path_parts.size() < root_parts.size()) return false;
  // With root "/sync", the path "/sync/" has the same two parts and passes only when the root
  // itself is allowed.
  if (reach == Reach::StrictlyBelow && path_parts.size() == root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

// Disabled mappings count as well, so files already under them can still be handled.
std::vector<fs::path> allowed_roots(const engine::EngineSettings& settings) {
  std::vector<fs::path> roots{settings.sync_root};
  for (const auto& mapping : settings.mappings) {
    if (!mapping.local_path.empty()) roots.push_back(mapping.local_path);
  }
  return roots;
}

// An empty list of roots refuses every path.
zavo_core::Result<void> check_inside(const std::vector<fs::path>& roots, const fs::path& path,
                                     Reach reach, std::string_view action) {
  for (const auto& root : roots) {
    if (is_inside(root, path, reach)) return {};
  }
  return zavo_core::fail(Error::other("refusing to " + std::string(action) + " " + path.string() +
                                      ": outside the sync root"));
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// A dangling link and a failed lookup both give false.
bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace zavo_sync::local_paths
