// Mappings, the remote folder list and subscriptions against real settings
// files, a running engine and the fake Quilo service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quilo_ruzorur/commands/mappings.hpp"
#include "quilo_shell/commands.hpp"
#include "zavo_api/client.hpp"
#include "zavo_sync/engine.hpp"

namespace QuiloRuzorur::commands::testing {
namespace {

using zavo_api::records::FolderTreeNode;
using zavo_api::records::Subscription;

// Sets only the id and the local path and leaves the remaining fields at the defaults of
// `SyncMapping`, so tests spell out just the fields they are about.
SyncMapping mapping(std::string id, std::string local_path) {
  return SyncMapping{.id = std::move(id), .local_path = std::move(local_path)};
}

// Translates a settings list into what the engine should hold, using the context's own conversion
// and keeping the order. Engine expectations can then be written as plain `SyncMapping` lists.
std::vector<zavo_sync::engine::EngineMapping> engine_view(const std::vector<SyncMapping>& list) {
  std::vector<zavo_sync::engine::EngineMapping> handed;
  for (const auto& m : list) handed.push_back(context::engine_mapping(m));
  return handed;
}

// Adds a check of the stored state to the shared fixture. It expects the account under test to be
// the first one in the file.
class MappingsTest : public CommandsTest {
 protected:
  // The list as settings.json holds it, at the top and in the account.
  void expect_saved(const std::vector<SyncMapping>& expected, const std::string& step) const {
    // Loading from disk again keeps the check independent of the settings in memory, which would
    // look right even if nothing had been written.
    const Settings file = Settings::load(settings_file());
    EXPECT_EQ(file.mappings, expected) << step;
    // A failed ASSERT leaves only this helper, not the calling test. It is here so that
    // `accounts[0]` is not read from an empty list.
    ASSERT_FALSE(file.accounts.empty()) << step;
    EXPECT_EQ(file.accounts[0].mappings, expected) << step;
  }
};

TEST_F(MappingsTest, UpsertsAndRemovalsReachTheFileAndTheEngine) {
  const AccountRuntime runtime = open_active(account("primary"));
  // A freshly opened account already has one mapping, the default one. It is captured here because
  // it stays at the front of the expected lists until a step replaces it.
  const SyncMapping original_default = list_mappings(*context_).at(0);
  const std::string root = context_->settings.get().sync_root.string();

  SyncMapping first = mapping("m1", "/data/one");
  first.excluded_folder_ids = {"01OLD"};
  SyncMapping second = mapping("m2", "/data/two");
  second.folder_id = "01FOLDER";
  second.folder_display_path = "Team/Docs";
  // The same id again, without the exclusions and with enabled left off:
  // replaced whole, so the exclusions go and the mapping is enabled.
  SyncMapping first_again = mapping("m1", "/data/one-b");
  first_again.include_subfolders = false;
  // An empty local path is accepted for the default mapping, and the entry is stored as given; no
  // path is filled in for it.
  SyncMapping empty_default = mapping("default", "");

  struct Step {
    std::string name;
    std::function<zavo_core::Result<std::vector<SyncMapping>>()> run;
    std::vector<SyncMapping> expected;
  };
  // The steps build on each other, so each expected list is the previous one with a single change,
  // and reordering them invalidates the later ones. Removing an unknown id succeeds and still
  // writes the file. Removing the last mapping does not leave an empty list: a new default mapping
  // appears whose folder is the sync root.
  const std::vector<Step> steps{
      {"append", [&] { return upsert_mapping(*context_, first); }, {original_default, first}},
      {"append second",
       [&] { return upsert_mapping(*context_, second); },
       {original_default, first, second}},
      {"replace in place",
       [&] { return upsert_mapping(*context_, first_again); },
       {original_default, first_again, second}},
      {"replace the default",
       [&] { return upsert_mapping(*context_, empty_default); },
       {empty_default, first_again, second}},
      {"remove an unknown id",
       [&] { return remove_mapping(*context_, "nope"); },
       {empty_default, first_again, second}},
      {"remove the default among others",
       [&] { return remove_mapping(*context_, "default"); },
       {first_again, second}},
      {"remove one", [&] { return remove_mapping(*context_, "m1"); }, {second}},
      {"remove the last",
       [&] { return remove_mapping(*context_, "m2"); },
       {SyncMapping{.id = "default",
                    .folder_id = std::nullopt,
                    .folder_display_path = "Alle Dateien",
                    .local_path = root}}},
  };
  for (const auto& step : steps) {
    fs::remove(settings_file());  // every change writes the file anew
    auto answer = step.run();
    // ASSERT ends the test at the first failing step, because every later expectation assumes that
    // this one took effect.
    ASSERT_TRUE(answer) << step.name << ": " << answer.error().full_text();
    EXPECT_EQ(*answer, step.expected) << step.name;
    EXPECT_EQ(list_mappings(*context_), step.expected) << step.name;
    expect_saved(step.expected, step.name);
    // `runtime` was obtained before the loop, yet its engine must show the new list after each
    // step, so the change has to reach the running engine without the account being reopened.
    EXPECT_EQ(runtime.engine.settings().mappings, engine_view(step.expected)) << step.name;
  }
  EXPECT_EQ(runtime.engine.settings().sync_root, root) << "only the mappings are swapped";
}

TEST_F(MappingsTest, OfTwoMappingsWithOneIdUpsertReplacesTheFirstAndRemoveDropsBoth) {
  open_active(account("primary"));
  const SyncMapping a = mapping("twin", "/a");
  const SyncMapping b = mapping("twin", "/b");
  const SyncMapping other = mapping("other", "/o");
  // The twins are written straight into the settings, since adding the second through
  // `upsert_mapping` would replace the first. Starting from {a, other, b}, the upsert gives
  // {replacement, other, b}, and the removal then leaves {other}.
  context_->settings.with([&](Settings& settings) { settings.mappings = {a, other, b}; });

  const SyncMapping replacement = mapping("twin", "/new");
  EXPECT_EQ(upsert_mapping(*context_, replacement).value(),
            (std::vector<SyncMapping>{replacement, other, b}));
  EXPECT_EQ(remove_mapping(*context_, "twin").value(), std::vector<SyncMapping>{other});
}

TEST_F(MappingsTest, ConcurrentUpsertsLeaveTheEngineWithTheFilesList) {
  const AccountRuntime runtime = open_active(account("primary"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      // Half fight over one id, half add their own.
      const std::string id = i % 2 == 0 ? "shared" : "own-" + std::to_string(i);
      // Every thread uses its own path, so no call is refused for an overlap. `/path/1` and
      // `/path/10` share leading characters, but neither folder lies inside the other.
      EXPECT_TRUE(upsert_mapping(*context_, mapping(id, "/path/" + std::to_string(i))));
    });
  }
  // All threads must be joined before anything is compared, since an upsert still running could
  // change the file, the memory or the engine between the reads below.
  for (auto& thread : threads) thread.join();

  const Settings file = Settings::load(settings_file());
  // Ten even values of `i` share one id and ten odd ones add their own, so 1 + 10 plus the default
  // mapping makes 12. A lost update would lower the count, a duplicated shared entry would raise
  // it.
  EXPECT_EQ(file.mappings.size(), 12U);
  EXPECT_EQ(file.mappings, list_mappings(*context_));
  // The order in which the threads finish is open, but file, memory and engine must agree on it.
  // If saving and handing over could interleave between two calls, the engine might end on an
  // older list than the file.
  EXPECT_EQ(runtime.engine.settings().mappings, engine_view(file.mappings));
}

TEST_F(MappingsTest, AFailedSaveKeepsTheChangeInMemoryAndTheEngineOnItsList) {
  const AccountRuntime runtime = open_active(account("primary"));
  // Taken before the file is broken: this is the list the engine must still hold afterwards, while
  // the list in memory grows from one entry to two.
  const auto before = list_mappings(*context_);
  break_settings_file();

  auto answer = upsert_mapping(*context_, mapping("m1", "/x"));

  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().text().empty());
  EXPECT_EQ(list_mappings(*context_).size(), 2U);
  // The engine gets a new list only after a successful save, so a failed one leaves it on the old
  // list although the settings in memory have already changed.
  EXPECT_EQ(runtime.engine.settings().mappings, engine_view(before));
}

TEST_F(MappingsTest, WithoutAnActiveAccountOnlyTheTopLevelChanges) {
  // No account has been opened in this test, so there is neither an account entry nor an engine to
  // update. The call still succeeds and answers the default mapping plus `m1`.
  auto answer = upsert_mapping(*context_, mapping("m1", "/x"));
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(answer->size(), 2U);
  const Settings file = Settings::load(settings_file());
  EXPECT_EQ(file.mappings, *answer);
}

TEST_F(MappingsTest, TheHandOverReachesTheActiveEngineAloneAndAsksItToSync) {
  auto store = zavo_state::store::Store::open(home_ / "state.db", clock_).value();
  auto api = zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value();
  zavo_sync::engine::EngineSettings start;
  start.sync_root = home_ / "root";
  start.poll_interval_secs = 17;
  start.mappings = engine_view({mapping("old", "/old")});
  // Both engines start from equal settings, and each comes with the receiving end of its own
  // command queue. Any later difference between them can only come from `apply_mappings`.
  auto [active, active_commands] = zavo_sync::engine::Engine::create(api, store, start);
  auto [other, other_commands] = zavo_sync::engine::Engine::create(api, store, start);

  apply_mappings(*context_, {mapping("new", "/new")});  // no active engine: nothing
  EXPECT_EQ(active.settings(), start);

  context_->active_engine.set(active);
  apply_mappings(*context_, {});
  // Copying the start settings and clearing only the mappings makes the comparison cover all the
  // other fields too, for instance the poll interval of 17, which must survive the swap.
  auto expected = start;
  expected.mappings.clear();
  EXPECT_EQ(active.settings(), expected);
  EXPECT_EQ(active_commands.try_recv(), zavo_sync::engine::EngineCommand::SyncNow);
  // Exactly one command may be waiting. An empty queue after the first read also shows that the
  // earlier call, made before an engine was active, queued nothing here.
  EXPECT_EQ(active_commands.try_recv(), std::nullopt);
  EXPECT_EQ(other.settings(), start);
  EXPECT_EQ(other_commands.try_recv(), std::nullopt);
}

// ---- the remote folder list ----

FolderTreeNode node(std::string ulid, std::string name, std::vector<FolderTreeNode> children = {},
                    bool server_says_children = false) {
  // `has_children` is the service's own statement and is set independently of `children`, so a
  // test can make the two contradict each other.
  return FolderTreeNode{.ulid = std::move(ulid),
                        .name = std::move(name),
                        .children = std::move(children),
                        .has_children = server_says_children};
}

std::string flattened(const std::vector<FolderTreeNode>& tree) {
  std::vector<nlohmann::json> out;
  // Starts as for top-level folders: no parent, an empty path and depth 0. The entries are plain
  // `json` objects, so the expected texts have their keys in alphabetical order.
  flatten_folder_tree(tree, std::nullopt, "", 0, out);
  return nlohmann::json(out).dump();
}

TEST(FlattenFolderTree, ListsEachFolderBeforeItsSubtreeWithPathsParentsAndDepths) {
  EXPECT_EQ(flattened({}), "[]");
  // The flag in the output follows the children actually present, not the service's statement. L
  // is marked as having children but lists none and comes out false, while P and R are unmarked,
  // have a child and come out true.
  EXPECT_EQ(
      flattened({node("P", "Projekte", {node("R", "Archiv", {node("L", "Alt", {}, true)})})}),
      R"([{"depth":0,"has_children":true,"id":"P","name":"Projekte","parent_id":null,"path":"Projekte"},)"
      R"({"depth":1,"has_children":true,"id":"R","name":"Archiv","parent_id":"P","path":"Projekte/Archiv"},)"
      R"({"depth":2,"has_children":false,"id":"L","name":"Alt","parent_id":"R","path":"Projekte/Archiv/Alt"}])");
  EXPECT_EQ(flattened({node("A", "A", {node("C", "C")}), node("B", "B")}),
            R"([{"depth":0,"has_children":true,"id":"A","name":"A","parent_id":null,"path":"A"},)"
            R"({"depth":1,"has_children":false,"id":"C","name":"C","parent_id":"A","path":"A/C"},)"
            R"({"depth":0,"has_children":false,"id":"B","name":"B","parent_id":null,"path":"B"}])");
  // An empty name adds no separator below it; a "/" in a name stays.
  EXPECT_EQ(
      flattened({node("E", "", {node("K", "a/b")})}),
      R"([{"depth":0,"has_children":true,"id":"E","name":"","parent_id":null,"path":""},)"
      R"({"depth":1,"has_children":false,"id":"K","name":"a/b","parent_id":"E","path":"a/b"}])");

  // Appends below a given parent.
  std::vector<nlohmann::json> out{nlohmann::json("kept")};
  // The starting values are taken as they are: depth 4 goes into the entry unchanged and path "p"
  // with name "x" gives "p/x". The element already in `out` must stay in front.
  flatten_folder_tree({node("X", "x")}, std::string("P"), "p", 4, out);
  EXPECT_EQ(
      nlohmann::json(out).dump(),
      R"(["kept",{"depth":4,"has_children":false,"id":"X","name":"x","parent_id":"P","path":"p/x"}])");
}

TEST_F(MappingsTest, RemoteFoldersComeFromTheServiceTreeFlattened) {
  context_->active_api.set(
      zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value());
  // A service without folders gives an empty list, which is a success and must not be confused
  // with the "not paired" error.
  EXPECT_EQ(list_remote_folders(*context_).value(), std::vector<nlohmann::json>{});

  const auto a = quilo_->add_folder("A", std::nullopt);
  const auto b = quilo_->add_folder("B", a);
  const auto c = quilo_->add_folder("C", b);
  const auto d = quilo_->add_folder("D", std::nullopt);
  auto folders = list_remote_folders(*context_);
  ASSERT_TRUE(folders) << folders.error().full_text();
  ASSERT_EQ(folders->size(), 4U);
  std::vector<std::string> paths;
  for (const auto& folder : *folders) paths.push_back(folder["path"]);
  // C sits two levels below A, yet it is listed before D, because a subtree is finished before the
  // next top-level folder starts. The index 2 used below relies on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "A/B", "A/B/C", "D"}));
  EXPECT_EQ((*folders)[2]["parent_id"], b);
  EXPECT_EQ((*folders)[2]["depth"], 2);
  EXPECT_EQ((*folders)[2]["id"], c);
  EXPECT_EQ((*folders)[3]["parent_id"], nullptr);
  EXPECT_EQ((*folders)[3]["id"], d);
}

TEST_F(MappingsTest, TheDeepestTreeTheReaderAdmitsComesOutWholeAndADeeperOneIsItsError) {
  context_->active_api.set(
      zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value());
  // Each folder nests two JSON levels (itself and its children list) inside
  // {"data":[...]}: the last folder's empty list of 255 is the reader's 512th.
  constexpr int kAdmitted = 255;
  std::optional<std::string> parent;
  // Each new folder becomes the parent of the next, which gives a single chain. The levels add up
  // to 2 for the envelope and 255 * 2 for the folders, 512 in all.
  for (int level = 0; level < kAdmitted; ++level) parent = quilo_->add_folder("f", parent);

  auto folders = list_remote_folders(*context_);
  ASSERT_TRUE(folders) << folders.error().full_text();
  ASSERT_EQ(folders->size(), static_cast<std::size_t>(kAdmitted));
  EXPECT_EQ(folders->back()["depth"], kAdmitted - 1);
  // The path consists of 255 one-letter names and 254 separators, so 509 characters, which is 2 *
  // 255 - 1.
  EXPECT_EQ(folders->back()["path"].get<std::string>().size(), 2U * kAdmitted - 1);

  // One more folder adds two further levels, 514 in total, and goes past what the reader accepts.
  // The whole call then fails with a JSON error; no shortened list is handed out.
  quilo_->add_folder("f", parent);
  auto deeper = list_remote_folders(*context_);
  ASSERT_FALSE(deeper);
  ASSERT_NE(deeper.error().typed(), nullptr);
  EXPECT_TRUE(deeper.error().typed()->is<zavo_core::error::Error::Json>()) << deeper.error().text();
}

TEST_F(MappingsTest, WithoutAClientNothingIsAskedFor) {
  auto folders = list_remote_folders(*context_);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().text(), "not paired");
  // Even an empty subscription list is refused without a client. The request log checked at the
  // end shows that neither call got as far as the service.
  auto subscribed = set_subscriptions(*context_, {});
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().text(), "not paired");
  EXPECT_TRUE(quilo_->requests().empty());
}

// ---- subscriptions ----

TEST(ReadSubscriptions, DefaultsAndWrongTypes) {
  using Subscriptions = std::vector<Subscription>;
  // An empty `read` means that the argument must be refused with `error`; otherwise `error` is not
  // looked at.
  struct Case {
    const char* argument;
    std::optional<Subscriptions> read;
    std::string error;
  };
  // Null and absence differ by field. `folder_ulid` accepts both and stays empty, whereas
  // `include_subfolders` defaults to true when absent but refuses null. Extra keys are ignored,
  // and repeated entries are kept as they are, not merged.
  const std::vector<Case> cases{
      {R"([])", Subscriptions{}, ""},
      {R"([{}])", Subscriptions{{std::nullopt, true}}, ""},
      {R"([{"folder_ulid":null,"include_subfolders":false,"extra":1}])",
       Subscriptions{{std::nullopt, false}}, ""},
      {R"([{"folder_ulid":"01F"},{"folder_ulid":"01F"}])",
       Subscriptions{{"01F", true}, {"01F", true}}, ""},
      {R"([{"include_subfolders":null}])", std::nullopt, "invalid type: null, expected a boolean"},
      {R"([{"folder_ulid":5}])", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"folder_ulid":"01F"})", std::nullopt, "invalid type: map, expected a sequence"},
      {R"(["01F"])", std::nullopt, R"(invalid type: string "01F", expected struct Subscription)"},
  };
  for (const auto& c : cases) {
    auto read = read_subscriptions(nlohmann::json::parse(c.argument));
    if (c.read) {
      ASSERT_TRUE(read) << c.argument << ": " << read.error().full_text();
      EXPECT_EQ(*read, *c.read) << c.argument;
    } else {
      ASSERT_FALSE(read) << c.argument;
      EXPECT_EQ(read.error().text(), c.error) << c.argument;
    }
  }
}

TEST_F(MappingsTest, AFileOrAnOverlappingFolderIsRefusedAndNothingChanges) {
  const AccountRuntime runtime = open_active(account("primary"));
  const fs::path root = context_->settings.get().sync_root;
  const fs::path pictures = home_ / "Bilder";
  ASSERT_TRUE(upsert_mapping(*context_, mapping("m1", pictures.string())));
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // the first case tries to use it as a folder.
  std::ofstream(home_ / "notiz.txt") << "x";
  const auto before = list_mappings(*context_);
  const auto engine_before = runtime.engine.settings().mappings;

  // Builds the expected message from the path as the caller wrote it. For `Bilder/..` the text
  // therefore keeps the dots, although the comparison itself must have resolved them.
  const auto overlap = [](const fs::path& wanted, const fs::path& other) {
    return "Der lokale Pfad „" + wanted.string() + "“ überschneidet sich mit „" + other.string() +
           "“, dem Ordner eines anderen Sync-Pfads. Sync-Pfade dürfen nicht ineinander liegen.";
  };
  // Overlap counts in both directions: `root/Fotos` lies inside another mapping's folder, while
  // `Bilder/..` resolves to the home folder, which contains one. The last case moves the existing
  // `m1` onto the default mapping's folder, so replacing an entry is checked against the others
  // too.
  const struct {
    std::string id;
    fs::path local_path;
    std::string error;
  } cases[] = {
      {"m2", home_ / "notiz.txt",
       "Der lokale Pfad „" + (home_ / "notiz.txt").string() +
           "“ ist eine Datei, kein Ordner. Bitte einen Ordner wählen."},
      {"m2", pictures / "Urlaub", overlap(pictures / "Urlaub", pictures)},
      {"m2", pictures / "..", overlap(pictures / "..", root)},
      {"m2", root / "Fotos", overlap(root / "Fotos", root)},
      {"m1", root, overlap(root, root)},
  };
  for (const auto& c : cases) {
    auto refused = upsert_mapping(*context_, mapping(c.id, c.local_path.string()));
    ASSERT_FALSE(refused) << c.local_path;
    EXPECT_EQ(refused.error().text(), c.error);
    // A refusal must come before any change, unlike a failed save, which leaves the change in
    // memory. So memory, file and engine are all compared with the state before the loop.
    EXPECT_EQ(list_mappings(*context_), before) << c.local_path;
    expect_saved(before, c.local_path.string());
    EXPECT_EQ(runtime.engine.settings().mappings, engine_before) << c.local_path;
  }
  // A mapping's own folder is no other mapping's: it may move below itself.
  EXPECT_TRUE(upsert_mapping(*context_, mapping("m1", (pictures / "neu").string())));
}

TEST_F(MappingsTest, MappingsStoredBeforeTheFolderChecksCanBeEditedAndSwitchedOff) {
  open_active(account("primary"));
  const fs::path root = context_->settings.get().sync_root;
  std::ofstream(home_ / "notiz.txt") << "x";
  // As an earlier version stored them: one mapping inside the default
  // mapping's folder, one whose folder has since become a file.
  SyncMapping inside = mapping("m1", (root / "Fotos").string());
  SyncMapping file = mapping("m2", (home_ / "notiz.txt").string());
  // `upsert_mapping` would refuse both entries, so they are put into the settings directly, past
  // its folder checks.
  context_->settings.with([&](Settings& settings) {
    settings.mappings.push_back(inside);
    settings.mappings.push_back(file);
    settings.store_active_account();
  });

  // These edits leave the path and the enabled state alone. That is what lets them through,
  // although one folder still overlaps the default mapping's and the other is still a file.
  inside.include_subfolders = false;
  inside.excluded_local_paths = {"*.tmp"};
  file.folder_display_path = "Notizen";
  for (const auto& edit : {inside, file}) {
    auto edited = upsert_mapping(*context_, edit);
    ASSERT_TRUE(edited) << edit.id << ": " << edited.error().full_text();
  }
  // Switching off must work as well, or a mapping with an unusable folder could not be stopped.
  inside.enabled = false;
  file.enabled = false;
  for (const auto& switched_off : {inside, file}) {
    auto edited = upsert_mapping(*context_, switched_off);
    ASSERT_TRUE(edited) << switched_off.id << ": " << edited.error().full_text();
  }
  const auto off = list_mappings(*context_);
  // Guards the indexes that follow: the default mapping is at 0, and the two stored ones keep the
  // positions 1 and 2 in which they were added.
  ASSERT_EQ(off.size(), 3U);
  EXPECT_EQ(off[1], inside);
  EXPECT_EQ(off[2], file);
  expect_saved(off, "switched off");

  // Switching one on, or giving it another place, checks its folder again.
  SyncMapping on = inside;
  on.enabled = true;
  // This copy stays disabled and only changes its path, to another folder inside the sync root. It
  // shows that a new path alone is enough to bring the check back.
  SyncMapping moved = inside;
  moved.local_path = (root / "Andere").string();
  SyncMapping file_on = file;
  file_on.enabled = true;
  for (const auto& checked : {on, moved, file_on}) {
    EXPECT_FALSE(upsert_mapping(*context_, checked)) << checked.id << " " << checked.local_path;
  }
  // The three refused edits must leave no trace, so the list still equals the one captured after
  // switching off.
  EXPECT_EQ(list_mappings(*context_), off);
}

TEST_F(MappingsTest, SubscriptionsAreSentAsGivenAndTheServicesAnswerPassedOn) {
  context_->active_api.set(
      zavo_api::client::ApiClient::create(quilo_->base_url(), quilo_->token()).value());
  const auto docs = quilo_->add_folder("Docs", std::nullopt);

  // One known folder, one entry without a folder and one unknown id go out together. An unknown id
  // does not fail the call: the service sorts it into `rejected` and stores the other two.
  auto answer =
      set_subscriptions(*context_, {{docs, false}, {std::nullopt, true}, {"01UNKNOWN", true}});

  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(QuiloRuzorur::shell::reply_text(*answer),
            R"({"data":[{"folder_ulid":")" + docs +
                R"(","include_subfolders":false},)"
                R"({"folder_ulid":null,"include_subfolders":true}],)"
                R"("rejected":[{"folder_ulid":"01UNKNOWN","include_subfolders":true}]})");
  EXPECT_EQ(quilo_->subscriptions().size(), 2U);

  // Refused entries reach the caller byte for byte, whatever their shape:
  // number text, key order, escapes and duplicate keys as the service wrote
  // them; only the blanks between entries go.
  const std::string entries = R"({"z":1.50,"a":"\u00e9","a":[ 1 ,2 ]},1E2,-0,"x\/y",null,{})";
  // The injected body lists `rejected` before `data`, yet the reply has `data` first, so the outer
  // object is rebuilt while the entries are copied as text. Parsing them into `json` would turn
  // 1.50 into 1.5 and keep only one of the two "a" keys.
  quilo_->inject(zavo_testing::quilo::Fault{
      .method = "PUT",
      .path_prefix = "/api/v2/sync/subscriptions",
      .status = 200,
      .body = R"({ "rejected" : [ {"z":1.50,"a":"\u00e9","a":[ 1 ,2 ]} ,1E2, -0,"x\/y",null,{}] ,)"
              R"( "data":[]})"});
  auto passed_on = set_subscriptions(*context_, {{"01UNKNOWN", true}});
  ASSERT_TRUE(passed_on) << passed_on.error().full_text();
  EXPECT_EQ(QuiloRuzorur::shell::reply_text(*passed_on),
            R"({"data":[],"rejected":[)" + entries + "]}");

  // A client without a token: the service's refusal is the answer.
  context_->active_api.set(
      zavo_api::client::ApiClient::create(quilo_->base_url(), std::nullopt).value());
  // A client is set this time, so the "not paired" check passes and the request reaches the
  // service, which refuses it for lack of a token.
  auto refused = set_subscriptions(*context_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unauthorized");
}

}  // namespace
}  // namespace QuiloRuzorur::commands::testing
