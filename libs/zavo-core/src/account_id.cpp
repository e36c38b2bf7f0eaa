/*
 * Accepts an account id when it is not empty, does not start with a dot and holds just ASCII
 * letters, digits, '.', '_' or '-', so "a.b" passes and ".." fails.
 */
#include "zavo_core/account_id.hpp"

namespace zavo_core {

bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_account_id(std::string_view id) {
  if (is_valid_account_id(id)) return {};
  return fail(error::Error::other("invalid account id"));
}

}  // namespace zavo_core
