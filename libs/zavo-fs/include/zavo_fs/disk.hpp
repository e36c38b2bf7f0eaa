// Free space on the volume a transfer writes to.
//
// A download or a fetch asks `ensure_space_for` before it writes a file; it is
// refused when it would leave less than 256 MiB free, with a German message
// for the user. Learning the free space never fails: when it cannot be known
// the transfer goes ahead. Stateless; any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zavo_fs::disk {

// What a transfer must leave free on its volume.
inline constexpr std::uint64_t kReserveBytes = 256ULL * 1024 * 1024;

// Free bytes available to the user on the volume of `path` itself, or nothing
// when `path` cannot be read or is not on a volume the platform can measure.
// No walk to ancestors.
[[nodiscard]] std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

// The same for the volume of the open file or folder `fd`: no path walked.
[[nodiscard]] std::optional<std::uint64_t> open_volume_free_bytes(int fd);

// Asks one path for its free bytes; `volume_free_bytes` in production.
using VolumeProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Free bytes available to the user on the volume of the nearest existing
// ancestor of `path` (the path itself included), so a folder that is about to
// be created is measured where it will be. Nothing when no ancestor up to the
// root (or up to the first component of a relative path) can be measured.
[[nodiscard]] std::optional<std::uint64_t> available_space(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> available_space(const std::filesystem::path& path,
                                                           const VolumeProbe& probe);

// Nothing when writing `needed_bytes` leaves at least kReserveBytes of
// `free_bytes`, else the German refusal naming both sizes.
[[nodiscard]] std::optional<std::string> check_space(std::uint64_t free_bytes,
                                                     std::uint64_t needed_bytes);

// `check_space` against the free space at `path`; nothing when that is unknown.
[[nodiscard]] std::optional<std::string> ensure_space_for(const std::filesystem::path& path,
                                                          std::uint64_t needed_bytes);

// A byte count for the user: "512 B", "1.5 KB", "256.0 MB", up to TB.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

}  // namespace zavo_fs::disk
