#include "quilo_ruzorur/main.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/build_constants.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/bridge.hpp"
#include "quilo_ruzorur/bridge_commands.hpp"
#include "quilo_ruzorur/commands/accounts.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/fpipc.hpp"
#include "quilo_ruzorur/logging.hpp"
#include "quilo_ruzorur/notifications.hpp"
#include "quilo_ruzorur/plugins.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/startup.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/tray.hpp"
#include "quilo_ruzorur/updater.hpp"
#include "quilo_ruzorur/webapp_commands.hpp"
#include "quilo_ruzorur/webwindow.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/main_thread.hpp"
#include "quilo_shell/opener.hpp"
#include "zavo_core/version.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur {

namespace {

// Raises the windows that are visible, as the desktop does when the user
// activates the application, then delivers the reopen event.
void come_forward(const shell::AppHandle& app) {
  shell::run_on_main([app] {
    for (const char* label : {"main", "settings", "login"}) {
      const auto window = app.get_window(label);
      if (window && window->is_visible().value_or(false)) {
        (void)window->show();
        (void)window->set_focus();
      }
    }
    app.reopen();
  });
}

// What the command bodies reach of the desktop outside the shell itself.
commands::DesktopHooks command_desktop_hooks() {
  commands::DesktopHooks hooks;
  hooks.refresh_tray = [](const shell::AppHandle& app) { tray::refresh(app); };
  hooks.open_main_window = [](const shell::AppHandle& app) { open_main_window(app); };
  hooks.open_signin_window = [](const shell::AppHandle& app, bool clear_browsing_data) {
    return open_signin_window(app, clear_browsing_data);
  };
  return hooks;
}

// The dispatcher: every handler plugged in by name, over the shell.
shell::CommandTable program_commands() {
  commands::CommandRegistry registry = commands::settings_commands();
  bridge::plug_webapp_commands(registry);
  bridge::plug_web_session_commands(registry, bridge::BridgeHooks{});
  return commands::command_table(
      registry,
      commands::shell_environment(command_desktop_hooks(),
                                  []() -> const settings::Keychain& { return token_keychain(); }));
}

// The desktop parts, plugged into the start-up's slots.
DesktopSlots built_desktop_parts() {
  DesktopSlots slots;
  slots.updater_run = [](shell::AppHandle app) { updater::run(updater::shell_access(app)); };
  slots.notifications_init = [](const shell::AppHandle& app) {
    notifications::init(app, [](const shell::AppHandle& handle) { open_main_window(handle); });
  };
  slots.fpipc_serve = [](ContextHandle context) {
    fpipc::serve(std::move(context), context::runtime()->blocking_pool());
  };
  slots.commands = program_commands;
  slots.bridge_init_script = [] {
    return bridge::init_script(bridge::PASSKEY_ENTRIES, "macos", zavo_core::version::kVersionText,
                               build::kDevelopmentBuild);
  };
  slots.tray_init = [](const shell::AppHandle& app) { return tray::create_tray(app); };
  return slots;
}

// What the tray reaches in the rest of the program; its account switch is
// the commands' own switch_active_account.
tray::Links tray_links() {
  tray::Links links;
  links.load_token = [](std::string_view account_id) { return load_token(account_id); };
  links.open_folder = [](const std::filesystem::path& folder) { return shell::open_path(folder); };
  links.open_main_window = [](const shell::AppHandle& app) { open_main_window(app); };
  links.switch_active_account = [](context::AppContext& context, const std::string& account_id) {
    return commands::switch_active_account(context, account_id);
  };
  return links;
}

// After an update was installed and the user chose to restart: the newly
// installed program replaces this process (the single-instance lock is
// close-on-exec, so the new image takes it).
int restart_into(const std::filesystem::path& program, LogWriterGuard log_guard) {
  {
    // Writes out the queued log lines: exec ends the writer thread unasked.
    const LogWriterGuard written = std::move(log_guard);
  }
  const auto failed = shell::exec_restart(program);
  const std::string reason = failed ? "exec returned" : failed.error().full_text();
  std::fprintf(stderr, "error while restarting the application: %s\n", reason.c_str());
  return kFatalExit;
}

// The program's folders as pages may name them: settings and data in the
// application data folder, logs where the logging writes them.
shell::AppFolders app_folders() {
  const std::filesystem::path data = zavo_state::paths::app_data_dir();
  return {data, data, logging_options().log_dir};
}

}  // namespace

int main(SingleInstance& instance, ThreadCreate create_thread) {
  LogWriterGuard log_guard = init_logging();

  auto context = std::make_shared<context::AppContext>(settings::Settings::load());
  context::install_runtime(std::make_shared<context::PoolRuntime>());
  context::install_file_provider(std::make_shared<fileprovider::NativeFileProvider>());
  install_desktop_slots(built_desktop_parts());

  shell::AppBuilder builder;
  for (auto& plugin : startup_plugins([](const shell::AppHandle& app) {
         return std::make_shared<commands::ShellDesktop>(app, command_desktop_hooks());
       })) {
    builder.plugin(std::move(plugin));
  }
  builder.manage(std::make_shared<tray::TrayState>(tray_links()));
  builder.manage(context)
      .setup([hook_context = context](const shell::AppHandle& app) mutable {
        return setup(app, std::move(hook_context));
      })
      .invoke_handler(invoke_handler())
      .on_window_event(hide_on_close)
      .web_data_folder(zavo_state::paths::app_data_dir() / "webkit")
      .app_folders(app_folders());
  commands::dispatch_on_runtime(builder);
  context.reset();

  auto generated = run_context_builder_on_helper_thread(
      [] { return build_generated_context(settings_ui_assets()); }, create_thread);
  if (!generated) {
    // Returning releases the log writer, which writes out the queued lines.
    std::fprintf(stderr, "%s\n", generated.error().full_text().c_str());
    return kFatalExit;
  }

  auto app = std::move(builder).build(std::move(*generated));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n",
                 app.error().full_text().c_str());
    return kFatalExit;
  }
  const shell::AppHandle handle = app->handle();
  instance.listen([handle] { come_forward(handle); });

  auto code = app->run(on_run_event);
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n",
                 code.error().full_text().c_str());
    return kFatalExit;
  }
  if (const auto program = app->restart_program())
    return restart_into(*program, std::move(log_guard));
  return *code;
}

}  // namespace QuiloRuzorur
