// `core:tray`: status-bar icons a page makes, through the shell's tray
// facility (the one the program's own tray uses).
//
//   new {id?, icon?: rid, menu?: rid, tooltip?, title?, visible?,
//        iconAsTemplate?, showMenuOnLeftClick?, tempDirPath?} -> {rid, id}
//   get_by_id {id} -> {rid, id} or null        remove_by_id {id}
//   set_icon {rid, icon: rid | null}           set_menu {rid, menu: rid | null}
//   set_tooltip {rid, tooltip | null}          set_title {rid, title | null}
//   set_visible {rid, visible}                 set_icon_as_template {rid, asTemplate}
//   set_icon_with_as_template {rid, icon, asTemplate}
//   set_temp_dir_path {rid, path | null}       set_show_menu_on_left_click {rid, onLeft}
//
// A page reaches only the trays it made: `id` is the page's own name for a
// tray, looked up among its resources, while the facility knows the tray
// under an id of the shell's ("page-tray-<n>"). So no page can reach the
// program's own "main-tray" or another page's tray, which would let a page
// take over the user's tray menu. Choosing an entry of the tray's menu
// sends "menu-event" to the page's window (see core_menu.cpp).
//
// The facility keeps a copy of the menu, made when the menu is set: a later
// change of the page's menu shows after the next set_menu. Without an icon
// the tray shows the application's window icon. The facility writes icon
// files only into its own private folder, so the temporary folder a page
// names is kept and not used; which click opens the menu is the status bar's
// choice, so that flag is kept too.
#include <atomic>
#include <utility>

#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {

class PageTray {
 public:
  PageTray(std::string page_id, std::shared_ptr<TrayFacility> facility,
           std::shared_ptr<TrayIcon> icon)
      : page_id(std::move(page_id)), facility_(std::move(facility)), icon_(std::move(icon)) {}
  ~PageTray() { (void)facility_->remove(icon_->id()); }
  PageTray(const PageTray&) = delete;
  PageTray& operator=(const PageTray&) = delete;

  [[nodiscard]] const TrayIcon& icon() const { return *icon_; }

  std::string page_id;  // the page's own name for the tray
  std::optional<std::string> temp_dir_path;
  bool show_menu_on_left_click = true;

 private:
  std::shared_ptr<TrayFacility> facility_;
  std::shared_ptr<TrayIcon> icon_;
};

namespace {

std::atomic<std::uint64_t> next_tray_number{1};

Answer<void> facility_answer(const zavo_core::Result<void>& result) {
  if (!result) return tl::unexpected(result.error().text());
  return {};
}

// The tray of `id` that this page made, if any.
std::optional<std::pair<std::uint64_t, SharedTray>> page_tray(const WindowCore& caller,
                                                              const std::string& id) {
  for (const auto& [rid, resource] : caller.resources.all()) {
    if (const auto* tray = std::get_if<SharedTray>(&resource); tray && (*tray)->page_id == id) {
      return std::pair{rid, *tray};
    }
  }
  return std::nullopt;
}

// The page's image `icon`, or the application's window icon without one.
Answer<RgbaImage> icon_image(const AppCore& app, const WindowCore& caller,
                             std::optional<std::uint64_t> icon) {
  if (icon) {
    CORE_TRY(image, caller.resources.get<SharedImage>(*icon));
    return *image;
  }
  if (!app.context.default_window_icon) {
    return tl::unexpected<std::string>("a tray needs an icon");
  }
  const IconImage& fallback = *app.context.default_window_icon;
  const auto pixels = fallback.pixels();
  return RgbaImage{fallback.width, fallback.height, {pixels.begin(), pixels.end()}};
}

// The facility's copy of the page's menu `menu`; an empty menu without one.
Answer<Menu> menu_copy(const WindowCore& caller, std::optional<std::uint64_t> menu) {
  if (!menu) return Menu{};
  CORE_TRY(node, caller.resources.get<SharedMenu>(*menu));
  return tray_menu(*node);
}

Answer<TrayBuilder> tray_builder(AppCore& app, WindowCore& caller, const CoreArguments& arguments) {
  CORE_TRY(icon, arguments.optional_rid("icon"));
  CORE_TRY(menu, arguments.optional_rid("menu"));
  CORE_TRY(tooltip, arguments.optional_text("tooltip"));
  CORE_TRY(as_template, arguments.optional_flag("iconAsTemplate"));
  TrayBuilder builder;
  builder.id = "page-tray-" + std::to_string(next_tray_number++);
  CORE_TRY(image, icon_image(app, caller, icon));
  builder.icon = std::move(image);
  CORE_TRY(entries, menu_copy(caller, menu));
  builder.menu = std::move(entries);
  builder.tooltip = tooltip.value_or("");
  builder.icon_as_template = as_template.value_or(false);
  builder.on_menu_event = [app = app.weak_from_this(), window = caller.label](
                              const AppHandle&, const MenuEvent& event) {
    if (const auto core = app.lock()) send_menu_event(*core, window, event.id);
  };
  return builder;
}

CommandReply new_tray(AppCore& app, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(id, arguments.optional_text("id"));
  CORE_TRY(title, arguments.optional_text("title"));
  CORE_TRY(visible, arguments.optional_flag("visible"));
  CORE_TRY(on_left, arguments.optional_flag("showMenuOnLeftClick"));
  CORE_TRY(temp_dir, arguments.optional_text("tempDirPath"));
  if (id && page_tray(caller, *id))
    return tl::unexpected("the page has a tray " + *id + " already");
  std::size_t trays = 0;
  for (const auto& [rid, resource] : caller.resources.all()) {
    trays += std::holds_alternative<SharedTray>(resource) ? 1 : 0;
  }
  if (trays >= kMaxPageTrays) {
    return tl::unexpected("a page may have at most " + std::to_string(kMaxPageTrays) + " trays");
  }
  CORE_TRY(builder, tray_builder(app, caller, arguments));
  const auto facility = tray_facility();
  auto built = facility->build(app.handle(), std::move(builder));
  if (!built) return tl::unexpected(built.error().text());
  auto tray = std::make_shared<PageTray>(id.value_or(""), facility, std::move(*built));
  tray->temp_dir_path = std::move(temp_dir);
  tray->show_menu_on_left_click = on_left.value_or(true);
  if (title) CORE_TRY_VOID(facility_answer(tray->icon().set_title(*title)));
  if (visible == false) CORE_TRY_VOID(facility_answer(tray->icon().set_visible(false)));
  CORE_TRY(rid, caller.resources.add(tray));
  if (!id) tray->page_id = "tray-" + std::to_string(rid);
  return resource_answer(rid, tray->page_id);
}

CommandReply get_by_id(AppCore&, WindowCore& caller, const CommandCall& call) {
  CORE_TRY(id, CoreArguments(call).text("id"));
  const auto found = page_tray(caller, id);
  if (!found) return nlohmann::ordered_json(nullptr);
  return resource_answer(found->first, id);
}

CommandReply remove_by_id(AppCore&, WindowCore& caller, const CommandCall& call) {
  CORE_TRY(id, CoreArguments(call).text("id"));
  const auto found = page_tray(caller, id);
  if (!found) return tl::unexpected("the page has no tray " + id);
  CORE_TRY_VOID(caller.resources.close(found->first));
  return nlohmann::ordered_json(nullptr);
}

// A setter: reads the call's tray, then `change` works on it.
template <class Change>
CoreOperation setter(Change change) {
  return [change](AppCore& app, WindowCore& caller, const CommandCall& call) -> CommandReply {
    const CoreArguments arguments(call);
    CORE_TRY(rid, arguments.rid());
    CORE_TRY(tray, caller.resources.get<SharedTray>(rid));
    CORE_TRY_VOID(change(app, caller, arguments, *tray));
    return nlohmann::ordered_json(nullptr);
  };
}

Answer<void> set_icon(AppCore& app, WindowCore& caller, const CoreArguments& arguments,
                      PageTray& tray) {
  CORE_TRY(icon, arguments.optional_rid("icon"));
  CORE_TRY(image, icon_image(app, caller, icon));
  return facility_answer(tray.icon().set_icon(image));
}

Answer<void> set_as_template(AppCore&, WindowCore&, const CoreArguments& arguments,
                             PageTray& tray) {
  CORE_TRY(on, arguments.flag("asTemplate"));
  return facility_answer(tray.icon().set_icon_as_template(on));
}

}  // namespace

void add_tray_operations(CoreOperations& operations) {
  const auto add = operation_adder(operations, "core:tray");
  add("new", new_tray);
  add("get_by_id", get_by_id);
  add("remove_by_id", remove_by_id);
  add("set_icon", setter(set_icon));
  add("set_icon_as_template", setter(set_as_template));
  add("set_icon_with_as_template",
      setter([](AppCore& app, WindowCore& caller, const CoreArguments& arguments,
                PageTray& tray) -> Answer<void> {
        CORE_TRY(on, arguments.flag("asTemplate"));
        CORE_TRY_VOID(set_icon(app, caller, arguments, tray));
        return facility_answer(tray.icon().set_icon_as_template(on));
      }));
  add("set_menu", setter([](AppCore&, WindowCore& caller, const CoreArguments& arguments,
                            PageTray& tray) -> Answer<void> {
        CORE_TRY(menu, arguments.optional_rid("menu"));
        CORE_TRY(entries, menu_copy(caller, menu));
        return facility_answer(tray.icon().set_menu(entries));
      }));
  add("set_tooltip", setter([](AppCore&, WindowCore&, const CoreArguments& arguments,
                               PageTray& tray) -> Answer<void> {
        CORE_TRY(text, arguments.optional_text("tooltip"));
        return facility_answer(tray.icon().set_tooltip(text.value_or("")));
      }));
  add("set_title", setter([](AppCore&, WindowCore&, const CoreArguments& arguments,
                             PageTray& tray) -> Answer<void> {
        CORE_TRY(text, arguments.optional_text("title"));
        return facility_answer(tray.icon().set_title(text.value_or("")));
      }));
  add("set_visible", setter([](AppCore&, WindowCore&, const CoreArguments& arguments,
                               PageTray& tray) -> Answer<void> {
        CORE_TRY(visible, arguments.flag("visible"));
        return facility_answer(tray.icon().set_visible(visible));
      }));
  add("set_temp_dir_path", setter([](AppCore&, WindowCore&, const CoreArguments& arguments,
                                     PageTray& tray) -> Answer<void> {
        CORE_TRY(path, arguments.optional_text("path"));
        tray.temp_dir_path = std::move(path);
        return {};
      }));
  add("set_show_menu_on_left_click",
      setter([](AppCore&, WindowCore&, const CoreArguments& arguments,
                PageTray& tray) -> Answer<void> {
        CORE_TRY(on_left, arguments.flag("onLeft"));
        tray.show_menu_on_left_click = on_left;
        return {};
      }));
}

}  // namespace QuiloRuzorur::shell::detail
