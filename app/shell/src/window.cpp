// Windows, web views, web contexts and the built-in asset scheme.
#include "quilo_shell/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <cstdio>
#include <utility>

#include "app_core.hpp"
#include "bridge_script.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur::shell {

using zavo_core::Result;
using zavo_core::error::Error;

namespace {

// The scheme of the application's own origin, "quilo://localhost".
constexpr std::string_view kAppScheme = "quilo";
constexpr std::string_view kAppOrigin = "quilo://localhost";

}  // namespace

std::string app_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(kAppOrigin);
  url.push_back('/');
  url.append(path);
  return url;
}

// Compares the scheme alone, in lower case as written; the host plays no part. The colon keeps a
// longer scheme such as "quilox:" out, and the size test makes reading that position valid.
bool is_app_page_url(std::string_view url) {
  return url.size() > kAppScheme.size() && url.substr(0, kAppScheme.size()) == kAppScheme &&
         url[kAppScheme.size()] == ':';
}

namespace {

std::string page_address(const WindowPage& page) {
  if (const auto* app_page = std::get_if<AppPage>(&page)) return app_page_url(app_page->path);
  return std::get<ExternalPage>(page).url;
}

}  // namespace

namespace detail {

// Keeps two addresses: the one shown, which may belong to a page still being asked for, and the
// one of the document that is really loaded. The copy has to come before the move, which empties
// `current`.
void WindowCore::set_url(std::string current, bool committed) {
  std::lock_guard lock(url_mutex_);
  if (committed) committed_url_ = current;
  url_ = std::move(current);
}

std::string WindowCore::url() const {
  std::lock_guard lock(url_mutex_);
  return url_;
}

std::string WindowCore::committed_url() const {
  std::lock_guard lock(url_mutex_);
  return committed_url_;
}

namespace {

std::string closed_text(const std::string& label) { return "window " + label + " is closed"; }

// 32 random bytes as hex: the secret of one web view's top-frame script.
Result<std::string> random_secret() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may give fewer bytes than asked for or be interrupted by a signal, so it is called
  // until all 32 are there. The hex text then has 64 digits.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return zavo_core::fail(std::error_code(errno, std::generic_category()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return zavo_core::text::to_hex(bytes);
}

// The folder under which a store's data and cache lie. An identifier is written as 32 hex digits
// with 4 dashes, and the closing NUL makes 37; a name of that length cannot clash with "default".
std::string store_folder_name(const std::optional<DataStoreId>& store) {
  if (!store) return "default";
  char text[37];
  const auto& b = *store;
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// Signal handlers get a weak reference, freed with the connection.
template <class T>
void connect_weak(gpointer instance, const char* signal, GCallback callback,
                  const std::shared_ptr<T>& target) {
  // Each connection owns a weak pointer on the heap, which GLib frees through the closure's notify
  // when the handler goes. A strong one would let a widget keep alive the very object that refers
  // to it.
  g_signal_connect_data(
      instance, signal, callback, new std::weak_ptr<T>(target),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags{});
}

// Null once the target is gone; otherwise the result keeps it alive while the handler runs. `T`
// must be the type the weak pointer was made with, as the cast from gpointer checks nothing.
template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Answers one request for the application's own scheme from the built-in assets. The status and
// content type come from resolve_asset_request, so a path it cannot serve is answered by its
// reply, not by an error here.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto core = lock_weak<AppCore>(data);
  if (core == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse reply = resolve_asset_request(core->context.assets, path != nullptr ? path : "");
  // Read before the body is moved from in the next statement.
  const auto size = static_cast<gint64>(reply.body.size());
  // On the heap because WebKit may read the stream after this function has returned. GBytes points
  // into the vector without copying and deletes it with its last reference.
  auto* body = new std::vector<std::uint8_t>(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the request, the response and the stream hold on
  // to what they still need.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs before the page's own scripts and not in embedded frames, which therefore never receive the
// bridge script with its secret. The two null lists put no limit on the page's address.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Null unless there are exactly 4 bytes for each pixel: a 32 by 32 icon needs 4096. GdkPixbuf gets
// no length and would read past shorter data. The caller owns the pixbuf.
GdkPixbuf* icon_pixbuf(const IconImage& icon) {
  const auto pixels = icon.pixels();
  if (icon.width == 0 || icon.height == 0 ||
      pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  // The pixels are static data of the program; the pixbuf only borrows them.
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                  static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  static_cast<int>(icon.width * 4), nullptr, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window == nullptr) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Until this load commits or fails, on_uri_changed treats address changes as merely shown,
      // not as committed.
      window->provisional_load = true;
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // A new document: the address that command calls are checked against
      // changes only now, never while the old page still runs.
      window->provisional_load = false;
      const char* uri = webkit_web_view_get_uri(view);
      window->set_url(uri != nullptr ? uri : "", true);
      // Listeners and resources belong to the document that has just been replaced; the new one
      // starts with none.
      window->listeners.clear();
      window->resources.clear();
      break;
    }
    default:
      break;
  }
}

// A load that fails before it finishes ends the provisional phase, or later address changes within
// the page that stayed would never count as committed. Returning FALSE leaves the error page to
// WebKit.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window != nullptr && event != WEBKIT_LOAD_FINISHED) window->provisional_load = false;
  return FALSE;
}

// Whether `next` can only be a change within the document at `committed`
// (history state, fragment): it keeps a real origin of its own.
bool same_document_origin(const std::string& committed, const std::string& next) {
  // False when either address does not parse or the committed one has no host. Such a document can
  // only change its committed address by a commit.
  const auto before = zavo_core::url::Url::parse(committed);
  const auto after = zavo_core::url::Url::parse(next);
  return before && after && before->has_host() && before->origin() == after->origin();
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window == nullptr) return;
  const char* raw = webkit_web_view_get_uri(view);
  const std::string uri = raw != nullptr ? raw : "";
  // WebKit shows a requested address at once, even before the load starts
  // (inside webkit_web_view_load_uri), while the old page still runs. Only a
  // change within the committed document, which keeps its origin, counts as
  // committed here; a new document counts once it has committed.
  const bool committed =
      !window->provisional_load && same_document_origin(window->committed_url(), uri);
  // The shown address follows in either case; `committed` only decides whether the other one does.
  window->set_url(uri, committed);
}

// Hands a page's call to the application together with `reply`, through which the answer goes
// back. Returning TRUE claims the message; FALSE means that the window or the application is gone
// and nobody will answer.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window == nullptr) return FALSE;
  const auto app = window->app.lock();
  if (app == nullptr) return FALSE;
  app->handle_invoke(window, message, reply);
  return TRUE;
}

// Runs when the user closes the window. TRUE stops GTK from destroying it; FALSE lets that happen,
// and on_destroy follows. With the window's core or the application gone nobody can object, so the
// window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window == nullptr) return FALSE;
  const auto app = window->app.lock();
  if (app == nullptr) return FALSE;
  bool keep = false;
  app->request_close(window, &keep);
  return keep ? TRUE : FALSE;
}

// The core may outlive its GTK objects, since Window handles share it. The flag and the null
// pointers come first, so that a handler called through forget_window already finds the window
// closed.
void on_destroy(GtkWidget*, gpointer data) {
  const auto window = lock_weak<WindowCore>(data);
  if (window == nullptr) return;
  window->destroyed = true;
  window->window = nullptr;
  window->view = nullptr;
  window->content = nullptr;
  window->listeners.clear();
  window->resources.clear();
  if (const auto app = window->app.lock()) app->forget_window(window);
}

}  // namespace

// Makes the context for a store on first use and hands out the same one afterwards, so windows
// with the same store share cookies and cache. The result is borrowed: the map keeps the reference
// until shut_down_windows.
WebKitWebContext* AppCore::web_context_for(const std::optional<DataStoreId>& store) {
  const std::string name = store_folder_name(store);
  if (const auto it = web_contexts.find(name); it != web_contexts.end()) return it->second;
  const auto base = web_data_folder / name;
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                      "base-cache-directory", (base / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context has taken a reference of its own.
  g_object_unref(data);

  // The built-in assets are served at the application's own origin on every
  // context; the scheme counts as secure and may be used with CORS, so module
  // scripts with the crossorigin attribute load.
  const std::string scheme(kAppScheme);
  // A weak pointer again: the application core owns the contexts, and a strong one would keep it
  // alive in a circle. serve_asset answers with an error once the core is gone.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_asset, new std::weak_ptr<AppCore>(weak_from_this()),
      [](gpointer owned) { delete static_cast<std::weak_ptr<AppCore>*>(owned); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  web_contexts.emplace(name, context);
  return context;
}

namespace {

// The minimum and maximum size of the definition, where it gives them.
void apply_size_limits(GtkWindow* window, const WindowDefinition& definition) {
  GdkGeometry geometry{};
  int hints = 0;
  // One side may be given alone. With only a minimum width of 400 the hint is 400 by 0, which
  // leaves the height free.
  if (definition.min_width || definition.min_height) {
    geometry.min_width = static_cast<int>(definition.min_width.value_or(0));
    geometry.min_height = static_cast<int>(definition.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  // A side without a maximum gets 32767, the largest short, because 0 would be taken as a real
  // limit.
  if (definition.max_width || definition.max_height) {
    geometry.max_width = static_cast<int>(definition.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(definition.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
}

// A top-level window as the definition describes it, not yet shown.
GtkWidget* new_gtk_window(const WindowDefinition& definition,
                          const std::optional<IconImage>& default_icon) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(definition.width),
                              static_cast<int>(definition.height));
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_keep_above(window, definition.always_on_top);
  apply_size_limits(window, definition);
  // Centring wins over a position. A position needs both coordinates; with just one the window
  // manager chooses the place.
  if (definition.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  } else if (definition.x && definition.y) {
    gtk_window_move(window, static_cast<int>(*definition.x), static_cast<int>(*definition.y));
  }
  if (default_icon) {
    // An icon whose pixels do not fit its size is left out and does not keep the window from
    // opening.
    if (GdkPixbuf* icon = icon_pixbuf(*default_icon)) {
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
  }
  return widget;
}

}  // namespace

// Only looks; the label is taken when open_window enters it. Windows therefore have to be created
// one after the other, not on two threads at once.
Result<void> AppCore::check_new_label(const std::string& label) const {
  if (label.empty()) return zavo_core::fail(Error::other("a window needs a label"));
  std::lock_guard lock(windows_mutex);
  if (windows.contains(label)) {
    return zavo_core::fail(Error::other("a window labelled " + label + " already exists"));
  }
  return {};
}

// Builds what connects a page to the application: the message channel, then the scripts. The
// caller owns the returned reference.
WebKitUserContentManager* AppCore::new_content_manager(const std::shared_ptr<WindowCore>& core,
                                                       const WindowBuilder& builder) const {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string channel(kMessageChannel);
  // The null name stands for the page's ordinary script world, where its own code runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);
  connect_weak(content, ("script-message-with-reply-received::" + channel).c_str(),
               G_CALLBACK(on_message), core);
  // The bridge goes in first, then the global scripts, then the builder's own, so that later
  // scripts can use what earlier ones set up.
  add_top_frame_script(content, bridge_script(core->secret));
  if (context.configuration.app.with_global_scripting_object && context.global_scripts) {
    for (const std::string_view script : *context.global_scripts) {
      // Copied because the view need not end in a NUL, which WebKit's C string must.
      add_top_frame_script(content, std::string(script));
    }
  }
  if (builder.initialization_script) add_top_frame_script(content, *builder.initialization_script);
  return content;
}

void AppCore::attach_web_view(const std::shared_ptr<WindowCore>& core,
                              const WindowBuilder& builder) {
  WebKitUserContentManager* content = new_content_manager(core, builder);
  WebKitWebContext* web_context = web_context_for(builder.definition.data_store_identifier);
  // Context and content manager can only be given while the view is constructed, so both are made
  // before it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  // Borrowed pointers: the window will own the view, and on_destroy clears them.
  core->view = view;
  core->content = content;
  // Connected before open_window starts loading, so the first page's start and commit are seen as
  // well.
  connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), core);
  connect_weak(view, "load-failed", G_CALLBACK(on_load_failed), core);
  connect_weak(view, "notify::uri", G_CALLBACK(on_uri_changed), core);
}

void AppCore::open_window(const std::shared_ptr<WindowCore>& core,
                          const WindowDefinition& definition) {
  {
    // Listed before the page loads, so that the window can be found by its label once the page
    // runs. The lock ends with the block, as handlers run by GTK and WebKit may come back to the
    // window list.
    std::lock_guard lock(windows_mutex);
    windows.emplace(definition.label, core);
  }
  webkit_web_view_load_uri(core->view, page_address(definition.page).c_str());
  // The view is shown even in a hidden window, so that showing the window later is enough.
  gtk_widget_show(GTK_WIDGET(core->view));
  if (definition.maximized) gtk_window_maximize(GTK_WINDOW(core->window));
  if (definition.visible) {
    if (definition.focus) {
      gtk_window_present(GTK_WINDOW(core->window));
    } else {
      // Set before the window appears, or it would take the focus from the one in use.
      gtk_window_set_focus_on_map(GTK_WINDOW(core->window), FALSE);
      gtk_widget_show(core->window);
    }
  }
}

// Main thread. The steps that can fail, the label check and the secret, come before any GTK object
// is made, so a failure leaves nothing to undo.
Result<Window> AppCore::create_window(const WindowBuilder& builder) {
  const WindowDefinition& definition = builder.definition;
  ZAVO_TRY_VOID(check_new_label(definition.label));
  auto secret = random_secret();
  if (!secret) return zavo_core::fail(std::move(secret).error().context("making the page secret"));

  auto core = std::make_shared<WindowCore>(definition.label, weak_from_this());
  // Has to be set before attach_web_view, which writes it into the bridge script.
  core->secret = std::move(*secret);
  attach_web_view(core, builder);

  core->window = new_gtk_window(definition, context.default_window_icon);
  // The view was made with a floating reference; the container takes it over, and the view then
  // goes with the window.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  connect_weak(core->window, "delete-event", G_CALLBACK(on_delete), core);
  connect_weak(core->window, "destroy", G_CALLBACK(on_destroy), core);

  open_window(core, definition);
  return Window(core);
}

// Asks the handler whether the window may close; the caller acts on the answer. The request lies
// on this stack, so the handler must decide before it returns and must not keep the event. Without
// a handler the window closes.
void AppCore::request_close(const std::shared_ptr<WindowCore>& window, bool* keep_window) {
  CloseRequest request;
  WindowEvent event{WindowEventKind::CloseRequested, &request};
  if (window_event_handler) window_event_handler(Window(window), event);
  *keep_window = request.prevented();
}

void AppCore::forget_window(const std::shared_ptr<WindowCore>& window) {
  {
    std::lock_guard lock(windows_mutex);
    const auto it = windows.find(window->label);
    // Erases the entry only if it is this very window, so another one listed under the same label
    // stays.
    if (it != windows.end() && it->second == window) windows.erase(it);
  }
  WindowEvent event{WindowEventKind::Destroyed, nullptr};
  // Called outside the lock and after the label is free, so the handler may look up windows or
  // open a new one with the same label.
  if (window_event_handler) window_event_handler(Window(window), event);
}

// A copy with strong references: callers can close windows while they go through it, although
// closing removes them from the map.
std::vector<std::shared_ptr<WindowCore>> AppCore::all_windows() const {
  std::lock_guard lock(windows_mutex);
  std::vector<std::shared_ptr<WindowCore>> all;
  for (const auto& [label, window] : windows) all.push_back(window);
  return all;
}

// Plugins hear of the event in their stored order, the application's own handler last.
void AppCore::deliver_run_event(const RunEvent& event) {
  const AppHandle app = handle();
  for (const auto& plugin : plugins) plugin->on_run_event(app, event);
  if (run_event_handler) run_event_handler(app, event);
}

void AppCore::shut_down_windows() {
  // Calls still out on the task pool are answered now, while their pages exist.
  pending_replies.clear();
  for (const auto& window : all_windows()) {
    // Destroying a window runs on_destroy and the application's handler, which may have closed
    // windows further on in the list; their pointer is null by then.
    if (window->window != nullptr) gtk_widget_destroy(window->window);
  }
  // After the windows, whose views use these contexts. Clearing the map keeps the released
  // pointers from being handed out again.
  for (auto& [name, context] : web_contexts) g_object_unref(context);
  web_contexts.clear();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Window

namespace {

// Runs `operation` on the main thread against a live window.
template <class F>
auto on_live_window(const std::shared_ptr<detail::WindowCore>& window, F operation)
    -> std::invoke_result_t<F&, detail::WindowCore&> {
  // Waits for the main thread. Two failures are folded into one result: the hand-over's own, and
  // the one from the operation or the closed window.
  auto result = run_on_main_wait(
      [window,
       op = std::move(operation)]() mutable -> std::invoke_result_t<F&, detail::WindowCore&> {
        // Looked at on the main thread, right before the operation. A check by the caller could be
        // out of date by the time this runs, as the user may close the window meanwhile.
        if (window->destroyed || window->window == nullptr) {
          return zavo_core::fail(Error::other(detail::closed_text(window->label)));
        }
        return op(*window);
      });
  if (!result) return zavo_core::fail(std::move(result).error());
  return std::move(*result);
}

}  // namespace

const std::string& Window::label() const { return core_->label; }

// Read under its lock without going to the main thread, so it also works when the window is
// closed.
std::string Window::url() const { return core_->url(); }

Result<void> Window::navigate(const std::string& url) const {
  return on_live_window(core_, [url](detail::WindowCore& w) -> Result<void> {
    // A page asked for after clearing must not see the data being cleared.
    if (w.clears_running > 0) {
      // Only the latest address is kept. The callback in clear_all_browsing_data loads it once the
      // last clearing has ended.
      w.deferred_address = url;
    } else {
      webkit_web_view_load_uri(w.view, url.c_str());
    }
    return {};
  });
}

Result<void> Window::show() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<void> {
    gtk_widget_show(w.window);
    return {};
  });
}

Result<void> Window::hide() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<void> {
    gtk_widget_hide(w.window);
    return {};
  });
}

Result<void> Window::unminimize() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

// Presenting also raises the window, and shows it if it was hidden.
Result<void> Window::set_focus() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<void> {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

// Puts the same question to the application as the window's close button does. A refusal still
// counts as success, so the caller cannot take the result as proof that the window is gone.
Result<void> Window::close() const {
  return on_live_window(core_, [core = core_](detail::WindowCore& w) -> Result<void> {
    const auto app = w.app.lock();
    bool keep = false;
    if (app != nullptr) app->request_close(core, &keep);
    // Looked at again because the handler may have destroyed the window itself.
    if (!keep && w.window != nullptr) gtk_widget_destroy(w.window);
    return {};
  });
}

Result<bool> Window::is_visible() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<bool> {
    return gtk_widget_get_visible(w.window) != FALSE;
  });
}

Result<void> Window::eval(const std::string& script) const {
  return on_live_window(core_, [script](detail::WindowCore& w) -> Result<void> {
    // No callback is given, so the script's value and its errors are lost; `evaluate` reports
    // both.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

Result<void> Window::set_badge_count(std::optional<std::int64_t> count) const {
  return on_live_window(core_, [count](detail::WindowCore& w) -> Result<void> {
    // Only recorded, for badge_count to give back.
    w.badge = count;
    return {};
  });
}

Result<std::optional<std::int64_t>> Window::badge_count() const {
  return on_live_window(
      core_, [](detail::WindowCore& w) -> Result<std::optional<std::int64_t>> { return w.badge; });
}

// The handle keeps the GtkWindow object in memory, not the window open: it can still be closed
// while the handle is held.
Result<std::shared_ptr<void>> Window::native_toplevel() const {
  return on_live_window(core_, [](detail::WindowCore& w) -> Result<std::shared_ptr<void>> {
    // The last reference may go on any thread; GTK objects are released on
    // the main thread.
    return std::shared_ptr<void>(g_object_ref(w.window),
                                 [](void* held) { run_on_main([held] { g_object_unref(held); }); });
  });
}

namespace {

using EvaluateDone = std::function<void(Result<nlohmann::json>)>;

// Runs on the main thread when the script has ended. The callback is taken over first, so each way
// out frees it, and each calls it exactly once.
void evaluate_finished(GObject* source, GAsyncResult* result, gpointer owned) {
  const std::unique_ptr<EvaluateDone> done(static_cast<EvaluateDone*>(owned));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    const std::string text = error != nullptr ? error->message : "the script failed";
    if (error != nullptr) g_error_free(error);
    (*done)(zavo_core::fail(Error::other("script failed: " + text)));
    return;
  }
  nlohmann::json parsed(nullptr);
  // A script without a value gives undefined, which has no JSON form; it is reported as null.
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text == nullptr) {
      g_object_unref(value);
      (*done)(zavo_core::fail(Error::other("the script's value is not JSON")));
      return;
    }
    // Parsing without exceptions gives a discarded value on bad text. A throw from here would have
    // to pass through GLib's C code.
    parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  if (parsed.is_discarded()) {
    (*done)(zavo_core::fail(Error::other("the script's value is not JSON")));
    return;
  }
  (*done)(std::move(parsed));
}

}  // namespace

// Returns without waiting. `done` runs on the main thread, or on the caller's thread when the run
// loop no longer takes work. The callback is shared because both the queued task and that last
// case need it.
void Window::evaluate(const std::string& script, EvaluateDone done) const {
  auto callback = std::make_shared<EvaluateDone>(std::move(done));
  const bool queued = run_on_main([core = core_, script, callback] {
    // The window may have closed between queueing and now.
    if (core->destroyed || core->view == nullptr) {
      (*callback)(zavo_core::fail(Error::other(detail::closed_text(core->label))));
      return;
    }
    webkit_web_view_evaluate_javascript(core->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, evaluate_finished, new EvaluateDone(*callback));
  });
  if (!queued) (*callback)(zavo_core::fail(detail::shell_stopped_error()));
}

namespace {

// What a snapshot carries to its completion: the target file and who to tell.
struct PendingSnapshot {
  std::string path;
  std::function<void(Result<void>)> done;
};

// Owns `pending` from its first line and reports exactly once, like evaluate_finished. The PNG is
// written here, on the main thread.
void snapshot_taken(GObject* source, GAsyncResult* result, gpointer owned) {
  const std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(owned));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    const std::string text = error != nullptr ? error->message : "no snapshot";
    if (error != nullptr) g_error_free(error);
    pending->done(zavo_core::fail(Error::other("snapshot failed: " + text)));
    return;
  }
  const cairo_status_t written = cairo_surface_write_to_png(surface, pending->path.c_str());
  // Released before the status is looked at, so that success and failure both free it.
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    pending->done(zavo_core::fail(
        Error::other("snapshot not written: " + std::string(cairo_status_to_string(written)))));
    return;
  }
  pending->done(Result<void>{});
}

}  // namespace

// Takes the visible part of the page only. As with `evaluate`, `done` gets the outcome later, or
// at once on this thread if the run loop has ended.
void Window::snapshot(std::string path, std::function<void(Result<void>)> done) const {
  auto pending =
      std::make_shared<PendingSnapshot>(PendingSnapshot{std::move(path), std::move(done)});
  const bool queued = run_on_main([core = core_, pending] {
    if (core->destroyed || core->view == nullptr) {
      pending->done(zavo_core::fail(Error::other(detail::closed_text(core->label))));
      return;
    }
    webkit_web_view_get_snapshot(core->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_taken,
                                 new PendingSnapshot(*pending));
  });
  if (!queued) pending->done(zavo_core::fail(detail::shell_stopped_error()));
}

// Returns once clearing has begun; a later failure is only logged. The data belongs to the store,
// so other windows on the same store lose it too, but only this window's navigation is held back.
Result<void> Window::clear_all_browsing_data() const {
  return on_live_window(core_, [core = core_](detail::WindowCore& w) -> Result<void> {
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(w.view);
    // A count, as clearings may overlap: with two running, the first to end leaves 1 and the
    // address keeps waiting; the second leaves 0 and loads it.
    ++w.clears_running;
    webkit_website_data_manager_clear(
        data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer owned) {
          // This heap copy has kept the core alive until now, even if the window was closed
          // meanwhile.
          const std::unique_ptr<std::shared_ptr<detail::WindowCore>> window(
              static_cast<std::shared_ptr<detail::WindowCore>*>(owned));
          GError* error = nullptr;
          if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                        &error)) {
            spdlog::warn("clearing browsing data failed: {}", error->message);
            g_error_free(error);
          }
          detail::WindowCore& w = **window;
          // The view is null when the window was closed during the clearing; the waiting address
          // is then dropped without loading.
          if (--w.clears_running == 0 && w.deferred_address && w.view != nullptr) {
            webkit_web_view_load_uri(w.view, w.deferred_address->c_str());
          }
          // Forgotten once used, or the next clearing would load it again.
          if (w.clears_running == 0) w.deferred_address.reset();
        },
        new std::shared_ptr<detail::WindowCore>(core));
    return {};
  });
}

}  // namespace QuiloRuzorur::shell
