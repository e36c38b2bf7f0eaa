// The frame through the dispatcher table: argument reading with its exact
// rejection texts, replies in field order, error texts, and the table's names.
#include "quilo_ruzorur/commands/frame.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quilo_app_config/own_commands.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "zavo_core/error.hpp"

namespace QuiloRuzorur::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Calls `name` through a table built from `registry`, with a fixed context
// and a recording desktop.
class FrameTest : public ::testing::Test {
 protected:
  // Runs one command end to end: it builds a fresh table from `registry`, looks the name up and
  // runs the handler on the calling thread, whatever thread the table assigns to it. An unknown
  // name comes back as the rejection "not in table", so a wrong name shows up as a text mismatch
  // and not as a null dereference.
  Reply call(const CommandRegistry& registry, const std::string& name, json args) {
    Environment environment;
    // The lambda captures `this` and reads `context_` only when it is invoked, so a test may
    // replace or clear `context_` before it calls a command.
    environment.context = [this](const shell::AppHandle&) { return context_; };
    environment.desktop = [](const shell::AppHandle&) {
      return std::shared_ptr<const Desktop>(std::make_shared<testing::RecordingDesktop>());
    };
    // The handler below is a raw pointer obtained from this table, so the table stays in a local
    // until `run` has returned.
    const shell::CommandTable table = command_table(registry, std::move(environment));
    const shell::CommandHandler* handler = table.find(name);
    if (handler == nullptr) return reject("not in table");
    const shell::CommandCall invocation{name, std::move(args), "settings",
                                        "quilo://localhost/index.html"};
    // A null app handle is enough here because both environment functions above ignore the handle
    // they are given.
    return handler->run(shell::AppHandle(nullptr), invocation);
  }

  std::shared_ptr<context::AppContext> context_ =
      std::make_shared<context::AppContext>(settings::Settings::defaults());
};

// dismiss_conflict reads one required integer, pair_device one required text
// and four optional arguments; each handler answers what it read.
CommandRegistry argument_echo() {
  CommandRegistry registry;
  registry.plug("dismiss_conflict", [](const Invocation& call) -> Reply {
    // The result holds either the number or the finished rejection text, so the handler passes the
    // error on unchanged and the test sees the exact wording of the argument reader.
    const auto id = call.arguments().integer("id");
    if (!id) return reject(id.error());
    return ordered_json(*id);
  });
  registry.plug("pair_device", [](const Invocation& call) -> Reply {
    const Arguments args = call.arguments();
    const auto code = args.text("code");
    if (!code) return reject(code.error());
    // Two layers come back: the outer result fails on a wrong type, the inner optional is empty
    // when the key is absent or null. That is why the value is reached with `**base` below, and
    // only after both layers have been checked.
    const auto base = args.optional_text("apiBaseUrl");
    if (!base) return reject(base.error());
    const auto hostname = args.optional_text("hostname");
    if (!hostname) return reject(hostname.error());
    const auto fresh = args.optional_flag("newAccount");
    if (!fresh) return reject(fresh.error());
    const auto label = args.optional_text("label");
    if (!label) return reject(label.error());
    // The keys are assigned in the order the expected texts list them, and `ordered_json` keeps
    // that order in `dump()`. Moving an assignment changes the reply text and breaks the
    // comparisons.
    ordered_json out;
    out["code"] = *code;
    out["apiBaseUrl"] = base->has_value() ? ordered_json(**base) : ordered_json(nullptr);
    out["hostname"] = hostname->has_value() ? ordered_json(**hostname) : ordered_json(nullptr);
    // Absent and null both become false here, so this field cannot show which of the two the
    // caller sent, unlike the text fields, which answer null.
    out["newAccount"] = fresh->value_or(false);
    out["label"] = label->has_value() ? ordered_json(**label) : ordered_json(nullptr);
    return out;
  });
  registry.plug("get_status", [](const Invocation&) -> Reply {
    ordered_json record;  // a record keeps its field order
    record["running"] = false;
    record["paused"] = true;
    record["last_error"] = nullptr;
    return record;
  });
  registry.plug("get_activity_log", [](const Invocation&) -> Reply {
    // a general object comes out sorted, whatever the insertion order
    json entry;
    entry["state"] = "done";
    entry["id"] = 1;
    entry["attempts"] = 0;
    // Converting to `ordered_json` happens after `json` has already sorted the keys, so the
    // insertion order state, id, attempts comes out as attempts, id, state.
    return ordered_json::array({ordered_json(entry)});
  });
  return registry;
}

TEST_F(FrameTest, ArgumentsAreReadByExactKeyWithTheFramesRejectionTexts) {
  const CommandRegistry registry = argument_echo();
  struct Case {
    std::string name;
    std::string args;
    std::string answer;  // the reply's JSON text, or "!" and the rejection text
  };
  const std::string dismiss = "invalid args `id` for command `dismiss_conflict`: ";
  const std::string pair = "invalid args `code` for command `pair_device`: ";
  // The integer rows probe both ends of the signed 64-bit range: 9223372036854775807 is read, one
  // more is rejected as a value, and 7.0 is rejected as a type although it is a whole number. Keys
  // match by exact case, so `Id` counts as a missing `id`, and an array such as `[7]` has no keys
  // at all. Unknown keys are ignored, which is why `api_base_url` and `new_account` have no
  // effect.
  const std::vector<Case> cases = {
      {"dismiss_conflict", R"({"id":7})", "7"},
      {"dismiss_conflict", R"({"id":-9223372036854775808})", "-9223372036854775808"},
      {"dismiss_conflict", R"({"id":9223372036854775807})", "9223372036854775807"},
      {"dismiss_conflict", R"({"id":9223372036854775808})",
       "!" + dismiss + "invalid value: integer `9223372036854775808`, expected i64"},
      {"dismiss_conflict", R"({"id":7.0})",
       "!" + dismiss + "invalid type: floating point `7.0`, expected i64"},
      {"dismiss_conflict", R"({"id":"7"})",
       "!" + dismiss + "invalid type: string \"7\", expected i64"},
      {"dismiss_conflict", R"({"id":null})", "!" + dismiss + "invalid type: null, expected i64"},
      {"dismiss_conflict", R"({"Id":7})",
       "!" + dismiss + "command dismiss_conflict missing required key id"},
      {"dismiss_conflict", R"([7])",
       "!" + dismiss + "command dismiss_conflict missing required key id"},
      {"pair_device", R"({"code":"a","x":1})",
       R"({"code":"a","apiBaseUrl":null,"hostname":null,"newAccount":false,"label":null})"},
      {"pair_device",
       R"({"code":"a","api_base_url":"http://h","new_account":true,"apiBaseUrl":null})",
       R"({"code":"a","apiBaseUrl":null,"hostname":null,"newAccount":false,"label":null})"},
      {"pair_device", R"({"code":"a","apiBaseUrl":"http://h","newAccount":true,"label":"L"})",
       R"({"code":"a","apiBaseUrl":"http://h","hostname":null,"newAccount":true,"label":"L"})"},
      {"pair_device", R"({"code":7})", "!" + pair + "invalid type: integer `7`, expected a string"},
      {"pair_device", R"({"code":true})",
       "!" + pair + "invalid type: boolean `true`, expected a string"},
      {"pair_device", R"({"code":{}})", "!" + pair + "invalid type: map, expected a string"},
      {"pair_device", R"({"code":[]})", "!" + pair + "invalid type: sequence, expected a string"},
      {"pair_device", R"({})", "!" + pair + "command pair_device missing required key code"},
      // The first failing argument in the table's order is the one named.
      {"pair_device", R"({"newAccount":"yes"})",
       "!" + pair + "command pair_device missing required key code"},
      {"pair_device", R"({"code":"a","hostname":1,"newAccount":"yes"})",
       "!invalid args `hostname` for command `pair_device`: invalid type: integer `1`, expected "
       "a string"},
      {"pair_device", R"({"code":"a","newAccount":"yes"})",
       "!invalid args `newAccount` for command `pair_device`: invalid type: string \"yes\", "
       "expected a boolean"},
      // Commands without arguments take any object.
      {"get_status", R"({})", R"({"running":false,"paused":true,"last_error":null})"},
      {"get_status", R"({"id":1,"extra":[1]})",
       R"({"running":false,"paused":true,"last_error":null})"},
      {"get_activity_log", R"({})", R"([{"attempts":0,"id":1,"state":"done"}])"},
  };
  for (const auto& c : cases) {
    const Reply reply = call(registry, c.name, json::parse(c.args));
    // A rejection gets a leading "!", which no JSON text can start with, so a reply and a
    // rejection with the same wording can never compare equal.
    const std::string seen = reply ? reply->dump() : "!" + reply.error();
    EXPECT_EQ(seen, c.answer) << c.name << " " << c.args;
  }
}

TEST_F(FrameTest, OptionalTextListTakesStringsOnly) {
  const json args = json::parse(R"({"a":["x","y"],"b":null,"c":["x",1],"d":"x"})");
  const Arguments read("provision_from_session", args);
  // `value()` takes off the result layer and leaves an optional list. The next two checks show
  // that null and a missing key give an empty optional, which a caller can tell apart from an
  // empty list.
  EXPECT_EQ(read.optional_text_list("a").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(read.optional_text_list("b").value().has_value());
  EXPECT_FALSE(read.optional_text_list("missing").value().has_value());
  // One wrong element fails the whole list: the valid "x" before it is not handed out, and the
  // text names the argument and the offending value but not its position.
  EXPECT_EQ(read.optional_text_list("c").error(),
            "invalid args `c` for command `provision_from_session`: invalid type: integer `1`, "
            "expected a string");
  EXPECT_EQ(read.optional_text_list("d").error(),
            "invalid args `d` for command `provision_from_session`: invalid type: string \"x\", "
            "expected a sequence");
}

TEST_F(FrameTest, TheTableHoldsOnlyOwnCommandsWithTheirThreads) {
  CommandRegistry registry;
  // Registration compares names exactly: a trailing space, other letter case or a plugin-style
  // name makes `plug` return false. The name comparison further down also shows that none of these
  // refused attempts left an entry behind.
  EXPECT_FALSE(registry.plug("get_status ", [](const Invocation&) { return reject("x"); }));
  EXPECT_FALSE(registry.plug("Get_Status", [](const Invocation&) { return reject("x"); }));
  EXPECT_FALSE(registry.plug("plugin:opener|open", [](const Invocation&) { return reject("x"); }));
  for (const auto& command : kOwnCommands) {
    EXPECT_TRUE(registry.plug(command.name, [](const Invocation&) { return reject("x"); }));
  }
  // An empty environment is sufficient because this test inspects only names and threads and never
  // runs a handler.
  const shell::CommandTable full = command_table(registry, Environment{});
  std::vector<std::string> own;
  for (const auto& command : kOwnCommands) own.emplace_back(command.name);
  // Comparing vectors checks the order as well as the content, so the table must list the commands
  // in the order of `kOwnCommands`.
  EXPECT_EQ(full.names(), own);

  // The program's own table names no command outside the list either.
  const shell::CommandTable program = command_table(settings_commands(), Environment{});
  for (const auto& name : program.names()) EXPECT_TRUE(is_own_command(name)) << name;

  // `find` gives null for a name that is not in the table, and the result is dereferenced directly
  // here. These lines therefore depend on the loop above having plugged every own command.
  EXPECT_EQ(full.find("bridge_get_env")->thread, shell::HandlerThread::Main);
  EXPECT_EQ(full.find("bridge_set_badge")->thread, shell::HandlerThread::Main);
  EXPECT_EQ(full.find("get_settings")->thread, shell::HandlerThread::Blocking);
  EXPECT_EQ(full.find("remove_account")->thread, shell::HandlerThread::Blocking);
  EXPECT_EQ(full.find("get_status")->thread, shell::HandlerThread::Pool);
  // Every call that waits on the service or a run loop runs on the blocking pool.
  for (const char* name :
       {"list_remote_folders", "set_subscriptions", "decide_folder", "provision_from_session",
        "web_session_heal", "pair_device", "list_accounts", "diagnostics_text",
        // they wait for the tray's refresh, which waits for the main thread
        "pause_sync", "resume_sync", "pause_account", "resume_account"}) {
    EXPECT_EQ(full.find(name)->thread, shell::HandlerThread::Blocking) << name;
  }
  // Counting over the whole table catches a command that moves to the main thread without being
  // named above. Whoever assigns another command to that thread has to change the expected six as
  // well.
  std::size_t on_main = 0;
  for (const auto& name : full.names()) {
    on_main += full.find(name)->thread == shell::HandlerThread::Main ? 1 : 0;
  }
  EXPECT_EQ(on_main, 6U);
}

TEST_F(FrameTest, WithoutAContextTheCallIsRejected) {
  CommandRegistry registry;
  registry.plug("get_status", [](const Invocation&) -> Reply { return ordered_json(true); });
  // Clearing the member is enough, since the environment reads it during the call. The handler
  // would answer true, so getting the rejection shows that the missing context is noticed before a
  // reply is made.
  context_ = nullptr;
  const Reply reply = call(registry, "get_status", json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "app context missing");
}

TEST(FrameTexts, ErrorsGiveTheirOutermostMessageAndPathsBecomeText) {
  // The chain has "disk full" at its root and "save settings" wrapped around it. Only the outer
  // text may reach the caller, so the root cause is absent from both expectations below.
  const zavo_core::ErrorChain chain =
      zavo_core::ErrorChain(zavo_core::error::Error::other("disk full")).context("save settings");
  EXPECT_EQ(error_text(chain), "save settings");
  EXPECT_EQ(to_reply(zavo_core::Result<void>(zavo_core::fail(chain))).error(), "save settings");
  // A successful result without a value still needs a JSON reply, and that reply is null.
  EXPECT_EQ(to_reply(zavo_core::Result<void>())->dump(), "null");
  // The byte 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF
  // BD. The literals are split before the "b" because b is a hex digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(path_text(std::filesystem::path("/home/a\xff"
                                            "b/Quilo")),
            "/home/a\xEF\xBF\xBD"
            "b/Quilo");
}

}  // namespace
}  // namespace QuiloRuzorur::commands
