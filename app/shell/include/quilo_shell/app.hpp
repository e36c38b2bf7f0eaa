// The window shell: the application object over GTK 3 and WebKitGTK.
//
//   AppBuilder builder;
//   builder.plugin(std::make_unique<OpenerPlugin>())
//          .manage(context)                       // one value per type
//          .setup([](const AppHandle& app) { ... return zavo_core::Result<void>{}; })
//          .invoke_handler(std::move(commands))
//          .on_window_event(hide_on_close);
//   ZAVO_TRY(app, std::move(builder).build(std::move(generated_context)));
//   return app.run(on_run_event);                 // returns the exit code
//
// When the run loop is ready the shell sets up the plugins in registration
// order, creates the configured windows (hidden ones stay hidden), runs the
// setup hook once, and then reports the ready run event. From then on it
// delivers window and run events on the main thread and hands every command
// that a page invokes, once the command authority admits it, to the handlers.
//
// `AppHandle` is a cheap copyable handle of the running application; it may be
// used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/commands.hpp"
#include "quilo_shell/window.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell {

namespace detail {
class AppCore;
}

// Run events of the application as a whole.
enum class RunEventKind {
  Ready,   // the configured windows exist and the setup hook has run
  Reopen,  // the user activated the running application again
  Exit,    // the run loop is about to return `exit_code`
};

struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;  // Reopen: whether some window is visible
  int exit_code = 0;                 // Exit
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // The window with exactly this label, if it exists.
  [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
  // Creates a window with its web view; fails when the label is taken.
  [[nodiscard]] zavo_core::Result<Window> create_window(const WindowBuilder& builder) const;

  // The managed value of type T, or null when none was registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }

  // Sends an app event to every page that listens for it.
  void emit(std::string_view event, const nlohmann::json& payload) const;

  // Runs `work` on the application's task pool (see AppBuilder::task_pool):
  // short work only.
  void spawn(std::function<void()> work) const;

  // Ends the run loop; `App::run` returns `code`.
  void exit(int code) const;
  // Ends the run loop in the orderly way (as `exit(0)`) and marks `program`
  // to be started in this process's place: once `App::run` has returned, the
  // start-up calls `exec_restart(*app.restart_program())`. Not
  // /proc/self/exe, which still names the image that is running.
  void restart(std::filesystem::path program) const;
  // Delivers the reopen run event, as the desktop does when the user
  // activates the running application (a second launch, for instance).
  void reopen() const;

  [[nodiscard]] const GeneratedContext& context() const;
  [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  [[nodiscard]] std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// A shell plugin: a named set of operations that pages reach as
// "plugin:<namespace>|<operation>", plus a set-up hook.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The identifier the plugin is registered under.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // The namespace of its operation keys and permissions: the identifier,
  // unless the plugin's operations are keyed otherwise (the process launcher
  // is registered as "shell" and keyed "process", so that its keys cannot be
  // mistaken for the window shell's own).
  [[nodiscard]] virtual std::string_view command_namespace() const { return name(); }
  // Called once on the main thread when the run loop is ready, in the order
  // the plugins were registered, before the configured windows exist.
  [[nodiscard]] virtual zavo_core::Result<void> setup(const AppHandle& app) {
    (void)app;
    return {};
  }
  // The operations, keyed by operation name.
  [[nodiscard]] virtual const CommandTable& commands() const {
    static const CommandTable none;
    return none;
  }
  virtual void on_run_event(const AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
};

using SetupHook = std::function<zavo_core::Result<void>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// Where the program keeps its settings, its data and its logs.
struct AppFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path log;
};

class App;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers the one managed value of type T; a second value of the same
  // type is refused (returns false through `managed`) and the first kept.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value, bool* managed = nullptr) {
    const bool ok = manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    if (managed != nullptr) *managed = ok;
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(CommandTable commands);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Folder under which the website data stores live (one subfolder per store).
  // Required: the start-up passes "webkit" in the application data folder
  // (the shell itself knows no data folders).
  AppBuilder& web_data_folder(std::filesystem::path folder);
  // The program's own folders, which pages name "appConfig", "appData" and
  // "appLog" (core:path|resolve_directory). Optional: the start-up passes
  // them; without them those names are unknown to the pages.
  AppBuilder& app_folders(AppFolders folders);
  // Threads of the shell's own task pool, made only when no task_pool is
  // given; default 4.
  AppBuilder& task_pool_threads(unsigned count);
  // Where the Pool handlers and AppHandle::spawn run: `spawn` queues its work
  // on the application's pool for short work and returns false when that pool
  // no longer takes work. Without one the shell makes a pool of its own.
  AppBuilder& task_pool(std::function<bool(std::function<void()>)> spawn);
  // Where the Blocking handlers run: `spawn` queues its work on the
  // application's pool for waiting calls and returns false when that pool no
  // longer takes work. Without one they run on the task pool.
  AppBuilder& blocking_pool(std::function<bool(std::function<void()>)> spawn);

  // Initialises GTK on the calling thread, which becomes the main thread.
  // Fails without a web data folder or a display.
  [[nodiscard]] zavo_core::Result<App> build(GeneratedContext context) &&;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);
  ~App();
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;

  [[nodiscard]] AppHandle handle() const { return AppHandle(core_); }

  // Runs the native loop on the main thread until `AppHandle::exit`. Fails
  // when a plugin, a configured window or the setup hook cannot be set up;
  // otherwise returns the exit code.
  [[nodiscard]] zavo_core::Result<int> run(RunEventHandler on_run_event = {});

  // The program that `AppHandle::restart` asked for, if it was called.
  [[nodiscard]] std::optional<std::filesystem::path> restart_program() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// Replaces this process with `program`, run with this process's own command
// line (its first word replaced by `program`). Descriptors marked
// close-on-exec, the single-instance lock among them, are released. Returns
// only on failure.
[[nodiscard]] zavo_core::Result<void> exec_restart(const std::filesystem::path& program);

}  // namespace QuiloRuzorur::shell
