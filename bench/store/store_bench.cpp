// Store against raw SQLite: each workload runs once through zavo_state's
// Store and once as a reference loop that runs the same SQL through raw
// sqlite3 prepared statements (same file settings, same bound values, same
// rows read into the same records). The upserts run twice: every row its own
// commit (a store call alone), and one transaction per page of 100 rows (a
// Store::transaction, BEGIN IMMEDIATE ... COMMIT for the reference). The
// summary prints store speed / raw speed per workload (target: at least
// 0.8), the bytes written to disk per upserted item by each side
// (/proc/self/io write_bytes, the closing checkpoint included) and the
// database bytes per item (target: at most 1 KiB). An upsert run's time
// ends when its database is closed, so every checkpoint is counted. Last, a long index written
// in pages back to back beside a writer on another thread: the log's largest
// size against its bound (target: at most 2x) and that writer's longest wait
// (target: at most 1 s; the same writer alone is printed beside it).
//
//   cmake --preset release && cmake --build --preset release --target store_bench
//   build/release/bench/store/store_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zavo_bench/busy.hpp"
#include "zavo_bench/raw_db.hpp"
#include "zavo_state/store.hpp"
#include "zavo_state/store_sql.hpp"

namespace {

namespace fs = std::filesystem;
using zavo_bench::bind_text;
using zavo_bench::check;
using zavo_bench::column_optional;
using zavo_bench::column_text;
using zavo_bench::must;
using zavo_bench::RawDb;
using zavo_state::store::ItemRecord;
using zavo_state::store::Store;
using zavo_state::store::Timestamp;
using namespace zavo_state::store::sql;

constexpr int kItems = 100'000;
constexpr int kPageRows = 100;  // rows per transaction in the paged upserts

// ---- data ----

std::string ulid_like(std::uint64_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string text = "01HZX";
  std::mt19937_64 random(n);
  while (text.size() < 26) text.push_back(kAlphabet[random() % 32]);
  return text;
}

// The i-th file of a tree of folders with 100 files each, as the engine
// records it after listing its folder.
ItemRecord tree_item(int i) {
  const Timestamp base{std::chrono::seconds{1'717'000'000}};
  int folder = i / 100;
  ItemRecord item;
  item.ulid = ulid_like(i);
  item.name = "Dokument " + std::to_string(i) + ".pdf";
  item.folder_ulid = ulid_like(1'000'000 + folder);
  item.local_path =
      "/Users/anna/Quilo Ruzorur/Projekte/Ordner " + std::to_string(folder) + "/" + item.name;
  item.version_number = 1 + i % 7;
  item.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
  item.size = 10'000 + i;
  item.mtime_unix = 1'717'000'000 + i;
  item.updated_at = base + std::chrono::milliseconds(std::int64_t{i} * 37);
  return item;
}

// The items of a tree of 1,000 folders with 100 files each.
const std::vector<ItemRecord>& items() {
  static const std::vector<ItemRecord> all = [] {
    std::vector<ItemRecord> records;
    records.reserve(kItems);
    for (int i = 0; i < kItems; ++i) records.push_back(tree_item(i));
    return records;
  }();
  return all;
}

// ---- files ----

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zavo-store-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::uintmax_t database_bytes(const fs::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto size = fs::file_size(db.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

Store open_store(const fs::path& db) { return must(Store::open(db), "open"); }

std::optional<ItemRecord> raw_get_by_path(sqlite3_stmt* s, const std::string& path) {
  bind_text(s, 1, path);
  std::optional<ItemRecord> found;
  if (sqlite3_step(s) == SQLITE_ROW) {
    ItemRecord item;
    item.ulid = column_text(s, 0);
    item.name = column_text(s, 1);
    item.folder_ulid = column_optional(s, 2);
    item.local_path = column_text(s, 3);
    item.version_number = sqlite3_column_int64(s, 4);
    item.sha256 = column_optional(s, 5);
    item.size = sqlite3_column_int64(s, 6);
    item.mtime_unix = sqlite3_column_int64(s, 7);
    if (sqlite3_column_type(s, 8) != SQLITE_NULL)
      item.locked_by_user_id = sqlite3_column_int64(s, 8);
    item.updated_at = zavo_state::store::parse_store_time(column_text(s, 9), Timestamp{});
    found = std::move(item);
  }
  sqlite3_reset(s);
  return found;
}

void raw_rewrite(sqlite3_stmt* folders, sqlite3_stmt* items, const std::string& old_prefix,
                 const std::string& new_prefix) {
  std::string trimmed = old_prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string below = trimmed + "/";
  std::string past_below = trimmed + "0";
  for (sqlite3_stmt* s : {folders, items}) {
    bind_text(s, 1, new_prefix);
    bind_text(s, 2, old_prefix);
    bind_text(s, 3, below);
    bind_text(s, 4, past_below);
    zavo_bench::run(s, "raw rewrite");
  }
}

// Bytes this process has caused to be written to disk so far.
std::uint64_t written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("write_bytes:")) return std::stoull(line.substr(12));
  }
  return 0;
}

// ---- workloads ----

// Database bytes per item after the store's upserts (file closed, log folded in).
double g_bytes_per_item = 0;
// Bytes written to disk per item by each upsert workload's runs.
std::map<std::string, std::vector<double>> g_written_per_item;

// Whether the upserts commit each row or each page of kPageRows rows.
enum class Commits { PerRow, PerPage };

void upsert_through_store(benchmark::State& state, Commits commits, const char* name) {
  const auto& all = items();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    fs::path db = dir.path() / "state.db";
    std::optional<Store> store = open_store(db);
    const std::uint64_t written = written_bytes();
    state.ResumeTiming();
    for (std::size_t start = 0; start < all.size(); start += kPageRows) {
      std::optional<zavo_state::store::Transaction> page;
      if (commits == Commits::PerPage) page.emplace(must(store->transaction(), "begin"));
      const std::size_t end = std::min(all.size(), start + kPageRows);
      for (std::size_t i = start; i < end; ++i)
        check(store->upsert_item(all[i]).has_value(), "upsert");
      if (page) check(page->commit().has_value(), "commit");
    }
    // The close is timed: the last connection folds the log in, and the
    // checkpoints the store ran on a thread of its own meanwhile end here.
    store.reset();
    state.PauseTiming();
    g_written_per_item[name].push_back(static_cast<double>(written_bytes() - written) / kItems);
    if (commits == Commits::PerRow) {
      g_bytes_per_item = static_cast<double>(database_bytes(db)) / kItems;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void upsert_raw(benchmark::State& state, Commits commits, const char* name) {
  const auto& all = items();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    fs::path db = dir.path() / "state.db";
    std::optional<RawDb> raw(std::in_place, db);
    sqlite3_stmt* upsert = raw->prepare(kUpsertItem);
    const auto exec = [&](const char* sql) {
      check(sqlite3_exec(raw->handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    };
    const std::uint64_t written = written_bytes();
    state.ResumeTiming();
    for (std::size_t start = 0; start < all.size(); start += kPageRows) {
      if (commits == Commits::PerPage) exec(kBeginImmediate);
      const std::size_t end = std::min(all.size(), start + kPageRows);
      for (std::size_t i = start; i < end; ++i) zavo_bench::upsert_item(upsert, all[i]);
      if (commits == Commits::PerPage) exec(kCommit);
    }
    raw.reset();  // timed, as the store's close is
    state.PauseTiming();
    g_written_per_item[name].push_back(static_cast<double>(written_bytes() - written) / kItems);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// 100,000 upserts into a fresh database: each its own statement and commit,
// or one transaction per page of 100, as the engine records items while it
// lists folders.
void BM_UpsertItems_Store(benchmark::State& state) {
  upsert_through_store(state, Commits::PerRow, "UpsertItems store");
}
void BM_UpsertItems_Raw(benchmark::State& state) {
  upsert_raw(state, Commits::PerRow, "UpsertItems raw");
}
void BM_UpsertPages_Store(benchmark::State& state) {
  upsert_through_store(state, Commits::PerPage, "UpsertPages store");
}
void BM_UpsertPages_Raw(benchmark::State& state) {
  upsert_raw(state, Commits::PerPage, "UpsertPages raw");
}

// One database holding the 100,000 items, shared by the lookups and the
// rewrites (which rename back and forth, an even number of times per run), and
// the paths to look up in a shuffled order. Filled in one transaction, as
// setup is not what is measured.
struct Filled {
  TempDir dir;
  fs::path db = dir.path() / "state.db";
  std::vector<std::string> paths;
  Filled() {
    RawDb raw(db);
    check(sqlite3_exec(raw.handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* upsert = raw.prepare(kUpsertItem);
    for (const auto& item : items()) {
      zavo_bench::upsert_item(upsert, item);
      paths.push_back(item.local_path);
    }
    check(sqlite3_exec(raw.handle(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    std::shuffle(paths.begin(), paths.end(), std::mt19937_64(7));
  }
};

const Filled& filled_db() {
  static const Filled filled;
  return filled;
}

void BM_LookupByPath_Store(benchmark::State& state) {
  const Filled& filled = filled_db();
  Store store = open_store(filled.db);
  size_t next = 0;
  for (auto _ : state) {
    auto found = store.get_item_by_path(filled.paths[next++ % filled.paths.size()]);
    check(found && *found, "lookup");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupByPath_Raw(benchmark::State& state) {
  const Filled& filled = filled_db();
  RawDb raw(filled.db);
  sqlite3_stmt* lookup = raw.prepare(kGetItemByPath);
  size_t next = 0;
  for (auto _ : state) {
    auto found = raw_get_by_path(lookup, filled.paths[next++ % filled.paths.size()]);
    check(found.has_value(), "raw lookup");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// A renamed top folder: every one of the 100,000 item paths moves; each
// iteration renames back and forth.
const std::string kOldTop = "/Users/anna/Quilo Ruzorur/Projekte";
const std::string kNewTop = "/Users/anna/Quilo Ruzorur/Projekte 2024";

void BM_RewritePrefix_Store(benchmark::State& state) {
  const Filled& filled = filled_db();
  Store store = open_store(filled.db);
  bool forward = true;
  for (auto _ : state) {
    check(forward ? store.rewrite_path_prefix(kOldTop, kNewTop).has_value()
                  : store.rewrite_path_prefix(kNewTop, kOldTop).has_value(),
          "rewrite");
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_RewritePrefix_Raw(benchmark::State& state) {
  const Filled& filled = filled_db();
  RawDb raw(filled.db);
  sqlite3_stmt* folders = raw.prepare(kRewriteFolderPrefix);
  sqlite3_stmt* items_statement = raw.prepare(kRewriteItemPrefix);
  bool forward = true;
  for (auto _ : state) {
    if (forward) {
      raw_rewrite(folders, items_statement, kOldTop, kNewTop);
    } else {
      raw_rewrite(folders, items_statement, kNewTop, kOldTop);
    }
    forward = !forward;
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Each workload runs several times, the store's and the raw runs interleaved
// at random (see main), and the summary compares medians, so that other load
// on the machine weighs on both sides alike.
BENCHMARK(BM_UpsertItems_Store)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_UpsertItems_Raw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_UpsertPages_Store)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_UpsertPages_Raw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_LookupByPath_Store)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_LookupByPath_Raw)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_RewritePrefix_Store)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_RewritePrefix_Raw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->UseRealTime();

// Prints the usual table and keeps every run's time per iteration.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      auto& times = times_[name.substr(0, name.find('/'))];
      times.real.push_back(run.GetAdjustedRealTime());
      times.cpu.push_back(run.GetAdjustedCPUTime());
    }
  }
  // Returns whether every target was met.
  bool PrintSummary() const {
    // Real time is what counts; CPU time is printed beside it because other
    // load on the machine disturbs it far less.
    std::printf("\nstore speed / raw speed, medians (target >= 0.8 in real time):\n");
    std::printf("  %-14s %9s %9s\n", "workload", "real", "cpu");
    bool all_met = true;
    for (const char* workload : {"UpsertItems", "UpsertPages", "LookupByPath", "RewritePrefix"}) {
      auto store = times_.find(std::string("BM_") + workload + "_Store");
      auto raw = times_.find(std::string("BM_") + workload + "_Raw");
      if (store == times_.end() || raw == times_.end()) continue;
      double ratio = median(raw->second.real) / median(store->second.real);
      double cpu_ratio = median(raw->second.cpu) / median(store->second.cpu);
      all_met = all_met && ratio >= 0.8;
      std::printf("  %-14s %9.3f %9.3f\n", workload, ratio, cpu_ratio);
    }
    if (!g_written_per_item.empty()) {
      std::printf("bytes written to disk per upserted item, medians:\n");
      for (const auto& [name, values] : g_written_per_item) {
        std::printf("  %-18s %9.0f\n", name.c_str(), median(values));
      }
    }
    if (g_bytes_per_item > 0) {
      std::printf("database bytes per item (target <= 1024): %.1f\n", g_bytes_per_item);
      all_met = all_met && g_bytes_per_item <= 1024;
    }
    std::printf("%s\n", all_met ? "all targets met" : "TARGET MISSED");
    return all_met;
  }

 private:
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  struct Times {
    std::vector<double> real;
    std::vector<double> cpu;
  };
  std::map<std::string, Times> times_;
};

// ---- the log, and a writer on another thread, while pages are written ----

// An index of kLongRunItems items written in page transactions of
// kLongRunPageRows rows back to back, nothing between them (the engine with
// its listing running ahead), while a writer on another thread records one
// value every few milliseconds, as a folder decision or a file-provider
// request does. Measured: the log's largest size against the size at which
// it is folded in (target <= 2x), and the writer's longest wait for one call
// (target <= 1 s, beside the same writer's longest wait on an idle store).
// A failed write of the writer misses the target too.
constexpr int kLongRunItems = 200'000;
constexpr int kLongRunPageRows = 200;
constexpr auto kWriterPause = std::chrono::milliseconds(2);
constexpr int kAloneWrites = 500;
// The log file holding kCheckpointPages frames of SQLite's default page size
// (4,096 bytes, which the store keeps), each with its 24-byte header, after
// the 32-byte file header.
constexpr double kLogBoundBytes = 32.0 + kCheckpointPages * (4096.0 + 24.0);

struct WriterTally {
  int writes = 0;
  std::chrono::steady_clock::duration longest{};
  std::string first_failure;
};

struct LongRun {
  std::uintmax_t largest_log = 0;
  double seconds = 0;
  WriterTally writer;
};

std::uintmax_t log_bytes(const fs::path& db) {
  std::error_code ec;
  const auto size = fs::file_size(db.string() + "-wal", ec);
  return ec ? 0 : size;
}

// One single-value write, timed.
void timed_write(const Store& store, WriterTally& tally) {
  const auto start = std::chrono::steady_clock::now();
  auto written = store.set_kv("bench-writer", std::to_string(tally.writes));
  tally.longest = std::max(tally.longest, std::chrono::steady_clock::now() - start);
  ++tally.writes;
  if (!written && tally.first_failure.empty()) tally.first_failure = written.error().full_text();
}

LongRun index_beside_a_writer() {
  TempDir dir;
  const fs::path db = dir.path() / "state.db";
  LongRun run;
  Store store = open_store(db);
  std::atomic<bool> indexing = true;
  std::jthread writer([&run, &indexing, store] {
    while (indexing) {
      timed_write(store, run.writer);
      std::this_thread::sleep_for(kWriterPause);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<ItemRecord> page_items;
  for (int first = 0; first < kLongRunItems; first += kLongRunPageRows) {
    page_items.clear();
    for (int i = first; i < first + kLongRunPageRows; ++i) page_items.push_back(tree_item(i));
    auto page = must(store.transaction(), "begin");
    for (const auto& item : page_items) check(store.upsert_item(item).has_value(), "upsert");
    check(page.commit().has_value(), "commit");
    run.largest_log = std::max(run.largest_log, log_bytes(db));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  indexing = false;
  writer.join();
  return run;
}

WriterTally writer_alone() {
  TempDir dir;
  Store store = open_store(dir.path() / "state.db");
  WriterTally tally;
  for (int n = 0; n < kAloneWrites; ++n) {
    timed_write(store, tally);
    std::this_thread::sleep_for(kWriterPause);
  }
  return tally;
}

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs both and prints them; returns whether the targets were met.
bool report_log_and_writer() {
  const LongRun run = index_beside_a_writer();
  const WriterTally alone = writer_alone();
  constexpr double kMiB = 1024.0 * 1024.0;
  const double log_ratio = static_cast<double>(run.largest_log) / kLogBoundBytes;
  const double longest_ms = milliseconds(run.writer.longest);
  std::printf("\n%d items in pages of %d rows back to back (%.1f s, %.0f items/s):\n",
              kLongRunItems, kLongRunPageRows, run.seconds, kLongRunItems / run.seconds);
  std::printf("  largest log %.1f MiB, bound %.1f MiB: %.2fx (target <= 2)\n",
              static_cast<double>(run.largest_log) / kMiB, kLogBoundBytes / kMiB, log_ratio);
  std::printf(
      "  writer on another thread: longest wait %.1f ms over %d writes, alone %.1f ms over %d "
      "(target <= 1000 ms)\n",
      longest_ms, run.writer.writes, milliseconds(alone.longest), alone.writes);
  for (const auto* failure : {&run.writer.first_failure, &alone.first_failure}) {
    if (!failure->empty()) std::printf("  a write failed: %s\n", failure->c_str());
  }
  const bool met = log_ratio <= 2.0 && longest_ms <= 1000.0 && run.writer.first_failure.empty() &&
                   alone.first_failure.empty();
  std::printf("%s\n", met ? "log and writer targets met" : "LOG OR WRITER TARGET MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  // Interleave the store's and the raw runs unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool met = reporter.PrintSummary();
  met = report_log_and_writer() && met;
  benchmark::Shutdown();
  return met ? 0 : 1;
}
