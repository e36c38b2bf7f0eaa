// The permission namespaces, as data: the application's own and those of the
// window shell and its plugins. Each command or operation has an allow and a
// deny permission ("allow-" / "deny-" and its name with "_" written as "-");
// each shell namespace has one default set. Which of these the client grants
// is decided in permissions.cpp.
#include "quilo_app_config/permissions.hpp"

#include <initializer_list>

#include "quilo_app_config/own_commands.hpp"

namespace QuiloRuzorur {

namespace {

using Names = std::initializer_list<std::string_view>;
using List = std::vector<std::string_view>;

// Uses the same function as the application's commands, so the spelling a capability uses for a
// permission matches the key stored here.
std::string permission_id(PermissionKind kind, std::string_view operation) {
  return own_permission_identifier(kind, operation);
}

// The allow permission that admits exactly `command` and its deny twin.
void add_permission_pair(PermissionManifest& manifest, std::string_view command) {
  // For "emit_to" this adds "allow-emit-to" and "deny-emit-to", while the command lists keep
  // "emit_to". Capabilities refer to the identifier; the unchanged command name goes into the key
  // of the grant table.
  PermissionEntry allow;
  allow.identifier = permission_id(PermissionKind::Allow, command);
  allow.commands_allow.emplace_back(command);
  PermissionEntry deny;
  deny.identifier = permission_id(PermissionKind::Deny, command);
  deny.commands_deny.emplace_back(command);
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// One allow and one deny permission per operation, and the default set.
// Default members are operations (their allow permission), or "=<identifier>"
// for any other permission of the namespace.
PermissionManifest manifest_from(const List& operations, const List& default_members) {
  // Default members are stored as names and not checked here. expand in permissions.cpp resolves
  // them later in this same namespace, so a member without a permission makes the grant table fail
  // once a capability reaches the set.
  PermissionManifest manifest;
  for (std::string_view operation : operations) add_permission_pair(manifest, operation);
  PermissionSetEntry default_set{"default", {}};
  for (std::string_view member : default_members) {
    // In the opener namespace "open_url" becomes "allow-open-url", and "=default-urls" becomes
    // "default-urls" with no prefix added.
    default_set.permissions.push_back(member.starts_with("=")
                                          ? std::string(member.substr(1))
                                          : permission_id(PermissionKind::Allow, member));
  }
  manifest.default_set = std::move(default_set);
  return manifest;
}

// Serves twice, as the default set of core:app and as the first part of its operation list. Both
// capabilities name core:default, which takes in this set, so a name added here is granted to the
// settings window and the web windows alike, remote pages included.
const Names kAppDefault = {"version",           "name",           "identifier",
                           "shell_version",     "bundle_type",    "supports_multiple_windows",
                           "register_listener", "remove_listener"};
// Operations and default set in one. The event functions of the core script depend on these four
// being granted, which both capabilities do.
const Names kEventOperations = {"listen", "unlisten", "emit", "emit_to"};
// This list and the menu, path and tray lists are each passed as operations and as defaults, so
// whatever is added to them is granted through core:default without a capability naming it.
const Names kImageOperations = {"new", "from_bytes", "from_path", "rgba", "size"};
const Names kMenuOperations = {"new",
                               "append",
                               "prepend",
                               "insert",
                               "remove",
                               "remove_at",
                               "items",
                               "get",
                               "popup",
                               "create_default",
                               "set_as_app_menu",
                               "set_as_window_menu",
                               "set_as_windows_menu_for_app",
                               "set_as_help_menu_for_app",
                               "text",
                               "set_text",
                               "is_enabled",
                               "set_enabled",
                               "is_checked",
                               "set_checked",
                               "set_accelerator",
                               "set_icon"};
const Names kPathOperations = {"resolve_directory", "resolve", "normalize", "join",
                               "dirname",           "extname", "basename",  "is_absolute"};
const Names kTrayOperations = {"new",
                               "get_by_id",
                               "remove_by_id",
                               "set_icon",
                               "set_menu",
                               "set_tooltip",
                               "set_title",
                               "set_visible",
                               "set_temp_dir_path",
                               "set_icon_as_template",
                               "set_icon_with_as_template",
                               "set_show_menu_on_left_click"};
// Only these webview operations are in the default set. Those that create, close or change a
// webview are joined in further down and need a capability that names them.
const Names kWebviewDefault = {"get_all_webviews", "webview_position", "webview_size",
                               "internal_toggle_devtools"};
// The default set of core:window. It holds internal_toggle_maximize besides the queries, but not
// show, hide or close, which is why the capabilities name allow-show, allow-hide and allow-close
// themselves.
const Names kWindowQueries = {"get_all_windows",
                              "scale_factor",
                              "inner_position",
                              "outer_position",
                              "inner_size",
                              "outer_size",
                              "is_fullscreen",
                              "is_minimized",
                              "is_maximized",
                              "is_focused",
                              "is_decorated",
                              "is_resizable",
                              "is_maximizable",
                              "is_minimizable",
                              "is_closable",
                              "is_visible",
                              "is_enabled",
                              "is_always_on_top",
                              "title",
                              "theme",
                              "current_monitor",
                              "primary_monitor",
                              "monitor_from_point",
                              "available_monitors",
                              "cursor_position",
                              "activity_name",
                              "scene_identifier",
                              "internal_toggle_maximize"};
// The whole list is the default set, and the web-windows capability names notification:default.
// That capability covers remote pages, so a name added here is opened to them too.
const Names kNotificationOperations = {"is_permission_granted",
                                       "request_permission",
                                       "permission_state",
                                       "check_permissions",
                                       "notify",
                                       "show",
                                       "batch",
                                       "register_action_types",
                                       "register_listener",
                                       "cancel",
                                       "get_pending",
                                       "get_active",
                                       "remove_active",
                                       "list_channels",
                                       "create_channel",
                                       "delete_channel"};
// Membership in a default set grants nothing by itself: no capability names an updater permission,
// so these four stay without grants.
const Names kUpdaterOperations = {"check", "download", "install", "download_and_install"};
const Names kAutostartOperations = {"enable", "disable", "is_enabled"};

// Appends the parts in order and keeps duplicates. The views point at string literals, so the
// result stays valid after the temporary lists are gone.
List joined(std::initializer_list<Names> parts) {
  List all;
  for (Names part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// A permission reference without a colon is looked up in this manifest. As there is no default
// set, a plain "default" fails in expand as an unknown permission.
PermissionManifest build_app_namespace() {
  // No default set and no named sets: capabilities name each command's
  // permission.
  PermissionManifest manifest;
  for (const OwnCommand& command : kOwnCommands) add_permission_pair(manifest, command.name);
  return manifest;
}

// For "core:event" and "emit_to" the key is "plugin:core:event|emit_to". Invocations are looked up
// by their exact key, so this form and the one built by plugin in the core script have to agree
// character for character.
std::string shell_operation_key(std::string_view ns, std::string_view operation) {
  return "plugin:" + std::string(ns) + "|" + std::string(operation);
}

// Sets refer to other namespaces by text and are resolved only in build_grant_table, so the order
// in which namespaces are added does not matter, but a referenced one has to be present by then.
PermissionNamespaces build_permission_namespaces() {
  PermissionNamespaces namespaces;
  namespaces.emplace(kAppNamespaceKey, build_app_namespace());

  const auto add = [&](std::string_view name, const List& operations, const List& defaults) {
    namespaces.emplace(std::string(name), manifest_from(operations, defaults));
  };

  // The shell's core: no permissions of its own, only the default set that
  // stands for the default sets of its namespaces.
  {
    // Expansion goes through two levels: core:default leads to core:event:default, and that leads
    // to allow-listen and its siblings. Each name in the set has to match a namespace added below,
    // since an unknown one makes expand fail and with it the whole grant table.
    PermissionManifest core;
    core.default_set =
        PermissionSetEntry{"default",
                           {"core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"}};
    namespaces.emplace("core", std::move(core));
  }

  // The names after kAppDefault get permissions but stay outside the default set, so core:default
  // does not grant them.
  const auto app_operations =
      joined({kAppDefault,
              {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
               "remove_data_store", "set_app_theme", "set_dock_visibility"}});
  const auto webview_operations =
      joined({kWebviewDefault,
              {"create_webview", "create_webview_window", "webview_close", "webview_hide",
               "webview_show", "reparent", "print", "clear_all_browsing_data",
               "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
               "set_webview_position", "set_webview_size", "set_webview_zoom"}});
  // The queries come first, then the operations that act on a window. Of the latter, the
  // capabilities grant show and hide to both kinds of window and close to the settings window; the
  // rest have permissions that nothing names.
  const auto window_operations = joined(
      {kWindowQueries,
       {"show", "hide", "close"},
       {"create", "destroy", "center", "maximize", "unmaximize", "minimize", "unminimize",
        "toggle_maximize", "request_user_attention", "start_dragging", "start_resize_dragging"},
       {"set_size",
        "set_min_size",
        "set_max_size",
        "set_size_constraints",
        "set_position",
        "set_title",
        "set_icon",
        "set_theme",
        "set_title_bar_style",
        "set_decorations",
        "set_shadow",
        "set_effects",
        "set_background_color",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_visible_on_all_workspaces",
        "set_content_protected",
        "set_focus",
        "set_focusable",
        "set_enabled",
        "set_fullscreen",
        "set_simple_fullscreen",
        "set_closable",
        "set_maximizable",
        "set_minimizable",
        "set_resizable",
        "set_skip_taskbar",
        "set_progress_bar",
        "set_badge_count",
        "set_badge_label",
        "set_overlay_icon",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_ignore_cursor_events"}});

  add("core:app", app_operations, kAppDefault);
  add("core:event", kEventOperations, kEventOperations);
  add("core:image", kImageOperations, kImageOperations);
  add("core:menu", kMenuOperations, kMenuOperations);
  add("core:path", kPathOperations, kPathOperations);
  add("core:resources", {"close"}, {"close"});
  add("core:tray", kTrayOperations, kTrayOperations);
  add("core:webview", webview_operations, kWebviewDefault);
  add("core:window", window_operations, kWindowQueries);

  add("autostart", kAutostartOperations, kAutostartOperations);
  // The default set is empty but present, so a reference to clipboard:default would expand to
  // nothing instead of failing as unknown.
  add("clipboard", {"write_text", "read_text", "write_image", "read_image", "write_html", "clear"},
      {});
  add("notification", kNotificationOperations, kNotificationOperations);
  // Only open is in the default set. execute, spawn, stdin_write and kill have permissions that no
  // capability names.
  add("process", {"open", "execute", "spawn", "stdin_write", "kill"}, {"open"});
  add("updater", kUpdaterOperations, kUpdaterOperations);

  // Dialog: ask and confirm are message boxes with other buttons, so their
  // permissions name the message operation.
  {
    PermissionManifest dialog =
        manifest_from({"message", "save", "open"}, {"message", "save", "open"});
    for (std::string_view kind : {"ask", "confirm"}) {
      // Naming dialog:allow-ask thus admits the key "plugin:dialog|message", the same one
      // allow-message admits. The deny twin reaches as far: deny-ask would block plain message
      // boxes too, because a matching deny outranks an allow.
      PermissionEntry allow{"allow-" + std::string(kind), {"message"}, {}, {}, {}, {}};
      PermissionEntry deny{"deny-" + std::string(kind), {}, {"message"}, {}, {}, {}};
      dialog.permissions.emplace(allow.identifier, std::move(allow));
      dialog.permissions.emplace(deny.identifier, std::move(deny));
    }
    namespaces.emplace("dialog", std::move(dialog));
  }

  // Opener: its default set carries the URL scope of the open-URL operation.
  {
    // The set stores "default-urls" by name only, so the permission itself can be added after the
    // manifest is made.
    PermissionManifest opener = manifest_from({"open_url", "reveal_item_in_dir", "open_path"},
                                              {"open_url", "reveal_item_in_dir", "=default-urls"});
    // Has a scope but no commands. build_grant_table therefore adds it to the global scope of the
    // opener namespace instead of making grants from it, and opener_url_allowed reads it there.
    PermissionEntry urls;
    urls.identifier = "default-urls";
    for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      // One object per pattern, such as {"url": "tel:*"}. opener_url_allowed looks for exactly
      // this key, and an entry without it matches nothing.
      urls.scope_allow.push_back(nlohmann::json{{"url", pattern}});
    }
    opener.permissions.emplace(urls.identifier, std::move(urls));
    namespaces.emplace("opener", std::move(opener));
  }
  return namespaces;
}

}  // namespace QuiloRuzorur
