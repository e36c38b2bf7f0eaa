/*
 * Finds a target's spdlog logger or registers a clone of the default; the second lookup, under the
 * lock, prevents registering one name twice.
 */
#include "log.hpp"

#include <mutex>

namespace zavo_sync::detail {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = spdlog::default_logger()->clone(target);
  spdlog::register_logger(made);
  return made;
}

}  // namespace zavo_sync::detail
