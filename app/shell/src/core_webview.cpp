// The webview operations pages may call. Every window holds exactly one web
// view, which fills it and carries the window's label, so a webview is named
// by that label (`label`, optional: the calling page's own view).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "core_operations.hpp"
#include "core_windows.hpp"

namespace QuiloRuzorur::shell::detail {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNamespace = "core:webview";

// [{"label", "windowLabel"}], one per window.
ordered_json all_webviews(const AppCore& app) {
  ordered_json all = ordered_json::array();
  for (const auto& window : app.all_windows()) {
    all.push_back({{"label", window->label}, {"windowLabel", window->label}});
  }
  return all;
}

// Where the view sits in its window; it fills the window, so (0, 0) once
// laid out.
ordered_json webview_position(const WindowCore& window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window.view))) return position_json(0, 0);
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.view), &area);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view));
  return position_json(area.x * scale, area.y * scale);
}

// The view's laid-out size; before its window is first shown, the size the
// window will give it.
ordered_json webview_size(const WindowCore& window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window.view))) return inner_size(window);
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(window.view), &area);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.view));
  return size_json(area.width * scale, area.height * scale);
}

// Opens WebKit's inspector, or closes it when open. Only a view whose
// settings enable developer extras has one; the shell enables them in no
// build, so pages get a clear refusal instead of a silent nothing.
CommandReply toggle_devtools(const WindowCore& window) {
  WebKitSettings* settings = webkit_web_view_get_settings(window.view);
  if (webkit_settings_get_enable_developer_extras(settings) == FALSE) {
    return tl::unexpected<std::string>("the developer tools are not enabled in this build");
  }
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view);
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return ordered_json(nullptr);
}

template <class F>
void add(CoreOperations& operations, std::string_view name, F run) {
  operations.emplace(
      shell_operation_key(kNamespace, name),
      [run](AppCore& app, WindowCore& caller, const CommandCall& call) -> CommandReply {
        auto target = target_window(app, caller, call);
        if (!target) return tl::unexpected(std::move(target).error());
        if ((*target)->view == nullptr) {
          return tl::unexpected("window " + (*target)->label + " is closed");
        }
        return run(app, **target);
      });
}

}  // namespace

void add_webview_operations(CoreOperations& operations) {
  add(operations, "get_all_webviews",
      [](AppCore& app, const WindowCore&) { return CommandReply(all_webviews(app)); });
  add(operations, "webview_position",
      [](AppCore&, const WindowCore& window) { return CommandReply(webview_position(window)); });
  add(operations, "webview_size",
      [](AppCore&, const WindowCore& window) { return CommandReply(webview_size(window)); });
  add(operations, "internal_toggle_devtools",
      [](AppCore&, const WindowCore& window) { return toggle_devtools(window); });
}

}  // namespace QuiloRuzorur::shell::detail
