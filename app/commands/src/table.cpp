/*
 * Builds the table through which the shell calls the app's commands. settings_commands lets each
 * family plug its handlers into a registry, where every name gets the thread it runs on.
 * command_table then turns the registry into shell entries that look up context, desktop and
 * keychain at the time of each call and hand them to the handler as one Invocation.
 * dispatch_on_runtime is separate and sends the shell's pool and blocking work to the app's
 * runtime.
 */
#include "quilo_ruzorur/commands/table.hpp"

#include <algorithm>
#include <utility>

#include "families.hpp"
#include "quilo_app_config/own_commands.hpp"
#include "quilo_ruzorur/task_runtime.hpp"

namespace QuiloRuzorur::commands {

shell::HandlerThread default_thread(std::string_view name) {
  // The binary search needs kOwnCommands sorted by name. It yields the first name not less than
  // the one sought, so the line below must still compare for equality.
  const auto command = std::ranges::lower_bound(kOwnCommands, name, {}, &OwnCommand::name);
  if (command == kOwnCommands.end() || command->name != name) return shell::HandlerThread::Pool;
  switch (command->runs) {
    case CommandRuns::AtOnce:
      return shell::HandlerThread::Main;
    case CommandRuns::Waits:
      return shell::HandlerThread::Blocking;
    // Short shares the pool with unknown names through the return after the switch.
    case CommandRuns::Short:
      break;
  }
  return shell::HandlerThread::Pool;
}

// Refuses an unknown name or an empty handler and leaves the registry as it was. Plugging a name
// twice replaces the earlier handler.
bool CommandRegistry::plug(std::string_view name, Handler handler) {
  if (!is_own_command(name) || !handler) return false;
  entries_.insert_or_assign(std::string(name), Entry{default_thread(name), std::move(handler)});
  return true;
}
// The pointer leads into entries_, so it must not be kept longer than the registry.
const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void dispatch_on_runtime(shell::AppBuilder& builder) {
  builder
      .task_pool([](std::function<void()> work) {
        // The runtime is fetched for each piece of work, not when the builder is set up.
        context::runtime()->spawn(std::move(work));
        return true;
      })
      .blocking_pool([](std::function<void()> work) {
        context::runtime()->spawn_blocking(std::move(work));
        return true;
      });
}

CommandRegistry settings_commands() {
  CommandRegistry registry;
  // One call per family of src/families.hpp.
  detail::plug_status_commands(registry);
  detail::plug_account_commands(registry);
  detail::plug_pairing_commands(registry);
  detail::plug_diagnostics_commands(registry);
  detail::plug_mapping_commands(registry);
  detail::plug_sync_folder_commands(registry);
  return registry;
}

Environment shell_environment(DesktopHooks hooks,
                              std::function<const settings::Keychain&()> keychain) {
  Environment environment;
  environment.keychain = std::move(keychain);
  environment.context = [](const shell::AppHandle& app) {
    return app.state<context::AppContext>();
  };
  environment.desktop = [hooks = std::move(hooks)](const shell::AppHandle& app) {
    // Each call gets a ShellDesktop of its own, built from that call's app handle and the stored
    // hooks.
    return std::shared_ptr<const Desktop>(std::make_shared<ShellDesktop>(app, hooks));
  };
  return environment;
}

shell::CommandTable command_table(const CommandRegistry& registry, Environment environment) {
  shell::CommandTable table;
  // All entries share this one Environment, which lives as long as a handler in the table still
  // holds it.
  const auto shared = std::make_shared<const Environment>(std::move(environment));
  for (const auto& command : kOwnCommands) {
    const CommandRegistry::Entry* entry = registry.find(command.name);
    // An own command without a plugged handler is left out of the table.
    if (entry == nullptr) continue;
    table.add(std::string(command.name), entry->thread,
              [shared, handler = entry->handler](const shell::AppHandle& app,
                                                 const shell::CommandCall& call) -> Reply {
                // The context and desktop pointers stay in locals because the invocation is built
                // from what they point to; they must live until the handler returns.
                const auto context = shared->context(app);
                if (context == nullptr) return reject("app context missing");
                const auto desktop = shared->desktop(app);
                // An empty keychain function selects the secret service, so an Environment may
                // leave it unset.
                const settings::Keychain& keychain =
                    shared->keychain ? shared->keychain() : settings::secret_service_keychain();
                const Invocation invocation{call.command, call.args, *context,
                                            *desktop,     call,      keychain};
                return handler(invocation);
              });
  }
  return table;
}

}  // namespace QuiloRuzorur::commands
