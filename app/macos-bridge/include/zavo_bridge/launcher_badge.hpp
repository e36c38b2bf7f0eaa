// The application's badge on the desktop: docks and launchers that follow the
// launcher-entry convention show a count on the application's icon when it is
// signalled as com.canonical.Unity.LauncherEntry.Update on the session bus.
//
//   zavo_bridge::show_launcher_badge("application://x.desktop", 3);  // worker thread
//   zavo_bridge::show_launcher_badge("application://x.desktop", std::nullopt);  // none
//
// Best effort: without a session bus nothing happens (no bus is ever started
// for it), and nothing is reported. Blocks while it talks to the bus: call it
// from a worker thread. Calls from several threads end with the latest count
// shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zavo_bridge {

// `app_uri`: "application://" and the desktop entry's file name.
void show_launcher_badge(const std::string& app_uri, std::optional<std::int64_t> count);

}  // namespace zavo_bridge
