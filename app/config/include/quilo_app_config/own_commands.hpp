// The application's own commands: the one list of the 50 command names that
// pages invoke by name, with where each one runs. The permission tables grant
// them and the command dispatcher routes exactly these names on the thread
// given here; both read this list.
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

// Where an own command's handler runs, by whether it can wait. A command
// that can wait on anything outside this process (the network, the keychain
// and other D-Bus services, a dialog, an engine's run loop, a file-provider
// domain call, large file work, a new window) is `Waits`: it then holds a
// thread of its own and never delays another call.
enum class CommandRuns {
  AtOnce,  // on the main thread: reads or sets web-app state and returns
  Short,   // on the task pool: memory, the settings file, the local database
  Waits,   // on the blocking pool
};

struct OwnCommand {
  std::string_view name;  // lower-case words joined by "_", as pages invoke it
  CommandFamily family;
  CommandRuns runs;
};

// Every own command, sorted by name (byte order).
inline constexpr std::array<OwnCommand, 50> kOwnCommands = {{
    {"add_account_login", CommandFamily::AppCommands, CommandRuns::Waits},
    {"bridge_clear_domain", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_get_domain", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_get_env", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_navigate_to", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_notification_permission", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_open_external", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_passkey_create", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_passkey_get", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_pick_image", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_request_notification_permission", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_save_domain", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_set_badge", CommandFamily::WebBridge, CommandRuns::AtOnce},
    {"bridge_share", CommandFamily::WebBridge, CommandRuns::Waits},
    {"bridge_show_notification", CommandFamily::WebBridge, CommandRuns::Waits},
    {"copy_diagnostics", CommandFamily::AppCommands, CommandRuns::Waits},
    {"create_debug_archive", CommandFamily::AppCommands, CommandRuns::Waits},
    {"decide_folder", CommandFamily::AppCommands, CommandRuns::Waits},
    {"diagnostics_text", CommandFamily::AppCommands, CommandRuns::Waits},
    {"dismiss_conflict", CommandFamily::AppCommands, CommandRuns::Short},
    {"factory_reset", CommandFamily::AppCommands, CommandRuns::Waits},
    {"fileprovider_register", CommandFamily::AppCommands, CommandRuns::Waits},
    {"fileprovider_remove", CommandFamily::AppCommands, CommandRuns::Waits},
    {"fileprovider_status", CommandFamily::AppCommands, CommandRuns::Waits},
    {"get_activity_log", CommandFamily::AppCommands, CommandRuns::Short},
    {"get_settings", CommandFamily::AppCommands, CommandRuns::Waits},
    {"get_status", CommandFamily::AppCommands, CommandRuns::Short},
    {"list_accounts", CommandFamily::AppCommands, CommandRuns::Waits},
    {"list_conflicts", CommandFamily::AppCommands, CommandRuns::Short},
    {"list_folder_decisions", CommandFamily::AppCommands, CommandRuns::Short},
    {"list_mappings", CommandFamily::AppCommands, CommandRuns::Short},
    {"list_remote_folders", CommandFamily::AppCommands, CommandRuns::Waits},
    {"logout", CommandFamily::AppCommands, CommandRuns::Waits},
    {"open_external", CommandFamily::AppCommands, CommandRuns::Waits},
    {"open_sync_folder", CommandFamily::AppCommands, CommandRuns::Waits},
    {"open_web_app", CommandFamily::AppCommands, CommandRuns::Short},
    {"pair_device", CommandFamily::AppCommands, CommandRuns::Waits},
    {"pause_account", CommandFamily::AppCommands, CommandRuns::Waits},
    {"pause_sync", CommandFamily::AppCommands, CommandRuns::Waits},
    {"provision_from_session", CommandFamily::WebBridge, CommandRuns::Waits},
    {"remove_account", CommandFamily::AppCommands, CommandRuns::Waits},
    {"remove_mapping", CommandFamily::AppCommands, CommandRuns::Short},
    {"resume_account", CommandFamily::AppCommands, CommandRuns::Waits},
    {"resume_sync", CommandFamily::AppCommands, CommandRuns::Waits},
    {"set_subscriptions", CommandFamily::AppCommands, CommandRuns::Waits},
    {"set_sync_root", CommandFamily::AppCommands, CommandRuns::Short},
    {"switch_account", CommandFamily::AppCommands, CommandRuns::Short},
    {"sync_provisioning_request", CommandFamily::WebBridge, CommandRuns::Waits},
    {"upsert_mapping", CommandFamily::AppCommands, CommandRuns::Short},
    {"web_session_heal", CommandFamily::WebBridge, CommandRuns::Waits},
}};

// True when `name` is an own command, compared byte for byte.
[[nodiscard]] bool is_own_command(std::string_view name);

enum class PermissionKind { Allow, Deny };

// The identifier of an own command's permission: "allow-" or "deny-" and the
// name with every "_" written as "-" (`get_status` -> `allow-get-status`).
[[nodiscard]] std::string own_permission_identifier(PermissionKind kind, std::string_view command);

}  // namespace QuiloRuzorur
