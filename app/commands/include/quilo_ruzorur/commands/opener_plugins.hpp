// The shell plugins "opener" and the process launcher (registered as "shell",
// its operations keyed "process"): the operations that the permission tables
// grant the settings window, over the desktop's opener and with the rules of
// the program's own commands.
//
//   builder.plugin(commands::make_process_plugin(desktop_for))
//          .plugin(commands::make_opener_plugin(desktop_for));
//
// Operations, with the arguments the pages' global scripts send:
//   opener  open_url {url}               http, https, mailto and tel only
//   opener  reveal_item_in_dir {path}    an existing file or folder, shown in
//                                        the file manager
//   process open {path}                  a URL, by the rule of open_url: the
//                                        launcher opens mail, telephone and
//                                        web addresses, never files
// Each answers null or rejects with a text: "refusing to open 'file' URL",
// "no such file or folder: <path>", the frame's argument texts, or the
// opener's own. Each waits for the launch or the file manager, so all run on
// the blocking pool. The other operations of the two plugins (opening a path,
// running or spawning a program, writing to or killing it) are granted to no
// window and are not offered.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "quilo_ruzorur/commands/desktop.hpp"
#include "quilo_ruzorur/commands/folder_commands.hpp"
#include "quilo_shell/app.hpp"

namespace QuiloRuzorur::commands {

// The desktop an operation works through; the program's is a ShellDesktop
// over the calling application, a test's may be one shared recorder.
using DesktopFor = std::function<std::shared_ptr<const Desktop>(const shell::AppHandle&)>;

// Shows an existing file or folder in the file manager. A NUL byte or a path
// that does not exist is refused before the desktop sees it.
[[nodiscard]] CommandOutcome<void> reveal_existing_item(std::string_view path,
                                                        const Desktop& desktop);

// Opens `target` when it is a URL that open_external takes; a target without
// a scheme (a path, say) is refused with a text that says so.
[[nodiscard]] CommandOutcome<void> open_launcher_target(std::string_view target,
                                                        const Desktop& desktop);

[[nodiscard]] std::unique_ptr<shell::Plugin> make_opener_plugin(DesktopFor desktop_for);
[[nodiscard]] std::unique_ptr<shell::Plugin> make_process_plugin(DesktopFor desktop_for);

}  // namespace QuiloRuzorur::commands
