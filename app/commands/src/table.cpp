#include "quilo_ruzorur/commands/table.hpp"

#include <array>
#include <utility>

#include "families.hpp"
#include "quilo_app_config/own_commands.hpp"

namespace QuiloRuzorur::commands {

namespace {

// Answer at once on the main thread: they only read or set web-app state.
constexpr std::array<std::string_view, 6> kMainThreadCommands = {
    "bridge_clear_domain", "bridge_get_domain",  "bridge_get_env",
    "bridge_navigate_to",  "bridge_save_domain", "bridge_set_badge",
};

// Wait on the platform (file-provider calls of up to 30 s, the root lookup of
// up to 15 s, dialogs, the passkey ceremony, notification permissions) or,
// bounded, for engines' run loops to end: on the blocking pool, so that they
// cannot hold the task pool's few threads that the 3-second polls need.
constexpr std::array<std::string_view, 13> kBlockingCommands = {
    "bridge_notification_permission",
    "bridge_passkey_create",
    "bridge_passkey_get",
    "bridge_pick_image",
    "bridge_request_notification_permission",
    "factory_reset",
    "fileprovider_register",
    "fileprovider_remove",
    "fileprovider_status",
    "get_settings",
    "logout",
    "open_sync_folder",
    "remove_account",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const auto listed_name : names) {
    if (listed_name == name) return true;
  }
  return false;
}

}  // namespace

shell::HandlerThread default_thread(std::string_view name) {
  if (listed(kMainThreadCommands, name)) return shell::HandlerThread::Main;
  if (listed(kBlockingCommands, name)) return shell::HandlerThread::Blocking;
  return shell::HandlerThread::Pool;
}

bool CommandRegistry::plug(std::string_view name, Handler handler) {
  return plug(name, default_thread(name), std::move(handler));
}

bool CommandRegistry::plug(std::string_view name, shell::HandlerThread thread, Handler handler) {
  if (!is_own_command(name) || !handler) return false;
  entries_.insert_or_assign(std::string(name), Entry{thread, std::move(handler)});
  return true;
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

CommandRegistry settings_commands() {
  CommandRegistry registry;
  // One call per family of src/families.hpp.
  return registry;
}

Environment shell_environment(DesktopHooks hooks) {
  Environment environment;
  environment.context = [](const shell::AppHandle& app) {
    return app.state<context::AppContext>();
  };
  environment.desktop = [hooks = std::move(hooks)](const shell::AppHandle& app) {
    return std::unique_ptr<Desktop>(std::make_unique<ShellDesktop>(app, hooks));
  };
  return environment;
}

shell::CommandTable command_table(const CommandRegistry& registry, Environment environment) {
  shell::CommandTable table;
  const auto shared = std::make_shared<const Environment>(std::move(environment));
  for (const auto& command : kOwnCommands) {
    const CommandRegistry::Entry* entry = registry.find(command.name);
    if (entry == nullptr) continue;
    table.add(std::string(command.name), entry->thread,
              [shared, handler = entry->handler](const shell::AppHandle& app,
                                                 const shell::CommandCall& call) -> Reply {
                const auto context = shared->context(app);
                if (context == nullptr) return reject("app context missing");
                const auto desktop = shared->desktop(app);
                const Invocation invocation{call.command, call.args, *context, *desktop, call};
                return handler(invocation);
              });
  }
  return table;
}

}  // namespace QuiloRuzorur::commands
