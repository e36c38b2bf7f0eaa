// The start-up of the desktop client once the window shell runs: the setup
// hook, the account bootstrap, the command dispatcher, and the slots through
// which the tray, the updater, notifications, the file-provider socket server
// and the web bridge plug into them.
//
//   AppBuilder builder;
//   builder.manage(context)
//       .setup([context](const AppHandle& app) mutable { return setup(app, std::move(context)); })
//       .invoke_handler(invoke_handler())
//       .on_window_event(hide_on_close);
//
// A slot that is still empty is skipped where the start-up would call it; none
// of them pretends to work. Slots and the keychain are process-wide: install
// them before the shell runs (tests install recording fakes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur {

using ContextHandle = std::shared_ptr<context::AppContext>;

struct DesktopSlots {
  // Builds the tray with its menu and starts its refresh task (create_tray).
  // Runs on the main thread; its failure is fatal to start-up.
  std::function<zavo_core::Result<void>(const shell::AppHandle&)> tray_init;
  // Starts the update checks, as a task on the runtime. It must not hold the
  // worker for the life of the process: it schedules its later checks with
  // the runtime's timers (spawn_after) and returns.
  std::function<void(shell::AppHandle)> updater_run;
  // Sets up notification clicks; cannot fail.
  std::function<void(const shell::AppHandle&)> notifications_init;
  // Starts the file-provider socket server and returns without waiting.
  std::function<void(ContextHandle)> fpipc_serve;
  // The bridge script that both web windows register for their main frame.
  std::function<std::string()> bridge_init_script;
  // The program's commands, handed to the shell as its dispatcher.
  std::function<shell::CommandTable()> commands;
};

// Replaces the process's slots.
void install_desktop_slots(DesktopSlots slots);
// A copy of the process's slots (all empty until installed).
[[nodiscard]] DesktopSlots desktop_slots();

// The keychain behind every token lookup of the start-up and the windows: the
// user's Secret Service unless a test chose another. The keychain must
// outlive its use; null goes back to the Secret Service.
void use_keychain(const settings::Keychain* keychain);
[[nodiscard]] const settings::Keychain& token_keychain();
// settings::load_token through token_keychain().
[[nodiscard]] zavo_core::Result<std::optional<std::string>> load_token(std::string_view account_id);

// The setup hook: tray, update task, notifications, the first window (main
// when some account's token reads, sign-in otherwise), then the bootstrap
// task. Only the tray's failure is returned; the shell treats it as fatal.
[[nodiscard]] zavo_core::Result<void> setup(const shell::AppHandle& app, ContextHandle context);

// Opens every paired account, purges the unpaired ones, starts the socket
// server and the orphan-domain clean-up and installs the token-less client
// when no account became active. Fails only when that client cannot be built.
[[nodiscard]] zavo_core::Result<void> bootstrap(ContextHandle context);
// Runs bootstrap and logs "bootstrap failed" when it fails.
void bootstrap_task(ContextHandle context);

// The command dispatcher: the slot's commands, or an empty table.
[[nodiscard]] shell::CommandTable invoke_handler();

}  // namespace QuiloRuzorur
