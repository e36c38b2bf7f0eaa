// The shell plugin "notification": the notification interface that the
// permission tables grant the web windows, over the desktop's notification
// service (the zavo_notif_* functions this module already uses).
//
//   builder.plugin(notifications::make_plugin());
//
// Operations and the arguments they take (the pages' global script sends the
// first three this way; the others have no script and take what is listed):
//   is_permission_granted {}                 true or false
//   request_permission {}, permission_state {}, check_permissions {}
//                                            "granted", "denied" or "default"
//   notify {options}, show {options}         options: {title, body?} or a
//                                            text (the title); answers null
//   batch {notifications: [options...]}      shows each in turn; null
//   register_action_types {types: [...]}     kept (replacing the same id); null
//   register_listener {event}                null; no event is ever sent
//   cancel {notifications?}, remove_active {notifications?}   null
//   get_pending {}, get_active {}            []
//   list_channels {}                         the channels the window created
//   create_channel {channel: {id, ...}}      kept (replacing the same id); null
//   delete_channel {id}                      null
//
// The permission answers come from whether a notification service is on the
// session bus: there is no per-application authorisation on this platform,
// so with a service the answer is "granted", without one "default". A
// notification goes out at once through the native functions (through the
// shell's plain notification when they find no service) and is not tracked
// afterwards: nothing is ever pending or listed as delivered, and cancelling
// has nothing to do.
//
// The desktop's service knows neither channels nor action types, so the
// plugin keeps what a page registers in memory, per window for the life of
// the process, and hands it back as the interface expects; neither changes
// how a notification is shown. Remote pages may register, so a window keeps
// at most 256 action types and 256 channels of at most 256 KiB of JSON text
// together; a registration beyond that is refused with a text that says so
// and changes nothing. The operations that wait for the service run on the
// blocking pool; the others answer at once from the task pool.
#pragma once

#include <memory>

#include "quilo_shell/app.hpp"

namespace QuiloRuzorur::notifications {

[[nodiscard]] std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace QuiloRuzorur::notifications
