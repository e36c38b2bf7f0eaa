// The web session's commands plugged into the dispatcher:
// sync_provisioning_request, provision_from_session and web_session_heal.
//
//   commands::CommandRegistry registry = commands::settings_commands();
//   bridge::plug_web_session_commands(registry, hooks);   // in app/main
//
// The handlers read their arguments with the frame (a wrong JSON type is the
// frame's rejection before anything runs), take the calling page's
// committed address from the call, and run the bodies of web_session.hpp
// with the program's services: the pairing commands' look-up by host and
// pairing completion, the device name, the start-up's token keychain.
#pragma once

#include <functional>
#include <string>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "quilo_ruzorur/web_session.hpp"

namespace QuiloRuzorur::bridge {

// What the handlers need beyond the frame's call.
struct BridgeHooks {
  // Hears a completed pairing's device id in place of the app event
  // "zavo://paired"; empty (the program): the event goes out through the
  // call's desktop.
  std::function<void(const commands::Desktop& desktop, const std::string& device_id)>
      announce_paired;
  // Which origins are trusted: the build's in the product.
  OriginPolicy origin_policy = kThisBuildOrigins;
  // The heal's monotonic clock.
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
};

// The services of one call: look-up, token reads and the pairing completion
// through `keychain`, the completion's announcement and main window through
// `desktop`. `context`, `desktop` and `keychain` must outlive the value.
[[nodiscard]] commands::WebSessionServices web_session_services(context::AppContext& context,
                                                                const commands::Desktop& desktop,
                                                                const settings::Keychain& keychain,
                                                                const BridgeHooks& hooks);

// Plugs the three commands in under their names (task pool).
void plug_web_session_commands(commands::CommandRegistry& registry, BridgeHooks hooks);

}  // namespace QuiloRuzorur::bridge
