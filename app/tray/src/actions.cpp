// The tray's actions: what a chosen menu item or a click on the icon does.
#include "quilo_ruzorur/tray.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "quilo_ruzorur/task_runtime.hpp"

namespace QuiloRuzorur::tray {

namespace {

// Opens the active account's sync root when it is a folder. Nothing is
// created, and a file is never handed to the opener: the desktop's default
// handler of a file may run it (a .desktop file, say). The opener waits for
// the launch, so it runs as a task, not on the main thread.
void open_sync_folder(const shell::AppHandle& app) {
  const auto context = app.state<context::AppContext>();
  if (!context) return;
  const std::filesystem::path root =
      context->settings.with([](const settings::Settings& settings) { return settings.sync_root; });
  std::error_code ignored;
  if (!std::filesystem::is_directory(root, ignored)) return;
  const Links& links = detail::links_of(app);
  if (!links.open_folder) return;
  // Handing the folder to the file manager may wait on D-Bus or a launch.
  context::runtime()->spawn_blocking([open = links.open_folder, root] { (void)open(root); });
}

void start_set_paused(const shell::AppHandle& app, bool paused) {
  const auto context = app.state<context::AppContext>();
  if (!context) return;
  auto engine = context->active_engine.get();
  if (!engine) return;
  // The refresh after it waits for the main thread.
  context::runtime()->spawn_blocking(
      [app, engine = std::move(*engine), paused] { set_paused_task(app, engine, paused); });
}

}  // namespace

void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id.starts_with(kAccountPrefix)) {
    std::string_view account = id;
    while (account.starts_with(kAccountPrefix)) account.remove_prefix(kAccountPrefix.size());
    context::runtime()->spawn_blocking(
        [app, account = std::string(account)] { switch_account_task(app, account); });
  } else if (id == "open_folder") {
    open_sync_folder(app);
  } else if (id == "open_settings") {
    show_settings_window(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "pause") {
    start_set_paused(app, true);
  } else if (id == "resume") {
    start_set_paused(app, false);
  }
}

void on_tray_icon_event(const shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left) {
    show_settings_window(tray.app());
  }
}

void show_settings_window(const shell::AppHandle& app) {
  // What the tray last read of the tokens: the main thread never waits on
  // the keychain.
  const auto entries = account_entries(app);
  const bool paired = entries && !entries->entries.empty();
  auto window = app.get_window(paired ? "settings" : "main");
  if (!window) window = app.get_window("settings");
  if (!window) window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void set_paused_task(shell::AppHandle app, zavo_sync::engine::Engine engine, bool paused) {
  if (paused) {
    engine.pause();
  } else {
    engine.resume();
  }
  refresh(app);
}

void switch_account_task(shell::AppHandle app, std::string account_id) {
  const auto context = app.state<context::AppContext>();
  if (!context) return;
  const Links& links = detail::links_of(app);
  tl::expected<void, std::string> switched =
      links.switch_active_account ? links.switch_active_account(*context, account_id)
                                  : tl::unexpected<std::string>("account switching is not wired");
  if (!switched) {
    detail::tray_log()->warn("tray account switch failed: {} account={}", switched.error(),
                             account_id);
    return;
  }
  if (links.open_main_window) links.open_main_window(app);
  refresh(app);
}

}  // namespace QuiloRuzorur::tray
