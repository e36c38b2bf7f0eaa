#include "quilo_shell/tray.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "quilo_shell/main_thread.hpp"
#include "zavo_platform/session_bus.hpp"

namespace QuiloRuzorur::shell {
namespace {

using zavo_core::error::Error;

// Runs `work` (which yields a Result) on the main thread and flattens the
// hand-over's own failure into the result.
template <class F>
auto on_main(F&& work) -> std::invoke_result_t<F&> {
  auto outcome = run_on_main_wait(std::forward<F>(work));
  if (!outcome) return zavo_core::fail(std::move(outcome).error());
  return std::move(*outcome);
}

// GdkPixbuf's error text, and the error freed.
[[nodiscard]] std::string take_error(GError* error, const char* fallback) {
  if (error == nullptr) return fallback;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

namespace {

// The pixbuf's rows without their padding, as RGBA.
[[nodiscard]] RgbaImage rgba_pixels(GdkPixbuf* rgba) {
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.reserve(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* start = pixels + y * stride;
    image.pixels.insert(image.pixels.end(), start, start + row);
  }
  return image;
}

// What the loader's size handler needs: the bound, and whether it was hit.
struct SizeCheck {
  std::size_t max_pixel_bytes = 0;
  bool too_large = false;
};

// Called once the image's size is known, before its pixels are allocated.
// Asking for a size of 0 makes the loader stop with an error: GdkPixbuf's
// own way of reading an image's size without loading it.
void check_size(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  const auto bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (bytes <= check->max_pixel_bytes) return;
  check->too_large = true;
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Decodes `bytes` with GdkPixbuf's loader for `type` ("png", "jpeg").
[[nodiscard]] zavo_core::Result<RgbaImage> decode_with(const char* type, const char* name,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::size_t max_pixel_bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (loader == nullptr) return zavo_core::fail(Error::other(std::string("no loader for ") + name));
  SizeCheck check{max_pixel_bytes, false};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(check_size), &check);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  GdkPixbuf* decoded = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (decoded == nullptr || check.too_large) {
    g_object_unref(loader);
    if (check.too_large) {
      if (error != nullptr) g_error_free(error);
      return zavo_core::fail(Error::other("image too large: more than " +
                                          std::to_string(max_pixel_bytes) + " bytes of pixels"));
    }
    return zavo_core::fail(
        Error::other(std::string(name) + " decoding failed: " + take_error(error, "no image")));
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr) {
    return zavo_core::fail(Error::other(std::string(name) + " decoding failed: no memory"));
  }
  RgbaImage image = rgba_pixels(rgba);
  g_object_unref(rgba);
  return image;
}

}  // namespace

zavo_core::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  return decode_with("png", "PNG", png, SIZE_MAX);
}

zavo_core::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes,
                                          std::size_t max_pixel_bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static constexpr std::uint8_t kJpeg[] = {0xff, 0xd8, 0xff};
  const auto starts_with = [bytes](std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (starts_with(kPng)) return decode_with("png", "PNG", bytes, max_pixel_bytes);
  if (starts_with(kJpeg)) return decode_with("jpeg", "JPEG", bytes, max_pixel_bytes);
  return zavo_core::fail(Error::other("not a PNG or JPEG image"));
}

namespace {

// The folder the icon files live in: "quilo-ruzorur-tray" in the user's
// runtime folder, owned by the user and closed to everybody else. The
// status-notifier protocol names icons by theme path and name, so the images
// have to exist as files.
[[nodiscard]] zavo_core::Result<std::filesystem::path> icon_folder() {
  const std::filesystem::path folder =
      std::filesystem::path(g_get_user_runtime_dir()) / "quilo-ruzorur-tray";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return zavo_core::fail(Error::io(std::error_code(errno, std::generic_category())));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return zavo_core::fail(Error::io(std::error_code(errno, std::generic_category())));
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::getuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours) return zavo_core::fail(Error::other("tray icon folder is not the user's own"));
  return folder;
}

// The icon's file name (without ".png"), made from its pixels so that a
// changed image gets a new name and hosts that cache by name show it.
[[nodiscard]] std::string icon_name(const RgbaImage& icon) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (int shift = 0; shift < 32; shift += 8) {
    mix(static_cast<std::uint8_t>(icon.width >> shift));
    mix(static_cast<std::uint8_t>(icon.height >> shift));
  }
  for (const std::uint8_t byte : icon.pixels) mix(byte);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("tray-") + text;
}

// Writes the icon as "<name>.png" into `folder` unless it is there already
// (temporary file, then rename). Main thread.
[[nodiscard]] zavo_core::Result<std::string> write_icon(const std::filesystem::path& folder,
                                                        const RgbaImage& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return zavo_core::fail(Error::other("tray icon has no pixels"));
  }
  const std::string name = icon_name(icon);
  const auto path = folder / (name + ".png");
  std::error_code ignored;
  if (std::filesystem::is_regular_file(path, ignored)) return name;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  const auto part = folder / ("." + name + ".part");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, part.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved)
    return zavo_core::fail(Error::other("tray icon not written: " + take_error(error, "")));
  std::filesystem::rename(part, path, ignored);
  if (ignored) return zavo_core::fail(Error::io(ignored));
  return name;
}

// Whether a session bus is there to show trays on. GLib would start a bus of
// its own (autolaunch) when no address is given and a display is set; a tray
// without a bus would have nobody to show it anyway.
[[nodiscard]] bool session_bus_present() {
  return zavo_platform::session_bus_address().has_value();
}

// The indicator without its fallback. When no status-notifier host is
// there, the library would put a GtkStatusIcon in its place; that fallback
// looks for the icon folder in the icon theme's search path with a loop that
// reads past the end of the path list (its condition is `i < n || path[i] ==
// NULL`), which stops a sanitized build and reads stray memory in any other.
// Without a host there is no tray to see (README), so the fallback is left
// out: the class's `fallback` is the documented hook for it, and with none
// the indicator only waits for a host to appear and then registers with it.
struct QuiloIndicator {
  AppIndicator parent;
};
struct QuiloIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QuiloIndicator, quilo_indicator, APP_INDICATOR_TYPE)
void quilo_indicator_class_init(QuiloIndicatorClass* type) {
  auto* indicator = APP_INDICATOR_CLASS(type);
  indicator->fallback = nullptr;
  indicator->unfallback = nullptr;
}
void quilo_indicator_init(QuiloIndicator*) {}

// `app_indicator_new_with_path`, for the class without the fallback.
AppIndicator* new_indicator(const std::string& id, const std::string& icon_name,
                            const std::filesystem::path& icon_folder) {
  return APP_INDICATOR(g_object_new(quilo_indicator_get_type(), "id", id.c_str(), "category",
                                    "ApplicationStatus", "icon-name", icon_name.c_str(),
                                    "icon-theme-path", icon_folder.c_str(), nullptr));
}

// How many trays show each icon file. A file goes once no tray shows it,
// so trays that change their icons again and again (a page may) do not
// fill the runtime folder, which lives in memory. Main thread.
class IconFiles {
 public:
  void hold(const std::string& name) { ++uses_[name]; }
  void release(const std::filesystem::path& folder, const std::string& name) {
    const auto found = uses_.find(name);
    if (found == uses_.end() || --found->second > 0) return;
    uses_.erase(found);
    std::error_code ignored;
    std::filesystem::remove(folder / (name + ".png"), ignored);
  }

 private:
  std::map<std::string, int> uses_;
};

IconFiles& icon_files() {
  static IconFiles files;
  return files;
}

class IndicatorTray;

// What a menu item's "activate" handler needs; freed with the handler.
struct ItemLink {
  std::weak_ptr<const IndicatorTray> tray;
  std::string id;
  bool check_item = false;
  bool restoring = false;
};

class IndicatorTray final : public TrayIcon, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(AppHandle app, TrayBuilder builder, std::filesystem::path folder)
      : app_(std::move(app)),
        id_(std::move(builder.id)),
        on_menu_event_(std::move(builder.on_menu_event)),
        on_tray_icon_event_(std::move(builder.on_tray_icon_event)),
        folder_(std::move(folder)) {}

  // Main thread. Creates the indicator with its icon, title and menu.
  [[nodiscard]] zavo_core::Result<void> create(const TrayBuilder& settings) {
    template_ = settings.icon_as_template;
    // Without a session bus (no icon folder) the tray is kept, and its
    // changes accepted, but nothing is shown or written.
    if (folder_.empty()) return {};
    ZAVO_TRY(name, write_icon(folder_, settings.icon));
    indicator_ = new_indicator(id_, name, folder_);
    if (indicator_ == nullptr) return zavo_core::fail(Error::other("tray icon not created"));
    icon_files().hold(name);
    icon_name_ = std::move(name);
    // The indicator has no tooltip of its own; hosts show its title instead.
    // The label, text next to the icon, stays empty until set_title.
    app_indicator_set_title(indicator_, settings.tooltip.c_str());
    install_menu(settings.menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  [[nodiscard]] const std::string& id() const override { return id_; }
  [[nodiscard]] const AppHandle& app() const override { return app_; }

  [[nodiscard]] zavo_core::Result<void> set_icon(const RgbaImage& icon) const override {
    return on_main([&]() -> zavo_core::Result<void> {
      if (indicator_ == nullptr) return {};
      ZAVO_TRY(name, write_icon(folder_, icon));
      app_indicator_set_icon_full(indicator_, name.c_str(), nullptr);
      icon_files().hold(name);
      icon_files().release(folder_, std::exchange(icon_name_, std::move(name)));
      return {};
    });
  }
  [[nodiscard]] zavo_core::Result<void> set_icon_as_template(bool on) const override {
    // Recorded only: status-notifier hosts draw the icon as it is.
    return on_main([&]() -> zavo_core::Result<void> {
      template_ = on;
      return {};
    });
  }
  [[nodiscard]] zavo_core::Result<void> set_tooltip(const std::string& text) const override {
    return on_main([&]() -> zavo_core::Result<void> {
      if (indicator_ != nullptr) app_indicator_set_title(indicator_, text.c_str());
      return {};
    });
  }
  [[nodiscard]] zavo_core::Result<void> set_title(const std::string& text) const override {
    return on_main([&]() -> zavo_core::Result<void> {
      if (indicator_ != nullptr) app_indicator_set_label(indicator_, text.c_str(), text.c_str());
      return {};
    });
  }
  [[nodiscard]] zavo_core::Result<void> set_visible(bool visible) const override {
    return on_main([&]() -> zavo_core::Result<void> {
      if (indicator_ != nullptr) {
        app_indicator_set_status(
            indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      }
      return {};
    });
  }
  [[nodiscard]] zavo_core::Result<void> set_menu(const Menu& menu) const override {
    return on_main([&]() -> zavo_core::Result<void> {
      install_menu(menu);
      return {};
    });
  }

  // Main thread: takes the icon off the bar (releasing the indicator ends
  // its registration) and drops the menu; later changes do nothing.
  void dispose() {
    if (indicator_ == nullptr) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    // The indicator holds the only reference to its menu: keep the menu
    // alive past the indicator to destroy it.
    GtkWidget* menu = menu_ != nullptr ? GTK_WIDGET(g_object_ref(menu_)) : nullptr;
    menu_ = nullptr;
    g_object_unref(indicator_);
    indicator_ = nullptr;
    icon_files().release(folder_, std::exchange(icon_name_, ""));
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }

  // Main thread: a menu item was chosen.
  void deliver(ItemLink& link, GtkMenuItem* item) const {
    if (link.check_item) {
      // The item toggled itself before this handler ran; the mark changes
      // only when the menu is rebuilt, so put it back. Setting it activates
      // the item once more, which `restoring` swallows.
      if (link.restoring) return;
      link.restoring = true;
      auto* check = GTK_CHECK_MENU_ITEM(item);
      gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
      link.restoring = false;
    }
    if (on_menu_event_) on_menu_event_(app_, MenuEvent{link.id});
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    if (auto tray = link->tray.lock()) tray->deliver(*link, item);
  }
  static void free_link(gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }

  // Main thread. Replaces the indicator's whole menu.
  void install_menu(const Menu& menu) const {
    if (indicator_ == nullptr) return;
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu.items) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case MenuItemKind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuItemKind::CheckItem:
          item = gtk_check_menu_item_new_with_label(entry.label.c_str());
          // Before "activate" is connected: setting the state emits it.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
          break;
        case MenuItemKind::Item:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      if (entry.kind != MenuItemKind::Separator) {
        auto* link =
            new ItemLink{weak_from_this(), entry.id, entry.kind == MenuItemKind::CheckItem, false};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), link, free_link,
                              GConnectFlags{});
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    // The indicator holds the only reference to its menu and lets the old
    // one go once it has the new (its export may do so later, on the loop):
    // keep the old menu alive until it is destroyed here.
    GtkWidget* previous = menu_ != nullptr ? GTK_WIDGET(g_object_ref(menu_)) : nullptr;
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    menu_ = widget;
    if (previous != nullptr) {
      gtk_widget_destroy(previous);
      g_object_unref(previous);
    }
  }

  AppHandle app_;
  std::string id_;
  MenuEventHandler on_menu_event_;
  TrayIconEventHandler on_tray_icon_event_;  // the indicator reports no icon clicks
  std::filesystem::path folder_;
  // Main thread.
  AppIndicator* indicator_ = nullptr;
  mutable std::string icon_name_;  // the file it shows, in icon_files()
  mutable GtkWidget* menu_ = nullptr;
  mutable bool template_ = false;
};

class StatusNotifierTrays final : public TrayFacility {
 public:
  zavo_core::Result<Menu> new_menu() override {
    return on_main([]() -> zavo_core::Result<Menu> { return Menu{}; });
  }
  zavo_core::Result<MenuItem> check_item(std::string id, std::string label, bool enabled,
                                         bool checked) override {
    return on_main([&]() -> zavo_core::Result<MenuItem> {
      return MenuItem{MenuItemKind::CheckItem, std::move(id), std::move(label), enabled, checked};
    });
  }
  zavo_core::Result<MenuItem> item(std::string id, std::string label, bool enabled) override {
    return on_main([&]() -> zavo_core::Result<MenuItem> {
      return MenuItem{MenuItemKind::Item, std::move(id), std::move(label), enabled, false};
    });
  }
  zavo_core::Result<MenuItem> separator() override {
    return on_main([this]() -> zavo_core::Result<MenuItem> {
      return MenuItem{MenuItemKind::Separator, "separator-" + std::to_string(++separators_), "",
                      true, false};
    });
  }
  zavo_core::Result<void> append(Menu& menu, MenuItem item) override {
    return on_main([&]() -> zavo_core::Result<void> {
      menu.items.push_back(std::move(item));
      return {};
    });
  }
  zavo_core::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) override {
    return on_main([png] { return shell::decode_png(png); });
  }

  zavo_core::Result<std::shared_ptr<TrayIcon>> build(const AppHandle& app,
                                                     TrayBuilder builder) override {
    return on_main([&]() -> zavo_core::Result<std::shared_ptr<TrayIcon>> {
      if (tray_by_id(builder.id)) {
        return zavo_core::fail(Error::other("tray id " + builder.id + " is taken"));
      }
      std::filesystem::path folder;
      if (session_bus_present()) {
        ZAVO_TRY(made, icon_folder());
        folder = std::move(made);
      }
      auto tray = std::make_shared<IndicatorTray>(app, builder, std::move(folder));
      ZAVO_TRY_VOID(tray->create(builder));
      std::lock_guard lock(mutex_);
      trays_.emplace(tray->id(), tray);
      return std::shared_ptr<TrayIcon>(tray);
    });
  }

  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    return found == trays_.end() ? nullptr : found->second;
  }

  zavo_core::Result<void> remove(std::string_view id) override {
    return on_main([&]() -> zavo_core::Result<void> {
      std::shared_ptr<IndicatorTray> tray;
      {
        std::lock_guard lock(mutex_);
        const auto found = trays_.find(id);
        if (found == trays_.end()) return {};
        tray = std::move(found->second);
        trays_.erase(found);
      }
      tray->dispose();
      return {};
    });
  }

 private:
  std::atomic<std::uint64_t> separators_{0};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<IndicatorTray>, std::less<>> trays_;
};

std::mutex& facility_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<TrayFacility>& installed_facility() {
  static std::shared_ptr<TrayFacility> facility;
  return facility;
}

}  // namespace

std::shared_ptr<TrayFacility> status_notifier_trays() {
  // Never destroyed: its trays live as long as the process and hold GTK
  // objects that must not be released after GTK has gone.
  static auto* trays = new std::shared_ptr<TrayFacility>(std::make_shared<StatusNotifierTrays>());
  return *trays;
}

void install_tray_facility(std::shared_ptr<TrayFacility> facility) {
  std::lock_guard lock(facility_mutex());
  installed_facility() = std::move(facility);
}

std::shared_ptr<TrayFacility> tray_facility() {
  {
    std::lock_guard lock(facility_mutex());
    if (installed_facility()) return installed_facility();
  }
  return status_notifier_trays();
}

}  // namespace QuiloRuzorur::shell
