// The shell's own operations that pages reach under "plugin:core:<ns>|<op>"
// (windows, webviews, app metadata, paths, images, menus, trays, resources).
// They are not plugins: they work on the shell's inner state, so each runs on
// the main thread with the application core and the window whose page called.
// Nothing here may wait: an operation answers from GTK's and WebKit's state at
// once. Event operations are answered by AppCore::run_event_operation.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace QuiloRuzorur::shell::detail {

// One operation: the calling window (main thread, alive for the call) and the
// checked call; answers a JSON value or an error text for the page.
using CoreOperation =
    std::function<CommandReply(AppCore& app, WindowCore& caller, const CommandCall& call)>;

// By full key ("plugin:core:window|title").
using CoreOperations = std::map<std::string, CoreOperation, std::less<>>;

// Adds operations of namespace `ns` to `operations`:
//   const auto add = operation_adder(operations, "core:image");
//   add("size", image_size);
[[nodiscard]] inline auto operation_adder(CoreOperations& operations, std::string_view ns) {
  return [&operations, ns](std::string_view name, CoreOperation operation) {
    operations.emplace(shell_operation_key(ns, name), std::move(operation));
  };
}

// Each namespace adds its operations, keyed with shell_operation_key.
void add_app_operations(CoreOperations& operations);
void add_image_operations(CoreOperations& operations);
void add_menu_operations(CoreOperations& operations);
void add_path_operations(CoreOperations& operations);
void add_resources_operations(CoreOperations& operations);
void add_tray_operations(CoreOperations& operations);
void add_webview_operations(CoreOperations& operations);
void add_window_operations(CoreOperations& operations);

// Every namespace's operations, built once.
[[nodiscard]] const CoreOperations& core_operations();

}  // namespace QuiloRuzorur::shell::detail
