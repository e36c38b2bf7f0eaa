#include "quilo_ruzorur/notification_plugin.hpp"

#include <functional>
#include <mutex>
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

// What pages registered that the desktop's service has no place for.
struct Kept {
  std::mutex mutex;
  std::vector<ordered_json> action_types;  // under mutex
  std::vector<ordered_json> channels;      // under mutex, in creation order
};

CommandReply register_action_types(Kept& kept, const CommandCall& call) {
  const json types = member(call, "types");
  if (!types.is_array()) return tl::unexpected(std::string("types must be a list"));
  const std::lock_guard lock(kept.mutex);
  for (const json& type : types) kept.action_types.emplace_back(type);
  return ordered_json(nullptr);
}

CommandReply create_channel(Kept& kept, const CommandCall& call) {
  const json channel = member(call, "channel");
  if (!channel.is_object() || !channel.contains("id") || !channel["id"].is_string()) {
    return tl::unexpected(std::string("a channel needs an id text"));
  }
  const std::string id = channel["id"].get<std::string>();
  const std::lock_guard lock(kept.mutex);
  std::erase_if(kept.channels, [&](const ordered_json& c) { return c["id"] == id; });
  kept.channels.emplace_back(channel);
  return ordered_json(nullptr);
}

CommandReply delete_channel(Kept& kept, const CommandCall& call) {
  const json id = member(call, "id");
  if (!id.is_string()) return tl::unexpected(std::string("the channel id must be a text"));
  const std::string text = id.get<std::string>();
  const std::lock_guard lock(kept.mutex);
  std::erase_if(kept.channels, [&](const ordered_json& c) { return c["id"] == text; });
  return ordered_json(nullptr);
}

CommandReply list_channels(Kept& kept) {
  const std::lock_guard lock(kept.mutex);
  return ordered_json(kept.channels);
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
        [kept](const CommandCall&) { return list_channels(*kept); });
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
