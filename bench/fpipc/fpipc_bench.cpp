// The file-provider socket against reference tools, side by side in one run,
// with the fake Quilo service in a forked child on loopback:
//   frame     round trip of a fetch for an account that is not running
//             vs a minimal echo server on a Unix socket          (>= 0.5)
//   fetch 4K  4 KiB fetches, 1 and 16 clients vs libcurl to a
//             temporary file put in place as the server does      (>= 0.7)
//   thumb 304 cached-thumbnail revalidation vs libcurl's conditional
//             GET after the same file work                        (>= 0.7)
//   fetch 1G  one 1 GiB fetch vs libcurl to a file                (>= 0.9)
//   head of line  4 KiB fetches while K fetches hang on a stalled
//             service (K = 8, 64, 256) vs the same with K = 0
//             (p99 at K = 64 <= 1.5 x p99 at K = 0)
// Each pair runs a few rounds, alternating; the best round of each side
// counts. The head-of-line rounds are many and short, K by K in turn, and
// each K's figures are those of all its rounds together. Prints p50/p99 latency and requests/s of
// each side, the ratio of ours to the reference, and this process's peak memory growth over the 1
// GiB fetch (bounded by a chunk, not the file). Exits 1 when a target is missed.
//
//   cmake --preset release && cmake --build --preset release --target fpipc_bench
//   build/release/bench/fpipc/fpipc_bench [--size BYTES] [--requests N] [--rounds N]
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilo_ruzorur/fpipc.hpp"
#include "zavo_bench/busy.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/line_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace QuiloRuzorur;
using zavo_bench::die;
using zavo_bench::must;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr int kClients = 16;

// What the forked service serves.
struct Fixture {
  std::string base_url;
  std::string large_ulid;                // --size bytes
  std::string thumb_ulid;                // a thumbnail with a tag
  std::vector<std::string> small_ulids;  // 4 KiB each, one per client
};

pid_t start_service(std::uint64_t size, Fixture& fixture) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    zavo_testing::quilo::FakeQuilo::Options options;
    options.token = kToken;
    options.keep_request_log = false;
    auto quilo = zavo_testing::quilo::FakeQuilo::start(options);
    if (!quilo) ::_exit(2);
    using zavo_testing::quilo::Content;
    const auto large = (*quilo)->add_item("large.bin", std::nullopt, Content::generated(size, 2));
    const auto picture = (*quilo)->add_item("pic.png", std::nullopt, Content::bytes("p"));
    zavo_testing::quilo::Thumbnail thumbnail;
    thumbnail.bytes = std::string(16 * 1024, 't');
    thumbnail.etag = "\"bench\"";
    (*quilo)->set_thumbnail(picture, thumbnail);
    std::string line = (*quilo)->base_url() + " " + large + " " + picture;
    for (int i = 0; i < kClients; ++i) {
      line += " " + (*quilo)->add_item("small" + std::to_string(i), std::nullopt,
                                       Content::generated(4096, 10 + i));
    }
    line += "\n";
    if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::_exit(3);
    }
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
  ::close(fds[0]);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find_first_of(" \n", at);
    if (end == std::string::npos) break;
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() != 3 + kClients) die("the fake service did not start");
  fixture = Fixture{words[0], words[1], words[2], {words.begin() + 3, words.end()}};
  return pid;
}

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double per_second = 0;
};

// Runs `one` `count` times spread over `clients` threads; latencies of each.
// The figures of latencies `all` (ms) gathered over `seconds`.
Figures figures_of(std::vector<double> all, double seconds) {
  std::sort(all.begin(), all.end());
  Figures figures;
  figures.p50_ms = all[all.size() / 2];
  figures.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  figures.per_second = static_cast<double>(all.size()) / seconds;
  return figures;
}

// Runs `one` `count` times spread over `clients` threads; the latencies of
// all, in ms, and the seconds they took.
std::pair<std::vector<double>, double> latencies_of(int clients, int count,
                                                    const std::function<void(int client)>& one) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (next.fetch_add(1) < count) {
        const auto begun = Clock::now();
        one(c);
        latencies[c].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  return {std::move(all), seconds};
}

// Runs `one` `count` times spread over `clients` threads; latencies of each.
Figures measure(int clients, int count, const std::function<void(int client)>& one) {
  auto [all, seconds] = latencies_of(clients, count, one);
  return figures_of(std::move(all), seconds);
}

// The reference frame: accept, read one line, write it back, close.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
      die("echo server");
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // One client at a time, answered on this thread: the cheapest frame.
        std::string line;
        char buffer[8192];
        for (ssize_t got; (got = ::read(client, buffer, sizeof(buffer))) > 0;) {
          line.append(buffer, got);
          if (line.find('\n') != std::string::npos) break;
        }
        [[maybe_unused]] auto sent = ::send(client, line.data(), line.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        ::close(client);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
};

std::string round_trip(const fs::path& socket, const std::string& request) {
  return must(zavo_testing::line::exchange(socket, request), "exchange");
}

size_t write_to_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// One libcurl handle per client, reused like our client's connections.
class CurlClient {
 public:
  CurlClient() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, (std::string("authorization: Bearer ") + kToken).c_str());
  }
  ~CurlClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // GET `url` into `part`, then put it in place of `final_path` with the
  // server's file work: the two names swapped and the old copy removed (a
  // rename over an existing copy would make ext4 flush the new file, which
  // the server avoids), a plain rename when there is no old copy.
  void download(const std::string& url, const fs::path& part, const fs::path& final_path) {
    FILE* file = std::fopen(part.c_str(), "wbx");
    if (file == nullptr) die("open " + part.string());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, file);
    const auto result = curl_easy_perform(curl_);
    std::fclose(file);
    if (result != CURLE_OK) die(std::string("curl: ") + curl_easy_strerror(result));
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_EXCHANGE) == 0) {
      if (::unlink(part.c_str()) != 0) die("unlink " + part.string());
    } else if (::rename(part.c_str(), final_path.c_str()) != 0) {
      die("rename " + part.string());
    }
  }

  // A conditional GET; the status.
  long conditional(const std::string& url, const std::string& etag) {
    curl_slist* headers = curl_slist_append(nullptr, ("if-none-match: " + etag).c_str());
    headers = curl_slist_append(headers, (std::string("authorization: Bearer ") + kToken).c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    const auto result = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_slist_free_all(headers);
    if (result != CURLE_OK) die(std::string("curl: ") + curl_easy_strerror(result));
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

struct Row;
void compare(Row& row, int rounds, const std::function<Figures()>& ours,
             const std::function<Figures()>& reference);

struct Row {
  std::string name;
  Figures ours;
  Figures reference;
  double target;  // 0: shown, not judged
};

// Runs both sides `rounds` times, alternating, and keeps each side's best
// round, so that a burst of load on a shared machine does not decide.
void compare(Row& row, int rounds, const std::function<Figures()>& ours,
             const std::function<Figures()>& reference) {
  for (int round = 0; round < rounds; ++round) {
    const auto a = ours();
    if (a.per_second > row.ours.per_second) row.ours = a;
    const auto b = reference();
    if (b.per_second > row.reference.per_second) row.reference = b;
  }
}

struct Options {
  std::uint64_t size = std::uint64_t{1} << 30;
  int requests = 2000;
  int rounds = 5;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size") {
      options.size = std::stoull(argv[i + 1]);
    } else if (arg == "--requests") {
      options.requests = std::stoi(argv[i + 1]);
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::stoi(argv[i + 1]));
    } else {
      die("usage: fpipc_bench [--size BYTES] [--requests N] [--rounds N]");
    }
  }
  return options;
}

// The server's events would drown the figures.
void silence_server_log() {
  spdlog::drop("QuiloRuzorur::fpipc");
  auto quiet = std::make_shared<spdlog::logger>("QuiloRuzorur::fpipc");
  quiet->set_level(spdlog::level::off);
  spdlog::register_logger(quiet);
}

// A fresh home folder, so that the cache and state land in a throwaway place.
fs::path make_home() {
  char pattern[] = "/tmp/qfpb-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

// An application context with one running account "bench" against the fixture service.
std::shared_ptr<context::AppContext> make_context(const Fixture& fixture, const fs::path& home) {
  auto context = std::make_shared<context::AppContext>(settings::Settings{});
  auto api =
      must(zavo_api::client::ApiClient::create(fixture.base_url, std::string(kToken)), "client");
  auto store = must(zavo_state::store::Store::open(home / "state.db"), "store");
  auto engine = zavo_sync::engine::Engine::create(api, store, {}).first;
  context->accounts.with([&](auto& accounts) {
    accounts.emplace("bench", context::AccountRuntime{api, engine, store, {}});
  });
  return context;
}

// What every case needs: the server's socket, the folders and the measuring settings.
struct Run {
  fs::path socket;
  fs::path home;
  fs::path work;
  int requests;
  int rounds;
};

// The bare frame: a request that fails at once, against an echo server.
Row bench_frame(const Run& run) {
  const std::string request =
      R"({"op":"fetch","account":"gone","ulid":"01HZX3Y4Z5A6B7C8D9E0F1G2H3"})"
      "\n";
  const fs::path echo_path = run.home / "echo.sock";
  EchoServer echo(echo_path);
  const auto reply = round_trip(run.socket, request);
  if (reply.find("is not running") == std::string::npos) die("unexpected reply " + reply);
  Row row{"frame", {}, {}, 0.5};
  compare(
      row, run.rounds,
      [&] { return measure(1, run.requests, [&](int) { round_trip(run.socket, request); }); },
      [&] { return measure(1, run.requests, [&](int) { round_trip(echo_path, request); }); });
  return row;
}

// 4 KiB fetches by one client and by many, against libcurl downloads.
void bench_small_fetches(const Run& run, const Fixture& fixture, std::vector<Row>& rows) {
  std::vector<std::string> small_requests;
  std::vector<std::string> small_urls;
  for (const auto& ulid : fixture.small_ulids) {
    small_requests.push_back(R"({"op":"fetch","account":"bench","ulid":")" + ulid + "\"}\n");
    small_urls.push_back(fixture.base_url + "api/v2/files/items/" + ulid + "/download?stream=1");
  }
  for (const int clients : {1, kClients}) {
    std::vector<std::unique_ptr<CurlClient>> curls;
    for (int c = 0; c < clients; ++c) curls.push_back(std::make_unique<CurlClient>());
    if (round_trip(run.socket, small_requests[0]).find("\"ok\":true") == std::string::npos) {
      die("fetch failed");
    }
    Row row{"fetch 4K x" + std::to_string(clients), {}, {}, 0.7};
    // Each client fetches its own item, as curl writes its own file.
    compare(
        row, run.rounds,
        [&] {
          return measure(clients, run.requests, [&](int c) {
            if (round_trip(run.socket, small_requests[c]).find("\"ok\":true") ==
                std::string::npos) {
              die("fetch failed");
            }
          });
        },
        [&] {
          return measure(clients, run.requests, [&](int c) {
            const auto name = std::to_string(c);
            curls[c]->download(small_urls[c], run.work / ("." + name + ".part"), run.work / name);
          });
        });
    rows.push_back(row);
  }
}

// Thumbnail revalidation against libcurl's conditional GET in-process, which
// first does the cache's file work too: the image's metadata and its tag
// file read.
void bench_thumbnail(const Run& run, const Fixture& fixture, std::vector<Row>& rows) {
  const std::string request =
      R"({"op":"thumbnail","account":"bench","ulid":")" + fixture.thumb_ulid + "\"}\n";
  const std::string url =
      fixture.base_url + "api/v2/files/items/" + fixture.thumb_ulid + "/thumbnail?stream=1";
  if (round_trip(run.socket, request).find("\"ok\":true") == std::string::npos)
    die("thumbnail failed");
  const fs::path image = run.work / "thumb.img";
  const fs::path tag_file = run.work / "thumb.etag";
  std::ofstream(image) << std::string(16 * 1024, 't');
  std::ofstream(tag_file) << "\"bench\"";
  CurlClient curl;
  const auto revalidate = [&] {
    struct stat info {};
    if (::stat(image.c_str(), &info) != 0) die("stat " + image.string());
    std::ifstream file(tag_file, std::ios::binary);
    const std::string tag((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (curl.conditional(url, tag) != 304) die("the service did not answer 304");
  };
  Row row{"thumb 304", {}, {}, 0.7};
  compare(
      row, run.rounds,
      [&] { return measure(1, run.requests, [&](int) { round_trip(run.socket, request); }); },
      [&] { return measure(1, run.requests, [&](int) { revalidate(); }); });
  rows.push_back(row);
}

// One large fetch; records the peak memory growth it caused in memory_growth_mib.
Row bench_large_fetch(const Run& run, const Fixture& fixture, std::uint64_t size,
                      double& memory_growth_mib) {
  const std::string request =
      R"({"op":"fetch","account":"bench","ulid":")" + fixture.large_ulid + "\"}\n";
  const std::string url =
      fixture.base_url + "api/v2/files/items/" + fixture.large_ulid + "/download?stream=1";
  const auto before = peak_rss_bytes();
  Row row{"fetch large", {}, {}, 0.9};
  CurlClient curl;
  compare(
      row, run.rounds,
      [&] {
        const auto figures = measure(1, 1, [&](int) {
          if (round_trip(run.socket, request).find("\"ok\":true") == std::string::npos) {
            die("large fetch");
          }
        });
        memory_growth_mib =
            std::max(memory_growth_mib, static_cast<double>(peak_rss_bytes() - before) / (1 << 20));
        if (fs::file_size(fpipc::cache_dir() / fixture.large_ulid) != size) {
          die("large fetch size");
        }
        fs::remove(fpipc::cache_dir() / fixture.large_ulid);
        return figures;
      },
      [&] {
        const auto figures = measure(
            1, 1, [&](int) { curl.download(url, run.work / ".large.part", run.work / "large"); });
        fs::remove(run.work / "large");
        return figures;
      });
  return row;
}

// One round of small fetches while `slow` fetches of another account hang on
// a service that never answers: their latencies (ms) and seconds.
std::pair<std::vector<double>, double> small_fetches_behind(
    const Run& run, const std::string& small_request,
    const std::shared_ptr<context::AppContext>& context, const context::AccountRuntime& base,
    int slow) {
  zavo_testing::quilo::FakeQuilo::Options options;
  options.token = kToken;
  auto stalled = must(zavo_testing::quilo::FakeQuilo::start(options), "stalled service");
  stalled->inject(
      zavo_testing::quilo::Fault{.path_prefix = "/api/v2/files/items/", .times = -1, .hang = true});
  auto runtime = base;
  runtime.api =
      must(zavo_api::client::ApiClient::create(stalled->base_url(), std::string(kToken)), "client");
  context->accounts.with([&](auto& accounts) { accounts.insert_or_assign("stalled", runtime); });
  // One item each: fetches of one item run one after another.
  std::vector<zavo_testing::line::Client> hanging;
  for (int i = 0; i < slow; ++i) {
    const auto item = stalled->add_item("slow" + std::to_string(i), std::nullopt,
                                        zavo_testing::quilo::Content::generated(4096, 7));
    hanging.push_back(must(zavo_testing::line::Client::connect(run.socket), "connect"));
    must(hanging.back().send(R"({"op":"fetch","account":"stalled","ulid":")" + item + "\"}\n"),
         "send");
  }
  // Every slow fetch has reached the service and waits there.
  while (stalled->requests().size() < static_cast<std::size_t>(slow)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto figures = latencies_of(1, std::max(100, run.requests / 4), [&](int) {
    if (round_trip(run.socket, small_request).find("\"ok\":true") == std::string::npos) {
      die("fetch failed");
    }
  });
  // The stalled service goes away: the slow fetches fail and end.
  stalled->stop();
  for (auto& client : hanging) {
    if (!client.read_until_closed()) die("a slow fetch did not end");
  }
  return figures;
}

// p50/p99 of small fetches while K fetches hang, against K = 0 in this run.
// On a loaded machine a round's p99 is the scheduler's: it swings several
// fold from one round to the next whatever K is, so the best round of each K
// is luck, and two lucky draws can be 3x apart. The rounds are therefore
// short and many (four times --rounds), the rounds of every K take turns, so
// that a change of the machine's load weighs on each K alike, and the
// figures of each K are those of all its rounds' fetches together.
bool bench_head_of_line(const Run& run, const Fixture& fixture,
                        const std::shared_ptr<context::AppContext>& context) {
  const std::string small_request =
      R"({"op":"fetch","account":"bench","ulid":")" + fixture.small_ulids[0] + "\"}\n";
  std::optional<context::AccountRuntime> base;
  context->accounts.with([&](auto& accounts) { base.emplace(accounts.at("bench")); });
  std::printf("\n%-14s %9s %9s %11s %9s\n", "head of line", "p50 ms", "p99 ms", "req/s",
              "p99 / K=0");
  constexpr std::array<int, 4> kSlow = {0, 8, 64, 256};
  std::array<std::vector<double>, kSlow.size()> pooled;
  std::array<double, kSlow.size()> seconds{};
  std::array<std::string, kSlow.size()> each_round;
  for (int round = 0; round < 4 * run.rounds; ++round) {
    for (std::size_t k = 0; k < kSlow.size(); ++k) {
      auto [latencies, took] = small_fetches_behind(run, small_request, context, *base, kSlow[k]);
      char text[32];
      std::snprintf(text, sizeof(text), " %.3f", figures_of(latencies, took).p99_ms);
      each_round[k] += text;
      pooled[k].insert(pooled[k].end(), latencies.begin(), latencies.end());
      seconds[k] += took;
    }
  }
  std::array<Figures, kSlow.size()> all_rounds;
  for (std::size_t k = 0; k < kSlow.size(); ++k) {
    all_rounds[k] = figures_of(std::move(pooled[k]), seconds[k]);
  }
  const double idle_p99 = all_rounds[0].p99_ms;
  bool met = true;
  for (std::size_t k = 0; k < kSlow.size(); ++k) {
    const int slow = kSlow[k];
    const auto& figures = all_rounds[k];
    const double ratio = figures.p99_ms / idle_p99;
    const bool judged = slow == 64;
    met = met && (!judged || ratio <= 1.5);
    std::printf("%-14s %9.3f %9.3f %11.1f %9.2f%s\n", ("K = " + std::to_string(slow)).c_str(),
                figures.p50_ms, figures.p99_ms, figures.per_second, ratio,
                !judged        ? ""
                : ratio <= 1.5 ? "  (target 1.50)"
                               : "  (target 1.50, missed)");
  }
  for (std::size_t k = 0; k < kSlow.size(); ++k) {
    std::printf("p99 ms of each round, K = %d:%s\n", kSlow[k], each_round[k].c_str());
  }
  return met;
}

// Prints the table; true when every judged case met its target.
bool print_rows(const std::vector<Row>& rows) {
  std::printf("%-14s %9s %9s %11s   %9s %9s %11s %7s %7s\n", "case", "p50 ms", "p99 ms", "req/s",
              "ref p50", "ref p99", "ref req/s", "ratio", "target");
  bool met = true;
  for (const auto& row : rows) {
    const double ratio = row.ours.per_second / row.reference.per_second;
    const bool judged = row.target > 0;
    met = met && (!judged || ratio >= row.target);
    std::printf("%-14s %9.3f %9.3f %11.1f   %9.3f %9.3f %11.1f %7.2f %7.2f%s\n", row.name.c_str(),
                row.ours.p50_ms, row.ours.p99_ms, row.ours.per_second, row.reference.p50_ms,
                row.reference.p99_ms, row.reference.per_second, ratio, row.target,
                !judged               ? "  (not judged)"
                : ratio >= row.target ? ""
                                      : "  (missed)");
  }
  return met;
}

// Prints the memory line; true when the growth stayed within the bound.
bool print_memory(double memory_growth_mib, std::uint64_t size) {
  const bool memory_met = memory_growth_mib < 64;
  std::printf("peak memory growth over the large fetch: %.1f MiB (file %.0f MiB, bound 64 MiB)%s\n",
              memory_growth_mib, static_cast<double>(size) / (1 << 20),
              memory_met ? "" : "  (missed)");
  return memory_met;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  const Options options = parse_options(argc, argv);
  // Hundreds of connections on both sides of the socket, as the program allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
  }
  silence_server_log();

  Fixture fixture;
  const pid_t service = start_service(options.size, fixture);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path home = make_home();
  auto context = make_context(fixture, home);
  auto server = fpipc::Server::start(context, fpipc::ServerOptions{});
  if (!server) die("the socket server did not start");
  const Run run{server->socket_path(), home, home / "curl", options.requests, options.rounds};
  fs::create_directories(run.work);

  std::vector<Row> rows;
  rows.push_back(bench_frame(run));
  bench_small_fetches(run, fixture, rows);
  bench_thumbnail(run, fixture, rows);
  double memory_growth_mib = 0;
  rows.push_back(bench_large_fetch(run, fixture, options.size, memory_growth_mib));

  const bool met = print_rows(rows);
  const bool memory_met = print_memory(memory_growth_mib, options.size);
  const bool head_of_line_met = bench_head_of_line(run, fixture, context);

  server.reset();
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  curl_global_cleanup();
  return met && memory_met && head_of_line_met ? 0 : 1;
}
