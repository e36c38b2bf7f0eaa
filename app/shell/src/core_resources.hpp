// What a page made through the shell's image, menu and tray operations: its
// resources, each under a numeric id ("rid") that the page passes back.
//
// Each window holds the table of the page it shows (WindowCore::resources).
// The table is emptied when a new document commits in the window and when
// the window is destroyed: a page reaches only what it made itself, never a
// resource of another window's page or of the page before it, and a tray of
// a page that is gone leaves the status bar. Ids come from one process-wide
// counter, so an id never names two resources.
//
// A page is bounded in what it can hold: the number of resources, the
// pixels of one image and of all its images together, the number of menus
// and menu items alive (also those only held inside a menu) and its trays.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "core_arguments.hpp"
#include "quilo_shell/commands.hpp"
#include "quilo_shell/tray.hpp"

namespace QuiloRuzorur::shell::detail {

// What one page may hold.
inline constexpr std::size_t kMaxPageResources = 10'000;
inline constexpr std::size_t kMaxImageBytes = std::size_t{16} << 20;      // 2048 x 2048 RGBA
inline constexpr std::size_t kMaxPageImageBytes = std::size_t{64} << 20;  // all its images
inline constexpr std::size_t kMaxPageMenuNodes = 10'000;
inline constexpr std::size_t kMaxPageTrays = 8;

using SharedImage = std::shared_ptr<const RgbaImage>;

enum class MenuKind { Menu, Item, Check, Icon, Submenu, Separator };

// A menu, or one entry of a menu. Menus and submenus hold entries; an entry
// may sit in several menus at once and is the same entry in each.
struct MenuNode {
  MenuKind kind = MenuKind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                          // check items
  std::optional<std::string> accelerator;        // kept as the page wrote it
  SharedImage icon;                              // icon items; may be null
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus

  [[nodiscard]] bool holds_items() const {
    return kind == MenuKind::Menu || kind == MenuKind::Submenu;
  }
};
using SharedMenu = std::shared_ptr<MenuNode>;

// A tray a page made (core_tray.cpp). Dropping the last reference removes
// it from the tray facility.
class PageTray;
using SharedTray = std::shared_ptr<PageTray>;

using Resource = std::variant<SharedImage, SharedMenu, SharedTray>;

// The name a page reads in error texts: "image", "menu", "tray".
template <class T>
[[nodiscard]] constexpr std::string_view resource_kind_name() {
  if constexpr (std::is_same_v<T, SharedImage>) return "image";
  if constexpr (std::is_same_v<T, SharedMenu>) return "menu";
  return "tray";
}

class PageResources {
 public:
  PageResources();

  // Adds `resource` under a new id; refused when the page holds too many.
  [[nodiscard]] Answer<std::uint64_t> add(Resource resource);
  // The resource `rid` when it is of kind T.
  template <class T>
  [[nodiscard]] Answer<T> get(std::uint64_t rid) const {
    const auto found = resources_.find(rid);
    if (found == resources_.end()) return tl::unexpected(unknown_text(rid));
    if (const T* held = std::get_if<T>(&found->second)) return *held;
    return tl::unexpected("resource " + std::to_string(rid) + " is no " +
                          std::string(resource_kind_name<T>()));
  }
  // The id under which `resource` is held, if it is.
  [[nodiscard]] std::optional<std::uint64_t> find(const Resource& resource) const;
  // Drops the resource; refused when the page holds none under `rid`.
  [[nodiscard]] Answer<void> close(std::uint64_t rid);
  // Drops every resource: the page is gone.
  void clear();
  [[nodiscard]] const std::map<std::uint64_t, Resource>& all() const { return resources_; }

  // An image or a menu node that counts against the page's bounds for as
  // long as anything holds it; refused when it would go beyond them.
  [[nodiscard]] Answer<SharedImage> new_image(RgbaImage image);
  [[nodiscard]] Answer<SharedMenu> new_menu_node(MenuNode node);

  // The menus the page made its window's and its application's menu, and
  // its Window and Help submenus, by role; GTK windows here show none.
  std::map<std::string, SharedMenu, std::less<>> menu_roles;

 private:
  struct Usage {
    std::size_t image_bytes = 0;
    std::size_t menu_nodes = 0;
  };
  [[nodiscard]] static std::string unknown_text(std::uint64_t rid);

  std::map<std::uint64_t, Resource> resources_;
  std::shared_ptr<Usage> usage_;
};

// Menus (core_menu.cpp).
class AppCore;
// The app event that tells a page which entry of its menus the user chose;
// the payload is the entry's id.
inline constexpr const char* kMenuEvent = "menu-event";
void send_menu_event(AppCore& app, const std::string& window, const std::string& id);
// The tray facility's copy of a page's menu: entries without submenus.
[[nodiscard]] Answer<Menu> tray_menu(const MenuNode& menu);

// How menu and tray operations name a resource to the page:
// {"rid": <resource id>, "id": <the menu item's or tray's own id>}.
[[nodiscard]] nlohmann::ordered_json resource_answer(std::uint64_t rid, const std::string& id);

}  // namespace QuiloRuzorur::shell::detail
