// The application's own commands: the one list of the 50 command names that
// pages invoke by name. The permission tables grant them and the command
// dispatcher routes exactly these names; both read this list.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace QuiloRuzorur {

// Which handler family serves an own command.
enum class CommandFamily {
  AppCommands,  // the settings UI's commands
  WebBridge,    // the web bridge and passkey commands
};

struct OwnCommand {
  std::string_view name;  // lower-case words joined by "_", as pages invoke it
  CommandFamily family;
};

// Every own command, sorted by name (byte order).
inline constexpr std::array<OwnCommand, 50> kOwnCommands = {{
    {"add_account_login", CommandFamily::AppCommands},
    {"bridge_clear_domain", CommandFamily::WebBridge},
    {"bridge_get_domain", CommandFamily::WebBridge},
    {"bridge_get_env", CommandFamily::WebBridge},
    {"bridge_navigate_to", CommandFamily::WebBridge},
    {"bridge_notification_permission", CommandFamily::WebBridge},
    {"bridge_open_external", CommandFamily::WebBridge},
    {"bridge_passkey_create", CommandFamily::WebBridge},
    {"bridge_passkey_get", CommandFamily::WebBridge},
    {"bridge_pick_image", CommandFamily::WebBridge},
    {"bridge_request_notification_permission", CommandFamily::WebBridge},
    {"bridge_save_domain", CommandFamily::WebBridge},
    {"bridge_set_badge", CommandFamily::WebBridge},
    {"bridge_share", CommandFamily::WebBridge},
    {"bridge_show_notification", CommandFamily::WebBridge},
    {"copy_diagnostics", CommandFamily::AppCommands},
    {"create_debug_archive", CommandFamily::AppCommands},
    {"decide_folder", CommandFamily::AppCommands},
    {"diagnostics_text", CommandFamily::AppCommands},
    {"dismiss_conflict", CommandFamily::AppCommands},
    {"factory_reset", CommandFamily::AppCommands},
    {"fileprovider_register", CommandFamily::AppCommands},
    {"fileprovider_remove", CommandFamily::AppCommands},
    {"fileprovider_status", CommandFamily::AppCommands},
    {"get_activity_log", CommandFamily::AppCommands},
    {"get_settings", CommandFamily::AppCommands},
    {"get_status", CommandFamily::AppCommands},
    {"list_accounts", CommandFamily::AppCommands},
    {"list_conflicts", CommandFamily::AppCommands},
    {"list_folder_decisions", CommandFamily::AppCommands},
    {"list_mappings", CommandFamily::AppCommands},
    {"list_remote_folders", CommandFamily::AppCommands},
    {"logout", CommandFamily::AppCommands},
    {"open_external", CommandFamily::AppCommands},
    {"open_sync_folder", CommandFamily::AppCommands},
    {"open_web_app", CommandFamily::AppCommands},
    {"pair_device", CommandFamily::AppCommands},
    {"pause_account", CommandFamily::AppCommands},
    {"pause_sync", CommandFamily::AppCommands},
    {"provision_from_session", CommandFamily::WebBridge},
    {"remove_account", CommandFamily::AppCommands},
    {"remove_mapping", CommandFamily::AppCommands},
    {"resume_account", CommandFamily::AppCommands},
    {"resume_sync", CommandFamily::AppCommands},
    {"set_subscriptions", CommandFamily::AppCommands},
    {"set_sync_root", CommandFamily::AppCommands},
    {"switch_account", CommandFamily::AppCommands},
    {"sync_provisioning_request", CommandFamily::WebBridge},
    {"upsert_mapping", CommandFamily::AppCommands},
    {"web_session_heal", CommandFamily::WebBridge},
}};

// True when `name` is an own command, compared byte for byte.
[[nodiscard]] bool is_own_command(std::string_view name);

enum class PermissionKind { Allow, Deny };

// The identifier of an own command's permission: "allow-" or "deny-" and the
// name with every "_" written as "-" (`get_status` -> `allow-get-status`).
[[nodiscard]] std::string own_permission_identifier(PermissionKind kind, std::string_view command);

}  // namespace QuiloRuzorur
