// The engine as the start-up runs it: its loop on its own thread against the
// fake service, with a real sync root and a real database, driven by
// commands, local changes and a manual clock. Each test asserts end states:
// files on disk, rows in the store, requests the service saw.
#include <sqlite3.h>

#include <map>
#include <set>
#include <thread>

#include "temp_folder.hpp"
#include "zavo_api/client.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_sync::engine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavo_fs::testing::read_file;
using zavo_fs::testing::write_file;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

using Tree = std::map<std::string, std::string>;  // relative path -> content

// A service, a database file and a sync root that outlive several engine runs.
struct World {
  World() {
    root = folder.path() / "Quilo Ruzorur";
    fs::create_directories(root);
    FakeQuilo::Options options;
    options.clock = &clock;
    quilo = FakeQuilo::start(options).value();
    api.emplace(zavo_api::client::ApiClient::create(quilo->base_url(), quilo->token()).value());
  }

  [[nodiscard]] fs::path db_path() const { return folder.path() / "state.db"; }

  // What the sync root must hold: every server item at its folder path.
  [[nodiscard]] Tree server_tree() const {
    std::map<std::string, zavo_testing::quilo::Folder> folders;
    for (auto& f : quilo->folders()) folders[f.ulid] = f;
    Tree tree;
    for (const auto& item : quilo->items())
      tree[server_path(folders, item)] = item.current().content.all();
    return tree;
  }

  [[nodiscard]] std::map<std::string, std::string> server_paths() const {
    std::map<std::string, zavo_testing::quilo::Folder> folders;
    for (auto& f : quilo->folders()) folders[f.ulid] = f;
    std::map<std::string, std::string> paths;
    for (const auto& item : quilo->items())
      paths[item.ulid] = (root / server_path(folders, item)).string();
    return paths;
  }

  static std::string server_path(const std::map<std::string, zavo_testing::quilo::Folder>& folders,
                                 const zavo_testing::quilo::Item& item) {
    fs::path path = item.name;
    for (auto parent = item.folder_ulid; parent;) {
      const auto& folder = folders.at(*parent);
      path = fs::path(folder.name) / path;
      parent = folder.parent_ulid;
    }
    return path.string();
  }

  // Every regular file below the sync root, partial downloads included.
  [[nodiscard]] Tree local_tree() const {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        tree[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    }
    return tree;
  }

  // The stored item rows as ULID -> local path.
  [[nodiscard]] std::map<std::string, std::string> stored_paths() const {
    auto store = zavo_state::store::Store::open(db_path(), clock).value();
    const auto rows = store.list_items().value();
    std::map<std::string, std::string> paths;
    for (const auto& row : rows) paths[row.ulid] = row.local_path;
    return paths;
  }

  zavo_core::time::ManualClock clock;
  zavo_fs::testing::TempFolder folder;
  fs::path root;
  std::unique_ptr<FakeQuilo> quilo;
  std::optional<zavo_api::client::ApiClient> api;
};

// One engine over a world, its loop on its own thread until destroyed.
class Running {
 public:
  explicit Running(World& world, std::uint64_t interval_secs = 60)
      : world_(world),
        store_(zavo_state::store::Store::open(world.db_path(), world.clock).value()) {
    EngineSettings settings;
    settings.sync_root = world.root;
    settings.poll_interval_secs = interval_secs;
    settings.mirror_contents = true;
    EngineMapping whole_account;
    whole_account.id = "all";
    whole_account.local_path = world.root;
    settings.mappings = {whole_account};
    auto [engine, commands] = Engine::create(*world.api, store_, settings,
                                             EngineEnvironment{&world.clock, [] { return 0.5; }});
    engine_.emplace(std::move(engine));
    auto [sender, receiver] = local_change_channel();
    local_changes_.emplace(std::move(sender));
    loop_ = std::thread(
        [this, commands = std::move(commands), changes = std::move(receiver)]() mutable {
          engine_->run(std::move(commands), std::move(changes), bell_);
        });
    bell_.wait_idle();
  }
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void stop() {
    if (!loop_.joinable()) return;
    engine_->shutdown();
    loop_.join();
  }
  void sync_now() {
    engine_->sync_now();
    bell_.wait_idle();
  }
  void advance(std::chrono::seconds by) {
    world_.clock.advance(by);
    bell_.ring();
    bell_.wait_idle();
  }
  void send(LocalChange change) {
    local_changes_->send(std::move(change));
    bell_.wait_idle();
  }
  [[nodiscard]] const Engine& engine() const { return *engine_; }
  [[nodiscard]] const zavo_state::store::Store& store() const { return store_; }

 private:
  World& world_;
  zavo_state::store::Store store_;
  std::optional<Engine> engine_;
  Doorbell bell_;
  std::optional<LocalChangeSender> local_changes_;
  std::thread loop_;
};

TEST(EndToEnd, ServerChangesAppearLocallyAfterSyncNow) {
  World world;
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  const auto a = world.quilo->add_item("a.txt", docs, Content::bytes("alpha"));
  const auto b = world.quilo->add_item("b.txt", docs, Content::bytes("beta"));
  Running run(world);
  run.sync_now();
  EXPECT_EQ(world.local_tree(), world.server_tree());

  world.quilo->add_item("c.txt", docs, Content::bytes("gamma"));
  world.quilo->rename_item(a, "a2.txt");
  world.quilo->delete_item(b);
  world.quilo->add_version(a, Content::bytes("alpha, edited"));
  run.sync_now();
  EXPECT_EQ(world.local_tree(), world.server_tree());
  EXPECT_EQ(world.stored_paths(), world.server_paths());
}

TEST(EndToEnd, ALostCursorResyncsTheWholeTree) {
  World world;
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  const auto a = world.quilo->add_item("a.txt", docs, Content::bytes("alpha"));
  Running run(world);
  run.sync_now();
  world.quilo->delete_item(a);
  world.quilo->add_item("n.txt", docs, Content::bytes("new"));
  world.quilo->forget_changes_through(world.quilo->cursor());
  run.sync_now();
  EXPECT_EQ(world.stored_paths(), world.server_paths());
  EXPECT_FALSE(run.engine().status().last_error) << *run.engine().status().last_error;
}

TEST(EndToEnd, AVanishedSyncRootRaisesTheAlertAndNoDeletionIsSent) {
  World world;
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  const auto a = world.quilo->add_item("a.txt", docs, Content::bytes("alpha"));
  Running run(world);
  run.sync_now();
  ASSERT_TRUE(fs::exists(world.root / "Docs" / "a.txt"));
  fs::remove(world.root / "Docs" / "a.txt");
  run.send(LocalChange::Removed{world.root / "Docs" / "a.txt"});
  fs::remove_all(world.root);
  run.advance(200s);
  run.advance(200s);
  const std::string alert = "Sync-Ordner '" + world.root.string() +
                            "' nicht erreichbar — Schutz aktiv: keine Löschungen werden propagiert";
  const auto status = run.engine().status();
  EXPECT_EQ(status.safety.tripped_alert, alert);
  EXPECT_EQ(status.last_error, alert);
  EXPECT_TRUE(world.quilo->item(a).has_value());
}

TEST(EndToEnd, MassLocalDeletionsTripTheSafetyWithTheNumbersOfTheAlert) {
  World world;
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  std::vector<std::string> ulids;
  for (int i = 0; i < 40; ++i) {
    ulids.push_back(world.quilo->add_item("f" + std::to_string(i), docs, Content::bytes("x")));
  }
  Running run(world);
  run.sync_now();
  for (int i = 0; i < 5; ++i) {
    const fs::path path = world.root / "Docs" / ("f" + std::to_string(i));
    ASSERT_TRUE(fs::remove(path));
    run.send(LocalChange::Removed{path});
  }
  run.advance(60s);
  run.advance(60s);
  run.advance(60s);
  const std::string alert =
      "Schutz ausgelöst: 5 Löschungen innerhalb 5 Min würden 13 % der 40 synchronisierten "
      "Dateien betreffen (Limit 10 %). Sync gestoppt — bitte prüfen.";
  EXPECT_EQ(run.engine().status().safety.tripped_alert, alert);
  EXPECT_EQ(run.engine().status().safety.pending_deletes, 5u);
  for (const auto& ulid : ulids) EXPECT_TRUE(world.quilo->item(ulid).has_value());
}

// ---- the fault loop ----

// Fails the store's n-th write (insert, update or delete on any table) from
// outside the store: triggers count writes down in a table of their own.
void arm_write_fault(const fs::path& db, int n) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  std::string sql =
      "CREATE TABLE fault_budget(left INTEGER);"
      "INSERT INTO fault_budget VALUES (" +
      std::to_string(n) + ");";
  for (const char* table :
       {"kv", "folders", "items", "jobs", "folder_decisions", "conflicts", "upload_sessions"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql +=
          std::string("CREATE TRIGGER fault_") + table + "_" + op + " BEFORE " + op + " ON " +
          table +
          " BEGIN UPDATE fault_budget SET left = left - 1;"
          " SELECT RAISE(FAIL, 'injected write fault') WHERE (SELECT left FROM fault_budget) = 0;"
          " END;";
    }
  }
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(handle);
}

// Removes the triggers; yields whether the armed fault fired.
bool disarm_write_fault(const fs::path& db) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(handle, "SELECT left FROM fault_budget", -1, &statement, nullptr);
  const bool fired = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) <= 0;
  sqlite3_finalize(statement);
  std::string sql;
  for (const char* table :
       {"kv", "folders", "items", "jobs", "folder_decisions", "conflicts", "upload_sessions"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("DROP TRIGGER fault_") + table + "_" + op + ";";
    }
  }
  sql += "DROP TABLE fault_budget;";
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  return fired;
}

enum class FaultKind { None, StoreWrite, OneRequest, RequestsFromN };

// The fixed scenario: a first engine run (reconcile, sync, server changes,
// sync) with the fault armed, then a fault-free run that catches up.
// Yields whether the fault fired.
bool run_scenario(World& world, FaultKind kind, int n) {
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  const auto sub = world.quilo->add_folder("Sub", docs);
  const auto a = world.quilo->add_item("a.txt", docs, Content::bytes("alpha"));
  const auto b = world.quilo->add_item("b.txt", sub, Content::bytes("beta"));
  const auto c = world.quilo->add_item("c.txt", sub, Content::bytes("gamma"));

  if (kind == FaultKind::StoreWrite) {
    // The schema must exist before the triggers.
    (void)zavo_state::store::Store::open(world.db_path(), world.clock).value();
    arm_write_fault(world.db_path(), n);
  }
  if (kind == FaultKind::OneRequest)
    world.quilo->inject(Fault{.pass_first = static_cast<std::uint64_t>(n - 1), .status = 500});
  if (kind == FaultKind::RequestsFromN)
    world.quilo->limit_requests(static_cast<std::uint64_t>(n - 1), 5);
  {
    Running run(world);
    run.sync_now();
    world.quilo->add_item("d.txt", docs, Content::bytes("delta"));
    world.quilo->rename_item(a, "a2.txt");
    world.quilo->move_item(b, docs);
    world.quilo->delete_item(c);
    world.quilo->add_version(a, Content::bytes("alpha, edited"));
    run.sync_now();
  }
  bool fired = false;
  if (kind == FaultKind::StoreWrite) fired = disarm_write_fault(world.db_path());
  if (kind == FaultKind::OneRequest || kind == FaultKind::RequestsFromN) {
    fired = world.quilo->requests().size() >= static_cast<std::size_t>(n);
    world.quilo->clear_faults();
    world.quilo->clear_request_limit();
  }
  {
    Running run(world);
    run.advance(std::chrono::hours(48));  // failed jobs are due again
    run.sync_now();
  }
  return fired;
}

// For n = 1, 2, ... the n-th store write fails, the n-th request fails, or
// every request from the n-th on is refused, during the first run; the second run must still reach
// the server's state: no file left at an old place, no deleted item kept, no
// partial download stranded, every row at its file.
TEST(EndToEnd, EveryFaultedRunEndsInTheStateOfTheFaultFreeRun) {
  {
    World world;
    run_scenario(world, FaultKind::None, 0);
    ASSERT_EQ(world.local_tree(), world.server_tree());
    ASSERT_EQ(world.stored_paths(), world.server_paths());
  }
  for (const FaultKind kind :
       {FaultKind::StoreWrite, FaultKind::OneRequest, FaultKind::RequestsFromN}) {
    for (int n = 1;; ++n) {
      const char* what = kind == FaultKind::StoreWrite   ? "store write "
                         : kind == FaultKind::OneRequest ? "request "
                                                         : "requests from ";
      SCOPED_TRACE(what + std::to_string(n));
      World world;
      const bool fired = run_scenario(world, kind, n);
      EXPECT_EQ(world.local_tree(), world.server_tree());
      EXPECT_EQ(world.stored_paths(), world.server_paths());
      if (!fired || n > 500) break;
    }
  }
}

}  // namespace
}  // namespace zavo_sync::engine::testing
