#include "quilo_app_config/window_definition.hpp"

namespace QuiloRuzorur {

WindowDefinition settings_window_definition() {
  WindowDefinition window;
  window.label = "settings";
  window.page = AppPage{"index.html"};
  window.title = "Quilo Ruzorur";
  window.width = 980;
  window.height = 760;
  window.min_width = 760;
  window.min_height = 580;
  window.center = true;
  // Created at start but hidden: the tray shows it, a close request hides it.
  window.visible = false;
  return window;
}

}  // namespace QuiloRuzorur
