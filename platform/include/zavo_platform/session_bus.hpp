// The address of the user's session bus, found without ever starting one.
//
//   if (auto address = zavo_platform::session_bus_address()) connect(*address);
//
// Asked for the session bus with no address set and a display present, GLib
// launches a bus of its own (autolaunch) tied to the display. A desktop
// client must not do that: such a bus has none of the user's services and
// may hand calls to services it starts on demand, which then hang. The
// address comes from DBUS_SESSION_BUS_ADDRESS (an "autolaunch:" address
// counts as none), else from the per-user bus socket "$XDG_RUNTIME_DIR/bus".
#pragma once

#include <optional>
#include <string>

namespace zavo_platform {

[[nodiscard]] std::optional<std::string> session_bus_address();

}  // namespace zavo_platform
