// The notification plugin's operations against stand-in native functions:
// the permission answers with and without a service, the notification
// arguments, and the channels and action types it keeps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quilo_ruzorur/notification_plugin.hpp"
#include "quilo_ruzorur/notifications.hpp"

namespace QuiloRuzorur::notifications {
namespace {

using nlohmann::json;

int32_t service = 1;  // what the stand-in's support probe says
std::vector<std::pair<std::string, std::string>> posted;

int32_t fake_supported() { return service; }
void fake_permission(zavo_notif_permission_cb callback, void* context) {
  callback(context, service);
}
void fake_show(const char* title, const char* body, const char*, zavo_notif_show_cb callback,
               void* context) {
  posted.emplace_back(title, body);
  callback(context, std::string(title) == "kaputt" ? "The name is not activatable" : nullptr);
}

class NotificationPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    posted.clear();
    service = 1;
    NativeFunctions functions;
    functions.supported = fake_supported;
    functions.permission_state = fake_permission;
    functions.request_permission = fake_permission;
    functions.show = fake_show;
    install_native_functions(functions);
  }
  void TearDown() override { install_native_functions(NativeFunctions{}); }

  // The operation's answer: its JSON text, or "error: <text>".
  std::string call(const std::string& operation, json args = json::object(),
                   const std::string& window = "main") {
    const shell::CommandHandler* handler = plugin_->commands().find(operation);
    if (handler == nullptr) return "missing";
    const shell::CommandReply reply = handler->run(
        shell::AppHandle(nullptr),
        shell::CommandCall{"plugin:notification|" + operation, std::move(args), window, ""});
    return reply ? reply->dump() : "error: " + reply.error();
  }

  std::unique_ptr<shell::Plugin> plugin_ = make_plugin();
};

TEST_F(NotificationPluginTest, PermissionFollowsTheServiceAndWaitingOperationsBlock) {
  EXPECT_EQ(plugin_->name(), "notification");
  EXPECT_EQ(plugin_->commands().names().size(), 16u);
  for (const char* waiting : {"is_permission_granted", "request_permission", "permission_state",
                              "check_permissions", "notify", "show", "batch"}) {
    EXPECT_EQ(plugin_->commands().find(waiting)->thread, shell::HandlerThread::Blocking) << waiting;
  }
  EXPECT_EQ(call("is_permission_granted"), "true");
  for (const char* word : {"request_permission", "permission_state", "check_permissions"}) {
    EXPECT_EQ(call(word), R"("granted")") << word;
  }
  service = 0;  // no notification service on the bus
  EXPECT_EQ(call("is_permission_granted"), "false");
  for (const char* word : {"request_permission", "permission_state", "check_permissions"}) {
    EXPECT_EQ(call(word), R"("default")") << word;
  }
}

TEST_F(NotificationPluginTest, NotificationsNeedATitleAndShowTheirTexts) {
  struct Case {
    const char* operation;
    json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"notify", {{"options", {{"title", "Neu"}, {"body", "Bericht.pdf"}}}}, "null"},
      {"show", {{"options", "Nur Titel"}}, "null"},
      {"notify",
       {{"options", {{"body", "ohne Titel"}}}},
       "error: a notification needs a title text"},
      {"notify", json::object(), "error: a notification needs a title text"},
      {"notify",
       {{"options", {{"title", "T"}, {"body", 7}}}},
       "error: a notification's body must be a text"},
      {"notify", {{"options", {{"title", "kaputt"}}}}, "error: The name is not activatable"},
      {"batch", {{"notifications", {{{"title", "A"}}, "B"}}}, "null"},
      {"batch",
       {{"notifications", {{{"title", "C"}}, {{"body", "x"}}}}},
       "error: a notification needs a title text"},
      {"batch", {{"notifications", "A"}}, "error: notifications must be a list"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.operation, c.args), c.answer) << c.args.dump();
  // A batch with a bad entry shows none of it.
  EXPECT_EQ(posted,
            (std::vector<std::pair<std::string, std::string>>{
                {"Neu", "Bericht.pdf"}, {"Nur Titel", ""}, {"kaputt", ""}, {"A", ""}, {"B", ""}}));
}

TEST_F(NotificationPluginTest, ChannelsAndActionTypesAreKeptAsRegistered) {
  EXPECT_EQ(call("list_channels"), "[]");
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "sync"}, {"name", "Abgleich"}}}}), "null");
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "konto"}, {"name", "Konto"}}}}), "null");
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "sync"}, {"name", "Sync"}}}}), "null");
  EXPECT_EQ(call("list_channels"),
            R"([{"id":"konto","name":"Konto"},{"id":"sync","name":"Sync"}])");
  EXPECT_EQ(call("delete_channel", {{"id", "konto"}}), "null");
  EXPECT_EQ(call("list_channels"), R"([{"id":"sync","name":"Sync"}])");
  EXPECT_EQ(call("create_channel", {{"channel", {{"name", "x"}}}}),
            "error: a channel needs an id text");
  EXPECT_EQ(call("register_action_types", {{"types", {{{"id", "reply"}}}}}), "null");
  EXPECT_EQ(call("register_action_types", {{"types", "reply"}}), "error: types must be a list");
  // Nothing is scheduled or tracked after delivery.
  for (const char* none : {"register_listener", "cancel", "remove_active"}) {
    EXPECT_EQ(call(none), "null") << none;
  }
  EXPECT_EQ(call("get_pending"), "[]");
  EXPECT_EQ(call("get_active"), "[]");
  EXPECT_TRUE(posted.empty());
}

// A remote page may register without end: what a window keeps is bounded,
// a registration past the bound is refused with a text that says so, and a
// page that registers the same ids again on every load is never refused.
TEST_F(NotificationPluginTest, WhatAWindowKeepsIsBoundedAndRefusedPastTheBound) {
  json types = json::array();
  for (int i = 0; i < 100'000; ++i) types.push_back({{"id", "t" + std::to_string(i)}});
  EXPECT_EQ(call("register_action_types", {{"types", types}}),
            "error: a window keeps at most 256 action types; with these it would keep 100000");

  int refused = 0;
  std::string refusal;
  for (int i = 0; i < 100'000; ++i) {
    const std::string answer =
        call("create_channel", {{"channel", {{"id", "c" + std::to_string(i)}}}});
    if (answer != "null") {
      ++refused;
      refusal = answer;
    }
  }
  EXPECT_EQ(refused, 100'000 - 256);
  EXPECT_EQ(refusal, "error: a window keeps at most 256 channels; with these it would keep 257");
  EXPECT_EQ(json::parse(call("list_channels")).size(), 256u);
  // Room again once one goes; another window has its own.
  EXPECT_EQ(call("delete_channel", {{"id", "c0"}}), "null");
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "neu"}}}}), "null");
  EXPECT_EQ(call("list_channels", json::object(), "login"), "[]");
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "c1"}}}}, "login"), "null");
  EXPECT_EQ(call("list_channels", json::object(), "login"), R"([{"id":"c1"}])");

  // The same action types registered again and again take no more room.
  const json same = {{{"id", "antworten"}}, {{"id", "ablehnen"}}};
  for (int load = 0; load < 1'000; ++load) {
    ASSERT_EQ(call("register_action_types", {{"types", same}}, "login"), "null") << load;
  }
  // Size counts too: a quarter megabyte of text does not fit beside them.
  const std::string large(256 << 10, 'x');
  EXPECT_EQ(call("create_channel", {{"channel", {{"id", "gross"}, {"name", large}}}}, "login"),
            "error: a window's channels and action types may take at most 262144 bytes; with "
            "these channels they would take 262214");
}

}  // namespace
}  // namespace QuiloRuzorur::notifications
