// The shell plugins of the desktop client, in registration order: process
// launcher ("shell", operations keyed "process"), opener, dialogs,
// notifications, clipboard, start at login (a per-user launch agent, no extra
// arguments) and updater (endpoint and key come from the generated
// configuration).
//
//   for (auto& plugin : startup_plugins(desktop_for)) builder.plugin(std::move(plugin));
//
// Every operation that the permission tables grant some window has its
// handler here: the process launcher's open, the opener's open_url and
// reveal_item_in_dir, the dialog's open, and all of the notification
// plugin's. The clipboard, start-at-login and updater plugins are granted to
// no window, so they hold their place (the tables name plugins by these
// identifiers) without operations; so do the opener's open_path and the
// launcher's other operations.
#pragma once

#include <memory>
#include <vector>

#include "quilo_ruzorur/commands/opener_plugins.hpp"
#include "quilo_shell/app.hpp"

namespace QuiloRuzorur {

// `desktop_for`: the desktop the opener and the launcher go through.
[[nodiscard]] std::vector<std::unique_ptr<shell::Plugin>> startup_plugins(
    commands::DesktopFor desktop_for);

}  // namespace QuiloRuzorur
