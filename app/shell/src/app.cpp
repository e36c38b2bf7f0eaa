/*
 * Gathers an application's parts, runs its main loop and hands out the handle through which other
 * code reaches it. The builder's settings collect in Parts until build() moves them into one
 * shared AppCore, which App and the handles then hold. run() starts plugins, configured windows
 * and the setup hook from inside the loop, then reports the exit code once the loop has ended.
 * Handle calls that touch windows or the loop are passed to the main thread, while window lookup
 * and the restart program are guarded by mutexes. build() must come before run(), on the same
 * thread.
 */
#include "quilo_shell/app.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app_core.hpp"
#include "main_queue.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_fs/private_dir.hpp"

namespace QuiloRuzorur::shell {

using zavo_core::Result;
using zavo_core::error::Error;

// ---------------------------------------------------------------------------
// AppHandle

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The lock covers the lookup and the copy of the shared pointer; the returned Window then keeps
  // its core alive even if the map entry goes.
  std::lock_guard lock(core_->windows_mutex);
  const auto it = core_->windows.find(label);
  if (it == core_->windows.end()) return std::nullopt;
  return Window(it->second);
}

Result<Window> AppHandle::create_window(const WindowBuilder& builder) const {
  // The builder is captured by reference, which relies on run_on_main_wait not returning while the
  // lambda can still run.
  auto created =
      run_on_main_wait([core = core_, &builder] { return core->create_window(builder); });
  if (!created) return zavo_core::fail(std::move(created).error());
  return std::move(*created);
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  const auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  // Name and payload are copied because the caller's view and reference may be gone by the time
  // the main thread gets to them.
  run_on_main([core = core_, name = std::string(event), payload] { core->emit(name, payload); });
}

void AppHandle::spawn(std::function<void()> work) const { core_->task_spawn(std::move(work)); }

void AppHandle::exit(int code) const {
  run_on_main([core = core_, code] {
    // The first request wins: exit(3) followed by exit(0) ends with 3. Before run() has made the
    // loop only the flag is set, and run() then skips the loop.
    if (core->exit_requested) return;
    core->exit_requested = true;
    core->exit_code = code;
    if (core->loop != nullptr) g_main_loop_quit(core->loop);
  });
}

namespace {

// The program's own command line, to start it anew.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (const char c : all) {
    // Each argument ends in a zero byte, so empty ones survive: "a", zero, zero, "b", zero gives
    // "a", "" and "b".
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

}  // namespace

void AppHandle::restart(std::filesystem::path program) const {
  {
    // Stored before exit() so that the program is in place when the loop ends. A later restart
    // replaces the program but not an exit code already set.
    std::lock_guard lock(core_->restart_mutex);
    core_->restart_program = std::move(program);
  }
  exit(0);
}

// Returns only on failure, since a successful execv replaces the running process.
Result<void> exec_restart(const std::filesystem::path& program) {
  std::vector<std::string> args = own_command_line();
  // An unreadable command line yields no arguments; the empty entry gives front() something to
  // overwrite.
  if (args.empty()) args.emplace_back();
  args.front() = program.string();
  // These pointers lead into the strings of args, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Saved at once, because building the message may overwrite errno.
  const int error = errno;
  return zavo_core::fail(Error::other("restart: cannot run " + program.string() + ": " +
                                      std::generic_category().message(error)));
}

void AppHandle::reopen() const {
  run_on_main([core = core_] {
    bool visible = false;
    for (const auto& window : core->all_windows()) {
      // Reads the widget's visible flag, so a minimized window still counts as visible.
      if (window->window != nullptr && gtk_widget_get_visible(window->window)) visible = true;
    }
    core->deliver_run_event(RunEvent{RunEventKind::Reopen, visible, 0});
  });
}

const GeneratedContext& AppHandle::context() const { return core_->context; }

// ---------------------------------------------------------------------------
// AppBuilder

struct AppBuilder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> state;
  SetupHook setup;
  CommandTable commands;
  WindowEventHandler window_event_handler;
  std::optional<std::filesystem::path> web_data_folder;
  AppFolders app_folders;
  // Used only when no task_spawn was given.
  unsigned pool_threads = 4;
  std::function<bool(std::function<void()>)> task_spawn;
  std::function<bool(std::function<void()>)> blocking_spawn;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here because unique_ptr needs the complete Parts to destroy it.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

bool AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // emplace keeps the first value of a type; a second one is dropped and reported as false.
  return parts_->state.emplace(type, std::move(value)).second;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandTable commands) {
  parts_->commands = std::move(commands);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_event_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::web_data_folder(std::filesystem::path folder) {
  parts_->web_data_folder = std::move(folder);
  return *this;
}

AppBuilder& AppBuilder::app_folders(AppFolders folders) {
  parts_->app_folders = std::move(folders);
  return *this;
}

AppBuilder& AppBuilder::task_pool_threads(unsigned count) {
  parts_->pool_threads = count;
  return *this;
}

AppBuilder& AppBuilder::task_pool(std::function<bool(std::function<void()>)> spawn) {
  parts_->task_spawn = std::move(spawn);
  return *this;
}

AppBuilder& AppBuilder::blocking_pool(std::function<bool(std::function<void()>)> spawn) {
  parts_->blocking_spawn = std::move(spawn);
  return *this;
}

Result<App> AppBuilder::build(GeneratedContext context) && {
  if (!parts_->web_data_folder) {
    return zavo_core::fail(Error::other("no folder for the website data was given"));
  }
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return zavo_core::fail(Error::other("cannot open a display for the windows"));
  }
  // Whichever thread calls build() becomes the main thread.
  detail::claim_main_thread();
  auto core = std::make_shared<detail::AppCore>(std::move(context));
  core->task_spawn = std::move(parts_->task_spawn);
  if (!core->task_spawn) {
    core->own_pool = std::make_unique<zavo_core::TaskPool>(parts_->pool_threads);
    // The raw pointer suffices because the core owns both this function and the pool.
    core->task_spawn = [pool = core->own_pool.get()](std::function<void()> work) {
      return pool->spawn(std::move(work));
    };
  }
  core->plugins = std::move(parts_->plugins);
  core->state = std::move(parts_->state);
  core->setup_hook = std::move(parts_->setup);
  core->commands = std::move(parts_->commands);
  core->blocking_spawn = std::move(parts_->blocking_spawn);
  core->window_event_handler = std::move(parts_->window_event_handler);
  core->web_data_folder = std::move(*parts_->web_data_folder);
  core->app_folders = std::move(parts_->app_folders);
  // WebKit would make the folders world-readable (0777 before the mask); the
  // cookies of the signed-in service are the user's alone. A folder that
  // cannot be made shows when WebKit writes there.
  (void)zavo_fs::create_private_dirs(core->web_data_folder);
  return App(std::move(core));
}

// ---------------------------------------------------------------------------
// App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

std::optional<std::filesystem::path> App::restart_program() const {
  std::lock_guard lock(core_->restart_mutex);
  return core_->restart_program;
}

App::~App() {
  // A moved-from App has no core. After run() the steps below happen a second time, so each must
  // bear repeating.
  if (core_ == nullptr) return;
  core_->shut_down_windows();
  detail::stop_main_queue();
  if (core_->own_pool) core_->own_pool->shut_down();
}

namespace {

// The start of the run: plugins, configured windows, setup hook, ready.
Result<void> start(detail::AppCore& core) {
  const AppHandle app = core.handle();
  for (const auto& plugin : core.plugins) {
    if (auto done = plugin->setup(app); !done) {
      return zavo_core::fail(
          std::move(done).error().context("setting up the plugin " + std::string(plugin->name())));
    }
  }
  // Comes before the windows, whose pages may load from the assets at once.
  core.context.assets.prepare_assets();
  for (const auto& definition : core.context.configuration.app.windows) {
    if (!definition.create_at_start) continue;
    if (auto made = core.create_window(WindowBuilder(definition)); !made) {
      return zavo_core::fail(
          std::move(made).error().context("creating the window " + definition.label));
    }
  }
  if (core.setup_hook) {
    // Moved to a local so that whatever the hook captured is released when start() returns.
    SetupHook hook = std::move(core.setup_hook);
    core.setup_hook = nullptr;
    if (auto done = hook(app); !done)
      return zavo_core::fail(std::move(done).error().context("setup"));
  }
  core.deliver_run_event(RunEvent{RunEventKind::Ready, false, 0});
  return {};
}

}  // namespace

Result<int> App::run(RunEventHandler on_run_event) {
  detail::AppCore& core = *core_;
  core.run_event_handler = std::move(on_run_event);
  core.loop = g_main_loop_new(nullptr, FALSE);

  Result<void> started;
  struct StartCall {
    detail::AppCore* core;
    Result<void>* started;
  } call{&core, &started};
  // start() runs inside the loop because g_main_loop_quit has no effect on a loop not yet running;
  // a failed start or an exit() from a hook would otherwise be lost.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<StartCall*>(data);
        *call->started = start(*call->core);
        if (!*call->started) g_main_loop_quit(call->core->loop);
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);

  if (!core.exit_requested) g_main_loop_run(core.loop);
  g_main_loop_unref(core.loop);
  // Cleared so that a later exit() does not touch the released loop.
  core.loop = nullptr;

  // Delivered while the windows still exist, and only if the start succeeded.
  if (started) core.deliver_run_event(RunEvent{RunEventKind::Exit, false, core.exit_code});
  core.shut_down_windows();
  // The queue stops before the pool, so that remaining tasks see their main-thread calls fail
  // instead of waiting on an ended loop.
  detail::stop_main_queue();
  if (core.own_pool) core.own_pool->shut_down();
  if (!started) return zavo_core::fail(std::move(started).error());
  return core.exit_code;
}

}  // namespace QuiloRuzorur::shell
