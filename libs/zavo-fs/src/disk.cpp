#include "zavo_fs/disk.hpp"

#include <sys/statvfs.h>

#include <array>
#include <charconv>
#include <limits>

namespace zavo_fs::disk {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

}  // namespace

std::optional<std::uint64_t> volume_free_bytes(const fs::path& path) {
  // The C calls would stop at an embedded NUL and measure some other path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // A missing path fails here too, which sends the caller up to its parent.
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
  return saturating_mul(static_cast<std::uint64_t>(volume.f_bavail),
                        static_cast<std::uint64_t>(volume.f_frsize));
}

std::optional<std::uint64_t> open_volume_free_bytes(int fd) {
  struct statvfs volume {};
  if (::fstatvfs(fd, &volume) != 0) return std::nullopt;
  return saturating_mul(static_cast<std::uint64_t>(volume.f_bavail),
                        static_cast<std::uint64_t>(volume.f_frsize));
}

std::optional<std::uint64_t> available_space(const fs::path& path) {
  return available_space(path, volume_free_bytes);
}

std::optional<std::uint64_t> available_space(const fs::path& path, const VolumeProbe& probe) {
  fs::path current = path;
  while (true) {
    if (auto free = probe(current)) return free;
    // The root is its own parent_path(), and a relative path ends in an empty
    // one; either way there is nothing left to ask.
    if (!current.has_relative_path()) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::optional<std::string> check_space(std::uint64_t free_bytes, std::uint64_t needed_bytes) {
  const std::uint64_t required = saturating_add(needed_bytes, kReserveBytes);
  if (free_bytes >= required) return std::nullopt;
  return "Nicht genügend Speicherplatz: " + format_size(required) + " benötigt, nur " +
         format_size(free_bytes) + " frei";
}

std::optional<std::string> ensure_space_for(const fs::path& path, std::uint64_t needed_bytes) {
  const auto free = available_space(path);
  if (!free) return std::nullopt;
  return check_space(*free, needed_bytes);
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars, unlike printf, ignores the locale: the UI toolkit sets a German
  // one, which would write a decimal comma.
  std::array<char, 64> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                     std::chars_format::fixed, 1);
  return std::string(digits.data(), written.ptr) + " " + kUnits[unit];
}

}  // namespace zavo_fs::disk
