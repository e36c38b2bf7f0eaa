/*
 * Recognizes the application's own commands and spells the allow and deny identifiers of
 * permissions.
 */
#include "quilo_app_config/own_commands.hpp"

#include <algorithm>

namespace QuiloRuzorur {

bool is_own_command(std::string_view name) {
  // Binary search needs kOwnCommands sorted by name; a misplaced entry could go unfound.
  return std::ranges::binary_search(kOwnCommands, name, {}, &OwnCommand::name);
}

std::string own_permission_identifier(PermissionKind kind, std::string_view command) {
  std::string identifier = kind == PermissionKind::Allow ? "allow-" : "deny-";
  for (char c : command) identifier += c == '_' ? '-' : c;
  return identifier;
}

}  // namespace QuiloRuzorur
