// The command dispatcher: the shell's CommandTable built from the one list of
// own command names (kOwnCommands) and the handlers plugged in by name.
//
//   CommandRegistry registry = settings_commands();       // this folder's handlers
//   bridge::plug_commands(registry);                      // a later folder's (example)
//   builder.invoke_handler(command_table(registry, shell_environment(hooks)));
//
// Adding a command handler:
//   1. write the body as a free function named after the command in a public
//      header of its module (commands::get_status), taking what it needs
//      (context::AppContext&, const Desktop&, its arguments) and answering
//      a value or an error text;
//   2. write the handler, a Handler: it reads the arguments with
//      call.arguments() in the table's order, returns the first failure's text
//      as is, then calls the body and turns its answer into a Reply;
//   3. plug it in by its exact name: handlers of this folder in
//      settings_commands() (src/table.cpp, one plug_* call per family);
//      handlers of a later folder in app/main/src/main_body.cpp, where the
//      registry is built. plug() refuses a name that kOwnCommands lacks.
// A name of kOwnCommands with no handler is not in the table: the shell
// answers it with "Command <name> not found".
//
// Threads: each command's entry in kOwnCommands says where it runs
// (`CommandRuns`): the six web-app state commands at once on the main thread,
// every command that can wait (network, keychain and D-Bus, dialogs, run
// loops, domain calls, large files) on the process runtime's blocking pool,
// the rest on its task pool (dispatch_on_runtime). A handler that starts to
// wait changes its entry there, not here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/commands.hpp"

namespace QuiloRuzorur::commands {

// One call as a handler sees it. Everything it refers to outlives the call.
struct Invocation {
  std::string_view name;               // the command, as invoked
  const nlohmann::json& args;          // the page's argument object
  context::AppContext& context;        // the application's shared state
  const Desktop& desktop;              // windows, tray, ... (see desktop.hpp)
  const shell::CommandCall& call;      // the calling window's label and page address
  const settings::Keychain& keychain;  // where account tokens are read and written

  [[nodiscard]] Arguments arguments() const { return Arguments(name, args); }
};

using Handler = std::function<Reply(const Invocation& call)>;

// Where `name` runs, as its kOwnCommands entry says; the task pool for a name
// that is not an own command.
[[nodiscard]] shell::HandlerThread default_thread(std::string_view name);

// Makes the shell run its task-pool and blocking handlers (and AppHandle::spawn)
// on the process runtime (context::runtime()), so that the commands, the
// context's tasks and its timers share one runtime.
void dispatch_on_runtime(shell::AppBuilder& builder);

class CommandRegistry {
 public:
  struct Entry {
    shell::HandlerThread thread;
    Handler handler;
  };

  // Plugs `handler` in as the command `name` (replacing an earlier one), on
  // default_thread(name). False, and nothing plugged, when `name` is not one
  // of kOwnCommands (compared byte for byte).
  bool plug(std::string_view name, Handler handler);

  [[nodiscard]] const Entry* find(std::string_view name) const;

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Every handler defined in this folder.
[[nodiscard]] CommandRegistry settings_commands();

// Where a handler's context and desktop come from, given the shell's handle.
struct Environment {
  // Null when no context is managed: the call is rejected "app context missing".
  std::function<std::shared_ptr<context::AppContext>(const shell::AppHandle&)> context;
  std::function<std::shared_ptr<const Desktop>(const shell::AppHandle&)> desktop;
  // The keychain of the token store; empty: the user's Secret Service.
  std::function<const settings::Keychain&()> keychain;
};

// The program's environment: the AppContext of the shell's managed state, a
// ShellDesktop with `hooks`, and `keychain` (the start-up's token keychain;
// none: the user's Secret Service).
[[nodiscard]] Environment shell_environment(
    DesktopHooks hooks, std::function<const settings::Keychain&()> keychain = {});

// The shell's table: for each name of kOwnCommands, in that list's order,
// the handler plugged in under it, if any.
[[nodiscard]] shell::CommandTable command_table(const CommandRegistry& registry,
                                                Environment environment);

}  // namespace QuiloRuzorur::commands
