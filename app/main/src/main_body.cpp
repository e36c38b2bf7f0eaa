#include "quilo_ruzorur/main.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "quilo_app_config/assets.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/logging.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/startup.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/webwindow.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur {

namespace {

// A shell plugin known by its identifier. The operations come with the parts
// of the program that use them; until then the plugin only holds its place
// (the permission tables refer to plugins by these identifiers).
class NamedPlugin final : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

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

}  // namespace

int main(SingleInstance& instance) {
  LogWriterGuard log_guard = init_logging();

  auto context = std::make_shared<context::AppContext>(settings::Settings::load());
  context::install_runtime(std::make_shared<context::PoolRuntime>());

  shell::AppBuilder builder;
  // In registration order: process launcher, opener, dialogs, notifications,
  // clipboard, start at login (a per-user launch agent, no extra arguments),
  // updater (endpoint and key come from the generated configuration).
  for (const char* name :
       {"shell", "opener", "dialog", "notification", "clipboard-manager", "autostart", "updater"}) {
    builder.plugin(std::make_unique<NamedPlugin>(name));
  }
  builder.manage(context)
      .setup([hook_context = context](const shell::AppHandle& app) mutable {
        return setup(app, std::move(hook_context));
      })
      .invoke_handler(invoke_handler())
      .on_window_event(hide_on_close)
      .web_data_folder(zavo_state::paths::app_data_dir() / "webkit");
  context.reset();

  GeneratedContext generated = build_generated_context_on_helper_thread(settings_ui_assets());

  auto app = std::move(builder).build(std::move(generated));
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
  return *code;
}

}  // namespace QuiloRuzorur
