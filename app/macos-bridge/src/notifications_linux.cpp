// The notification functions over the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), reached through GDBus.
//
// One thread of the layer runs its own GMainContext: every D-Bus call is made
// there, the signal subscriptions dispatch there, and every callback that
// answers later runs there. The layer's connection is private (not GLib's
// shared session connection), so no other code's subscriptions can widen the
// set of signals it receives.
#include "zavo_bridge/notifications.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zavo_bridge/launcher_badge.hpp"
#include "zavo_bridge/plain_notification.hpp"
#include "zavo_core/text.hpp"
#include "zavo_platform/session_bus.hpp"

namespace {

// One name serves three purposes: the destination of the calls, the name the probe asks the bus
// daemon about, and, through kInterface, the same text as the interface.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Quilo Ruzorur";
constexpr const char* kUnavailable = "UNUserNotificationCenter unavailable in this build";
// The probe runs on the main thread during start-up: it must not hang there.
constexpr int kProbeTimeoutMs = 2000;
// -1: D-Bus's own default call timeout, so that every post is answered.
constexpr int kCallTimeoutMs = -1;
// Bounds the posts kept for click lookup, since a server need not report every notification as
// closed.
constexpr std::size_t kMaxRemembered = 1000;

// Opens a connection of its own, and the caller owns the returned reference. The message-bus flag
// makes GDBus register with the daemon, which gives the connection its unique name. Null means
// failure; error_text, which may be null, is written only then.
GDBusConnection* connect_session_bus(std::string* error_text) {
  const auto address = zavo_platform::session_bus_address();
  if (!address) {
    if (error_text != nullptr) *error_text = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    if (error_text != nullptr) *error_text = error->message;
    g_error_free(error);
  }
  return connection;
}

// Texts on the bus must be valid UTF-8.
std::string valid_text(const char* text) {
  // A null text becomes an empty one, so title and body can each be left out by the caller.
  if (text == nullptr) return {};
  return zavo_core::text::lossy_utf8(text);
}

// Strips the "GDBus.Error:name:" prefix that GDBus puts before a remote error, changing the error
// in place, so that only the server's own message remains. The text is copied out, so the caller
// can free the error afterwards.
std::string error_message(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// Asks the bus daemon a question that takes the service name and answers with one boolean. A
// failed or timed-out call counts as false, so the probe treats an unanswered question like a no.
bool bus_daemon_says_true(GDBusConnection* connection, const char* method) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kProbeTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean answer = FALSE;
  g_variant_get(reply, "(b)", &answer);
  g_variant_unref(reply);
  return answer != FALSE;
}

// Covers a service that is not running yet but that the bus can start on demand. Posts go out
// without the no-auto-start flag, so the first of them can start it.
bool service_activatable(GDBusConnection* connection) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kProbeTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::strcmp(name, kService) == 0) found = true;
  }
  // The names read in the loop are borrowed from the reply, so the reply is released only after
  // the last comparison.
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Builds the argument tuple of Notify. The result is a floating reference, which the message or
// call it is passed to takes over, so callers must not unref it. Both builders are consumed by
// g_variant_new.
GVariant* notify_arguments(const std::string& title, const std::string& body, bool with_click,
                           bool with_sound) {
  // Actions are a flat list of pairs, key then label. A click needs both strings, here "default"
  // with an empty label; without a click the list stays empty.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (with_click) {
    // The default action makes the server report a click on the notification.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (with_sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string("message-new-instant"));
  }
  // The 0 is the id to replace, meaning a new notification each time, and the final -1 leaves the
  // display time to the server.
  return g_variant_new("(susssasa{sv}i)", kAppName, 0U, "", title.c_str(), body.c_str(), &actions,
                       &hints, -1);
}

// Owns copies of the texts, because the request outlives the call that made it: it crosses to the
// layer's thread and may wait there for the capabilities answer.
struct ShowRequest {
  std::string title;
  std::string body;
  std::optional<std::string> url;
  zavo_notif_show_cb callback;
  void* context;
};

// Ids are unique only within one server. After a server restart the same number can come back, so
// an id alone does not identify a post.
struct Posted {
  std::string server;  // unique bus name of the server that gave the id
  std::optional<std::string> url;
};

// The layer: created once by the probe when the service is reachable, then
// kept for the life of the process. Members below `thread` are touched only
// on the layer's thread.
class Layer {
 public:
  explicit Layer(GDBusConnection* connection)
      : connection_(connection), context_(g_main_context_new()) {
    // The thread captures the context and loop by value and does not touch the layer object, which
    // is still under construction. Making the context the thread's default is what brings replies
    // and signals for calls made on this thread back to it.
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    GMainContext* context = context_;
    std::thread([context, loop] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
    }).detach();
  }

  // Called from any thread while the layer's thread may be reading the handler, hence the atomic.
  // A null handler turns click reports off.
  void set_click(zavo_notif_click_cb click) { click_.store(click); }

  // Runs `work` on the layer's thread, always later, never inline.
  void post(std::function<void()> work) {
    // Idle sources of equal priority run in the order they were attached, so posts from one thread
    // keep their order. Work attached before the loop starts simply waits in the context. The heap
    // copy of the function is deleted by the source's destroy callback.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Layer thread.
  void show(ShowRequest request) {
    // Whether the body must be escaped depends on the server's capabilities, so posts wait until
    // they are known. Three posts arriving before the answer cause one GetCapabilities call, then
    // three Notify calls in their original order.
    if (capabilities_ == Capabilities::Known) {
      notify(std::move(request));
      return;
    }
    waiting_.push_back(std::move(request));
    if (capabilities_ == Capabilities::Asking) return;
    capabilities_ = Capabilities::Asking;
    g_dbus_connection_call(connection_, kService, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           &Layer::on_capabilities, this);
  }

 private:
  enum class Capabilities { Unknown, Asking, Known };

  // Settles the escaping rule and sends everything that waited. It sends the batch on failure too,
  // so each waiting caller still gets its answer through Notify.
  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Layer*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    bool escape = true;
    if (reply != nullptr) {
      // A server that answered without "body-markup" shows the body literally, and escaping would
      // make entities visible there.
      escape = false;
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(names, "&s", &name)) {
        if (std::strcmp(name, "body-markup") == 0) escape = true;
      }
      g_variant_iter_free(names);
      g_variant_unref(reply);
      self->escape_body_ = escape;
      self->capabilities_ = Capabilities::Known;
    } else {
      // Unknown server: escape this batch (safe, at worst entities show as
      // text) and ask again with the next post.
      g_error_free(error);
      self->capabilities_ = Capabilities::Unknown;
    }
    // The queue is emptied before sending, so a post that arrives later starts a batch of its own.
    auto waiting = std::move(self->waiting_);
    self->waiting_.clear();
    for (auto& request : waiting) self->notify(std::move(request), escape);
  }

  void notify(ShowRequest request) { notify(std::move(request), escape_body_); }

  // Only the body is escaped; the title goes out unchanged. With escaping, "a < b & c" is sent as
  // "a &lt; b &amp; c".
  void notify(ShowRequest request, bool escape) {
    std::string body = std::move(request.body);
    if (escape) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    // Sent as a message rather than with g_dbus_connection_call, because the reply message carries
    // the sender's unique name, which remember needs and a plain call result would not give.
    GDBusMessage* message = g_dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
    g_dbus_message_set_body(message, notify_arguments(request.title, body, true, true));
    // Ownership passes through the D-Bus call as a raw pointer and is taken back by
    // on_notify_reply.
    auto* pending = new Pending{this, std::move(request.url), request.callback, request.context};
    g_dbus_connection_send_message_with_reply(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, nullptr,
                                              &Layer::on_notify_reply, pending);
    g_object_unref(message);
  }

  // What must survive from sending Notify to its reply. The raw layer pointer stays valid because
  // the layer is never destroyed.
  struct Pending {
    Layer* layer;
    std::optional<std::string> url;
    zavo_notif_show_cb callback;
    void* context;
  };

  // Ends one post, and every path calls the callback exactly once. The unique_ptr frees the
  // pending record on each of them.
  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    // No reply message at all, for example after a timeout or a closed connection.
    if (reply == nullptr) {
      const std::string text = error_message(error);
      g_error_free(error);
      pending->callback(pending->context, text.c_str());
      return;
    }
    // An error sent by the other side arrives as an ordinary message, and has to be turned into a
    // GError to be noticed.
    if (g_dbus_message_to_gerror(reply, &error)) {
      const std::string text = error_message(error);
      g_error_free(error);
      g_object_unref(reply);
      pending->callback(pending->context, text.c_str());
      return;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    const char* sender = g_dbus_message_get_sender(reply);
    // The id is remembered only when the reply has the expected shape. Otherwise the post still
    // counts as a success, but its click cannot be matched.
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")) && sender != nullptr) {
      guint32 id = 0;
      g_variant_get(body, "(u)", &id);
      pending->layer->remember(id, sender, std::move(pending->url));
    }
    // The sender text belongs to the reply, so the reply is released only after remember has
    // copied it.
    g_object_unref(reply);
    pending->callback(pending->context, nullptr);
  }

  // Keeps remembered_ and order_ holding the same ids, each once, with the oldest at the front.
  void remember(guint32 id, const std::string& server, std::optional<std::string> url) {
    follow_server(server);
    // A reused id must leave both containers first: emplace would keep the old entry, and a second
    // copy in order_ would later evict the new post too early.
    if (remembered_.erase(id) > 0) std::erase(order_, id);
    remembered_.emplace(id, Posted{server, std::move(url)});
    order_.push_back(id);
    // With 1000 posts held, the next one drops the oldest, whose click is then ignored.
    while (order_.size() > kMaxRemembered) {
      remembered_.erase(order_.front());
      order_.pop_front();
    }
  }

  void forget(guint32 id) {
    if (remembered_.erase(id) > 0) std::erase(order_, id);
  }

  // Signals are broadcast: listen only to the server that answered our posts.
  void follow_server(const std::string& server) {
    // Normally each reply comes from the same server and nothing changes. A new unique name, as
    // after a restart, moves both subscriptions over to it.
    if (server == followed_) return;
    if (!followed_.empty()) {
      g_dbus_connection_signal_unsubscribe(connection_, action_subscription_);
      g_dbus_connection_signal_unsubscribe(connection_, closed_subscription_);
    }
    followed_ = server;
    action_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, followed_.c_str(), kInterface, "ActionInvoked", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Layer::on_signal, this, nullptr);
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, followed_.c_str(), kInterface, "NotificationClosed", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Layer::on_signal, this, nullptr);
  }

  // Handles both subscriptions. The argument types are checked before unpacking, because
  // g_variant_get requires a matching format.
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Layer*>(data);
    if (sender == nullptr) return;
    guint32 id = 0;
    std::string key;
    if (std::strcmp(signal, "ActionInvoked") == 0) {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      key = action;
    } else {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
    }
    // Signals also arrive for other applications' notifications, so an unknown id, or one that
    // another server gave, is ignored.
    const auto found = self->remembered_.find(id);
    if (found == self->remembered_.end() || found->second.server != sender) return;
    if (std::strcmp(signal, "NotificationClosed") == 0) {
      self->forget(id);
      return;
    }
    if (key != "default") return;
    // The URL is moved out first because forget destroys the entry that found points to.
    // Forgetting before the handler runs means a repeated action or a later close for this id
    // finds nothing, so one post reports at most one click.
    const std::optional<std::string> url = std::move(found->second.url);
    self->forget(id);
    // Loaded once, so the null test and the call use the same handler even if another thread
    // replaces it in between.
    const zavo_notif_click_cb click = self->click_.load();
    if (click != nullptr) click(url ? url->c_str() : nullptr);
  }

  GDBusConnection* connection_;
  GMainContext* context_;
  std::atomic<zavo_notif_click_cb> click_{nullptr};

  Capabilities capabilities_ = Capabilities::Unknown;
  // Meaningful only while capabilities_ is Known; a batch sent after a failed question gets its
  // escaping passed explicitly.
  bool escape_body_ = true;
  std::vector<ShowRequest> waiting_;
  // Empty until the first Notify reply, which also means that no subscription exists yet.
  std::string followed_;
  guint action_subscription_ = 0;
  guint closed_subscription_ = 0;
  std::unordered_map<guint32, Posted> remembered_;
  std::deque<guint32> order_;
};

std::once_flag probe_once;
// Both variables are written only inside the probe. Since each reader goes through usable first,
// call_once makes the writes visible and no further locking is needed.
std::int32_t supported_flag = 0;
Layer* layer = nullptr;  // lives for the process once made

void probe() {
  GDBusConnection* connection = connect_session_bus(nullptr);
  if (connection == nullptr) return;
  // The activatable list is asked for only when nobody owns the name or the first question failed.
  // With 2 s for each, the two questions take at most 4 s together.
  if (!bus_daemon_says_true(connection, "NameHasOwner") && !service_activatable(connection)) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return;
  }
  // The layer takes over the connection reference, which is why only the failing path above closes
  // and releases it.
  layer = new Layer(connection);
  supported_flag = 1;
}

// Every C function passes through here before touching layer; a true result guarantees that layer
// is set.
bool usable() {
  std::call_once(probe_once, probe);
  return supported_flag == 1;
}

// There is no authorisation on the freedesktop service: once it is there,
// notifications are allowed.
void answer_granted(zavo_notif_permission_cb callback, void* context) {
  if (!usable()) {
    callback(context, 0);
    return;
  }
  // Even though the answer is already known, it goes through the queue, so it arrives on the
  // layer's thread and not inside the caller's call.
  layer->post([callback, context] { callback(context, 1); });
}

}  // namespace

extern "C" {

int32_t zavo_notif_supported(void) { return usable() ? 1 : 0; }

void zavo_notif_init(zavo_notif_click_cb on_click) {
  if (!usable()) return;
  layer->set_click(on_click);
}

void zavo_notif_permission_state(zavo_notif_permission_cb callback, void* context) {
  answer_granted(callback, context);
}

void zavo_notif_request_permission(zavo_notif_permission_cb callback, void* context) {
  answer_granted(callback, context);
}

void zavo_notif_show(const char* title, const char* body, const char* url,
                     zavo_notif_show_cb callback, void* context) {
  if (!usable()) {
    callback(context, kUnavailable);
    return;
  }
  // Copies the texts now, since the caller may release them as soon as this function returns.
  ShowRequest request{valid_text(title), valid_text(body), std::nullopt, callback, context};
  if (url != nullptr && *url != '\0') request.url = valid_text(url);
  // The lambda is mutable so that the request can be moved out of it when it runs.
  layer->post([request = std::move(request)]() mutable { layer->show(std::move(request)); });
}

}  // extern "C"

namespace zavo_bridge {

// Independent of the layer: it makes its own connection, waits for the reply and closes again. No
// click action is offered, because nothing would be listening for it, and the returned id is
// dropped.
std::optional<std::string> post_plain_notification(const std::string& title,
                                                   const std::string& body) {
  std::string error_text;
  GDBusConnection* connection = connect_session_bus(&error_text);
  if (connection == nullptr) return error_text;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kService, kPath, kInterface, "Notify",
      notify_arguments(valid_text(title.c_str()), valid_text(body.c_str()), false, false),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  std::optional<std::string> outcome;
  if (reply == nullptr) {
    outcome = error_message(error);
    g_error_free(error);
  } else {
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return outcome;
}

namespace {
std::mutex badge_mutex;                    // the latest count
std::optional<std::int64_t> latest_badge;  // under badge_mutex
std::mutex badge_send_mutex;               // one sender at a time
}  // namespace

void show_launcher_badge(const std::string& app_uri, std::optional<std::int64_t> count) {
  {
    // Stored before queuing for the send lock, so a sender that is still connecting picks up this
    // count. If a call with 3 is connecting when 5 is stored, both calls send 5.
    std::lock_guard lock(badge_mutex);
    latest_badge = count;
  }
  // Whoever sends, sends the latest count, so an overtaken call cannot leave
  // an older count showing.
  std::lock_guard sending(badge_send_mutex);
  GDBusConnection* connection = connect_session_bus(nullptr);
  // Without a bus the stored count stays, but the next call overwrites it before sending.
  if (connection == nullptr) return;
  std::optional<std::int64_t> shown;
  {
    // Read as late as possible, after connecting, and copied so that this lock is not held during
    // bus traffic.
    std::lock_guard lock(badge_mutex);
    shown = latest_badge;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // No count is sent as 0 with count-visible false, which hides the badge. A real count of 0 is
  // sent with count-visible true.
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(shown.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(shown.has_value()));
  (void)g_dbus_connection_emit_signal(
      connection, nullptr, "/de/ferrix/quilo/LauncherEntry", "com.canonical.Unity.LauncherEntry",
      "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties), nullptr);
  (void)g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  // Emitting only queues the signal, so the flush has to come before the connection is closed.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace zavo_bridge
