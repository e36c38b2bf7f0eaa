// A tray facility for tests: it keeps what the trays would show (icon,
// template flag, tooltip, menu), records every call made on it and its trays
// in order, fails chosen operations on request, and delivers menu and icon
// events to the handlers the way the desktop would.
//
//   auto trays = std::make_shared<RecordingTrays>();
//   install_tray_facility(trays);
//   ... create the tray ...
//   trays->fail("set_menu");                       // the next set_menu fails
//   trays->choose("main-tray", "pause");           // the user picks "pause"
//   EXPECT_EQ(trays->shown("main-tray")->tooltip, "...");
//
// Operations run inline on the calling thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo_shell/tray.hpp"

namespace QuiloRuzorur::shell::testing {

// What one tray shows now.
struct ShownTray {
  RgbaImage icon;
  bool icon_as_template = false;
  std::string tooltip;
  std::string title;
  bool visible = true;
  Menu menu;
};

class RecordingTrays final : public TrayFacility {
 public:
  // Makes the next `times` calls of `operation` fail ("new_menu",
  // "check_item", "item", "separator", "append", "decode_png", "build",
  // "remove", "set_icon", "set_icon_as_template", "set_tooltip",
  // "set_title", "set_visible", "set_menu"); a negative count fails every
  // call from now on.
  void fail(std::string operation, int times = 1) {
    std::lock_guard lock(mutex_);
    failures_[std::move(operation)] = times;
  }
  void heal() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  // Every call so far, oldest first: the operation's name, and for items
  // their id, for lookups, builds and removals the tray id, for tooltips
  // and titles the text, for the template and visible flags "true" or
  // "false".
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // How many recorded calls are exactly `call`.
  [[nodiscard]] std::size_t count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }

  // What the tray shows, or null when none was built under `id`.
  [[nodiscard]] std::shared_ptr<const ShownTray> shown(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    if (found == trays_.end()) return nullptr;
    return std::make_shared<const ShownTray>(found->second->shown_copy());
  }

  // The user chooses the menu item `item_id` of tray `id`.
  void choose(std::string_view id, std::string item_id) {
    std::shared_ptr<Tray> tray = find(id);
    if (tray && tray->on_menu_event)
      tray->on_menu_event(tray->app(), MenuEvent{std::move(item_id)});
  }
  // The tray's icon gets `event`.
  void icon_event(std::string_view id, const TrayIconEvent& event) {
    std::shared_ptr<Tray> tray = find(id);
    if (tray && tray->on_tray_icon_event) tray->on_tray_icon_event(*tray, event);
  }

  zavo_core::Result<Menu> new_menu() override {
    ZAVO_TRY_VOID(record("new_menu"));
    return Menu{};
  }
  zavo_core::Result<MenuItem> check_item(std::string id, std::string label, bool enabled,
                                         bool checked) override {
    ZAVO_TRY_VOID(record("check_item", id));
    return MenuItem{MenuItemKind::CheckItem, std::move(id), std::move(label), enabled, checked};
  }
  zavo_core::Result<MenuItem> item(std::string id, std::string label, bool enabled) override {
    ZAVO_TRY_VOID(record("item", id));
    return MenuItem{MenuItemKind::Item, std::move(id), std::move(label), enabled, false};
  }
  zavo_core::Result<MenuItem> separator() override {
    ZAVO_TRY_VOID(record("separator"));
    return MenuItem{MenuItemKind::Separator, "", "", true, false};
  }
  zavo_core::Result<void> append(Menu& menu, MenuItem item) override {
    ZAVO_TRY_VOID(record("append"));
    menu.items.push_back(std::move(item));
    return {};
  }
  zavo_core::Result<RgbaImage> decode_png(std::span<const std::uint8_t> png) override {
    ZAVO_TRY_VOID(record("decode_png"));
    return shell::decode_png(png);
  }
  zavo_core::Result<std::shared_ptr<TrayIcon>> build(const AppHandle& app,
                                                     TrayBuilder builder) override {
    ZAVO_TRY_VOID(record("build", builder.id));
    std::lock_guard lock(mutex_);
    if (trays_.count(builder.id) != 0) {
      return zavo_core::fail(zavo_core::error::Error::other("tray id taken"));
    }
    auto tray = std::make_shared<Tray>(this, app, std::move(builder));
    trays_.emplace(tray->id(), tray);
    return std::shared_ptr<TrayIcon>(tray);
  }
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
    (void)record("tray_by_id", std::string(id));
    return find(id);
  }
  zavo_core::Result<void> remove(std::string_view id) override {
    ZAVO_TRY_VOID(record("remove", std::string(id)));
    std::lock_guard lock(mutex_);
    trays_.erase(std::string(id));
    return {};
  }

 private:
  class Tray final : public TrayIcon {
   public:
    Tray(RecordingTrays* owner, AppHandle app, TrayBuilder builder)
        : on_menu_event(std::move(builder.on_menu_event)),
          on_tray_icon_event(std::move(builder.on_tray_icon_event)),
          owner_(owner),
          app_(std::move(app)),
          id_(std::move(builder.id)) {
      shown_.icon = std::move(builder.icon);
      shown_.icon_as_template = builder.icon_as_template;
      shown_.tooltip = std::move(builder.tooltip);
      shown_.menu = std::move(builder.menu);
    }
    [[nodiscard]] const std::string& id() const override { return id_; }
    [[nodiscard]] const AppHandle& app() const override { return app_; }
    [[nodiscard]] zavo_core::Result<void> set_icon(const RgbaImage& icon) const override {
      ZAVO_TRY_VOID(owner_->record("set_icon"));
      std::lock_guard lock(owner_->mutex_);
      shown_.icon = icon;
      return {};
    }
    [[nodiscard]] zavo_core::Result<void> set_icon_as_template(bool on) const override {
      ZAVO_TRY_VOID(owner_->record("set_icon_as_template", on ? "true" : "false"));
      std::lock_guard lock(owner_->mutex_);
      shown_.icon_as_template = on;
      return {};
    }
    [[nodiscard]] zavo_core::Result<void> set_tooltip(const std::string& text) const override {
      ZAVO_TRY_VOID(owner_->record("set_tooltip", text));
      std::lock_guard lock(owner_->mutex_);
      shown_.tooltip = text;
      return {};
    }
    [[nodiscard]] zavo_core::Result<void> set_title(const std::string& text) const override {
      ZAVO_TRY_VOID(owner_->record("set_title", text));
      std::lock_guard lock(owner_->mutex_);
      shown_.title = text;
      return {};
    }
    [[nodiscard]] zavo_core::Result<void> set_visible(bool visible) const override {
      ZAVO_TRY_VOID(owner_->record("set_visible", visible ? "true" : "false"));
      std::lock_guard lock(owner_->mutex_);
      shown_.visible = visible;
      return {};
    }
    [[nodiscard]] zavo_core::Result<void> set_menu(const Menu& menu) const override {
      ZAVO_TRY_VOID(owner_->record("set_menu"));
      std::lock_guard lock(owner_->mutex_);
      shown_.menu = menu;
      return {};
    }
    // Under the owner's mutex.
    [[nodiscard]] ShownTray shown_copy() const { return shown_; }

    const MenuEventHandler on_menu_event;
    const TrayIconEventHandler on_tray_icon_event;

   private:
    RecordingTrays* owner_;
    AppHandle app_;
    std::string id_;
    mutable ShownTray shown_;
  };

  std::shared_ptr<Tray> find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = trays_.find(id);
    return found == trays_.end() ? nullptr : found->second;
  }

  zavo_core::Result<void> record(const std::string& operation, const std::string& detail = {}) {
    std::lock_guard lock(mutex_);
    calls_.push_back(detail.empty() ? operation : operation + " " + detail);
    const auto failure = failures_.find(operation);
    if (failure == failures_.end() || failure->second == 0) return {};
    if (failure->second > 0) --failure->second;
    return zavo_core::fail(zavo_core::error::Error::other(operation + " refused"));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int, std::less<>> failures_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
};

}  // namespace QuiloRuzorur::shell::testing
