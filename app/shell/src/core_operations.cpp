/*
 * Merges the operations of the separate namespaces into a single map, filled on the first call.
 */
#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {

const CoreOperations& core_operations() {
  // The language runs this initialiser once even if first calls race, and the map is const
  // afterwards.
  static const CoreOperations operations = [] {
    CoreOperations all;
    add_app_operations(all);
    add_image_operations(all);
    add_menu_operations(all);
    add_path_operations(all);
    add_resources_operations(all);
    add_tray_operations(all);
    add_webview_operations(all);
    add_window_operations(all);
    return all;
  }();
  return operations;
}

}  // namespace QuiloRuzorur::shell::detail
