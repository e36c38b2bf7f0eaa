#include "quilo_ruzorur/notification_plugin.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quilo_ruzorur/notifications.hpp"
#include "zavo_bridge/plain_notification.hpp"

namespace QuiloRuzorur::notifications {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using shell::CommandCall;
using shell::CommandReply;
using shell::HandlerThread;

using Outcome = tl::expected<void, std::string>;

CommandReply reply_of(const Outcome& outcome) {
  if (!outcome) return tl::unexpected(outcome.error());
  return ordered_json(nullptr);
}

// The member `key` of the call's argument object, or null.
json member(const CommandCall& call, const char* key) {
  if (!call.args.is_object()) return json();
  return call.args.value(key, json());
}

// A notification's title and body, from {title, body?} or a bare title.
struct Content {
  std::string title;
  std::string body;
};

tl::expected<Content, std::string> content_of(const json& options) {
  if (options.is_string()) return Content{options.get<std::string>(), ""};
  if (!options.is_object() || !options.contains("title") || !options["title"].is_string()) {
    return tl::unexpected(std::string("a notification needs a title text"));
  }
  const json body = options.value("body", json());
  if (!body.is_null() && !body.is_string()) {
    return tl::unexpected(std::string("a notification's body must be a text"));
  }
  return Content{options["title"].get<std::string>(),
                 body.is_null() ? "" : body.get<std::string>()};
}

// Posts through the native functions, or the shell's plain notification
// where they found no service; waits for the service's answer.
Outcome post(const Content& content) {
  if (usable()) return show(content.title, content.body, std::nullopt).get();
  if (auto error = zavo_bridge::post_plain_notification(content.title, content.body)) {
    return tl::unexpected(std::move(*error));
  }
  return {};
}

CommandReply notify(const CommandCall& call) {
  auto content = content_of(member(call, "options"));
  if (!content) return tl::unexpected(content.error());
  return reply_of(post(*content));
}

// Checks every entry first, so a bad list shows nothing.
CommandReply batch(const CommandCall& call) {
  const json list = member(call, "notifications");
  if (!list.is_array()) return tl::unexpected(std::string("notifications must be a list"));
  std::vector<Content> contents;
  for (const json& options : list) {
    auto content = content_of(options);
    if (!content) return tl::unexpected(content.error());
    contents.push_back(std::move(*content));
  }
  for (const Content& content : contents) {
    if (auto posted = post(content); !posted) return tl::unexpected(posted.error());
  }
  return ordered_json(nullptr);
}

// What pages registered that the desktop's service has no place for, by
// window. A page may be the service's remote one, so what a window keeps is
// bounded: at most kMaxKept action types and kMaxKept channels, together at
// most kMaxKeptBytes of JSON text; a registration past either is refused as a
// whole, with a text that says so, and changes nothing.
constexpr std::size_t kMaxKept = 256;
constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 10;

// One kept entry with its id, if it has one, and the size of its JSON text.
struct KeptEntry {
  ordered_json value;
  std::optional<std::string> id;
  std::size_t bytes = 0;
};

struct KeptList {
  std::vector<KeptEntry> entries;  // in registration order
  // The size of each entry that has an id; ids are unique in a list.
  std::map<std::string, std::size_t, std::less<>> bytes_by_id;
  std::size_t bytes = 0;
};

struct WindowKept {
  KeptList action_types;
  KeptList channels;
  [[nodiscard]] std::size_t bytes() const { return action_types.bytes + channels.bytes; }
};

struct Kept {
  std::mutex mutex;
  std::map<std::string, WindowKept, std::less<>> windows;  // under mutex, by window label
};

// The entry's "id" text, or nothing.
std::optional<std::string> id_of(const json& entry) {
  if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) return std::nullopt;
  return entry["id"].get<std::string>();
}

// Appends `added` to `list`, each entry replacing a kept one (or an earlier
// one of `added`) with the same id, unless the window would then keep more
// than the bounds allow; `what` names the list in the refusal.
Outcome add_entries(WindowKept& window, KeptList& list, const std::vector<json>& added,
                    const char* what) {
  const auto too_many = [&](std::size_t count) -> Outcome {
    return tl::unexpected("a window keeps at most " + std::to_string(kMaxKept) + " " + what +
                          "; with these it would keep " + std::to_string(count));
  };
  // Checked first: a list that long could never fit.
  if (added.size() > kMaxKept) return too_many(list.entries.size() + added.size());
  std::vector<KeptEntry> fresh;
  std::set<std::string, std::less<>> ids;
  for (const json& entry : added) {
    KeptEntry kept{ordered_json(entry), id_of(entry), entry.dump().size()};
    if (kept.id && !ids.insert(*kept.id).second) {
      std::erase_if(fresh, [&](const KeptEntry& earlier) { return earlier.id == kept.id; });
    }
    fresh.push_back(std::move(kept));
  }
  std::size_t replaced = 0;
  std::size_t replaced_bytes = 0;
  for (const std::string& id : ids) {
    if (const auto found = list.bytes_by_id.find(id); found != list.bytes_by_id.end()) {
      ++replaced;
      replaced_bytes += found->second;
    }
  }
  const std::size_t count = list.entries.size() - replaced + fresh.size();
  std::size_t fresh_bytes = 0;
  for (const KeptEntry& entry : fresh) fresh_bytes += entry.bytes;
  const std::size_t bytes = window.bytes() - replaced_bytes + fresh_bytes;
  if (count > kMaxKept) return too_many(count);
  if (bytes > kMaxKeptBytes) {
    return tl::unexpected("a window's channels and action types may take at most " +
                          std::to_string(kMaxKeptBytes) + " bytes; with these " + what +
                          " they would take " + std::to_string(bytes));
  }
  if (replaced > 0) {
    std::erase_if(list.entries,
                  [&](const KeptEntry& kept) { return kept.id && ids.contains(*kept.id); });
  }
  for (KeptEntry& entry : fresh) {
    if (entry.id) list.bytes_by_id[*entry.id] = entry.bytes;
    list.entries.push_back(std::move(entry));
  }
  list.bytes = list.bytes - replaced_bytes + fresh_bytes;
  return {};
}

CommandReply register_action_types(Kept& kept, const CommandCall& call) {
  const json types = member(call, "types");
  if (!types.is_array()) return tl::unexpected(std::string("types must be a list"));
  const std::vector<json> added(types.begin(), types.end());
  const std::lock_guard lock(kept.mutex);
  WindowKept& window = kept.windows[call.window_label];
  return reply_of(add_entries(window, window.action_types, added, "action types"));
}

CommandReply create_channel(Kept& kept, const CommandCall& call) {
  const json channel = member(call, "channel");
  if (!id_of(channel)) return tl::unexpected(std::string("a channel needs an id text"));
  const std::lock_guard lock(kept.mutex);
  WindowKept& window = kept.windows[call.window_label];
  return reply_of(add_entries(window, window.channels, {channel}, "channels"));
}

CommandReply delete_channel(Kept& kept, const CommandCall& call) {
  const json id = member(call, "id");
  if (!id.is_string()) return tl::unexpected(std::string("the channel id must be a text"));
  const std::string text = id.get<std::string>();
  const std::lock_guard lock(kept.mutex);
  const auto found = kept.windows.find(call.window_label);
  if (found == kept.windows.end()) return ordered_json(nullptr);
  KeptList& channels = found->second.channels;
  const auto kept_bytes = channels.bytes_by_id.find(text);
  if (kept_bytes == channels.bytes_by_id.end()) return ordered_json(nullptr);
  channels.bytes -= kept_bytes->second;
  channels.bytes_by_id.erase(kept_bytes);
  std::erase_if(channels.entries, [&](const KeptEntry& channel) { return channel.id == text; });
  return ordered_json(nullptr);
}

CommandReply list_channels(Kept& kept, const CommandCall& call) {
  const std::lock_guard lock(kept.mutex);
  ordered_json list = ordered_json::array();
  const auto found = kept.windows.find(call.window_label);
  if (found == kept.windows.end()) return list;
  for (const KeptEntry& channel : found->second.channels.entries) list.push_back(channel.value);
  return list;
}

class NotificationPlugin final : public shell::Plugin {
 public:
  NotificationPlugin() {
    add_waiting_operations();
    add_kept_operations();
  }
  [[nodiscard]] std::string_view name() const override { return "notification"; }
  [[nodiscard]] const shell::CommandTable& commands() const override { return commands_; }

 private:
  using Body = std::function<CommandReply(const CommandCall&)>;

  void add(std::string operation, HandlerThread thread, Body body) {
    commands_.add(std::move(operation), thread,
                  [body = std::move(body)](const shell::AppHandle&, const CommandCall& call) {
                    return body(call);
                  });
  }

  // These wait for the notification service.
  void add_waiting_operations() {
    const auto word = [](const CommandCall&) -> CommandReply {
      return ordered_json(permission_state().get());
    };
    add("is_permission_granted", HandlerThread::Blocking, [](const CommandCall&) -> CommandReply {
      return ordered_json(permission_state().get() == "granted");
    });
    add("request_permission", HandlerThread::Blocking, [](const CommandCall&) -> CommandReply {
      return ordered_json(notifications::request_permission().get());
    });
    add("permission_state", HandlerThread::Blocking, word);
    add("check_permissions", HandlerThread::Blocking, word);
    add("notify", HandlerThread::Blocking, notify);
    add("show", HandlerThread::Blocking, notify);
    add("batch", HandlerThread::Blocking, batch);
  }

  // These answer at once.
  void add_kept_operations() {
    const auto none = [](const CommandCall&) -> CommandReply { return ordered_json(nullptr); };
    const auto empty = [](const CommandCall&) -> CommandReply { return ordered_json::array(); };
    const std::shared_ptr<Kept> kept = kept_;
    add("register_action_types", HandlerThread::Pool,
        [kept](const CommandCall& call) { return register_action_types(*kept, call); });
    add("register_listener", HandlerThread::Pool, none);
    add("cancel", HandlerThread::Pool, none);
    add("remove_active", HandlerThread::Pool, none);
    add("get_pending", HandlerThread::Pool, empty);
    add("get_active", HandlerThread::Pool, empty);
    add("list_channels", HandlerThread::Pool,
        [kept](const CommandCall& call) { return list_channels(*kept, call); });
    add("create_channel", HandlerThread::Pool,
        [kept](const CommandCall& call) { return create_channel(*kept, call); });
    add("delete_channel", HandlerThread::Pool,
        [kept](const CommandCall& call) { return delete_channel(*kept, call); });
  }

  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  shell::CommandTable commands_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace QuiloRuzorur::notifications
