// The window operations pages may call: queries of a window's geometry,
// state, title, theme and monitors, and showing, hiding and closing it.
// Each takes an optional `label` (the calling window when absent). Positions
// and sizes are physical pixels: GTK's application pixels times the scale
// factor. Flags that need the window manager's word (full screen, minimised,
// always on top) read the state GDK last heard of; a window never shown has
// none of them.
#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <utility>

#include "core_arguments.hpp"
#include "core_operations.hpp"
#include "core_windows.hpp"

namespace QuiloRuzorur::shell::detail {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNamespace = "core:window";

GtkWindow* gtk_window_of(const WindowCore& window) { return GTK_WINDOW(window.window); }

int scale_of(const WindowCore& window) { return gtk_widget_get_scale_factor(window.window); }

// The state the window manager last reported; none before the window exists
// on the display.
GdkWindowState window_state(const WindowCore& window) {
  GdkWindow* native = gtk_widget_get_window(window.window);
  return native != nullptr ? gdk_window_get_state(native) : GdkWindowState{};
}

// Mapped windows have a native window whose place and frame the display
// knows; before that GTK only has what was asked for.
GdkWindow* mapped_native(const WindowCore& window) {
  return gtk_widget_get_mapped(window.window) ? gtk_widget_get_window(window.window) : nullptr;
}

ordered_json outer_position(const WindowCore& window) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(gtk_window_of(window), &x, &y);
  return position_json(x * scale_of(window), y * scale_of(window));
}

ordered_json inner_position(const WindowCore& window) {
  GdkWindow* native = mapped_native(window);
  if (native == nullptr) return outer_position(window);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(native, &x, &y);
  return position_json(x * scale_of(window), y * scale_of(window));
}

ordered_json outer_size(const WindowCore& window) {
  GdkWindow* native = mapped_native(window);
  if (native == nullptr) return inner_size(window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  return size_json(frame.width * scale_of(window), frame.height * scale_of(window));
}

ordered_json theme(const WindowCore& window) {
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(window.window), "gtk-application-prefer-dark-theme", &dark,
               nullptr);
  return dark ? "dark" : "light";
}

// {name, size, position, workArea: {position, size}, scaleFactor}; the name
// is the monitor's model, null when the display gives none.
ordered_json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  ordered_json out;
  out["name"] = model != nullptr ? ordered_json(model) : ordered_json(nullptr);
  out["size"] = size_json(area.width * scale, area.height * scale);
  out["position"] = position_json(area.x * scale, area.y * scale);
  out["workArea"] = {{"position", position_json(work.x * scale, work.y * scale)},
                     {"size", size_json(work.width * scale, work.height * scale)}};
  out["scaleFactor"] = scale;
  return out;
}

GdkDisplay* display_of(const WindowCore& window) { return gtk_widget_get_display(window.window); }

ordered_json available_monitors(const WindowCore& window) {
  GdkDisplay* display = display_of(window);
  ordered_json all = ordered_json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  return all;
}

// The monitor the window is on; for a window not yet shown, the one nearest
// to the position it will be shown at.
ordered_json current_monitor(const WindowCore& window) {
  GdkDisplay* display = display_of(window);
  if (GdkWindow* native = mapped_native(window)) {
    return monitor_json(gdk_display_get_monitor_at_window(display, native));
  }
  int x = 0;
  int y = 0;
  gtk_window_get_position(gtk_window_of(window), &x, &y);
  return monitor_json(gdk_display_get_monitor_at_point(display, x, y));
}

// The monitor whose area holds the point (physical pixels), or null.
CommandReply monitor_from_point(const WindowCore& window, const CoreArguments& args) {
  const auto x = args.number("x");
  if (!x) return tl::unexpected(x.error());
  const auto y = args.number("y");
  if (!y) return tl::unexpected(y.error());
  GdkDisplay* display = display_of(window);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double left = area.x * scale;
    const double top = area.y * scale;
    if (*x >= left && *x < left + area.width * scale && *y >= top &&
        *y < top + area.height * scale) {
      return monitor_json(monitor);
    }
  }
  return ordered_json(nullptr);
}

CommandReply cursor_position(const WindowCore& window) {
  GdkSeat* seat = gdk_display_get_default_seat(display_of(window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return tl::unexpected<std::string>("the display has no pointer");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x * scale_of(window), y * scale_of(window));
}

ordered_json all_window_labels(const AppCore& app) {
  ordered_json labels = ordered_json::array();
  for (const auto& window : app.all_windows()) labels.push_back(window->label);
  return labels;
}

// The title bar's double click: maximised windows are restored, others
// maximised; a window that cannot be resized stays as it is.
ordered_json toggle_maximize(const WindowCore& window) {
  GtkWindow* gtk = gtk_window_of(window);
  if (gtk_window_get_resizable(gtk) == FALSE) return nullptr;
  if (gtk_window_is_maximized(gtk) != FALSE) {
    gtk_window_unmaximize(gtk);
  } else {
    gtk_window_maximize(gtk);
  }
  return nullptr;
}

// Questions about a mobile platform's activity and scene have no answer on a
// desktop; the page's promise is rejected rather than given a made-up value.
CommandReply not_offered(std::string_view operation) {
  return tl::unexpected(std::string(operation) + " is not offered on this platform");
}

CommandReply done(const zavo_core::Result<void>& result) {
  if (!result) return tl::unexpected(result.error().text());
  return ordered_json(nullptr);
}

using Query = std::function<CommandReply(AppCore& app, const std::shared_ptr<WindowCore>& target,
                                         const CoreArguments& args)>;

void add(CoreOperations& operations, std::string_view name, Query query) {
  operations.emplace(shell_operation_key(kNamespace, name),
                     [query = std::move(query)](AppCore& app, WindowCore& caller,
                                                const CommandCall& call) -> CommandReply {
                       auto target = target_window(app, caller, call);
                       if (!target) return tl::unexpected(std::move(target).error());
                       return query(app, *target, CoreArguments(call));
                     });
}

// A query that reads the target window alone.
template <class F>
void add_read(CoreOperations& operations, std::string_view name, F read) {
  add(operations, name,
      [read](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments&) {
        return CommandReply(read(*target));
      });
}

template <class F>
void add_flag(CoreOperations& operations, std::string_view name, F flag) {
  add_read(operations, name,
           [flag](const WindowCore& window) { return ordered_json(flag(window) != FALSE); });
}

void add_state_flag(CoreOperations& operations, std::string_view name, GdkWindowState bit) {
  add_read(operations, name, [bit](const WindowCore& window) {
    return ordered_json((window_state(window) & bit) != 0);
  });
}

void add_geometry(CoreOperations& operations) {
  add_read(operations, "scale_factor",
           [](const WindowCore& window) { return ordered_json(scale_of(window)); });
  add_read(operations, "inner_position", inner_position);
  add_read(operations, "outer_position", outer_position);
  add_read(operations, "inner_size", inner_size);
  add_read(operations, "outer_size", outer_size);
}

void add_flags(CoreOperations& operations) {
  add_state_flag(operations, "is_fullscreen", GDK_WINDOW_STATE_FULLSCREEN);
  add_state_flag(operations, "is_minimized", GDK_WINDOW_STATE_ICONIFIED);
  add_state_flag(operations, "is_always_on_top", GDK_WINDOW_STATE_ABOVE);
  add_flag(operations, "is_maximized",
           [](const WindowCore& w) { return gtk_window_is_maximized(gtk_window_of(w)); });
  add_flag(operations, "is_focused",
           [](const WindowCore& w) { return gtk_window_is_active(gtk_window_of(w)); });
  add_flag(operations, "is_decorated",
           [](const WindowCore& w) { return gtk_window_get_decorated(gtk_window_of(w)); });
  add_flag(operations, "is_resizable",
           [](const WindowCore& w) { return gtk_window_get_resizable(gtk_window_of(w)); });
  // GTK offers maximising exactly to resizable windows, and minimising to
  // every top-level window: it has no flags of their own.
  add_flag(operations, "is_maximizable",
           [](const WindowCore& w) { return gtk_window_get_resizable(gtk_window_of(w)); });
  add_flag(operations, "is_minimizable", [](const WindowCore&) { return TRUE; });
  add_flag(operations, "is_closable",
           [](const WindowCore& w) { return gtk_window_get_deletable(gtk_window_of(w)); });
  add_flag(operations, "is_visible",
           [](const WindowCore& w) { return gtk_widget_get_visible(w.window); });
  add_flag(operations, "is_enabled",
           [](const WindowCore& w) { return gtk_widget_get_sensitive(w.window); });
}

void add_descriptions(CoreOperations& operations) {
  add_read(operations, "title", [](const WindowCore& window) {
    const char* title = gtk_window_get_title(gtk_window_of(window));
    return ordered_json(title != nullptr ? title : "");
  });
  add_read(operations, "theme", theme);
  add_read(operations, "current_monitor", current_monitor);
  add_read(operations, "primary_monitor", [](const WindowCore& window) {
    return monitor_json(gdk_display_get_primary_monitor(display_of(window)));
  });
  add_read(operations, "available_monitors", available_monitors);
  add(operations, "monitor_from_point",
      [](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments& args) {
        return monitor_from_point(*target, args);
      });
  add(operations, "cursor_position",
      [](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments&) {
        return cursor_position(*target);
      });
  for (const std::string_view name : {"activity_name", "scene_identifier"}) {
    add(operations, name,
        [name](AppCore&, const std::shared_ptr<WindowCore>&, const CoreArguments&) {
          return not_offered(name);
        });
  }
}

// Showing, hiding and closing go the way the program's own calls go, so a
// page's close meets the same close request (which the program may prevent).
void add_actions(CoreOperations& operations) {
  add(operations, "get_all_windows",
      [](AppCore& app, const std::shared_ptr<WindowCore>&, const CoreArguments&) {
        return CommandReply(all_window_labels(app));
      });
  add_read(operations, "internal_toggle_maximize", toggle_maximize);
  add(operations, "show",
      [](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments&) {
        return done(Window(target).show());
      });
  add(operations, "hide",
      [](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments&) {
        return done(Window(target).hide());
      });
  add(operations, "close",
      [](AppCore&, const std::shared_ptr<WindowCore>& target, const CoreArguments&) {
        return done(Window(target).close());
      });
}

}  // namespace

tl::expected<std::shared_ptr<WindowCore>, std::string> target_window(const AppCore& app,
                                                                     const WindowCore& caller,
                                                                     const CommandCall& call) {
  const auto label = CoreArguments(call).optional_text("label");
  if (!label) return tl::unexpected(label.error());
  const std::string& wanted = label->value_or(caller.label);
  std::shared_ptr<WindowCore> window;
  {
    std::lock_guard lock(app.windows_mutex);
    if (const auto it = app.windows.find(wanted); it != app.windows.end()) window = it->second;
  }
  if (window == nullptr) return tl::unexpected("no window labelled '" + wanted + "'");
  if (window->destroyed || window->window == nullptr) {
    return tl::unexpected("window " + wanted + " is closed");
  }
  return window;
}

ordered_json inner_size(const WindowCore& window) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk_window_of(window), &width, &height);
  return size_json(width * scale_of(window), height * scale_of(window));
}

ordered_json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

ordered_json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }

void add_window_operations(CoreOperations& operations) {
  add_geometry(operations);
  add_flags(operations);
  add_descriptions(operations);
  add_actions(operations);
}

}  // namespace QuiloRuzorur::shell::detail
