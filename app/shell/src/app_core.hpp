// Inner state of the shell: the application core and the window cores.
// Members marked "main thread" are touched only there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core_resources.hpp"
#include "quilo_shell/app.hpp"
#include "zavo_core/task_pool.hpp"

namespace QuiloRuzorur::shell::detail {

// A page's call waiting for its answer: WebKit's reply handle and the
// context in which the answer is made. Main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void answer(const CommandReply& reply);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// One `listen` of a page: app event name and the page's callback id.
struct EventListener {
  std::string event;
  std::uint64_t handler = 0;
};

class WindowCore {
 public:
  WindowCore(std::string label, std::weak_ptr<AppCore> app)
      : label(std::move(label)), app(std::move(app)) {}

  const std::string label;
  const std::weak_ptr<AppCore> app;

  // Main thread.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string secret;  // known only to the top frame's bridge script
  bool provisional_load = false;
  std::map<std::uint64_t, EventListener> listeners;  // by event id
  // Clearing of website data still running, and the address that `navigate`
  // asked for meanwhile; it loads once the data is gone.
  int clears_running = 0;
  std::optional<std::string> deferred_address;
  std::optional<std::int64_t> badge;  // the count set_badge_count keeps
  // What the shown page made through the image, menu and tray operations;
  // emptied when a new document commits and when the window is destroyed.
  PageResources resources;

  std::atomic<bool> destroyed{false};

  void set_url(std::string current, bool committed);
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string committed_url() const;

 private:
  mutable std::mutex url_mutex_;
  std::string url_;
  std::string committed_url_;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  explicit AppCore(GeneratedContext context) : context(std::move(context)) {}

  const GeneratedContext context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> state;
  SetupHook setup_hook;
  CommandTable commands;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  std::filesystem::path web_data_folder;
  AppFolders app_folders;  // empty paths where the start-up gave none
  // The application's pool for short work (the shell's own pool when it gave
  // none) and its pool for waiting calls (empty: Blocking handlers use the
  // task pool).
  std::function<bool(std::function<void()>)> task_spawn;
  std::function<bool(std::function<void()>)> blocking_spawn;
  std::unique_ptr<zavo_core::TaskPool> own_pool;

  // Main thread.
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exit_requested = false;
  std::map<std::string, WebKitWebContext*> web_contexts;  // by data store folder name
  std::uint64_t next_event_id = 1;
  // Calls handed to the task pool, answered when their result comes back.
  std::map<std::uint64_t, std::unique_ptr<PendingReply>> pending_replies;
  std::uint64_t next_reply_id = 1;

  // Guarded: the program that a restart asked for.
  mutable std::mutex restart_mutex;
  std::optional<std::filesystem::path> restart_program;

  // Guarded: read from any thread.
  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }
  [[nodiscard]] std::vector<std::shared_ptr<WindowCore>> all_windows() const;

  // Main thread.
  [[nodiscard]] zavo_core::Result<Window> create_window(const WindowBuilder& builder);
  // Steps of create_window: the label is free; the content manager with the
  // page's scripts and message channel; the web view in its data store; the
  // window registered, loading and shown as the definition asks.
  [[nodiscard]] zavo_core::Result<void> check_new_label(const std::string& label) const;
  [[nodiscard]] WebKitUserContentManager* new_content_manager(
      const std::shared_ptr<WindowCore>& core, const WindowBuilder& builder) const;
  void attach_web_view(const std::shared_ptr<WindowCore>& core, const WindowBuilder& builder);
  void open_window(const std::shared_ptr<WindowCore>& core, const WindowDefinition& definition);
  [[nodiscard]] WebKitWebContext* web_context_for(const std::optional<DataStoreId>& store);
  void request_close(const std::shared_ptr<WindowCore>& window, bool* keep_window);
  void forget_window(const std::shared_ptr<WindowCore>& window);
  void deliver_run_event(const RunEvent& event);
  // Delivers an app event to the listening pages of every window, or of the
  // window `only_window` alone.
  void emit(const std::string& event, const nlohmann::json& payload,
            const std::string* only_window = nullptr);
  void handle_invoke(const std::shared_ptr<WindowCore>& window, JSCValue* message,
                     WebKitScriptMessageReply* reply);
  // Steps of handle_invoke: the page's message read and checked (secret,
  // command authority, JSON arguments) into a call, or the refusal text; the
  // shell's own event operations, answered at once (nothing for any other
  // command); the handler of a command, the app's or a plugin's; the handler
  // run on the main thread or the task pool, answering `pending`.
  [[nodiscard]] tl::expected<CommandCall, std::string> checked_call(const WindowCore& window,
                                                                    JSCValue* message) const;
  [[nodiscard]] std::optional<CommandReply> run_event_operation(WindowCore& window,
                                                                const CommandCall& call);
  [[nodiscard]] CommandReply emit_from_page(const CommandCall& call);
  [[nodiscard]] const CommandHandler* find_handler(std::string_view key) const;
  void dispatch(const CommandHandler& handler, CommandCall call,
                std::unique_ptr<PendingReply> pending);
  void finish_reply(std::uint64_t id, const CommandReply& reply);
  void shut_down_windows();
};

}  // namespace QuiloRuzorur::shell::detail
