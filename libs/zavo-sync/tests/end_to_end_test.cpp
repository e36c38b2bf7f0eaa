// The engine as the start-up runs it: its loop on its own thread against the
// fake service, with a real sync root and a real database, driven by
// commands, local changes and a manual clock. Each test asserts end states:
// files on disk, rows in the store, requests the service saw.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fault_budget.hpp"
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
// The test's own store connections count writes as the engine child's do.
const bool kFaultTickAdded = (add_fault_tick_to_every_connection(), true);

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
//
// One scenario of server changes, local edits, a local creation, a stop and
// a restart, run once without faults and then again with one fault at a
// time: the n-th store write fails, the n-th request is refused, every
// request from the n-th on is throttled, the engine process is killed with
// SIGKILL at the n-th store write or request (and restarted), or the server
// applies the n-th request and loses its reply. Every run must end in the
// state of the fault-free run.

// The one write (e.g. "jobs_UPDATE") that the next armed write fault counts,
// inside transactions only; "-" counts every write.
std::string g_write_fault_only = "-";

// Counts the store's writes (insert, update or delete on any table) down in
// the fault budget (fault_budget.hpp); at zero, `action` runs inside the
// write's statement. Each n fires once, also when the write was inside a
// transaction that the fault rolls back.
void arm_write_trigger(const fs::path& db, int n, const std::string& action) {
  write_fault_budget(db, FaultBudget{.left = n, .only = g_write_fault_only});
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  std::string sql;
  for (const char* table :
       {"kv", "folders", "items", "jobs", "folder_decisions", "conflicts", "upload_sessions"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("CREATE TRIGGER fault_") + table + "_" + op + " BEFORE " + op + " ON " +
             table + " BEGIN SELECT " + action + " WHERE zavo_fault_tick('" + table + "_" + op +
             "') = 1; END;";
    }
  }
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(handle);
}

// Fails the store's n-th write from outside the store.
void arm_write_fault(const fs::path& db, int n) {
  arm_write_trigger(db, n, "RAISE(FAIL, 'injected write fault')");
}

// Kills the engine's process at its n-th store write (the function exists
// only in the engine child's connections).
void arm_write_kill(const fs::path& db, int n) { arm_write_trigger(db, n, "zavo_fault_kill()"); }

// How many armed write faults fired inside a transaction (a page of the
// reconcile, of the change feed or of a folder refresh, or a batch of jobs)
// in this process, and how many of those at a job's completion or failure,
// which only a batch of jobs records inside a transaction.
int g_write_faults_in_transaction = 0;
int g_write_faults_in_job_batch = 0;

// Removes the triggers; yields whether the armed fault fired.
bool disarm_write_fault(const fs::path& db) {
  const FaultBudget budget = read_fault_budget(db);
  if (budget.fired_in_transaction) ++g_write_faults_in_transaction;
  if (budget.fired_in_transaction && budget.fired_at == "jobs_UPDATE") {
    ++g_write_faults_in_job_batch;
  }
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  std::string sql;
  for (const char* table :
       {"kv", "folders", "items", "jobs", "folder_decisions", "conflicts", "upload_sessions"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("DROP TRIGGER IF EXISTS fault_") + table + "_" + op + ";";
    }
  }
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  std::error_code ignored;
  fs::remove(fault_budget_path(db), ignored);
  return budget.fired;
}

// Faults from the very start, the initial reconcile included, in one engine
// run; a fault-free run then catches up.
enum class FirstRunFault { None, StoreWrite, OneRequest, RequestsFromN };

// The fixed scenario: a first engine run (reconcile, sync, server changes,
// sync) with the fault armed, then a fault-free run that catches up.
// Yields whether the fault fired.
bool run_first_run_scenario(World& world, FirstRunFault kind, int n) {
  const auto docs = world.quilo->add_folder("Docs", std::nullopt);
  const auto sub = world.quilo->add_folder("Sub", docs);
  const auto a = world.quilo->add_item("a.txt", docs, Content::bytes("alpha"));
  const auto b = world.quilo->add_item("b.txt", sub, Content::bytes("beta"));
  const auto c = world.quilo->add_item("c.txt", sub, Content::bytes("gamma"));

  if (kind == FirstRunFault::StoreWrite) {
    // The schema must exist before the triggers.
    (void)zavo_state::store::Store::open(world.db_path(), world.clock).value();
    arm_write_fault(world.db_path(), n);
  }
  if (kind == FirstRunFault::OneRequest)
    world.quilo->inject(Fault{.pass_first = static_cast<std::uint64_t>(n - 1), .status = 500});
  if (kind == FirstRunFault::RequestsFromN)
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
  if (kind == FirstRunFault::StoreWrite) fired = disarm_write_fault(world.db_path());
  if (kind == FirstRunFault::OneRequest || kind == FirstRunFault::RequestsFromN) {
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
TEST(EndToEnd, EveryFaultInTheFirstRunIsCaughtUpByTheNext) {
  {
    World world;
    run_first_run_scenario(world, FirstRunFault::None, 0);
    ASSERT_EQ(world.local_tree(), world.server_tree());
    ASSERT_EQ(world.stored_paths(), world.server_paths());
  }
  g_write_faults_in_transaction = 0;
  for (const FirstRunFault kind :
       {FirstRunFault::StoreWrite, FirstRunFault::OneRequest, FirstRunFault::RequestsFromN}) {
    for (int n = 1;; ++n) {
      const char* what = kind == FirstRunFault::StoreWrite   ? "store write "
                         : kind == FirstRunFault::OneRequest ? "request "
                                                             : "requests from ";
      SCOPED_TRACE(what + std::to_string(n));
      World world;
      const bool fired = run_first_run_scenario(world, kind, n);
      EXPECT_EQ(world.local_tree(), world.server_tree());
      EXPECT_EQ(world.stored_paths(), world.server_paths());
      if (!fired || n > 500) break;
    }
  }
  // Faults inside the pages' transactions (the reconcile's, the feed's)
  // were among them.
  EXPECT_GT(g_write_faults_in_transaction, 0);
}

// The engine in a child process (engine_child.cpp), one step at a time.
class EngineProcess {
 public:
  // Starts the engine; false (and the process gone) when it died during
  // its start, before its initial reconcile finished.
  bool start(World& world, const std::function<bool()>& kill_when) {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 3);
    const std::string now = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(world.clock.now().time_since_epoch())
            .count());
    std::vector<std::string> args{ZAVO_ENGINE_CHILD,    world.quilo->base_url(),
                                  world.quilo->token(), world.db_path().string(),
                                  world.root.string(),  now};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, ZAVO_ENGINE_CHILD, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(replies[1]);
    to_child_ = commands[1];
    from_child_ = replies[0];
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return read_reply(kill_when).has_value();
  }

  ~EngineProcess() { end(true); }

  // Runs one command; nothing when the process died before answering.
  std::optional<std::string> step(const std::string& command,
                                  const std::function<bool()>& kill_when) {
    const std::string line = command + "\n";
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      end(true);
      return std::nullopt;
    }
    return read_reply(kill_when);
  }

  void quit() {
    if (pid_ > 0) (void)!::write(to_child_, "quit\n", 5);
    end(false);
  }

 private:
  std::optional<std::string> read_reply(const std::function<bool()>& kill_when) {
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < give_up) {
      if (kill_when && kill_when()) {
        end(true);
        return std::nullopt;
      }
      pollfd ready{from_child_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      char c = 0;
      while (::read(from_child_, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
      }
      end(false);  // the pipe closed: the process is gone
      return std::nullopt;
    }
    ADD_FAILURE() << "the engine process did not answer";
    end(true);
    return std::nullopt;
  }

  void end(bool kill) {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    to_child_ = from_child_ = -1;
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

enum class FaultKind {
  None,
  StoreWriteFails,
  RequestFails,
  RequestsThrottled,
  KillAtStoreWrite,
  KillAtRequest,
  LostReply,
};

const char* describe(FaultKind kind) {
  switch (kind) {
    case FaultKind::None:
      return "no fault";
    case FaultKind::StoreWriteFails:
      return "store write fails ";
    case FaultKind::RequestFails:
      return "request fails ";
    case FaultKind::RequestsThrottled:
      return "requests throttled from ";
    case FaultKind::KillAtStoreWrite:
      return "killed at store write ";
    case FaultKind::KillAtRequest:
      return "killed at request ";
    case FaultKind::LostReply:
      return "reply lost of request ";
  }
  return "";
}

// Drives one scenario: restarts the engine after every kill (the fault is
// gone then) and repeats the step it died in, as the file-provider
// extension repeats a request that got no answer.
class Driver {
 public:
  Driver(World& world, FaultKind kind, int n) : world_(world), kind_(kind), n_(n) {}

  // Arms the fault: the n-th store write or request from now on.
  void arm() {
    World& world = world_;
    const FaultKind kind = kind_;
    const int n = n_;
    if (kind == FaultKind::KillAtRequest || kind == FaultKind::RequestFails ||
        kind == FaultKind::RequestsThrottled || kind == FaultKind::LostReply) {
      world.quilo->clear_requests();
    }
    if (kind == FaultKind::StoreWriteFails || kind == FaultKind::KillAtStoreWrite) {
      // The schema must exist before the triggers.
      (void)zavo_state::store::Store::open(world.db_path(), world.clock).value();
      if (kind == FaultKind::StoreWriteFails) arm_write_fault(world.db_path(), n);
      if (kind == FaultKind::KillAtStoreWrite) arm_write_kill(world.db_path(), n);
    }
    const auto first = static_cast<std::uint64_t>(n - 1);
    if (kind == FaultKind::RequestFails)
      world.quilo->inject(Fault{.pass_first = first, .status = 500});
    if (kind == FaultKind::RequestsThrottled) world.quilo->limit_requests(first, 5);
    if (kind == FaultKind::KillAtRequest) {
      // Odd n: the server handles the request and the engine dies waiting
      // for the reply; even n: it dies before the server handled it.
      Fault fault{.pass_first = first};
      if (n % 2 == 1) {
        fault.delay = std::chrono::hours(1);
      } else {
        fault.hang = true;
      }
      world.quilo->inject(fault);
    }
    if (kind == FaultKind::LostReply) {
      world.quilo->inject(Fault{.pass_first = first, .close_without_reply = true});
    }
    armed_ = kind != FaultKind::None;
  }

  // Runs a command on the running engine, starting it when needed.
  std::string run(const std::string& command) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!running_ && !start()) continue;
      auto answer = process_->step(command, kill_when());
      if (answer) return *answer;
      died();
    }
    ADD_FAILURE() << "the engine kept dying at: " << command;
    return "";
  }

  // Uploads through upload_now, as the socket does; an upload that fails is
  // tried again after every later step until it succeeds.
  void upload(const fs::path& path, const std::optional<std::string>& item,
              const std::optional<std::string>& folder) {
    std::ostringstream line;
    line << "upload " << std::quoted(path.string()) << " " << item.value_or("-") << " "
         << folder.value_or("-");
    uploads_.push_back(line.str());
    retry_uploads();
  }

  void sync() {
    run("sync");
    retry_uploads();
  }

  void stop() {
    if (running_) process_->quit();
    running_ = false;
  }

  // Ends the fault; yields whether it fired.
  bool clear() {
    stop();
    if (kind_ == FaultKind::StoreWriteFails || kind_ == FaultKind::KillAtStoreWrite) {
      fired_ |= disarm_write_fault(world_.db_path());
    } else if (kind_ != FaultKind::None) {
      fired_ |= world_.quilo->requests().size() >= static_cast<std::size_t>(n_);
      world_.quilo->clear_faults();
      world_.quilo->clear_request_limit();
    }
    armed_ = false;
    return fired_;
  }

  [[nodiscard]] bool uploads_done() const { return uploads_.empty(); }
  void retry_uploads() {
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      it = run(*it) == "ok" ? uploads_.erase(it) : std::next(it);
    }
  }

 private:
  bool start() {
    process_.emplace();
    if (process_->start(world_, kill_when())) {
      running_ = true;
      return true;
    }
    died();
    return false;
  }

  std::function<bool()> kill_when() {
    if (!armed_ || kind_ != FaultKind::KillAtRequest) return {};
    return [this] { return world_.quilo->requests().size() >= static_cast<std::size_t>(n_); };
  }

  void died() {
    running_ = false;
    process_.reset();
    if (!armed_) return;
    // A kill is the fault: the engine restarts without it.
    if (kind_ == FaultKind::KillAtStoreWrite) {
      disarm_write_fault(world_.db_path());
      fired_ = true;
    }
    if (kind_ == FaultKind::KillAtRequest) {
      fired_ = true;
      world_.quilo->clear_faults();
    }
    armed_ = false;
  }

  World& world_;
  FaultKind kind_;
  int n_;
  bool armed_ = false;
  bool fired_ = false;
  bool running_ = false;
  std::optional<EngineProcess> process_;
  std::vector<std::string> uploads_;
};

// What a run ends in, with the clash markers (which carry ULIDs, and the
// service hands those out in request order) written as "(*)".
struct Outcome {
  Tree files;
  std::map<std::string, std::string> rows;  // local path -> name, version, checksum
  std::vector<std::string> conflicts;       // local path and name
  Tree server;
};

std::string unmarked(const std::string& text) {
  static const std::regex marker(" \\([0-9A-Z]{6}\\)");
  return std::regex_replace(text, marker, " (*)");
}

Outcome outcome_of(World& world) {
  Outcome outcome;
  for (const auto& [path, content] : world.local_tree()) outcome.files[unmarked(path)] += content;
  auto store = zavo_state::store::Store::open(world.db_path(), world.clock).value();
  const auto relative = [&](const std::string& path) {
    return path.empty() ? std::string("<none>") : unmarked(fs::relative(path, world.root).string());
  };
  const auto rows = store.list_items().value();
  for (const auto& row : rows) {
    outcome.rows[relative(row.local_path)] +=
        row.name + " v" + std::to_string(row.version_number) + " " + row.sha256.value_or("-") + ";";
  }
  const auto conflicts = store.list_open_conflicts().value();
  for (const auto& conflict : conflicts) {
    outcome.conflicts.push_back(relative(conflict.local_path) + " " + unmarked(conflict.name));
  }
  std::sort(outcome.conflicts.begin(), outcome.conflicts.end());
  // By path, each item's content: two items at one path both show.
  std::map<std::string, zavo_testing::quilo::Folder> folders;
  for (auto& folder : world.quilo->folders()) folders[folder.ulid] = folder;
  for (const auto& item : world.quilo->items()) {
    outcome.server[World::server_path(folders, item)] += item.current().content.all() + ";";
  }
  return outcome;
}

// The local edits of the scenario, each of which must survive somewhere.
const std::vector<std::string> kLocalEdits = {
    "keep, edited here",       "made here",
    "edit, changed here",      "mine",
    "clash, made here",        "stable, changed while stopped",
    "s, changed while stopped"};

// The scenario; yields whether the fault fired.
bool run_scenario(World& world, FaultKind kind, int n) {
  auto& quilo = *world.quilo;
  const auto docs = quilo.add_folder("Docs", std::nullopt);
  const auto sub = quilo.add_folder("Sub", docs);
  const auto swap = quilo.add_folder("Swap", std::nullopt);
  const auto ren = quilo.add_folder("Ren", std::nullopt);
  const auto old = quilo.add_folder("Old", std::nullopt);
  const auto stopped = quilo.add_folder("Stopped", docs);
  const auto a = quilo.add_item("a.txt", docs, Content::bytes("alpha"));
  const auto keep = quilo.add_item("keep.txt", docs, Content::bytes("keep"));
  const auto edit = quilo.add_item("edit.txt", docs, Content::bytes("edit"));
  const auto stable = quilo.add_item("stable.txt", docs, Content::bytes("stable"));
  const auto b = quilo.add_item("b.txt", sub, Content::bytes("beta"));
  const auto c = quilo.add_item("c.txt", sub, Content::bytes("gamma"));
  const auto x = quilo.add_item("x.txt", swap, Content::bytes("ex"));
  const auto y = quilo.add_item("y.txt", swap, Content::bytes("why"));
  const auto r = quilo.add_item("r.txt", ren, Content::bytes("r"));
  quilo.add_item("o.txt", old, Content::bytes("o"));
  quilo.add_item("s.txt", stopped, Content::bytes("s"));

  // The user's files land before the fault is armed: edits of files that
  // never arrived would be other edits (the engine rightly keeps them as
  // conflict copies). Faults in the first run are the other loop's.
  Driver engine(world, kind, n);
  engine.sync();
  engine.arm();

  // Local edits: one sent, one new file sent, one kept from the engine,
  // files the engine never saw.
  write_file(world.root / "Docs" / "keep.txt", "keep, edited here");
  engine.upload(world.root / "Docs" / "keep.txt", keep, std::nullopt);
  write_file(world.root / "Docs" / "new-local.txt", "made here");
  engine.upload(world.root / "Docs" / "new-local.txt", std::nullopt, docs);
  write_file(world.root / "Docs" / "edit.txt", "edit, changed here");
  write_file(world.root / "Docs" / "mine.txt", "mine");
  write_file(world.root / "Docs" / "clash.txt", "clash, made here");

  // Server changes while the engine runs.
  quilo.add_version(edit, Content::bytes("edit, server"));
  quilo.add_item("clash.txt", docs, Content::bytes("clash, server"));
  quilo.add_item("d.txt", docs, Content::bytes("delta"));
  quilo.rename_item(a, "a2.txt");
  quilo.move_item(b, docs);
  quilo.delete_item(c);
  quilo.rename_item(x, "tmp.txt");
  quilo.rename_item(y, "x.txt");
  quilo.rename_item(x, "y.txt");
  quilo.rename_folder(ren, "Ren2");
  quilo.delete_folder(old);
  engine.sync();
  engine.sync();
  engine.stop();

  // Changes while the engine is stopped: among them a folder deleted on the
  // server with a file edited here inside it, which the start's folder
  // refresh keeps aside as a conflict.
  quilo.add_item("born.txt", docs, Content::bytes("born"));
  write_file(world.root / "Docs" / "Stopped" / "s.txt", "s, changed while stopped");
  quilo.delete_folder(stopped);
  quilo.rename_item(a, "a3.txt");
  quilo.add_version(r, Content::bytes("r, second"));
  write_file(world.root / "Docs" / "stable.txt", "stable, changed while stopped");
  quilo.add_version(stable, Content::bytes("stable, server"));
  engine.sync();
  engine.sync();

  const bool fired = engine.clear();
  // Catching up: failed jobs are due again, and the uploads go through.
  world.clock.advance(std::chrono::hours(48));
  engine.run("advance " + std::to_string(48 * 3600));
  engine.sync();
  engine.sync();
  engine.retry_uploads();
  engine.sync();
  EXPECT_TRUE(engine.uploads_done());
  engine.stop();
  return fired;
}

// The first ten n of each kind, then every stride-th one: a run costs
// about a second, and the loop must stay within a few minutes on a small CI
// machine. A scenario makes about 190 store writes and 50 requests after
// the fault is armed; writes are sampled every 5th, requests every 2nd.
// ZAVO_FAULT_STRIDE=1 runs every n (about ten minutes in all).
int fault_stride(FaultKind kind) {
  if (const char* text = std::getenv("ZAVO_FAULT_STRIDE")) return std::max(1, std::atoi(text));
  return kind == FaultKind::StoreWriteFails || kind == FaultKind::KillAtStoreWrite ? 5 : 2;
}

class FaultLoop : public ::testing::TestWithParam<FaultKind> {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    World world;
    run_scenario(world, FaultKind::None, 0);
    reference_ = outcome_of(world);
  }
  static std::optional<Outcome> reference_;
};
std::optional<Outcome> FaultLoop::reference_;

TEST(FaultFreeRun, EndsInTheServersStateWithEveryLocalEditKept) {
  std::signal(SIGPIPE, SIG_IGN);
  World world;
  run_scenario(world, FaultKind::None, 0);
  const Tree local = world.local_tree();
  // Every server item is at its place, and every local edit is somewhere:
  // in place, or under its clash-marked name.
  for (const auto& [path, content] : world.server_tree()) {
    EXPECT_EQ(local.contains(path) ? local.at(path) : "<missing>", content) << path;
  }
  for (const auto& edit : kLocalEdits) {
    EXPECT_TRUE(std::any_of(local.begin(), local.end(), [&](const auto& file) {
      return file.second == edit;
    })) << edit;
  }
  EXPECT_EQ(world.stored_paths(), world.server_paths());
  const auto outcome = outcome_of(world);
  EXPECT_EQ(outcome.conflicts.size(), 4u);
}

TEST_P(FaultLoop, EveryFaultedRunEndsInTheStateOfTheFaultFreeRun) {
  ASSERT_TRUE(reference_);
  g_write_faults_in_transaction = 0;
  g_write_faults_in_job_batch = 0;
  const int stride = fault_stride(GetParam());
  const char* from = std::getenv("ZAVO_FAULT_FROM");  // to look at one run
  // One faulted run; yields whether the fault fired and the loop goes on.
  const auto faulted_run = [&](int n) {
    SCOPED_TRACE(describe(GetParam()) + std::to_string(n) + " counting " + g_write_fault_only);
    World world;
    const bool fired = run_scenario(world, GetParam(), n);
    const Outcome outcome = outcome_of(world);
    EXPECT_EQ(outcome.files, reference_->files);
    EXPECT_EQ(outcome.rows, reference_->rows);
    EXPECT_EQ(outcome.conflicts, reference_->conflicts);
    EXPECT_EQ(outcome.server, reference_->server);
    return fired && !::testing::Test::HasFailure();
  };
  int n = from ? std::atoi(from) : 1;
  while (faulted_run(n) && n <= 2000) n += n < 10 ? 1 : stride;
  std::printf("%s: the fault fired up to n = %d (stride %d)\n", describe(GetParam()), n - 1,
              stride);
  if (GetParam() != FaultKind::StoreWriteFails && GetParam() != FaultKind::KillAtStoreWrite) return;
  // The sampled writes above may miss the few that matter most, so the
  // fault also strikes at each of these writes made inside a transaction,
  // in turn: a job's completion recorded inside a batch of jobs (the next
  // drain runs the batch again), and an item row or a folder row removed
  // inside a batch or a folder refresh (a refresh that keeps a local copy
  // aside must have recorded its conflict before the file moved).
  for (const char* only : {"jobs_UPDATE", "items_DELETE", "folders_DELETE"}) {
    g_write_fault_only = only;
    n = 1;
    while (faulted_run(n) && n <= 200) ++n;
    std::printf("%s: at %s inside transactions, the fault fired up to n = %d\n",
                describe(GetParam()), only, n - 1);
  }
  g_write_fault_only = "-";
  // A fault at a store write must have struck inside a page's transaction,
  // whose rollback the next poll or reconcile makes good, and inside a batch
  // of jobs.
  EXPECT_GT(g_write_faults_in_transaction, 0);
  EXPECT_GT(g_write_faults_in_job_batch, 0);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, FaultLoop,
                         ::testing::Values(FaultKind::StoreWriteFails, FaultKind::RequestFails,
                                           FaultKind::RequestsThrottled,
                                           FaultKind::KillAtStoreWrite, FaultKind::KillAtRequest,
                                           FaultKind::LostReply),
                         [](const auto& info) {
                           switch (info.param) {
                             case FaultKind::StoreWriteFails:
                               return std::string("StoreWriteFails");
                             case FaultKind::RequestFails:
                               return std::string("RequestFails");
                             case FaultKind::RequestsThrottled:
                               return std::string("RequestsThrottled");
                             case FaultKind::KillAtStoreWrite:
                               return std::string("KillAtStoreWrite");
                             case FaultKind::KillAtRequest:
                               return std::string("KillAtRequest");
                             default:
                               return std::string("LostReply");
                           }
                         });

}  // namespace
}  // namespace zavo_sync::engine::testing
