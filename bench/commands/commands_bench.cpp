// The settings window's poll while the engine syncs: get_status, get_settings
// and get_activity_log called together, 300 times, through the dispatcher's
// table (arguments, body, reply text), on an account with 100,000 items and
// 100,000 jobs whose engine is applying 100,000 change events from the fake
// service (the tree and the changes of bench/engine, in a child process).
//
// Beside them, in the same run and the same moments: the engine's status with
// its JSON (what get_status costs without the frame) and the activity log's
// query through raw sqlite3 on a connection of its own.
//
// Prints p50 and p99 per command, for the three together (until the last of
// them answered) and for the references, and how many of the 300 polls ran
// while the engine was still applying changes. Target: p99 of the three
// together at most 50 ms. Exits with 1 when it is missed.
//
//   cmake --preset release && cmake --build --preset release --target commands_bench
//   build/release/bench/commands/commands_bench [--items N] [--folders N] [--events N] [--polls N]
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/commands/status.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"
#include "zavo_bench/busy.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_bench/raw_db.hpp"
#include "zavo_bench/service_process.hpp"
#include "zavo_core/task_pool.hpp"
#include "zavo_platform/fileprovider.hpp"
#include "zavo_state/store.hpp"
#include "zavo_state/store_sql.hpp"
#include "zavo_sync/status.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = QuiloRuzorur::commands;
namespace context = QuiloRuzorur::context;
namespace settings = QuiloRuzorur::settings;
using Clock = std::chrono::steady_clock;
using zavo_bench::check;
using zavo_bench::die;
using zavo_bench::must;

constexpr double kTargetP99Ms = 50;
constexpr auto kSyncWait = std::chrono::minutes(30);

struct Options {
  zavo_bench::ServiceShape shape;
  int jobs = 100'000;
  int polls = 300;
};

Options parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      die("usage: commands_bench [--items N] [--folders N] [--events N] [--polls N]");
    const int value = std::stoi(argv[++i]);
    if (arg == "--items") {
      options.shape.items = value;
    } else if (arg == "--folders") {
      options.shape.folders = value;
    } else if (arg == "--events") {
      options.shape.events = value;
    } else if (arg == "--polls") {
      options.polls = value;
    } else {
      die("unknown option " + arg);
    }
  }
  return options;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

// 100,000 finished jobs in the account's database, written before the
// account opens (finished, so the engine leaves them alone).
void seed_jobs(const fs::path& db, int count) {
  zavo_bench::RawDb raw(db);
  check(sqlite3_exec(raw.handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* insert = raw.prepare(
      "INSERT INTO jobs(kind, payload, state, attempts, next_attempt_at, created_at, last_error) "
      "VALUES('download', ?, 'done', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL)");
  for (int i = 0; i < count; ++i) {
    zavo_bench::bind_text(insert, 1,
                          R"({"kind":"download","item_ulid":"01HZ)" + std::to_string(i) + "\"}");
    zavo_bench::run(insert, "insert job");
  }
  check(sqlite3_exec(raw.handle(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
}

// The reference of get_activity_log: its query through raw sqlite3.
class RawJobs {
 public:
  explicit RawJobs(const fs::path& db)
      : raw_(db), query_(raw_.prepare(zavo_state::store::sql::kRecentJobs)) {}
  std::size_t read() {
    sqlite3_bind_int64(query_, 1, 100);
    std::size_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(query_) == SQLITE_ROW) {
      ++rows;
      bytes +=
          zavo_bench::column_text(query_, 1).size() + zavo_bench::column_text(query_, 3).size();
    }
    sqlite3_reset(query_);
    check(bytes > 0 || rows == 0, "rows read");
    return rows;
  }

 private:
  zavo_bench::RawDb raw_;
  sqlite3_stmt* query_;
};

struct Samples {
  std::string name;
  std::vector<double> ms;
};

fs::path make_home() {
  char pattern[] = "/tmp/zavo-commands-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  return home;
}

// Has the service build its tree; returns the cursor the tree ends at.
std::int64_t build_tree(const Options& options, const zavo_bench::Service& service) {
  std::printf("commands_bench: %d items in %d folders, %d jobs, %d change events, %d polls\n",
              options.shape.items, options.shape.folders, options.jobs, options.shape.events,
              options.polls);
  std::fflush(stdout);
  const auto built = Clock::now();
  const auto [tree_from, tree_to] = service.command("tree");
  (void)tree_from;
  std::printf("service tree built in %.1f s\n", ms_since(built) / 1000);
  return tree_to;
}

// The account's file-provider domain on the stand-in, with a root folder reported for it.
void register_domain(const fs::path& home) {
  context::install_file_provider(
      std::make_shared<QuiloRuzorur::fileprovider::NativeFileProvider>());
  if (auto registered = context::file_provider()->register_domain("primary", "Quilo");
      !registered) {
    die("register domain: " + registered.error());
  }
  zavo_platform::fileprovider::DomainManager manager;
  std::promise<void> reported;
  manager.report_storage(context::domain_identifier("primary"),
                         {home / "Library" / "CloudStorage" / "Quilo", std::nullopt},
                         [&reported](auto) { reported.set_value(); });
  reported.get_future().wait();
}

struct OpenedAccount {
  std::shared_ptr<context::AppContext> shared;
  context::AccountRuntime runtime;
};

// The account as the start-up opens it, with its token, its file-provider
// domain on the stand-in and a root folder reported for it.
OpenedAccount open_primary(const zavo_bench::Service& service, const fs::path& home,
                           settings::MemoryKeychain& keychain) {
  settings::Settings config = settings::Settings::first_start();
  auto& account = config.accounts.front();
  account.api_base_url = service.base_url();
  account.sync_root = home / "Quilo Ruzorur";
  account.poll_interval_secs = 5;
  config.apply_active_account();
  auto shared = std::make_shared<context::AppContext>(config);
  must(settings::store_token(keychain, "primary", zavo_bench::kServiceToken), "token");
  register_domain(home);
  auto runtime =
      must(context::open_account(*shared, account, zavo_bench::kServiceToken), "open account");
  shared->activate(runtime);
  return {std::move(shared), std::move(runtime)};
}

void wait_for_reconcile(const context::AccountRuntime& runtime, std::int64_t tree_to) {
  const auto reconcile_start = Clock::now();
  while (runtime.engine.status().cursor < tree_to) {
    if (Clock::now() - reconcile_start > kSyncWait) die("the initial reconcile did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("initial reconcile done in %.1f s\n", ms_since(reconcile_start) / 1000);
}

QuiloRuzorur::shell::CommandTable make_table(const std::shared_ptr<context::AppContext>& shared,
                                             const settings::MemoryKeychain& keychain) {
  commands::Environment environment;
  environment.context = [shared](const QuiloRuzorur::shell::AppHandle&) { return shared; };
  environment.desktop = [](const QuiloRuzorur::shell::AppHandle&) {
    // The three read commands use none of the desktop.
    return std::shared_ptr<const commands::Desktop>(
        std::make_shared<commands::testing::RecordingDesktop>());
  };
  environment.keychain = [&keychain]() -> const settings::Keychain& { return keychain; };
  return commands::command_table(commands::settings_commands(), environment);
}

// Runs one command as the window calls it; returns its time in ms.
double timed_call(const QuiloRuzorur::shell::CommandTable& table,
                  const QuiloRuzorur::shell::AppHandle& no_app, const char* name) {
  const QuiloRuzorur::shell::CommandCall call{name, nlohmann::json::object(), "settings",
                                              "quilo://localhost/index.html"};
  const auto start = Clock::now();
  const auto reply = table.find(name)->run(no_app, call);
  if (!reply) die(std::string(name) + ": " + reply.error());
  const std::string text = reply->dump();
  check(!text.empty(), name);
  return ms_since(start);
}

// One poll of the window: the three commands side by side, then the references.
void poll_once(const QuiloRuzorur::shell::CommandTable& table,
               const QuiloRuzorur::shell::AppHandle& no_app, const context::AccountRuntime& runtime,
               RawJobs& raw_jobs, zavo_core::TaskPool& pool, std::vector<Samples>& samples) {
  // On the threads of a pool, as the shell runs them side by side.
  const auto start = Clock::now();
  std::promise<double> status;
  std::promise<double> view;
  std::promise<double> log;
  pool.spawn([&] { status.set_value(timed_call(table, no_app, "get_status")); });
  pool.spawn([&] { view.set_value(timed_call(table, no_app, "get_settings")); });
  pool.spawn([&] { log.set_value(timed_call(table, no_app, "get_activity_log")); });
  samples[0].ms.push_back(status.get_future().get());
  samples[1].ms.push_back(view.get_future().get());
  samples[2].ms.push_back(log.get_future().get());
  samples[3].ms.push_back(ms_since(start));

  auto reference = Clock::now();
  const std::string status_text = zavo_sync::engine::to_json(runtime.engine.status()).dump();
  check(!status_text.empty(), "status text");
  samples[4].ms.push_back(ms_since(reference));
  reference = Clock::now();
  check(raw_jobs.read() == 100, "raw jobs");
  samples[5].ms.push_back(ms_since(reference));
}

// Prints the figures; true when the target was met.
bool report(const std::vector<Samples>& samples, int while_syncing, int polls) {
  std::printf("\n%-30s %10s %10s\n", "call", "p50 ms", "p99 ms");
  for (const auto& s : samples) {
    std::printf("%-30s %10.3f %10.3f\n", s.name.c_str(), percentile(s.ms, 0.5),
                percentile(s.ms, 0.99));
  }
  const double p99 = percentile(samples[3].ms, 0.99);
  const bool met = p99 <= kTargetP99Ms;
  std::printf("polls while the engine was applying changes: %d of %d\n", while_syncing, polls);
  std::printf("p99 of the three together: %.3f ms (target <= %.0f ms)%s\n", p99, kTargetP99Ms,
              met ? "" : "  (missed)");
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  std::fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  const Options options = parse_args(argc, argv);
  // The service process is forked before this process starts any thread.
  zavo_bench::Service service(options.shape);
  spdlog::set_level(spdlog::level::warn);
  const fs::path home = make_home();
  const std::int64_t tree_to = build_tree(options, service);

  const fs::path db = must(settings::state_db_path("primary"), "database path");
  seed_jobs(db, options.jobs);

  settings::MemoryKeychain keychain;
  const auto [shared, runtime] = open_primary(service, home, keychain);

  // The initial reconcile of the whole tree first.
  wait_for_reconcile(runtime, tree_to);

  // Then the changes, which the engine applies while the window polls.
  const auto [changes_from, changes_to] = service.command("changes 0");
  (void)changes_from;
  runtime.engine.sync_now();

  const auto table = make_table(shared, keychain);
  const QuiloRuzorur::shell::AppHandle no_app(nullptr);
  {
    // The settings view must come from the file-provider root, as on a Mac.
    const auto view = commands::get_settings(*shared, keychain);
    check(view["files_path_is_managed"].get<bool>() && view["paired"].get<bool>(), "settings view");
  }
  RawJobs raw_jobs(db);
  zavo_core::TaskPool pool(3);
  std::vector<Samples> samples = {{"get_status", {}},
                                  {"get_settings", {}},
                                  {"get_activity_log", {}},
                                  {"the three together", {}},
                                  {"ref: Engine::status + JSON", {}},
                                  {"ref: jobs query, raw sqlite3", {}}};
  int while_syncing = 0;
  for (int poll = 0; poll < options.polls; ++poll) {
    if (runtime.engine.status().cursor < changes_to) ++while_syncing;
    poll_once(table, no_app, runtime, raw_jobs, pool, samples);
  }
  const bool met = report(samples, while_syncing, options.polls);

  if (!runtime.shut_down(std::chrono::minutes(2))) std::printf("the engine did not stop\n");
  context::install_file_provider(nullptr);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return met ? 0 : 1;
}
