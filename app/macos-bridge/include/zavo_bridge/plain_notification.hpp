// The shell's plain notification: a title and a body posted to the desktop's
// notification service, with no click action and no sound. Used where the
// native notification functions report notifications unusable.
//
// Blocks until the service answers (at most D-Bus's default call timeout);
// call it from a worker thread. Never starts a session bus.
#pragma once

#include <optional>
#include <string>

namespace zavo_bridge {

// Nothing on success, else the error text (the D-Bus error message, or "no
// session bus").
[[nodiscard]] std::optional<std::string> post_plain_notification(const std::string& title,
                                                                 const std::string& body);

}  // namespace zavo_bridge
