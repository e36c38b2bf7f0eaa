// The desktop slots of the tests whose web windows run the bridge script:
// the development build's script, and a dispatcher of `make_registry()`'s
// commands plus the web session's (with `hooks`) over the shell, with the
// program's main window and keychain.
#pragma once

#include <functional>
#include <utility>

#include "quilo_ruzorur/bridge.hpp"
#include "quilo_ruzorur/bridge_commands.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/startup.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_ruzorur/webwindow.hpp"

namespace QuiloRuzorur::testing {

inline DesktopSlots web_session_slots(std::function<commands::CommandRegistry()> make_registry,
                                      bridge::BridgeHooks hooks) {
  DesktopSlots slots;
  slots.bridge_init_script = [] {
    return bridge::init_script(bridge::PASSKEY_ENTRIES, "macos", "0.3.0", true);
  };
  slots.commands = [make_registry = std::move(make_registry), hooks = std::move(hooks)] {
    commands::CommandRegistry registry = make_registry();
    bridge::plug_web_session_commands(registry, hooks);
    commands::DesktopHooks desktop;
    desktop.open_main_window = [](const shell::AppHandle& app) { open_main_window(app); };
    return commands::command_table(
        registry, commands::shell_environment(
                      desktop, []() -> const settings::Keychain& { return token_keychain(); }));
  };
  return slots;
}

}  // namespace QuiloRuzorur::testing
