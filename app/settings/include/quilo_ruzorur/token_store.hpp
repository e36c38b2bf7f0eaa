// Account tokens: one keychain item per account, and a fallback file readable
// only by the user when the keychain cannot take the token.
//
// An account counts as paired exactly when `load_token` yields a token (an
// empty one included). Every call goes to the keychain and the file system
// anew; nothing is cached and there is no lock. Calls block the calling
// thread; a keychain call never waits for a user prompt (a locked keyring is
// a keychain failure, not a question to the user), but a keychain that is
// slow or does not answer holds the caller up to 10 s per call: work that
// others wait for (the task pool, a lock of the application context) asks
// on the blocking pool instead, as the tray does.
//
// No token ever appears in a log line or an error text from here.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::settings {

// The keychain's service attribute of every token item.
inline constexpr std::string_view kKeychainService = "de.ferrix.quilo-connect-desktop";

// The store of secrets behind the token store, keyed by the item's account
// name ("api-token", "api-token:<id>") under kKeychainService. Thread-safe.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret; none when there is no item; an error when the
  // keychain cannot answer (unreachable, the item locked, anything else).
  [[nodiscard]] virtual zavo_core::Result<std::optional<std::string>> find(
      std::string_view account_name) const = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual zavo_core::Result<void> store(std::string_view account_name,
                                                      std::string_view secret) const = 0;
  // Deletes the item; a missing item is success.
  [[nodiscard]] virtual zavo_core::Result<void> remove(std::string_view account_name) const = 0;
};

// The user's Secret Service (the freedesktop Secret Service API, spoken over
// a connection of its own per call to the session bus that
// DBUS_SESSION_BUS_ADDRESS names). Items go into the default collection with
// the attributes `service` and `account`. Nothing here unlocks or prompts: a
// locked item or collection, or a call that would need the user's
// confirmation, is a failure. A call the service does not answer within 10 s
// fails.
[[nodiscard]] const Keychain& secret_service_keychain();
// The same with another bound on each call (clamped to at most about 24
// days), for tests of a service that never answers.
[[nodiscard]] std::unique_ptr<Keychain> make_secret_service_keychain(
    std::chrono::milliseconds call_timeout);

// A keychain in memory, for tests of code that uses tokens.
class MemoryKeychain final : public Keychain {
 public:
  enum class Mode { Working, Failing };
  void set_mode(Mode mode);
  [[nodiscard]] zavo_core::Result<std::optional<std::string>> find(
      std::string_view account_name) const override;
  [[nodiscard]] zavo_core::Result<void> store(std::string_view account_name,
                                              std::string_view secret) const override;
  [[nodiscard]] zavo_core::Result<void> remove(std::string_view account_name) const override;

 private:
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Working;
  mutable std::map<std::string, std::string, std::less<>> items_;
};

// The keychain item's account name: "api-token" for "primary", else
// "api-token:<id>". Fails for an invalid account id.
[[nodiscard]] zavo_core::Result<std::string> keychain_account_name(std::string_view account_id);

// <app data>/token for "primary", <app data>/token-<id> otherwise. Creates
// nothing. Fails for an invalid account id.
[[nodiscard]] zavo_core::Result<std::filesystem::path> token_fallback_path(
    std::string_view account_id);

// The account's token: the keychain's secret as it is, else the fallback
// file's text trimmed of white space, else none. Errors: an invalid id; a
// fallback file that exists but cannot be read or is not UTF-8; a keychain
// that cannot answer while there is no fallback file.
[[nodiscard]] zavo_core::Result<std::optional<std::string>> load_token(std::string_view account_id);
[[nodiscard]] zavo_core::Result<std::optional<std::string>> load_token(const Keychain& keychain,
                                                                       std::string_view account_id);

// Stores the token in the keychain; when the keychain refuses, in the
// fallback file (created at 0600, written, flushed and renamed over the old
// one) with a WARN event naming the file. Errors: an invalid id; the fallback
// file cannot be written.
[[nodiscard]] zavo_core::Result<void> store_token(std::string_view account_id,
                                                  std::string_view token);
[[nodiscard]] zavo_core::Result<void> store_token(const Keychain& keychain,
                                                  std::string_view account_id,
                                                  std::string_view token);

// Deletes the keychain item and the fallback file; every failure (an invalid
// id included) is ignored and nothing is logged.
void delete_token(std::string_view account_id);
void delete_token(const Keychain& keychain, std::string_view account_id);

}  // namespace QuiloRuzorur::settings
