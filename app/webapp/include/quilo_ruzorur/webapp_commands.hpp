// The web application's commands plugged into the dispatcher by name: each
// handler reads its arguments with the frame's reader and calls its body
// (webapp.hpp) with the calling desktop.
//
//   commands::CommandRegistry registry = commands::settings_commands();
//   bridge::plug_webapp_commands(registry);
//
// The six state commands run on the main thread (the dispatcher's default);
// everything that waits on the platform (notifications, share with its
// confirmation, the permission reads, image picking, passkeys) on the blocking
// pool; bridge_open_external on the task pool.
#pragma once

#include <functional>
#include <string>

#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/passkey.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::bridge {

// What the handlers use beyond the desktop interface; tests replace them.
struct WebAppFacilities {
  // Whether the native notification functions can be used.
  std::function<bool()> native_notifications;
  passkey::CeremonyDeps passkey;
};

// zavo_notif_supported and the real ceremony. The clipboard and the opener
// are the call's desktop's.
[[nodiscard]] WebAppFacilities default_webapp_facilities();

// Plugs the 14 commands in; they answer as the bodies do.
void plug_webapp_commands(commands::CommandRegistry& registry,
                          WebAppFacilities facilities = default_webapp_facilities());

}  // namespace QuiloRuzorur::bridge
