#include "quilo_ruzorur/token_store.hpp"

namespace QuiloRuzorur::settings {

namespace {
zavo_core::Result<void> not_yet() {
  return zavo_core::fail(zavo_core::error::Error::other("not yet"));
}
}  // namespace

const Keychain& secret_service_keychain() {
  static MemoryKeychain keychain;
  return keychain;
}

void MemoryKeychain::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}
zavo_core::Result<std::optional<std::string>> MemoryKeychain::find(std::string_view) const {
  return std::nullopt;
}
zavo_core::Result<void> MemoryKeychain::store(std::string_view, std::string_view) const {
  return not_yet();
}
zavo_core::Result<void> MemoryKeychain::remove(std::string_view) const { return {}; }

zavo_core::Result<std::string> keychain_account_name(std::string_view id) {
  return "api-token:" + std::string(id);
}
zavo_core::Result<std::filesystem::path> token_fallback_path(std::string_view id) {
  return std::filesystem::path("token-" + std::string(id));
}
zavo_core::Result<std::optional<std::string>> load_token(std::string_view id) {
  return load_token(secret_service_keychain(), id);
}
zavo_core::Result<std::optional<std::string>> load_token(const Keychain&, std::string_view) {
  return std::nullopt;
}
zavo_core::Result<void> store_token(std::string_view id, std::string_view token) {
  return store_token(secret_service_keychain(), id, token);
}
zavo_core::Result<void> store_token(const Keychain&, std::string_view, std::string_view) {
  return not_yet();
}
void delete_token(std::string_view id) { delete_token(secret_service_keychain(), id); }
void delete_token(const Keychain&, std::string_view) {}

}  // namespace QuiloRuzorur::settings
