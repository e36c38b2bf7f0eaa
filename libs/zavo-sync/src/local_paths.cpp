#include "zavo_sync/local_paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "zavo_core/naming.hpp"
#include "zavo_fs/resume.hpp"

namespace zavo_sync::local_paths {

namespace fs = std::filesystem;
using zavo_core::error::Error;

namespace {

// The components of a normalised absolute path, without the empty last one
// that a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string local_file_name(std::string_view server_name, std::string_view item_ulid) {
  std::string name =
      zavo_core::naming::sanitize_for(server_name, zavo_core::naming::RuleSet::MacOs);
  if (name.starts_with(zavo_fs::resume::kPartialPrefix)) {
    return zavo_core::naming::clash_marked_name(name, item_ulid);
  }
  return name;
}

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
  if (path_parts.size() < root_parts.size()) return false;
  if (reach == Reach::StrictlyBelow && path_parts.size() == root_parts.size()) return false;
  return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

std::vector<fs::path> allowed_roots(const engine::EngineSettings& settings) {
  std::vector<fs::path> roots{settings.sync_root};
  for (const auto& mapping : settings.mappings) {
    if (!mapping.local_path.empty()) roots.push_back(mapping.local_path);
  }
  return roots;
}

zavo_core::Result<void> check_inside(const std::vector<fs::path>& roots, const fs::path& path,
                                     Reach reach, std::string_view action) {
  for (const auto& root : roots) {
    if (is_inside(root, path, reach)) return {};
  }
  return zavo_core::fail(Error::other("refusing to " + std::string(action) + " " + path.string() +
                                      ": outside the sync root"));
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    }
    // How many bytes from `i` form a valid (possibly incomplete) sequence.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace zavo_sync::local_paths
