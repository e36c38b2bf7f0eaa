// The handlers of pairing, subscriptions, mappings, remote folders, conflicts
// and folder decisions, called by name through the dispatcher's table: their
// argument errors, and their replies as the page receives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "zavo_api/client.hpp"

namespace QuiloRuzorur::commands::testing {
namespace {

using nlohmann::json;

// Runs the program's own command set against the fixture's context and fake service, so these
// tests cover reading arguments, doing the work and forming the reply together.
class HandlersTest : public CommandsTest {
 protected:
  Reply call(const std::string& name, json args) {
    Environment environment;
    environment.context = [this](const shell::AppHandle&) { return context_; };
    environment.desktop = [this](const shell::AppHandle&) {
      // The test keeps the recording desktop; the table only borrows it.
      return std::shared_ptr<const Desktop>(&desktop_, [](const Desktop*) {});
    };
    // The table is built anew for each call, while the context and the recording desktop belong to
    // the fixture. State therefore carries over from one call to the next within a test.
    const shell::CommandTable table = command_table(settings_commands(), std::move(environment));
    const shell::CommandHandler* handler = table.find(name);
    if (handler == nullptr) return reject("not in table");
    const shell::CommandCall invocation{name, std::move(args), "settings",
                                        "quilo://localhost/index.html"};
    return handler->run(shell::AppHandle(nullptr), invocation);
  }

  // The rejection text, or a marker when the call succeeded.
  std::string rejection(const std::string& name, json args) {
    // An unexpected success is turned into a marked text containing the reply, so a failed
    // comparison shows what the command answered.
    const Reply reply = call(name, std::move(args));
    return reply ? "<answered " + reply->dump() + ">" : reply.error();
  }

  // Collects the desktop calls of all commands run in one test. GoogleTest creates a new fixture
  // object for each test, so the list starts empty every time.
  RecordingDesktop desktop_;
};

TEST_F(HandlersTest, ArgumentsOfTheWrongShapeAreTheFramesErrors) {
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  // A mapping may arrive as an object or as a positional array, and each form has its own error:
  // the object lacks a named field, the array has an invalid length. Three entries are too few
  // because the local path is the fourth. An error inside the value still carries the prefix
  // naming the whole argument.
  const std::vector<Case> cases{
      {"pair_device", json::object(),
       "invalid args `code` for command `pair_device`: command pair_device missing required key "
       "code"},
      {"pair_device",
       {{"code", 123456}},
       "invalid args `code` for command `pair_device`: invalid type: integer `123456`, expected a "
       "string"},
      {"pair_device",
       {{"code", "1"}, {"newAccount", "yes"}},
       "invalid args `newAccount` for command `pair_device`: invalid type: string \"yes\", "
       "expected "
       "a boolean"},
      {"upsert_mapping", json::object(),
       "invalid args `mapping` for command `upsert_mapping`: command upsert_mapping missing "
       "required "
       "key mapping"},
      {"upsert_mapping",
       {{"mapping", nullptr}},
       "invalid args `mapping` for command `upsert_mapping`: invalid type: null, expected struct "
       "SyncMapping"},
      {"upsert_mapping",
       {{"mapping", "m1"}},
       "invalid args `mapping` for command `upsert_mapping`: invalid type: string \"m1\", expected "
       "struct SyncMapping"},
      {"upsert_mapping",
       {{"mapping", json::array({"m1", nullptr, nullptr})}},
       "invalid args `mapping` for command `upsert_mapping`: invalid length 3, expected struct "
       "SyncMapping with 8 elements"},
      {"upsert_mapping",
       {{"mapping", {{"local_path", "/x"}}}},
       "invalid args `mapping` for command `upsert_mapping`: missing field `id`"},
      {"upsert_mapping",
       {{"mapping", {{"id", "m"}, {"local_path", "/x"}, {"enabled", nullptr}}}},
       "invalid args `mapping` for command `upsert_mapping`: invalid type: null, expected a "
       "boolean"},
      {"remove_mapping",
       {{"id", 7}},
       "invalid args `id` for command `remove_mapping`: invalid type: integer `7`, expected a "
       "string"},
      {"set_subscriptions",
       {{"subscriptions", json::array({{{"include_subfolders", nullptr}}})}},
       "invalid args `subscriptions` for command `set_subscriptions`: invalid type: null, "
       "expected a boolean"},
      {"set_subscriptions",
       {{"subscriptions", json::array({{{"folder_ulid", 5}}})}},
       "invalid args `subscriptions` for command `set_subscriptions`: invalid type: integer `5`, "
       "expected a string"},
      {"dismiss_conflict",
       {{"id", 1.0}},
       "invalid args `id` for command `dismiss_conflict`: invalid type: floating point `1.0`, "
       "expected i64"},
      // folderUlid is looked at before decision.
      {"decide_folder",
       {{"decision", 1}},
       "invalid args `folderUlid` for command `decide_folder`: command decide_folder missing "
       "required key folderUlid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(c.command, c.args), c.text) << c.command << " " << c.args.dump();
  }
  // Each rejection must happen before the command has any effect, so after all cases the service
  // has seen no request and no settings file exists.
  EXPECT_TRUE(quilo_->requests().empty());
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(HandlersTest, PairDeviceAnswersTheProvisionResultAndAnnouncesThePairing) {
  quilo_->add_pairing_code("654321");
  const Reply reply = call("pair_device", {{"code", "654321"}, {"newAccount", true}});
  ASSERT_TRUE(reply) << reply.error();
  // The fake service assigns the device id during pairing, so it can be read only after the call
  // and is then inserted into the expected texts.
  const auto device = quilo_->devices().at(0);
  EXPECT_EQ(reply->dump(), R"({"ok":true,"device_id":")" + device.id +
                               R"(","scopes":["files:read","files:write","sync"]})");
  // The comparison fixes the order as well: the event goes out before the main window opens. Its
  // payload is a JSON string, hence the quotes around the id.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"emit zavo://paired \"" + device.id + "\"",
                                                        "open_main_window"}));
  // The account id is derived from the device id, and pairing has to make that account the active
  // one, not merely create it.
  EXPECT_EQ(context_->settings.get().active_account, account_id_for_device(device.id));
}

TEST_F(HandlersTest, RepliesKeepRecordOrderAndSortGeneralObjects) {
  // Removing the only mapping brings a new default one, which makes this a short way to get a
  // complete record with every default field in the reply.
  const Reply removed = call("remove_mapping", {{"id", "default"}});
  ASSERT_TRUE(removed) << removed.error();
  const std::string root = context_->settings.get().sync_root.string();
  EXPECT_EQ(
      removed->dump(),
      R"([{"id":"default","folder_id":null,"folder_display_path":"Alle Dateien","local_path":")" +
          root +
          R"(","include_subfolders":true,"enabled":true,"excluded_folder_ids":[],"excluded_local_paths":[]}])");
  // The array form fills the fields in order: id, folder id, display path, local path. The four
  // fields left out at the end take their defaults, and the explicit null stays null in the reply.
  const Reply upserted =
      call("upsert_mapping", {{"mapping", json::array({"m1", "01F", nullptr, "/x"})}});
  ASSERT_TRUE(upserted) << upserted.error();
  EXPECT_EQ(
      (*upserted)[1].dump(),
      R"({"id":"m1","folder_id":"01F","folder_display_path":null,"local_path":"/x",)"
      R"("include_subfolders":true,"enabled":true,"excluded_folder_ids":[],"excluded_local_paths":[]})");
  // The reply to the change and a later listing must be the same JSON, so the page can use the
  // former without asking again.
  EXPECT_EQ(call("list_mappings", json::object()).value(), *upserted);

  EXPECT_EQ(rejection("list_remote_folders", json::object()), "not paired");
  context_->active_api.set(
      zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value());
  const auto folder = quilo_->add_folder("Docs", std::nullopt);
  // Folder entries are general objects, so their keys come out sorted, whereas the mapping records
  // above start with `id`. The unknown argument is ignored.
  EXPECT_EQ(call("list_remote_folders", {{"ignored", 1}}).value().dump(),
            R"([{"depth":0,"has_children":false,"id":")" + folder +
                R"(","name":"Docs","parent_id":null,"path":"Docs"}])");
  // An empty subscription object is valid and is sent with its defaults, so the service's answer
  // shows a null folder with subfolders included.
  EXPECT_EQ(
      QuiloRuzorur::shell::reply_text(
          call("set_subscriptions", {{"subscriptions", json::array({json::object()})}}).value()),
      R"({"data":[{"folder_ulid":null,"include_subfolders":true}],"rejected":[]})");

  // No account has been opened in this test. The listings then answer empty arrays, and dismissing
  // a conflict that does not exist succeeds with null.
  EXPECT_EQ(call("list_conflicts", json::object()).value().dump(), "[]");
  EXPECT_EQ(call("list_folder_decisions", json::object()).value().dump(), "[]");
  EXPECT_EQ(call("dismiss_conflict", {{"id", 3}}).value().dump(), "null");
  // Unlike the calls above, a decision cannot be taken without an active account, so it is
  // refused. Both arguments are strings, so the text comes from the command and has no argument
  // prefix.
  EXPECT_EQ(rejection("decide_folder", {{"folderUlid", "01F"}, {"decision", "Sync"}}),
            "Kein aktives Konto");
}

}  // namespace
}  // namespace QuiloRuzorur::commands::testing
