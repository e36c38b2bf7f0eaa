// The tray facility: one status-bar icon per id, with a tooltip, an icon
// image and a menu of plain items, check items and separators.
//
//   auto trays = tray_facility();
//   ZAVO_TRY(menu, trays->new_menu());
//   ZAVO_TRY(item, trays->item("quit", "Beenden", /*enabled=*/true));
//   ZAVO_TRY_VOID(trays->append(menu, std::move(item)));
//   ZAVO_TRY(icon, decode_png(png_bytes));
//   ZAVO_TRY(tray, trays->build(app, TrayBuilder{"main-tray", "Tooltip", icon, true, menu, ...}));
//   if (auto found = trays->tray_by_id("main-tray")) (void)found->set_tooltip("...");
//
// Every operation is carried out on the main thread: called there it runs
// inline, called from a worker it is handed over with run_on_main_wait and
// the worker blocks until the result is back. Once the run loop has ended the
// operations fail instead of blocking. Menu and icon events are delivered on
// the main thread to the handlers given at build time.
//
// The facility is process-wide so that code reaching the tray from a task
// (which has only an application handle) finds the same trays as the code
// that built them. The program uses the desktop's status-notifier back end;
// tests install a recording one (quilo_shell/testing/recording_tray.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo_shell/app.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

// An image of 8-bit RGBA pixels, row by row, without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Decodes PNG bytes (any colour type) into RGBA. Fails on bytes that are no
// PNG image. Any thread.
[[nodiscard]] zavo_core::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Decodes a PNG or JPEG image (told apart by their first bytes) into RGBA,
// for bytes from outside: any other format is refused, and so is an image
// whose pixels would take more than `max_pixel_bytes`, before they are
// allocated. Any thread.
[[nodiscard]] zavo_core::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes,
                                                        std::size_t max_pixel_bytes);

enum class MenuItemKind { Item, CheckItem, Separator };

// One entry of a menu. No entry has a keyboard shortcut. Ids and labels are
// shown as written (no mnemonics): an underscore stays an underscore.
struct MenuItem {
  MenuItemKind kind = MenuItemKind::Item;
  std::string id;  // separators: an id of the facility's choosing
  std::string label;
  bool enabled = true;
  bool checked = false;  // check items only

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// A menu: its entries, top to bottom. A plain value: setting it on a tray
// makes the tray show a copy.
struct Menu {
  std::vector<MenuItem> items;

  friend bool operator==(const Menu&, const Menu&) = default;
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;                // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
};

class TrayIcon;

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const TrayIcon&, const TrayIconEvent&)>;

// What a tray is built with.
struct TrayBuilder {
  std::string id;
  std::string tooltip;
  RgbaImage icon;
  bool icon_as_template = false;  // the system tints the icon to suit its bar
  Menu menu;
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
};

// A tray registered with the facility. Handles may be used from any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  // The application the tray belongs to.
  [[nodiscard]] virtual const AppHandle& app() const = 0;
  [[nodiscard]] virtual zavo_core::Result<void> set_icon(const RgbaImage& icon) const = 0;
  [[nodiscard]] virtual zavo_core::Result<void> set_icon_as_template(bool on) const = 0;
  [[nodiscard]] virtual zavo_core::Result<void> set_tooltip(const std::string& text) const = 0;
  // Text shown next to the icon where the bar shows one; empty for none.
  [[nodiscard]] virtual zavo_core::Result<void> set_title(const std::string& text) const = 0;
  // Shows or hides the icon; the tray stays registered either way.
  [[nodiscard]] virtual zavo_core::Result<void> set_visible(bool visible) const = 0;
  // Replaces the whole menu.
  [[nodiscard]] virtual zavo_core::Result<void> set_menu(const Menu& menu) const = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;

  [[nodiscard]] virtual zavo_core::Result<Menu> new_menu() = 0;
  [[nodiscard]] virtual zavo_core::Result<MenuItem> check_item(std::string id, std::string label,
                                                               bool enabled, bool checked) = 0;
  [[nodiscard]] virtual zavo_core::Result<MenuItem> item(std::string id, std::string label,
                                                         bool enabled) = 0;
  [[nodiscard]] virtual zavo_core::Result<MenuItem> separator() = 0;
  [[nodiscard]] virtual zavo_core::Result<void> append(Menu& menu, MenuItem item) = 0;
  [[nodiscard]] virtual zavo_core::Result<RgbaImage> decode_png(
      std::span<const std::uint8_t> png) = 0;

  // Registers the tray under its id and shows it. Fails when the id is taken.
  [[nodiscard]] virtual zavo_core::Result<std::shared_ptr<TrayIcon>> build(const AppHandle& app,
                                                                           TrayBuilder builder) = 0;
  // The tray with exactly this id, if one was built.
  [[nodiscard]] virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  // Takes the tray with this id off the bar and out of the facility; its id
  // is free again and handles still held change nothing any more. An id
  // without a tray is no error.
  [[nodiscard]] virtual zavo_core::Result<void> remove(std::string_view id) = 0;
};

// The desktop's status-notifier tray (StatusNotifierItem with a GTK menu),
// one per process. Without a status-notifier host (no panel) trays are
// still built and work; the desktop just shows none.
[[nodiscard]] std::shared_ptr<TrayFacility> status_notifier_trays();

// Makes `facility` the process's tray facility; null goes back to
// status_notifier_trays().
void install_tray_facility(std::shared_ptr<TrayFacility> facility);
// The process's tray facility. Never null.
[[nodiscard]] std::shared_ptr<TrayFacility> tray_facility();

}  // namespace QuiloRuzorur::shell
