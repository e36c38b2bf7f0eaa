// The script that connects a page's top frame to the shell.
#pragma once

#include <string>
#include <string_view>

namespace QuiloRuzorur::shell::detail {

// The name of the web view's message channel for command calls.
inline constexpr std::string_view kMessageChannel = "quilo_ipc";

// The top-frame script, carrying the view's secret (hex digits only).
[[nodiscard]] std::string bridge_script(std::string_view secret);

}  // namespace QuiloRuzorur::shell::detail
