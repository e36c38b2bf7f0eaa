#include "zavo_fs/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zavo_fs {

zavo_core::Result<void> create_private_dirs(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) {
    return zavo_core::fail(std::make_error_code(std::errc::invalid_argument));
  }
  std::filesystem::path prefix;
  for (const auto& part : folder.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return zavo_core::fail(
        std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
  return {};
}

}  // namespace zavo_fs
