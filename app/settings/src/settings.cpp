#include "quilo_ruzorur/settings.hpp"

#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::settings {

Settings Settings::defaults() { return {}; }
Settings Settings::load() { return load(settings_file_path()); }
Settings Settings::load(const std::filesystem::path&) { return defaults(); }
zavo_core::Result<void> Settings::save() const { return save_to(settings_file_path()); }
zavo_core::Result<void> Settings::save_to(const std::filesystem::path&) const {
  return zavo_core::fail(zavo_core::error::Error::other("not yet"));
}
void Settings::ensure_default_mapping() {}
void Settings::apply_active_account() {}
void Settings::store_active_account() {}

std::filesystem::path settings_file_path() {
  return zavo_state::paths::app_data_dir() / "settings.json";
}
zavo_core::Result<Settings> read_settings(std::string_view) {
  return zavo_core::fail(zavo_core::error::Error::json("not yet"));
}
zavo_core::Result<SyncMapping> read_mapping(const nlohmann::json&) {
  return zavo_core::fail(zavo_core::error::Error::json("not yet"));
}
zavo_core::Result<std::string> write_settings(const Settings&) { return std::string(); }
zavo_core::Result<std::string> write_mappings_compact(const std::vector<SyncMapping>&) {
  return std::string("[]");
}
zavo_core::Result<nlohmann::ordered_json> mappings_to_json(const std::vector<SyncMapping>&) {
  return nlohmann::ordered_json::array();
}
std::string host_label(std::string_view text) { return std::string(text); }
void write_sync_root_file(const std::filesystem::path&) {}
zavo_core::Result<std::filesystem::path> state_db_path(std::string_view account_id) {
  ZAVO_TRY(name, zavo_state::paths::database_file_name(account_id));
  return zavo_state::paths::migrate_into_shared(name);
}

}  // namespace QuiloRuzorur::settings
