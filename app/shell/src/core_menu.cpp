// `core:menu`: menus a page builds, pops up in its window and gives its
// trays. A plain model (MenuNode) per page; GTK widgets exist only while a
// menu pops up, and a tray gets a copy when its menu is set.
//
//   new {kind, options?}           -> {rid, id}   kind: "Menu", "MenuItem",
//       "Check", "Icon", "Submenu", "Separator"; options: id, text, enabled,
//       checked, accelerator, icon (an image rid), items (rids of entries)
//   append / prepend {rid, items: [rid]}, insert {rid, items, position}
//   remove {rid, item: rid}; remove_at {rid, position} -> the removed entry,
//       or null past the end
//   items {rid} -> [{rid, id, kind}]    get {rid, id} -> {rid, id, kind} or null
//   popup {rid, at?: {x, y}}       at the pointer, or at a point of the window;
//       a hidden window shows nothing
//   text / is_enabled / is_checked {rid}; set_text {rid, text},
//   set_enabled {rid, enabled}, set_checked {rid, checked},
//   set_accelerator {rid, accelerator | null}, set_icon {rid, icon: rid | null}
//
// Choosing an entry of a popped-up menu, or of a page's tray menu, sends the
// app event "menu-event" with the entry's id to the page's window. A check
// entry keeps its mark until the page sets it: the page decides.
//
// The windows here hold only a web view and show no menu bar, and no
// desktop here has an application menu. `create_default` gives a new empty
// menu; `set_as_app_menu` and `set_as_window_menu` keep the menu as the
// page's record and answer the one they replace (null the first time);
// `set_as_windows_menu_for_app` and `set_as_help_menu_for_app` keep the
// submenu likewise. None of them shows anything. Accelerators are kept as
// written and registered nowhere (a page gets no keyboard shortcut beyond
// its own window); icons are kept and not drawn in popped-up menus.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <set>
#include <type_traits>
#include <utility>

#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {
namespace {

constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kKinds = {{
    {"Menu", MenuKind::Menu},
    {"MenuItem", MenuKind::Item},
    {"Check", MenuKind::Check},
    {"Icon", MenuKind::Icon},
    {"Submenu", MenuKind::Submenu},
    {"Separator", MenuKind::Separator},
}};

// Entries one menu may hold, and entries a popped-up menu may show with all
// its submenus (an entry may sit in many menus, so the shown count can be
// far above the page's number of entries).
constexpr std::size_t kMaxMenuEntries = 1'000;
constexpr std::size_t kMaxShownEntries = 5'000;
constexpr int kMaxDepth = 16;

std::string_view kind_text(MenuKind kind) {
  for (const auto& [text, value] : kKinds) {
    if (value == kind) return text;
  }
  return "MenuItem";
}

// What `kind` may be, for the page's error text.
std::string kind_names() {
  std::string names;
  for (const auto& [text, value] : kKinds) {
    names += (names.empty() ? "one of \"" : ", \"") + std::string(text) + "\"";
  }
  return names;
}

constexpr std::string_view kResourceIds = "a list of resource ids";

bool has_text(MenuKind kind) { return kind != MenuKind::Menu && kind != MenuKind::Separator; }
bool takes_accelerator(MenuKind kind) {
  return kind == MenuKind::Item || kind == MenuKind::Check || kind == MenuKind::Icon;
}

// The page's name for `node`: its resource id (a new one when the page
// holds none for it, as for an entry only reached through its menu), its
// own id and its kind.
Answer<nlohmann::ordered_json> describe(WindowCore& caller, const SharedMenu& node) {
  std::optional<std::uint64_t> rid = caller.resources.find(node);
  if (!rid) {
    CORE_TRY(added, caller.resources.add(node));
    rid = added;
  }
  nlohmann::ordered_json answer = resource_answer(*rid, node->id);
  answer["kind"] = kind_text(node->kind);
  return answer;
}

Answer<SharedMenu> menu_argument(WindowCore& caller, const CoreArguments& arguments,
                                 std::string_view key = "rid") {
  CORE_TRY(rid, arguments.rid(key));
  return caller.resources.get<SharedMenu>(rid);
}

// The node of the call's `rid` when `allowed` holds for its kind.
template <class Allowed>
Answer<SharedMenu> node_for(WindowCore& caller, const CommandCall& call, Allowed allowed,
                            std::string_view what) {
  CORE_TRY(node, menu_argument(caller, CoreArguments(call)));
  if (!allowed(node->kind)) {
    return tl::unexpected("a " + std::string(kind_text(node->kind)) + " has no " +
                          std::string(what));
  }
  return node;
}

// Whether `target` is `node` or lies anywhere inside it.
bool reaches(const MenuNode& node, const MenuNode* target, std::set<const MenuNode*>& seen) {
  if (&node == target) return true;
  if (!seen.insert(&node).second) return false;
  for (const SharedMenu& item : node.items) {
    if (reaches(*item, target, seen)) return true;
  }
  return false;
}

// The entries of `items`: menu resources that may go into `container`.
Answer<std::vector<SharedMenu>> entries_for(WindowCore& caller, const CoreArguments& arguments,
                                            const MenuNode& container) {
  if (!container.holds_items()) {
    return tl::unexpected("a " + std::string(kind_text(container.kind)) + " holds no entries");
  }
  const nlohmann::json& given = arguments.value("items");
  if (!given.is_array()) return tl::unexpected(arguments.needs("items", kResourceIds));
  if (container.items.size() + given.size() > kMaxMenuEntries) {
    return tl::unexpected("a menu holds at most " + std::to_string(kMaxMenuEntries) + " entries");
  }
  std::vector<SharedMenu> entries;
  for (const nlohmann::json& rid : given) {
    const auto number = whole_number(rid);
    if (!number) return tl::unexpected(arguments.needs("items", kResourceIds));
    CORE_TRY(entry, caller.resources.get<SharedMenu>(*number));
    if (entry->kind == MenuKind::Menu)
      return tl::unexpected<std::string>("a Menu cannot be an entry");
    std::set<const MenuNode*> seen;
    if (reaches(*entry, &container, seen)) {
      return tl::unexpected<std::string>("a submenu cannot hold itself or a menu that holds it");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the options of `new` into `node`.
Answer<void> read_options(WindowCore& caller, const CoreArguments& options, MenuNode& node) {
  CORE_TRY(id, options.optional_text("id"));
  CORE_TRY(text, options.optional_text("text"));
  CORE_TRY(enabled, options.optional_flag("enabled"));
  CORE_TRY(checked, options.optional_flag("checked"));
  CORE_TRY(accelerator, options.optional_text("accelerator"));
  CORE_TRY(icon, options.optional_rid("icon"));
  node.id = id.value_or("");
  node.text = text.value_or("");
  node.enabled = enabled.value_or(true);
  node.checked = node.kind == MenuKind::Check && checked.value_or(false);
  if (takes_accelerator(node.kind)) node.accelerator = accelerator;
  if (icon && node.kind == MenuKind::Icon) {
    CORE_TRY(image, caller.resources.get<SharedImage>(*icon));
    node.icon = std::move(image);
  }
  return {};
}

CommandReply new_menu(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(kind_name, arguments.text("kind"));
  MenuNode node;
  const auto kind = std::find_if(kKinds.begin(), kKinds.end(),
                                 [&](const auto& known) { return known.first == kind_name; });
  if (kind == kKinds.end()) return tl::unexpected(arguments.needs("kind", kind_names()));
  node.kind = kind->second;
  const nlohmann::json& given = arguments.value("options");
  if (!given.is_null() && !given.is_object()) {
    return tl::unexpected(arguments.needs("options", "an object"));
  }
  const CoreArguments options(call.command, given);
  CORE_TRY_VOID(read_options(caller, options, node));
  std::vector<SharedMenu> entries;
  if (!options.value("items").is_null()) {
    CORE_TRY(listed, entries_for(caller, options, node));
    entries = std::move(listed);
  }
  CORE_TRY(held, caller.resources.new_menu_node(std::move(node)));
  held->items = std::move(entries);
  CORE_TRY(rid, caller.resources.add(held));
  if (held->id.empty()) held->id = "menu-item-" + std::to_string(rid);
  return resource_answer(rid, held->id);
}

// append, prepend, insert: `at` picks the position from the menu's size.
template <class At>
CoreOperation adding(At at) {
  return [at](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
    const CoreArguments arguments(call);
    CORE_TRY(menu, menu_argument(caller, arguments));
    CORE_TRY(entries, entries_for(caller, arguments, *menu));
    CORE_TRY(position, at(arguments, menu->items.size()));
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(position), entries.begin(),
                       entries.end());
    return nlohmann::ordered_json(nullptr);
  };
}

Answer<std::size_t> position_argument(const CoreArguments& arguments, std::size_t size) {
  CORE_TRY(position, arguments.count("position"));
  if (position > size) {
    return tl::unexpected(
        arguments.needs("position", "a whole number from 0 to " + std::to_string(size)));
  }
  return static_cast<std::size_t>(position);
}

CommandReply remove_entry(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(menu, menu_argument(caller, arguments));
  CORE_TRY(entry, menu_argument(caller, arguments, "item"));
  const auto found = std::find(menu->items.begin(), menu->items.end(), entry);
  if (found == menu->items.end())
    return tl::unexpected<std::string>("the entry is not in the menu");
  menu->items.erase(found);
  return nlohmann::ordered_json(nullptr);
}

CommandReply remove_entry_at(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(menu, menu_argument(caller, arguments));
  CORE_TRY(position, arguments.count("position"));
  if (position >= menu->items.size()) return nlohmann::ordered_json(nullptr);
  const SharedMenu entry = menu->items[position];
  menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(position));
  CORE_TRY(answer, describe(caller, entry));
  return answer;
}

CommandReply list_entries(AppCore&, WindowCore& caller, const CommandCall& call) {
  CORE_TRY(menu, menu_argument(caller, CoreArguments(call)));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SharedMenu& entry : menu->items) {
    CORE_TRY(answer, describe(caller, entry));
    list.push_back(std::move(answer));
  }
  return list;
}

// The first entry with `id`, depth first.
SharedMenu find_entry(const MenuNode& menu, const std::string& id,
                      std::set<const MenuNode*>& seen) {
  if (!seen.insert(&menu).second) return nullptr;
  for (const SharedMenu& entry : menu.items) {
    if (entry->id == id) return entry;
    if (SharedMenu inner = find_entry(*entry, id, seen)) return inner;
  }
  return nullptr;
}

CommandReply get_entry(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(menu, menu_argument(caller, arguments));
  CORE_TRY(id, arguments.text("id"));
  std::set<const MenuNode*> seen;
  const SharedMenu entry = find_entry(*menu, id, seen);
  if (entry == nullptr) return nlohmann::ordered_json(nullptr);
  CORE_TRY(answer, describe(caller, entry));
  return answer;
}

// ---------------------------------------------------------------------------
// Pop-up

// What an entry's "activate" handler needs; freed with the handler.
struct EntryLink {
  std::weak_ptr<AppCore> app;
  std::string window;
  std::string id;
};

void on_entry_activate(GtkMenuItem*, gpointer data) {
  const auto* link = static_cast<EntryLink*>(data);
  if (const auto app = link->app.lock()) send_menu_event(*app, link->window, link->id);
}

void free_entry_link(gpointer data, GClosure*) { delete static_cast<EntryLink*>(data); }

// Refuses a menu too large or too deep to show.
Answer<void> check_shown_size(const MenuNode& menu, std::size_t& shown, int depth) {
  if (depth > kMaxDepth) return tl::unexpected<std::string>("the menu nests too deep to show");
  for (const SharedMenu& entry : menu.items) {
    if (++shown > kMaxShownEntries) {
      return tl::unexpected("the menu shows more than " + std::to_string(kMaxShownEntries) +
                            " entries");
    }
    if (entry->holds_items()) CORE_TRY_VOID(check_shown_size(*entry, shown, depth + 1));
  }
  return {};
}

GtkWidget* gtk_entry(const MenuNode& entry, const EntryLink& link);

GtkWidget* gtk_menu_of(const MenuNode& menu, const EntryLink& link) {
  GtkWidget* widget = gtk_menu_new();
  for (const SharedMenu& entry : menu.items) {
    GtkWidget* item = gtk_entry(*entry, link);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  return widget;
}

GtkWidget* gtk_entry(const MenuNode& entry, const EntryLink& link) {
  if (entry.kind == MenuKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (entry.kind == MenuKind::Check) {
    item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    // Before "activate" is connected: setting the mark emits it.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
  } else {
    item = gtk_menu_item_new_with_label(entry.text.c_str());
  }
  gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  if (entry.holds_items()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_of(entry, link));
  } else {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_entry_activate),
                          new EntryLink{link.app, link.window, entry.id}, free_entry_link,
                          GConnectFlags{});
  }
  return item;
}

// A popped-up menu goes once it closes, after the chosen entry's "activate",
// which GTK emits only after closing the menu.
void on_popup_closed(GtkMenuShell* menu, gpointer) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(menu));
}

GdkDevice* display_pointer(GdkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

// Where the menu opens, in the window: `at` when the page gave it, else
// the pointer.
Answer<GdkRectangle> popup_point(GdkWindow* window, GdkDevice* pointer,
                                 const CoreArguments& arguments) {
  GdkRectangle point{0, 0, 1, 1};
  const nlohmann::json& at = arguments.value("at");
  if (at.is_null()) {
    if (pointer != nullptr) {
      gdk_window_get_device_position(window, pointer, &point.x, &point.y, nullptr);
    }
    return point;
  }
  if (!at.is_object() || !at.value("x", nlohmann::json()).is_number() ||
      !at.value("y", nlohmann::json()).is_number()) {
    return tl::unexpected(arguments.needs("at", "{x, y} with numbers"));
  }
  point.x = static_cast<int>(std::clamp(at["x"].get<double>(), -1e6, 1e6));
  point.y = static_cast<int>(std::clamp(at["y"].get<double>(), -1e6, 1e6));
  return point;
}

// The click that opens the menu. GTK places and grabs a menu by the event
// that opened it, but the page's call arrives long after the page's own
// mouse event, when GTK has no current event any more.
GdkEvent* trigger_event(GdkWindow* window, GdkDevice* pointer, const GdkRectangle& point) {
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = point.x;
  event->button.y = point.y;
  event->button.button = GDK_BUTTON_SECONDARY;
  if (pointer != nullptr) gdk_event_set_device(event, pointer);
  return event;
}

CommandReply popup(AppCore& app, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(menu, menu_argument(caller, arguments));
  if (!menu->holds_items()) return tl::unexpected<std::string>("only a menu or submenu pops up");
  std::size_t shown = 0;
  CORE_TRY_VOID(check_shown_size(*menu, shown, 0));
  // A hidden window has nothing for the menu to open on: nothing is shown.
  if (caller.window == nullptr || !gtk_widget_get_mapped(caller.window)) {
    return nlohmann::ordered_json(nullptr);
  }
  GdkWindow* window = gtk_widget_get_window(caller.window);
  GdkDevice* pointer = display_pointer(window);
  CORE_TRY(point, popup_point(window, pointer, arguments));
  const EntryLink link{app.weak_from_this(), caller.label, {}};
  GtkWidget* widget = gtk_menu_of(*menu, link);
  gtk_menu_attach_to_widget(GTK_MENU(widget), caller.window, nullptr);
  g_signal_connect(widget, "deactivate", G_CALLBACK(on_popup_closed), nullptr);
  GdkEvent* event = trigger_event(window, pointer, point);
  gtk_menu_popup_at_rect(GTK_MENU(widget), window, &point, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, event);
  gdk_event_free(event);
  return nlohmann::ordered_json(nullptr);
}

// ---------------------------------------------------------------------------
// Roles: records only (see the top of the file).

CoreOperation keeping_role(std::string role, bool submenus_only) {
  return [role = std::move(role), submenus_only](AppCore&, WindowCore& caller,
                                                 const CommandCall& call) -> CommandReply {
    const CoreArguments arguments(call);
    CORE_TRY(menu, menu_argument(caller, arguments));
    if (!menu->holds_items() || (submenus_only && menu->kind != MenuKind::Submenu)) {
      return tl::unexpected(std::string(submenus_only ? "only a Submenu" : "only a menu") +
                            " can take this role");
    }
    CORE_TRY(window, arguments.optional_text("window"));
    if (window && *window != caller.label) {
      return tl::unexpected<std::string>("a page sets only its own window's menu");
    }
    SharedMenu previous = std::exchange(caller.resources.menu_roles[role], menu);
    if (previous == nullptr || submenus_only) return nlohmann::ordered_json(nullptr);
    CORE_TRY(answer, describe(caller, previous));
    return answer;
  };
}

CommandReply create_default(AppCore&, WindowCore& caller, const CommandCall&) {
  MenuNode menu;
  menu.kind = MenuKind::Menu;
  CORE_TRY(held, caller.resources.new_menu_node(std::move(menu)));
  CORE_TRY(rid, caller.resources.add(held));
  held->id = "menu-item-" + std::to_string(rid);
  return resource_answer(rid, held->id);
}

// ---------------------------------------------------------------------------
// An entry's properties.

using Adder = decltype(operation_adder(std::declval<CoreOperations&>(), ""));

bool is_check(MenuKind kind) { return kind == MenuKind::Check; }
bool is_icon_item(MenuKind kind) { return kind == MenuKind::Icon; }

// The read and the set operation of one property of an entry: `field`, on
// the entries `applies` admits, named `what` in error texts and set from
// the argument `key`.
template <class T>
void add_property(const Adder& add, std::string_view read, std::string_view set, T MenuNode::*field,
                  bool (*applies)(MenuKind), std::string what, std::string key) {
  add(read, [=](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
    CORE_TRY(node, node_for(caller, call, applies, what));
    return nlohmann::ordered_json((*node).*field);
  });
  add(set, [=](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
    CORE_TRY(node, node_for(caller, call, applies, what));
    const CoreArguments arguments(call);
    Answer<T> given;
    if constexpr (std::is_same_v<T, bool>) {
      given = arguments.flag(key);
    } else {
      given = arguments.text(key);
    }
    CORE_TRY(value, std::move(given));
    (*node).*field = std::move(value);
    return nlohmann::ordered_json(nullptr);
  });
}

void add_property_operations(CoreOperations& operations) {
  const auto add = operation_adder(operations, "core:menu");
  add_property(add, "text", "set_text", &MenuNode::text, has_text, "text", "text");
  add_property(add, "is_enabled", "set_enabled", &MenuNode::enabled, has_text, "enabled state",
               "enabled");
  add_property(add, "is_checked", "set_checked", &MenuNode::checked, is_check, "check mark",
               "checked");
  add("set_accelerator", [](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
    CORE_TRY(node, node_for(caller, call, takes_accelerator, "accelerator"));
    CORE_TRY(accelerator, CoreArguments(call).optional_text("accelerator"));
    node->accelerator = std::move(accelerator);
    return nlohmann::ordered_json(nullptr);
  });
  add("set_icon", [](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
    CORE_TRY(node, node_for(caller, call, is_icon_item, "icon"));
    CORE_TRY(icon, CoreArguments(call).optional_rid("icon"));
    SharedImage image;
    if (icon) {
      CORE_TRY(held, caller.resources.get<SharedImage>(*icon));
      image = std::move(held);
    }
    node->icon = std::move(image);
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace

void send_menu_event(AppCore& app, const std::string& window, const std::string& id) {
  app.emit(kMenuEvent, nlohmann::json(id), &window);
}

Answer<Menu> tray_menu(const MenuNode& menu) {
  if (!menu.holds_items()) return tl::unexpected<std::string>("only a menu can be a tray's menu");
  Menu flat;
  for (const SharedMenu& entry : menu.items) {
    switch (entry->kind) {
      case MenuKind::Submenu:
      case MenuKind::Menu:
        return tl::unexpected<std::string>("a tray's menu cannot hold submenus");
      case MenuKind::Separator:
        flat.items.push_back({MenuItemKind::Separator, entry->id, "", true, false});
        break;
      case MenuKind::Check:
        flat.items.push_back(
            {MenuItemKind::CheckItem, entry->id, entry->text, entry->enabled, entry->checked});
        break;
      case MenuKind::Item:
      case MenuKind::Icon:
        flat.items.push_back({MenuItemKind::Item, entry->id, entry->text, entry->enabled, false});
        break;
    }
  }
  return flat;
}

void add_menu_operations(CoreOperations& operations) {
  const auto add = operation_adder(operations, "core:menu");
  add("new", new_menu);
  add("append",
      adding([](const CoreArguments&, std::size_t size) -> Answer<std::size_t> { return size; }));
  add("prepend",
      adding([](const CoreArguments&, std::size_t) -> Answer<std::size_t> { return 0; }));
  add("insert", adding(position_argument));
  add("remove", remove_entry);
  add("remove_at", remove_entry_at);
  add("items", list_entries);
  add("get", get_entry);
  add("popup", popup);
  add("create_default", create_default);
  add("set_as_app_menu", keeping_role("app", false));
  add("set_as_window_menu", keeping_role("window", false));
  add("set_as_windows_menu_for_app", keeping_role("windows", true));
  add("set_as_help_menu_for_app", keeping_role("help", true));
  add_property_operations(operations);
}

}  // namespace QuiloRuzorur::shell::detail
