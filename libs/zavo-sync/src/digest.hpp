// SHA-256 of a whole file, for the item rows the engine writes.
#pragma once

#include <filesystem>
#include <string>

#include "zavo_core/result.hpp"

namespace zavo_sync::detail {

// 64 lower-case hexadecimal digits, read in 1 MiB blocks.
[[nodiscard]] zavo_core::Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace zavo_sync::detail
