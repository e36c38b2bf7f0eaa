// Command calls from pages and app events to pages.
#include "app_core.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "bridge_script.hpp"
#include "core_operations.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur::shell::detail {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Empty when the property is missing or no string; numbers and objects are not converted. The
// property value and the text copied from it both belong to this function, so both are released
// here.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Combines the differences of all bytes before deciding, so the time taken does not tell where two
// texts of equal length first differ.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Turns anything the handler throws into an error reply. Without this, an exception on a worker
// thread would escape and no result would go back to the page.
CommandReply run_handler(const CommandHandler& handler, const AppHandle& app,
                         const CommandCall& call) {
  try {
    return handler.run(app, call);
  } catch (const std::exception& e) {
    // An exception's text can quote what the page sent.
    spdlog::error("command {} failed: {}", zavo_core::log::bounded(call.command),
                  zavo_core::log::bounded(e.what()));
    return tl::unexpected<std::string>(std::string("command failed: ") + e.what());
  } catch (...) {
    spdlog::error("command {} failed", zavo_core::log::bounded(call.command));
    return tl::unexpected<std::string>("command failed");
  }
}

// The counterpart of run_handler for built-in operations, which get the core itself and the
// calling window instead of an AppHandle.
CommandReply run_core_operation(const CoreOperation& operation, AppCore& app, WindowCore& caller,
                                const CommandCall& call) {
  try {
    return operation(app, caller, call);
  } catch (const std::exception& e) {
    spdlog::error("operation {} failed: {}", zavo_core::log::bounded(call.command),
                  zavo_core::log::bounded(e.what()));
    return tl::unexpected<std::string>(std::string("operation failed: ") + e.what());
  }
}

// Reads a text, or for other types a non-negative whole number; anything else counts as absent.
// For a number, 7 is accepted, while -1, 7.5 and "7" are not.
template <class T>
std::optional<T> json_member(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else {
    if (!it->is_number_unsigned()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

// Takes its own references to the reply and the script context, because the answer may come long
// after the message handler has returned.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

// A reply let go unanswered still tells the page that the application has ended, so its call does
// not stay open. The answer needs both references and must come before they are released.
PendingReply::~PendingReply() {
  if (!answered_) answer(tl::unexpected<std::string>("the application has ended"));
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

// Only the first answer counts. The page gets a JSON text with one member, such as {"ok":5} or
// {"err":"command failed"}, so it can tell a result from an error.
void PendingReply::answer(const CommandReply& reply) {
  if (answered_) return;
  answered_ = true;
  nlohmann::ordered_json envelope;
  if (reply) {
    envelope["ok"] = *reply;
  } else {
    envelope["err"] = reply.error();
  }
  const std::string text = reply_text(envelope);
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

// Answers a reply parked by dispatch and forgets it. An unknown or already finished id is ignored.
void AppCore::finish_reply(std::uint64_t id, const CommandReply& reply) {
  const auto it = pending_replies.find(id);
  if (it == pending_replies.end()) return;
  it->second->answer(reply);
  pending_replies.erase(it);
}

// Checks the secret, then the grant for the calling page, and only then parses the arguments. A
// missing property, a wrong secret and a missing grant all give the same kind of refusal text.
tl::expected<CommandCall, std::string> AppCore::checked_call(const WindowCore& window,
                                                             JSCValue* message) const {
  std::optional<std::string> secret;
  std::optional<std::string> command;
  std::optional<std::string> args_text;
  if (jsc_value_is_object(message)) {
    secret = string_property(message, "s");
    command = string_property(message, "c");
    args_text = string_property(message, "a");
  }
  const std::string key = command.value_or("");

  // Only the top frame's script knows the secret: a call from a sub-frame,
  // or one that bypasses the script, is refused like any call without grant.
  if (!secret || !command || !args_text || !same_secret(*secret, window.secret)) {
    return tl::unexpected(refusal_text(key));
  }

  // The origin is the web view's committed address of the calling page,
  // never anything the page says about itself.
  const std::string page_url = window.committed_url();
  // The kind of page is part of the grant check below, so the same command can be allowed for an
  // app page and refused for a remote one.
  const CallerPage page =
      is_app_page_url(page_url) ? CallerPage::local() : CallerPage::remote(page_url);
  const Invocation invocation{key, window.label, window.label, page};
  if (!context.command_authority.check(invocation)) return tl::unexpected(refusal_text(key));

  // Parsing without exceptions marks bad input as discarded, which becomes an ordinary error reply
  // here.
  nlohmann::json args = nlohmann::json::parse(*args_text, nullptr, false);
  if (args.is_discarded()) return tl::unexpected("the arguments of " + key + " are not JSON");
  return CommandCall{key, std::move(args), window.label, page_url};
}

// Handles listening and sending, which change or read the windows' listener tables. An empty
// result means that the command is none of these and handle_invoke has to look further.
std::optional<CommandReply> AppCore::run_event_operation(WindowCore& window,
                                                         const CommandCall& call) {
  const std::string& key = call.command;
  if (key == shell_operation_key("core:event", "listen")) {
    const auto event = json_member<std::string>(call.args, "event");
    const auto handler = json_member<std::uint64_t>(call.args, "handler");
    if (!event || event->empty() || !handler) {
      return CommandReply(tl::unexpected<std::string>("listen needs an event name and a handler"));
    }
    // The counter belongs to the core, so ids are unique across windows. The page keeps this id to
    // stop listening and the handler number to receive the event.
    const std::uint64_t id = next_event_id++;
    window.listeners[id] = EventListener{*event, *handler};
    return CommandReply(nlohmann::ordered_json(id));
  }
  if (key == shell_operation_key("core:event", "unlisten")) {
    // Removes from the calling window only, so a page cannot end another window's listening. A
    // missing or unknown id changes nothing and still answers null.
    if (const auto id = json_member<std::uint64_t>(call.args, "eventId")) {
      window.listeners.erase(*id);
    }
    return CommandReply(nlohmann::ordered_json(nullptr));
  }
  // Pages may send app events too, to every listener or to one window's.
  if (key == shell_operation_key("core:event", "emit") ||
      key == shell_operation_key("core:event", "emit_to")) {
    return emit_from_page(call);
  }
  return std::nullopt;
}

CommandReply AppCore::emit_from_page(const CommandCall& call) {
  const auto event = json_member<std::string>(call.args, "event");
  if (!event || event->empty()) return tl::unexpected<std::string>("emit needs an event name");
  // The event check above also proved that the arguments are an object; value() would throw on
  // anything else. An absent payload is sent as null.
  const nlohmann::json payload = call.args.value("payload", nlohmann::json());
  // A key ending in "|emit_to" does not end in "|emit", so it goes on to the target below.
  if (call.command.ends_with("|emit")) {
    emit(*event, payload);
    return nlohmann::ordered_json(nullptr);
  }
  // The target is a window label, or an object that names one.
  std::optional<std::string> target = json_member<std::string>(call.args, "target");
  // Both "main" and {"label": "main"} name the window main. A label that no window has is no
  // error: the event reaches nobody and the answer is null.
  if (!target && call.args.contains("target")) {
    target = json_member<std::string>(call.args["target"], "label");
  }
  if (!target) return tl::unexpected<std::string>("emit_to needs a target window label");
  emit(*event, payload, &*target);
  return nlohmann::ordered_json(nullptr);
}

// Keys without the plugin prefix are looked up among the app's own commands. The result points
// into a command table, so it is valid only as long as that table is unchanged.
const CommandHandler* AppCore::find_handler(std::string_view key) const {
  if (!key.starts_with(kPluginPrefix)) return commands.find(key);
  // "plugin:<plugin namespace>|<command>"
  const std::string_view rest = key.substr(kPluginPrefix.size());
  // "plugin:dialog|open" has the rest "dialog|open", with the bar at 6: the namespace is "dialog"
  // and the command "open". Without a bar nothing is found.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return nullptr;
  for (const auto& plugin : plugins) {
    if (plugin->command_namespace() == rest.substr(0, bar)) {
      // The first plugin with the namespace decides, even when it lacks the command; later ones
      // are not asked.
      return plugin->commands().find(rest.substr(bar + 1));
    }
  }
  return nullptr;
}

// Runs the handler here or on another thread, depending on what it was registered for. Either way
// the reply is given on the main thread, which owns the WebKit objects.
void AppCore::dispatch(const CommandHandler& handler, CommandCall call,
                       std::unique_ptr<PendingReply> pending) {
  if (handler.thread == HandlerThread::Main) {
    pending->answer(run_handler(handler, handle(), call));
    return;
  }
  const std::uint64_t id = next_reply_id++;
  // The reply stays in the table and only its id travels with the work, so the worker never
  // touches a WebKit object. It must be stored before the work starts, or a fast result would find
  // no entry.
  pending_replies.emplace(id, std::move(pending));
  // Holds the core weakly, so waiting work does not keep it alive, and owns copies of the handler
  // and the call, which outlast this function.
  std::function<void()> work = [self = weak_from_this(), handler, call = std::move(call), id] {
    const auto core = self.lock();
    if (core == nullptr) return;
    CommandReply reply = run_handler(handler, core->handle(), call);
    run_on_main([self, id, reply = std::move(reply)] {
      if (const auto core = self.lock()) core->finish_reply(id, reply);
    });
  };
  // Blocking work goes to its own spawner when one is set, and otherwise shares the one for
  // ordinary tasks.
  const bool queued = handler.thread == HandlerThread::Blocking && blocking_spawn
                          ? blocking_spawn(std::move(work))
                          : task_spawn(std::move(work));
  // Refused work will never report back, so its reply is answered and removed right away.
  if (!queued) finish_reply(id, tl::unexpected<std::string>("the application has ended"));
}

// Entry point for a page's message. After the checks it tries event operations, then core
// operations, then app and plugin commands, so a registered command cannot replace a built-in one
// with the same key.
void AppCore::handle_invoke(const std::shared_ptr<WindowCore>& window, JSCValue* message,
                            WebKitScriptMessageReply* reply) {
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message));
  auto call = checked_call(*window, message);
  if (!call) {
    pending->answer(tl::unexpected(std::move(call).error()));
    return;
  }
  if (auto answer = run_event_operation(*window, *call)) {
    pending->answer(*answer);
    return;
  }
  const auto& core = core_operations();
  if (const auto it = core.find(call->command); it != core.end()) {
    pending->answer(run_core_operation(it->second, *this, *window, *call));
    return;
  }
  const CommandHandler* handler = find_handler(call->command);
  // An entry without a function to run is reported like an unknown command, since calling it would
  // throw.
  if (handler == nullptr || !handler->run) {
    pending->answer(tl::unexpected<std::string>("Command " + call->command + " not found"));
    return;
  }
  dispatch(*handler, std::move(*call), std::move(pending));
}

// Delivers an event to the listeners of one window, or of all when `only_window` is null. Windows
// without a web view are skipped.
void AppCore::emit(const std::string& event, const nlohmann::json& payload,
                   const std::string* only_window) {
  for (const auto& window : all_windows()) {
    if (window->view == nullptr) continue;
    if (only_window != nullptr && window->label != *only_window) continue;
    std::string script;
    for (const auto& [id, listener] : window->listeners) {
      if (listener.event != event) continue;
      const nlohmann::json argument = {{"event", event}, {"id", id}, {"payload", payload}};
      // The payload becomes part of a script. Escaping all non-ASCII characters keeps it a valid
      // literal, and replacing broken UTF-8 avoids the exception that dump would otherwise throw.
      // Calls for several listeners are joined, so each window evaluates one script per event.
      script += "window.__QUILO_INTERNALS__.runCallback(" + std::to_string(listener.handler) + "," +
                argument.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
    }
    // No listener in this window wants the event, so its page is not bothered.
    if (script.empty()) continue;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace QuiloRuzorur::shell::detail
