// The sync engine against a plain client, side by side in one run, on
// loopback against the fake service holding 100,000 items in 1,000 folders
// (a tree three levels deep, 100 items per folder):
//
//   reconcile  Engine::initial_reconcile into a fresh database and sync root
//              vs a plain client: the same pages (folder tree, every item
//              page, cursor) fetched through one reused libcurl handle and
//              the same rows written with raw sqlite3 statements
//   unchanged  the same reconcile again over the unchanged tree
//   events     100,000 server changes applied by poll_changes + drain_jobs,
//              one feed page at a time as the poll cycle does
//              vs the same feed pages and item requests through libcurl and
//              the same row writes through sqlite3
//
// The changes of one round, each on its own item, in shuffled order: 50%
// "item_updated" (a new version), 20% "item_renamed", 10% "item_moved", 10%
// "item_deleted", 10% "item_created". With content mirroring off (the
// engine's setting as delivered) an update or creation costs one item GET and
// an upsert, a rename or move an apply-move job (item GET, folder lookup,
// upsert) and a deletion an apply-delete job (lookup, row removed).
//
// The engine writes what one page brings in one store transaction. Two
// references run the store's own SQL texts through raw sqlite3 on a
// connection set up as the store sets up its own, looking the stored row up
// by ULID wherever the row keeps a stored value (path, checksum): one commits
// every statement on its own, the other one transaction per page (an item
// page, a feed page with its cursor). What the engine does beyond that (its
// job queue rows, the directories it creates, the second tree read and
// folder refresh, the item count after each page and job) is what the
// ratios measure. The engine's listing and item requests run ahead of its
// writes on its request workers, and its store checkpoints on a thread of
// its own; the references do everything on one thread with SQLite's inline
// checkpoints. Each side's run ends when its database is closed, so that
// time and bytes cover all of its checkpoints. The engine's events run
// starts with the item count made, as the start-up reconcile leaves it. A
// third phase repeats the reconcile over the unchanged tree, as every start
// does: the engine against the per-page reference, which rewrites every row.
//
// The fake service runs in a child process, so its memory is not counted as
// ours. Each side runs several rounds, alternating which goes first; medians
// count. After every round the databases must hold the same folder and item
// rows, or the run fails. Prints items (or events) per second, reference
// time / engine time against each reference (target against the per-page
// one >= 0.9), the kilobytes written to disk per item or event
// (/proc/self/io write_bytes; target: the engine at most 1.5 times the
// per-page reference, and at most 2 KB per item over an unchanged tree),
// peak memory of this process during the engine's runs (target <= 100 MB),
// and the engine's peak after each quarter of the events, less SQLite's
// page cache at that moment (must not grow with the number of events).
//
// The page cache is left out of that verdict because it is a cache of fixed
// bound: each store connection keeps up to cache_size pages (16 MiB) of the
// pages it has read, so the cache fills as the events reach rows not read
// before. With 20,000 items every one of a round's 20,000 changes lands on a
// row not touched in that round, and the cache grows through the whole
// round (about 2 MB from the first quarter to the end) without anything
// leaking; with 100,000 events it is full within the first quarter. What is
// left, the engine's own memory, is compared like with like. The page cache
// still counts in the peak, whose target holds.
//
// A plain run then runs again with the service waiting 20 ms before every
// reply (a network's round trip; requests in flight at once overlap their
// waits), on a smaller tree and feed (10,000 items in 100 folders, 2,000
// changes per round) since the references wait out every round trip one
// after the other; the same targets hold there. --latency MS runs one size
// at that latency only. The load average is printed with every summary;
// --busy runs a CPU load on every core beside the benchmark.
//
// --scale runs two sizes one after the other, 100,000 items in 1,000 folders
// and 1,000,000 items in 10,000 folders (one round of 20,000 changes each
// unless --events and --rounds say otherwise), and adds one target: the
// engine's events rate with the larger tree must be at least 0.8 of its rate
// with the smaller, since the cost of a change must not grow with the tree.
//
//   cmake --preset release && cmake --build --preset release --target engine_bench
//   build/release/bench/engine/engine_bench [--items N] [--folders N] [--events N] [--rounds N]
//                                           [--latency MS] [--busy]
//   build/release/bench/engine/engine_bench --scale [--events N] [--rounds N]
#include <curl/curl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "worker.hpp"
#include "zavo_api/client.hpp"
#include "zavo_bench/busy.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_bench/raw_db.hpp"
#include "zavo_bench/service_process.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_core/time.hpp"
#include "zavo_state/store.hpp"
#include "zavo_state/store_sql.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using zavo_api::client::ApiClient;
using zavo_bench::bind_optional;
using zavo_bench::bind_text;
using zavo_bench::check;
using zavo_bench::column_optional;
using zavo_bench::column_text;
using zavo_bench::die;
using zavo_bench::must;
using zavo_bench::Service;
using zavo_state::store::ItemRecord;
using zavo_state::store::Store;
using zavo_sync::engine::Engine;
using zavo_testing::quilo::FakeQuilo;
namespace sql = zavo_state::store::sql;

constexpr const char* kToken = zavo_bench::kServiceToken;
constexpr std::int64_t kPageSize = 100;  // the engine's item page size
// Against the reference that commits one transaction per page.
constexpr double kPageRatioTarget = 0.9;
// Bytes written to disk per item or event: at most this share of the
// per-page reference's.
constexpr double kWriteShareTarget = 1.5;
// A start over an unchanged tree: kilobytes written per item.
constexpr double kUnchangedKbTarget = 2.0;
// The events rate with ten times the items must keep this share of the
// rate with fewer: the cost of a change must not grow with the tree.
constexpr double kScaleTarget = 0.8;
constexpr double kPeakTargetBytes = 100e6;
// The engine's peak after all events, less SQLite's page cache, may exceed
// the same after the first quarter by at most this much (allocator noise).
constexpr double kGrowthAllowanceBytes = 2e6;

struct Config {
  int items = 100'000;
  int folders = 1'000;
  int events = 100'000;
  int rounds = 3;
  int latency_ms = 0;  // the service's wait before every reply
};

// A network's round trip, for the second run of a plain invocation.
constexpr int kNetworkLatencyMs = 20;
// The size of that run: every reference request waits the round trip, one
// after the other, so the tree and the feed are smaller there.
constexpr int kLatencyItems = 10'000;
constexpr int kLatencyFolders = 100;
constexpr int kLatencyEvents = 2'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- memory of this process ----

std::uint64_t status_field(const char* file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  die("no " + std::string(key) + " in " + file);
}
std::uint64_t peak_bytes() { return status_field("/proc/self/status", "VmHWM:") * 1024; }

// Starts a new peak from the memory in use now, after freed heap has gone
// back to the system, so that one side's run does not carry the other's.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double mb(double bytes) { return bytes / 1e6; }

std::string fmt_double(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The bytes SQLite's page caches hold now, over every connection of this
// process (the events run's store alone while it runs).
std::uint64_t page_cache_bytes() {
  sqlite3_int64 current = 0;
  sqlite3_int64 highest = 0;
  // With no page cache memory configured, every page is this "overflow".
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &highest, 0);
  return static_cast<std::uint64_t>(current);
}

// Bytes this process has caused to be written to disk so far.
std::uint64_t written_bytes() { return status_field("/proc/self/io", "write_bytes:"); }

// ---- the engine's side ----

// The engine's peak after each quarter of an events run, and SQLite's page
// cache in use at the same moments.
struct Quarters {
  std::vector<std::uint64_t> peaks;
  std::vector<std::uint64_t> caches;
};

struct Run {
  double seconds = 0;
  std::uint64_t peak = 0;
  std::uint64_t written = 0;  // bytes this process wrote to disk during the run
  Quarters quarters;          // events runs of the engine
  // CPU seconds of every thread of this process, and the times its threads
  // waited (voluntary context switches): where a side loses on a busy
  // machine, each wait costs it a turn for a core.
  double cpu_seconds = 0;
  long waits = 0;
};

// This process's CPU time and voluntary context switches so far.
std::pair<double, long> cpu_and_waits() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

// Fills in the CPU time and waits since `from`.
Run with_usage(Run run, const std::pair<double, long>& from) {
  const auto now = cpu_and_waits();
  run.cpu_seconds = now.first - from.first;
  run.waits = now.second - from.second;
  return run;
}

std::pair<Engine, zavo_sync::engine::CommandReceiver> make_engine(const ApiClient& api,
                                                                  const fs::path& db,
                                                                  const fs::path& root) {
  zavo_sync::engine::EngineSettings settings;
  settings.sync_root = root;
  settings.mirror_contents = false;
  return Engine::create(api, must(Store::open(db), "open store"), settings);
}

// A run's time and bytes include closing its database on both sides, so that
// the engine's checkpoints, which run on a thread of the store's own, are
// counted whole however far they are when its last page returns.
Run engine_reconcile(const ApiClient& api, const fs::path& db, const fs::path& root) {
  std::optional<std::pair<Engine, zavo_sync::engine::CommandReceiver>> made(
      make_engine(api, db, root));
  reset_peak();
  const std::uint64_t written = written_bytes();
  const auto usage = cpu_and_waits();
  const auto start = Clock::now();
  must(zavo_sync::engine::EngineWorker(made->first).initial_reconcile(), "initial reconcile");
  const std::uint64_t peak = peak_bytes();
  made.reset();
  return with_usage(Run{seconds_since(start), peak, written_bytes() - written, {}}, usage);
}

Run engine_events(const ApiClient& api, const fs::path& db, const fs::path& root, std::int64_t from,
                  std::int64_t to) {
  std::optional<std::pair<Engine, zavo_sync::engine::CommandReceiver>> made(
      make_engine(api, db, root));
  Engine& engine = made->first;
  // In the client the feed is read after the start's reconcile, which has
  // counted the items; the store keeps that count from then on.
  must(engine.store().count_items(), "count items");
  Run run;
  reset_peak();
  const std::uint64_t written = written_bytes();
  const auto usage = cpu_and_waits();
  const auto start = Clock::now();
  std::int64_t cursor = from;
  std::optional<zavo_sync::engine::EngineWorker> worker(std::in_place, engine);
  while (cursor < to) {
    must(worker->poll_changes(), "poll");
    worker->drain_jobs();
    const std::int64_t next = engine.status().cursor;
    if (next <= cursor) die("the engine's cursor did not move");
    cursor = next;
    while (run.quarters.peaks.size() < 4 &&
           (cursor - from) * 4 >=
               (to - from) * static_cast<std::int64_t>(run.quarters.peaks.size() + 1)) {
      run.quarters.peaks.push_back(peak_bytes());
      run.quarters.caches.push_back(page_cache_bytes());
    }
  }
  run.peak = peak_bytes();
  if (must(engine.store().next_job(), "next job")) die("jobs left over after the events");
  worker.reset();
  made.reset();
  run.seconds = seconds_since(start);
  run.written = written_bytes() - written;
  return with_usage(std::move(run), usage);
}

// ---- the reference: libcurl and raw sqlite3 ----

// One easy handle, reused for every request, as a plain client keeps it.
class PlainHttp {
 public:
  explicit PlainHttp(std::string base_url) : base_url_(std::move(base_url)) {
    easy_ = curl_easy_init();
    if (!easy_) die("curl_easy_init failed");
    for (const std::string& line :
         {std::string("authorization: Bearer ") + kToken, std::string("accept: application/json"),
          std::string("user-agent: ") + std::string(ApiClient::kUserAgent)}) {
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PlainHttp::append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~PlainHttp() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  // The body of a 200 reply to GET base + `path`.
  json get_json(const std::string& path) {
    body_.clear();
    const std::string url = base_url_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (const CURLcode rc = curl_easy_perform(easy_); rc != CURLE_OK) {
      die("curl " + url + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die("curl " + url + ": status " + std::to_string(status));
    return json::parse(body_);
  }

 private:
  static size_t append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  std::string base_url_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// What a stored item row keeps across a refresh.
struct StoredItem {
  std::string local_path;
  std::optional<std::string> sha256;
};

// How the reference commits: every statement on its own (as each store
// call alone does), or one transaction per page of a listing or of the feed.
enum class Commits { PerRow, PerPage };

// The store's statements for the rows the reference writes.
class ReferenceDb {
 public:
  ReferenceDb(const fs::path& db, Commits commits)
      : commits_(commits),
        raw_(db),
        upsert_folder_(raw_.prepare(sql::kUpsertFolder)),
        get_folder_(raw_.prepare(sql::kGetFolder)),
        upsert_item_(raw_.prepare(sql::kUpsertItem)),
        get_item_(raw_.prepare(sql::kGetItem)),
        delete_item_(raw_.prepare(sql::kDeleteItem)),
        set_kv_(raw_.prepare(sql::kSetKv)) {}

  void upsert_folder(const std::string& ulid, const std::string& name,
                     const std::optional<std::string>& parent, const std::string& local_path) {
    bind_text(upsert_folder_, 1, ulid);
    bind_text(upsert_folder_, 2, name);
    bind_optional(upsert_folder_, 3, parent);
    bind_text(upsert_folder_, 4, local_path);
    zavo_bench::run(upsert_folder_, "upsert folder");
  }

  [[nodiscard]] std::optional<std::string> folder_path(const std::string& ulid) {
    bind_text(get_folder_, 1, ulid);
    std::optional<std::string> path;
    if (sqlite3_step(get_folder_) == SQLITE_ROW) path = column_text(get_folder_, 3);
    sqlite3_reset(get_folder_);
    return path;
  }

  [[nodiscard]] std::optional<StoredItem> item(const std::string& ulid) {
    bind_text(get_item_, 1, ulid);
    std::optional<StoredItem> stored;
    if (sqlite3_step(get_item_) == SQLITE_ROW) {
      stored = StoredItem{column_text(get_item_, 3), column_optional(get_item_, 5)};
    }
    sqlite3_reset(get_item_);
    return stored;
  }

  void upsert_item(const ItemRecord& item) { zavo_bench::upsert_item(upsert_item_, item); }

  void delete_item(const std::string& ulid) {
    bind_text(delete_item_, 1, ulid);
    zavo_bench::run(delete_item_, "delete item");
  }

  // A page's rows go between these two.
  void begin_page() {
    if (commits_ == Commits::PerPage) exec("BEGIN IMMEDIATE");
  }
  void end_page() {
    if (commits_ == Commits::PerPage) exec("COMMIT");
  }

  void set_cursor(std::int64_t cursor) {
    const std::string key = "cursor";
    const std::string value = std::to_string(cursor);
    bind_text(set_kv_, 1, key);
    bind_text(set_kv_, 2, value);
    zavo_bench::run(set_kv_, "set cursor");
  }

 private:
  void exec(const char* sql) {
    check(sqlite3_exec(raw_.handle(), sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }

  Commits commits_;
  zavo_bench::RawDb raw_;
  sqlite3_stmt* upsert_folder_;
  sqlite3_stmt* get_folder_;
  sqlite3_stmt* upsert_item_;
  sqlite3_stmt* get_item_;
  sqlite3_stmt* delete_item_;
  sqlite3_stmt* set_kv_;
};

std::optional<std::string> text_or_none(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string sanitized(const std::string& name) {
  return zavo_core::naming::sanitize_for(name, zavo_core::naming::RuleSet::MacOs);
}

// The row of a server item, as the engine writes it.
ItemRecord item_record(const json& item, std::string local_path, std::optional<std::string> sha256,
                       std::int64_t mtime_unix) {
  const json& lock = item.at("lock");
  return ItemRecord{
      .ulid = item.at("ulid").get<std::string>(),
      .name = item.at("name").get<std::string>(),
      .folder_ulid = text_or_none(item.at("folder_ulid")),
      .local_path = std::move(local_path),
      .version_number = item.at("version_number").get<std::int64_t>(),
      .sha256 = std::move(sha256),
      .size = item.at("size_bytes").get<std::int64_t>(),
      .mtime_unix = mtime_unix,
      .locked_by_user_id = lock.is_object()
                               ? std::optional<std::int64_t>(lock.at("locked_by").at("id"))
                               : std::nullopt,
      .updated_at = zavo_core::time::system_clock().now(),
  };
}

// The item's change time in Unix seconds: updated_at, else created_at, else 0.
std::int64_t server_mtime(const json& item) {
  for (const char* key : {"updated_at", "created_at"}) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    if (const auto at = zavo_core::time::parse_rfc3339(it->get<std::string>())) {
      return zavo_core::time::unix_seconds(*at);
    }
  }
  return 0;
}

Run reference_reconcile(PlainHttp& http, const fs::path& db, const fs::path& root,
                        Commits commits) {
  std::optional<ReferenceDb> opened(std::in_place, db, commits);
  ReferenceDb& raw = *opened;
  reset_peak();
  const std::uint64_t written = written_bytes();
  const auto usage = cpu_and_waits();
  const auto start = Clock::now();

  const json tree = http.get_json("api/v2/files/folders");
  struct Entry {
    const json* node;
    std::string parent_remote_path;
    std::optional<std::string> parent_ulid;
  };
  std::vector<Entry> stack;
  const json& top = tree.at("data");
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back(Entry{&*it, {}, {}});
  while (!stack.empty()) {
    const Entry entry = std::move(stack.back());
    stack.pop_back();
    const json& node = *entry.node;
    const std::string ulid = node.at("ulid").get<std::string>();
    const std::string name = node.at("name").get<std::string>();
    const std::string remote_path =
        entry.parent_remote_path.empty() ? name : entry.parent_remote_path + "/" + name;
    fs::path directory = root;
    for (std::size_t from = 0;;) {
      const std::size_t slash = remote_path.find('/', from);
      directory /= sanitized(remote_path.substr(from, slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    raw.upsert_folder(ulid, name, entry.parent_ulid, directory.string());

    for (std::int64_t page = 1;; ++page) {
      const json reply =
          http.get_json("api/v2/files/folders/" + ulid + "/items?page=" + std::to_string(page) +
                        "&limit=" + std::to_string(kPageSize));
      const json& items = reply.at("data");
      raw.begin_page();
      for (const json& item : items) {
        const std::string item_ulid = item.at("ulid").get<std::string>();
        const auto stored = raw.item(item_ulid);
        raw.upsert_item(
            item_record(item, (directory / sanitized(item.at("name").get<std::string>())).string(),
                        stored ? stored->sha256 : std::nullopt, server_mtime(item)));
      }
      raw.end_page();
      const auto meta = reply.find("meta");
      if (items.empty() || meta == reply.end() || !meta->is_object() ||
          meta->at("current_page").get<std::int64_t>() >=
              meta->at("last_page").get<std::int64_t>()) {
        break;
      }
    }
    const json& children = node.at("children");
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(Entry{&*it, remote_path, ulid});
    }
  }
  // The engine reads the tree a second time for its folder refresh.
  (void)http.get_json("api/v2/files/folders");
  raw.set_cursor(http.get_json("api/v2/sync/cursor").at("data").at("cursor").get<std::int64_t>());
  const std::uint64_t peak = peak_bytes();
  opened.reset();
  return with_usage(Run{seconds_since(start), peak, written_bytes() - written, {}}, usage);
}

Run reference_events(PlainHttp& http, const fs::path& db, const fs::path& root, std::int64_t from,
                     std::int64_t to, Commits commits) {
  std::optional<ReferenceDb> opened(std::in_place, db, commits);
  ReferenceDb& raw = *opened;
  reset_peak();
  const std::uint64_t written = written_bytes();
  const auto usage = cpu_and_waits();
  const auto start = Clock::now();
  std::int64_t cursor = from;
  while (cursor < to) {
    const json page = http.get_json("api/v2/sync/changes?since=" + std::to_string(cursor));
    raw.begin_page();
    for (const json& change : page.at("data")) {
      const auto ulid = text_or_none(change.at("item_ulid"));
      if (!ulid) continue;
      const std::string& type = change.at("type").get_ref<const std::string&>();
      if (type == "item_created" || type == "item_updated") {
        const json item = http.get_json("api/v2/files/items/" + *ulid).at("data");
        const auto stored = raw.item(*ulid);
        raw.upsert_item(item_record(item, stored ? stored->local_path : std::string(),
                                    stored ? stored->sha256 : std::nullopt, server_mtime(item)));
      } else if (type == "item_renamed" || type == "item_moved") {
        const json item = http.get_json("api/v2/files/items/" + *ulid).at("data");
        fs::path directory = root;
        if (const auto folder = text_or_none(item.at("folder_ulid"))) {
          const auto path = raw.folder_path(*folder);
          if (path && !path->empty()) directory = *path;
        }
        const auto stored = raw.item(*ulid);
        raw.upsert_item(
            item_record(item, (directory / sanitized(item.at("name").get<std::string>())).string(),
                        stored ? stored->sha256 : std::nullopt,
                        zavo_core::time::unix_seconds(zavo_core::time::system_clock().now())));
      } else if (type == "item_deleted") {
        if (raw.item(*ulid)) raw.delete_item(*ulid);
      }
    }
    const std::int64_t next = page.at("next_cursor").get<std::int64_t>();
    if (!page.at("data").empty()) raw.set_cursor(next);
    raw.end_page();
    if (next <= cursor) die("the reference's cursor did not move");
    cursor = next;
  }
  const std::uint64_t peak = peak_bytes();
  opened.reset();
  return with_usage(Run{seconds_since(start), peak, written_bytes() - written, {}}, usage);
}

// ---- checking that both sides did the same work ----

// The folder and item rows (without their times) as one text digest.
std::string rows_digest(const fs::path& db) {
  sqlite3* handle = nullptr;
  check(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
        "open for digest");
  std::string digest;
  for (const char* query :
       {"SELECT ulid, name, parent_ulid, local_path FROM folders ORDER BY ulid",
        "SELECT ulid, name, folder_ulid, local_path, version_number, size, locked_by_user_id "
        "FROM items ORDER BY ulid"}) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(handle, query, -1, &s, nullptr) == SQLITE_OK, query);
    std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a over every column's text
    std::int64_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const std::string text = column_optional(s, i).value_or("<null>") + '\x1f';
        for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      }
    }
    sqlite3_finalize(s);
    digest += std::to_string(rows) + " rows " + std::to_string(hash) + "; ";
  }
  sqlite3_close_v2(handle);
  return digest;
}

void same_rows(const fs::path& engine_db, const fs::path& reference_db, const std::string& when) {
  const std::string ours = rows_digest(engine_db);
  const std::string theirs = rows_digest(reference_db);
  if (ours != theirs) {
    die("engine and reference rows differ after " + when + ": " + ours + "vs " + theirs);
  }
}

// One phase's runs: the engine, the reference committing per row (absent
// for the unchanged-tree reconcile) and the reference committing per page.
struct Phase {
  Phase(std::string phase_name, int per_run) : name(std::move(phase_name)), units(per_run) {}

  struct Side {
    std::vector<double> seconds;
    std::vector<double> written;  // bytes per run
    std::uint64_t peak = 0;
    void add(const Run& run) {
      seconds.push_back(run.seconds);
      written.push_back(static_cast<double>(run.written));
      peak = std::max(peak, run.peak);
    }
    [[nodiscard]] bool empty() const { return seconds.empty(); }
  };

  std::string name;
  double units = 0;  // items or events per run
  Side engine;
  Side per_row;
  Side per_page;

  // Reference time / engine time, medians.
  [[nodiscard]] double ratio(const Side& reference) const {
    return median(reference.seconds) / median(engine.seconds);
  }
  [[nodiscard]] double kb_per_unit(const Side& side) const {
    return median(side.written) / units / 1e3;
  }
};

// The command line: one size (--items, --folders), or --scale for both
// standard sizes in one run.
struct Options {
  std::vector<Config> sizes;
  bool scale = false;
};

Options parse_args(int argc, char** argv) {
  Config config;
  bool scale = false;
  bool sized = false;
  bool events_given = false;
  bool rounds_given = false;
  std::optional<int> latency;
  const char* usage =
      "usage: engine_bench [--items N] [--folders N] [--events N] [--rounds N] [--latency MS]\n"
      "       engine_bench --scale [--events N] [--rounds N]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale") {
      scale = true;
      continue;
    }
    if (arg == "--latency") {
      if (i + 1 >= argc || (latency = std::atoi(argv[++i])) < 0) die(usage);
      continue;
    }
    int* target = arg == "--items"     ? &config.items
                  : arg == "--folders" ? &config.folders
                  : arg == "--events"  ? &config.events
                  : arg == "--rounds"  ? &config.rounds
                                       : nullptr;
    if (target == nullptr || i + 1 >= argc || (*target = std::atoi(argv[++i])) < 1) die(usage);
    sized = sized || arg == "--items" || arg == "--folders";
    events_given = events_given || arg == "--events";
    rounds_given = rounds_given || arg == "--rounds";
  }
  if (!scale) {
    if (config.items < config.folders) die("--items must be at least --folders");
    if (latency) {
      config.latency_ms = *latency;
      return Options{{config}, false};
    }
    // No latency asked for: loopback as it is, then a network's round trip.
    Config far = config;
    far.items = std::min(config.items, kLatencyItems);
    far.folders = std::min(config.folders, kLatencyFolders);
    far.events = std::min(config.events, kLatencyEvents);
    far.latency_ms = kNetworkLatencyMs;
    return Options{{config, far}, false};
  }
  if (sized || latency) die(usage);
  // A reconcile of a million items takes minutes: one round of 20,000
  // changes per size unless asked otherwise.
  if (!events_given) config.events = 20'000;
  if (!rounds_given) config.rounds = 1;
  Config small = config;
  small.items = 100'000;
  small.folders = 1'000;
  Config large = config;
  large.items = 1'000'000;
  large.folders = 10'000;
  return Options{{small, large}, true};
}

// What one size measured, and whether its targets were met.
struct SizeResult {
  Config config;
  double events_per_second = 0;
  double events_ratio = 0;
  bool met = false;
};

fs::path make_work_dir() {
  char pattern[] = "/tmp/zavo-engine-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  return pattern;
}

void build_tree(const Config& config, const Service& service) {
  std::printf(
      "engine_bench: %d items in %d folders, %d change events per round, %d rounds, %d ms"
      " latency per request, load average %s\n",
      config.items, config.folders, config.events, config.rounds, config.latency_ms,
      zavo_bench::load_average().c_str());
  std::fflush(stdout);
  const auto built = Clock::now();
  service.command("tree");
  std::printf("service tree built in %.1f s\n", seconds_since(built));
  std::fflush(stdout);
}

// The databases and sync root a reconcile round left behind.
struct RoundFiles {
  fs::path engine_db;
  fs::path per_row_db;
  fs::path per_page_db;
  fs::path root;
};

void print_round(const char* what, int round, const Run& ours, const Run* per_row,
                 const Run& per_page) {
  std::printf(
      "%s round %d: engine %.2f s, per-row reference %s, per-page reference %.2f s"
      " (CPU s / waits: engine %.2f / %ld, per-page %.2f / %ld; load %s)\n",
      what, round, ours.seconds,
      per_row ? (std::to_string(per_row->seconds).substr(0, 5) + " s").c_str() : "-",
      per_page.seconds, ours.cpu_seconds, ours.waits, per_page.cpu_seconds, per_page.waits,
      zavo_bench::load_average().c_str());
  std::fflush(stdout);
}

// Runs the engine's side first in even rounds, the references first in odd
// ones.
void alternate(int round, const std::function<void()>& engine_side,
               const std::function<void()>& references) {
  if (round % 2 == 0) {
    engine_side();
    references();
  } else {
    references();
    engine_side();
  }
}

// Checks that the three databases hold the same rows and adds the round.
void record_round(Phase& phase, const RoundFiles& files, int round, const Run& ours,
                  const Run& per_row, const Run& per_page) {
  const std::string when = phase.name + " round " + std::to_string(round);
  same_rows(files.engine_db, files.per_row_db, when);
  same_rows(files.engine_db, files.per_page_db, when);
  phase.engine.add(ours);
  phase.per_row.add(per_row);
  phase.per_page.add(per_page);
  print_round(phase.name.c_str(), round, ours, &per_row, per_page);
}

// The initial reconcile: a fresh database and sync root per round. `last`
// receives the files of the last round, on which the change events run.
Phase reconcile_rounds(const Config& config, const ApiClient& api, PlainHttp& http,
                       const fs::path& dir, RoundFiles& last) {
  Phase reconcile("reconcile", config.items);
  for (int round = 0; round < config.rounds; ++round) {
    const std::string n = std::to_string(round);
    last.engine_db = dir / ("engine-" + n + ".db");
    last.per_row_db = dir / ("per-row-" + n + ".db");
    last.per_page_db = dir / ("per-page-" + n + ".db");
    // Every side names the same sync root, so their rows must be equal; only
    // the engine creates its directories.
    last.root = dir / ("root-" + n);
    Run ours;
    Run per_row;
    Run per_page;
    const auto engine_side = [&] { ours = engine_reconcile(api, last.engine_db, last.root); };
    const auto references = [&] {
      per_row = reference_reconcile(http, last.per_row_db, last.root, Commits::PerRow);
      per_page = reference_reconcile(http, last.per_page_db, last.root, Commits::PerPage);
    };
    alternate(round, engine_side, references);
    record_round(reconcile, last, round, ours, per_row, per_page);
  }
  return reconcile;
}

// The reconcile of a start over an unchanged tree, on the last round's
// databases: the engine against the per-page reference, which rewrites
// every row as a plain client would.
Phase unchanged_rounds(const Config& config, const ApiClient& api, PlainHttp& http,
                       const RoundFiles& files) {
  Phase unchanged("unchanged", config.items);
  for (int round = 0; round < config.rounds; ++round) {
    Run ours;
    Run per_page;
    alternate(
        round, [&] { ours = engine_reconcile(api, files.engine_db, files.root); },
        [&] {
          per_page = reference_reconcile(http, files.per_page_db, files.root, Commits::PerPage);
        });
    same_rows(files.engine_db, files.per_page_db,
              "unchanged reconcile round " + std::to_string(round));
    unchanged.engine.add(ours);
    unchanged.per_page.add(per_page);
    print_round("unchanged", round, ours, nullptr, per_page);
  }
  return unchanged;
}

// The change events: each round on the databases of the last reconcile.
// `quarters` receives the engine's memory per quarter of each round.
Phase event_rounds(const Config& config, const Service& service, const ApiClient& api,
                   PlainHttp& http, const RoundFiles& files, std::vector<Quarters>& quarters) {
  Phase events("events", config.events);
  for (int round = 0; round < config.rounds; ++round) {
    const std::string n = std::to_string(round);
    const auto range = service.command("changes " + n);
    const std::int64_t from = range.first;
    const std::int64_t to = range.second;
    Run ours;
    Run per_row;
    Run per_page;
    const auto engine_side = [&] {
      ours = engine_events(api, files.engine_db, files.root, from, to);
    };
    const auto references = [&] {
      per_row = reference_events(http, files.per_row_db, files.root, from, to, Commits::PerRow);
      per_page = reference_events(http, files.per_page_db, files.root, from, to, Commits::PerPage);
    };
    alternate(round, engine_side, references);
    record_round(events, files, round, ours, per_row, per_page);
    quarters.push_back(ours.quarters);
  }
  return events;
}

// Prints the summary of the phases; true when every target was met.
bool print_phases(const std::vector<const Phase*>& phases) {
  bool all_met = true;
  std::printf("\n%-10s %10s %10s %10s %7s %7s %9s %9s %9s %10s\n", "phase", "engine /s", "row /s",
              "page /s", "/row", "/page", "eng KB", "row KB", "page KB", "peak MB");
  for (const Phase* phase : phases) {
    const double page_ratio = phase->ratio(phase->per_page);
    const double engine_kb = phase->kb_per_unit(phase->engine);
    const double page_kb = phase->kb_per_unit(phase->per_page);
    const bool unchanged = phase->per_row.empty();
    // Speed and writes against the per-page reference; an unchanged tree's
    // start must write little whatever the reference does.
    bool met = phase->engine.peak <= kPeakTargetBytes && engine_kb <= kWriteShareTarget * page_kb;
    met = met && (unchanged ? engine_kb <= kUnchangedKbTarget : page_ratio >= kPageRatioTarget);
    all_met = all_met && met;
    const auto rate = [&](const Phase::Side& side) {
      return side.empty() ? std::string("-")
                          : std::to_string(static_cast<long>(phase->units / median(side.seconds)));
    };
    const auto kb = [&](const Phase::Side& side) {
      return side.empty() ? std::string("-") : fmt_double(phase->kb_per_unit(side));
    };
    std::printf("%-10s %10s %10s %10s %7s %7.2f %9.2f %9s %9.2f %10.1f%s\n", phase->name.c_str(),
                rate(phase->engine).c_str(), rate(phase->per_row).c_str(),
                rate(phase->per_page).c_str(),
                unchanged ? "-" : fmt_double(phase->ratio(phase->per_row)).c_str(), page_ratio,
                engine_kb, kb(phase->per_row).c_str(), page_kb,
                mb(static_cast<double>(phase->engine.peak)), met ? "" : "  (missed)");
  }
  std::printf(
      "(items/s for the reconciles, events/s for events; /row and /page = reference time / engine"
      " time against the per-row and the per-page reference, medians; KB = kilobytes written to"
      " disk per item or event.\n targets: /page >= %.2f, engine KB <= %.1f x page KB, unchanged"
      " tree <= %.1f KB per item, engine peak <= %.0f MB)\n",
      kPageRatioTarget, kWriteShareTarget, kUnchangedKbTarget, mb(kPeakTargetBytes));
  return all_met;
}

// Prints the engine's peak and SQLite's page cache after each quarter of
// every events round; true when the peak less the page cache stayed flat
// from the first quarter to the end.
bool print_quarters(const Config& config, const std::vector<Quarters>& rounds) {
  std::printf(
      "\nengine peak MB (of which SQLite's page cache) after each quarter of a round's %d"
      " events:\n",
      config.events);
  double worst_growth = 0;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const Quarters& quarters = rounds[round];
    std::printf("  round %zu:", round);
    for (std::size_t q = 0; q < quarters.peaks.size(); ++q) {
      std::printf("  %d: %.1f (%.1f)", config.events / 4 * static_cast<int>(q + 1),
                  mb(static_cast<double>(quarters.peaks[q])),
                  mb(static_cast<double>(quarters.caches[q])));
    }
    if (quarters.peaks.size() == 4) {
      const auto own = [&](std::size_t q) {
        return static_cast<double>(quarters.peaks[q]) - static_cast<double>(quarters.caches[q]);
      };
      worst_growth = std::max(worst_growth, own(3) - own(0));
    }
    std::printf("\n");
  }
  const bool flat = worst_growth <= kGrowthAllowanceBytes;
  std::printf(
      "growth of the peak less the page cache from the first quarter to the end: %.1f MB"
      " (allowed %.1f MB)%s\n",
      mb(worst_growth), mb(kGrowthAllowanceBytes), flat ? "" : "  (missed)");
  return flat;
}

SizeResult run_size(const Config& config, const Service& service) {
  spdlog::set_level(spdlog::level::warn);

  const fs::path dir = make_work_dir();
  const ApiClient api = must(ApiClient::create(service.base_url(), std::string(kToken)), "client");
  PlainHttp http(service.base_url());
  build_tree(config, service);

  RoundFiles files;
  const Phase reconcile = reconcile_rounds(config, api, http, dir, files);
  const Phase unchanged = unchanged_rounds(config, api, http, files);
  std::vector<Quarters> quarters;
  const Phase events = event_rounds(config, service, api, http, files, quarters);

  std::printf("\n%d items, %d ms latency per request; load average %s", config.items,
              config.latency_ms, zavo_bench::load_average().c_str());
  const bool phases_met = print_phases({&reconcile, &unchanged, &events});
  const bool flat = print_quarters(config, quarters);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return SizeResult{config, events.units / median(events.engine.seconds),
                    events.ratio(events.per_page), phases_met && flat};
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);  // before any fork or thread
  const Options options = parse_args(argc, argv);
  // Every service process is forked before this process starts any thread.
  std::vector<std::unique_ptr<Service>> services;
  for (const Config& config : options.sizes) {
    services.push_back(std::make_unique<Service>(
        zavo_bench::ServiceShape{config.items, config.folders, config.events,
                                 std::chrono::milliseconds(config.latency_ms)}));
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init failed");

  std::vector<SizeResult> results;
  for (std::size_t i = 0; i < options.sizes.size(); ++i) {
    if (i > 0) std::printf("\n");
    results.push_back(run_size(options.sizes[i], *services[i]));
    services[i].reset();  // its tree is not needed any more
  }

  bool all_met = true;
  for (const auto& result : results) all_met = all_met && result.met;
  if (options.scale) {
    const SizeResult& small = results.front();
    const SizeResult& large = results.back();
    const double kept = large.events_per_second / small.events_per_second;
    const bool scales = kept >= kScaleTarget;
    all_met = all_met && scales;
    std::printf("\nscale: %-12s %12s %12s\n", "items", "engine /s", "ratio");
    for (const auto& result : results) {
      std::printf("       %-12d %12.0f %12.2f\n", result.config.items, result.events_per_second,
                  result.events_ratio);
    }
    std::printf("events rate at %d items / rate at %d items: %.2f (target >= %.2f)%s\n",
                large.config.items, small.config.items, kept, kScaleTarget,
                scales ? "" : "  (missed)");
  }
  std::printf("%s (load average %s)\n", all_met ? "all targets met" : "TARGET MISSED",
              zavo_bench::load_average().c_str());
  curl_global_cleanup();
  return all_met ? 0 : 1;
}
