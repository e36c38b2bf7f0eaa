// Installing a verified package into the versions tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::updater::detail {

struct UnpackLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_unpacked_bytes = 0;
};

// The file at the root of a package's tree that names its version.
inline constexpr const char* kVersionFile = "VERSION";

// Unpacks `package` (a ZIP of one tree) into `<root>/versions/<version>`
// and switches `<root>/current` to it; keeps `running_tree` and the new tree
// and removes other versions. A package whose VERSION file does not name
// `version` is refused before anything is unpacked. Before the switch any
// failure removes what it unpacked and leaves `current` as it was.
[[nodiscard]] zavo_core::Result<void> install_package(const std::filesystem::path& root,
                                                      const std::filesystem::path& package,
                                                      const std::string& version,
                                                      const std::string& running_tree,
                                                      const UnpackLimits& limits);

// A fresh random name part for temporary entries of the root.
[[nodiscard]] std::string random_suffix();

}  // namespace QuiloRuzorur::updater::detail
