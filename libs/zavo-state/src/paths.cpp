#include "zavo_state/paths.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "zavo_core/account_id.hpp"
#include "zavo_core/home.hpp"
#include "zavo_fs/private_dir.hpp"

namespace zavo_state::paths {

namespace fs = std::filesystem;

fs::path app_data_dir() {
  if (auto home = home_dir()) return *home / "Library/Application Support" / "QuiloRuzorur";
  return fs::path(".") / "QuiloRuzorur";
}

fs::path shared_data_dir() {
  if (auto home = home_dir()) {
    return *home / "Library/Group Containers" / "R3XK8PLM2Q.de.ferrix.quilo-connect-desktop";
  }
  return app_data_dir();
}

fs::path default_sync_root() {
  if (auto home = home_dir()) return *home / "Quilo Ruzorur";
  return fs::path(".") / "Quilo Ruzorur";
}

zavo_core::Result<std::string> database_file_name(std::string_view account_id) {
  ZAVO_TRY_VOID(zavo_core::check_account_id(account_id));
  if (account_id == "primary") return std::string("state.db");
  return "state-" + std::string(account_id) + ".db";
}

namespace {

// A path holding a NUL cannot name a file; treat it as absent.
bool something_at(const fs::path& p) {
  if (p.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

fs::path migrate_into_shared(const std::string& name) {
  const fs::path shared = shared_data_dir();
  const fs::path legacy_dir = app_data_dir();
  const fs::path target = shared / name;
  const fs::path legacy = legacy_dir / name;

  if (something_at(target)) return target;
  if (!something_at(legacy)) return target;

  if (!zavo_fs::create_private_dirs(target.parent_path())) return legacy;
  std::error_code ec;

  // Move the database first, then its companions; remember what moved so a
  // failure can put it back rather than leave the database without its log.
  const std::array<std::string, 3> suffixes = {"", "-wal", "-shm"};
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const auto& suffix : suffixes) {
    const fs::path from = legacy_dir / (name + suffix);
    const fs::path to = shared / (name + suffix);
    if (!something_at(from)) continue;
    fs::rename(from, to, ec);
    if (!ec) {
      moved.emplace_back(from, to);
      continue;
    }
    if (moved.empty()) return legacy;  // the database itself did not move
    bool restored = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code back;
      fs::rename(it->second, it->first, back);
      if (back) restored = false;
    }
    return restored ? legacy : target;
  }
  return target;
}

}  // namespace zavo_state::paths
