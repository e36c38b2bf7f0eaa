// Transfers through the API client against reference tools, side by side in
// one run, on loopback against the fake-quilo program:
//   download  1 GiB through ApiClient into a partial file  vs  curl -o file
//   upload    1 GiB in 8 MiB chunks (read, hash, PUT)      vs  the chunks hashed with
//                                                              libcrypto, then curl -T each
//   hash      sha256_file of 1 GiB                         vs  libcrypto's SHA-256 over
//                                                              1 MiB reads (as openssl dgst)
// Each pair runs a few rounds, alternating; the best round of each side
// counts; both sides' hashing is inside their clocks. Prints ours/reference
// throughput per pair (targets: download >= 0.9, upload >= 0.8, hash >= 0.9)
// and this process's peak memory, which must stay bounded by the chunk size,
// not the file size. curl runs as a child process, so its memory is not
// counted as ours.
//
//   cmake --preset release && cmake --build --preset release --target transfer_bench
//   build/release/bench/transfer/transfer_bench [--size BYTES] [--rounds N]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "zavo_api/chunked.hpp"
#include "zavo_api/client.hpp"
#include "zavo_bench/busy.hpp"
#include "zavo_bench/exit.hpp"
#include "zavo_core/text.hpp"
#include "zavo_fs/resume.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zavo_api::client::ApiClient;
using zavo_bench::die;
using zavo_bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChunkSize = 8 << 20;
constexpr const char* kToken = "bench-token";

// Starts a program with stdout going to `out`.
pid_t spawn(const std::vector<std::string>& argv, const char* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start " + argv[0]);
  return pid;
}

// Runs a program and waits for it; returns its exit status.
int run(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  const pid_t pid = spawn(argv, out);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fake service as a child process on a free port.
class Service {
 public:
  explicit Service(std::uint64_t size, const fs::path& log) {
    pid_ = spawn({ZAVO_FAKE_QUILO_PATH, "--port", "0", "--token", kToken, "--large-size",
                  std::to_string(size)},
                 log.c_str());
    // The first line names the address: "fake Quilo service on http://...".
    for (int i = 0; i < 500 && base_url_.empty(); ++i) {
      std::ifstream in(log);
      std::string word;
      while (in >> word) {
        if (word.starts_with("http://")) base_url_ = word;
      }
      if (base_url_.empty()) usleep(10'000);
    }
    if (base_url_.empty()) die("fake-quilo did not start");
  }
  ~Service() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] const std::string& base_url() const { return base_url_; }

 private:
  pid_t pid_ = 0;
  std::string base_url_;
};

// SHA-256 of a file as the openssl tool computes it (libcrypto over large
// reads); lowercase hex.
std::string openssl_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path.string());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) die("evp");
  std::vector<char> buffer(1 << 20);
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (got < 0) die("read " + path.string());
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return zavo_core::text::to_hex(std::span<const unsigned char>(digest, length));
}

struct Pair {
  std::string name;
  double target;
  double ours = 1e300;       // best seconds
  double reference = 1e300;  // best seconds
};

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// What every measurement of a run shares: the service, our client, the
// reference's authorization header and the scratch folder.
struct Bench {
  const Service& service;
  const ApiClient& client;
  std::string auth;
  fs::path dir;
  std::uint64_t size;
  int rounds;
};

// The large generated file's id, found through the change feed.
std::string large_file_ulid(const ApiClient& client) {
  const auto changes = must(client.changes(0), "changes");
  for (const auto& change : changes.data) {
    if (change.type == "item_created" && change.payload.value("name", "") == "large.bin") {
      return change.item_ulid.value_or("");
    }
  }
  die("large.bin not found in the change feed");
}

// Downloads the large file into a partial file through our client, and with
// curl into a plain file; the partial file is left for the next steps.
Pair measure_download(const Bench& bench, const std::string& ulid, const fs::path& target) {
  Pair download{"download", 0.9};
  const std::string url =
      bench.service.base_url() + "api/v2/files/items/" + ulid + "/download?stream=1";
  const fs::path curl_file = bench.dir / "curl.bin";
  for (int round = 0; round < bench.rounds; ++round) {
    fs::remove(zavo_fs::resume::partial_path(target, ulid, 1));
    download.ours = std::min(
        download.ours, seconds_of([&] {
          auto partial = must(zavo_fs::resume::prepare_partial(target, ulid, 1), "partial");
          zavo_api::client::BodySink sink{
              .head = [](const zavo_api::client::ReplyHead&) -> zavo_core::Result<void> {
                return {};
              },
              .bytes =
                  [&](std::span<const char> bytes) {
                    return zavo_fs::resume::append_partial(
                        partial, std::string_view(bytes.data(), bytes.size()));
                  }};
          must(bench.client.download(ulid, sink), "download");
          if (partial.len != bench.size) die("download size " + std::to_string(partial.len));
        }));
    download.reference = std::min(
        download.reference, seconds_of([&] {
          if (run({"curl", "-sS", "-f", "-H", bench.auth, "-o", curl_file.string(), url}) != 0) {
            die("curl download failed");
          }
        }));
  }
  return download;
}

// Uploads `source` in the same chunks, one session each side.
Pair measure_upload(const Bench& bench, const fs::path& source) {
  Pair upload{"upload", 0.8};
  const std::string file_sum = must(zavo_api::chunked::sha256_file(source), "sha");
  const std::int64_t chunks = static_cast<std::int64_t>((bench.size + kChunkSize - 1) / kChunkSize);
  const auto chunk_file = [&](std::int64_t i) {
    return bench.dir / ("chunk." + std::to_string(i));
  };
  for (std::int64_t i = 0; i < chunks; ++i) {
    const auto bytes = must(zavo_api::chunked::read_chunk(source, i, kChunkSize), "chunk");
    std::ofstream(chunk_file(i), std::ios::binary) << bytes;
  }
  const zavo_api::client::CreateUploadRequest create{.filename = "bench.bin",
                                                     .size = static_cast<std::int64_t>(bench.size),
                                                     .sha256 = file_sum,
                                                     .chunk_size = kChunkSize};
  // The reference hashes every chunk, then uploads them all with one curl
  // process (one connection, like our client).
  const auto curl_upload = [&](const std::string& upload_id) {
    std::vector<std::string> args = {"curl"};
    for (std::int64_t i = 0; i < chunks; ++i) {
      if (i > 0) args.push_back("--next");
      const std::string chunk_url = bench.service.base_url() + "api/v2/files/uploads/" + upload_id +
                                    "/chunks/" + std::to_string(i);
      for (const std::string& arg :
           {std::string("-sS"), std::string("-f"), std::string("-o"), std::string("/dev/null"),
            std::string("-H"), bench.auth, std::string("-H"),
            "content-sha256: " + openssl_sha256(chunk_file(i)), std::string("-H"),
            std::string("content-type: application/octet-stream"), std::string("-T"),
            chunk_file(i).string(), chunk_url}) {
        args.push_back(arg);
      }
    }
    if (run(args) != 0) die("curl upload failed");
  };
  for (int round = 0; round < bench.rounds; ++round) {
    {
      const auto state = must(bench.client.create_upload(create), "create upload");
      if (state.chunk_size_bytes != kChunkSize) die("the service changed the chunk size");
      upload.ours = std::min(
          upload.ours, seconds_of([&] {
            for (const auto index : state.missing_chunks) {
              const auto bytes =
                  must(zavo_api::chunked::read_chunk(source, index, kChunkSize), "chunk");
              const auto sum = must(zavo_api::chunked::sha256_hex(bytes), "chunk sha");
              must(bench.client.upload_chunk(state.upload_id, index, bytes, sum), "upload chunk");
            }
          }));
      must(bench.client.abort_upload(state.upload_id), "abort");
    }
    {
      const auto state = must(bench.client.create_upload(create), "create upload");
      upload.reference =
          std::min(upload.reference, seconds_of([&] { curl_upload(state.upload_id); }));
      const auto after = must(bench.client.get_upload(state.upload_id), "curl session");
      if (!after.missing_chunks.empty()) die("curl left chunks missing");
      must(bench.client.abort_upload(state.upload_id), "abort");
    }
  }
  return upload;
}

// Hashes `source` through our helper and through libcrypto as openssl does;
// both must agree.
Pair measure_hash(const Bench& bench, const fs::path& source) {
  Pair hash{"sha-256", 0.9};
  std::string ours_sum;
  std::string reference_sum;
  for (int round = 0; round < bench.rounds; ++round) {
    hash.ours = std::min(hash.ours, seconds_of([&] {
                           ours_sum = must(zavo_api::chunked::sha256_file(source), "sha256_file");
                         }));
    hash.reference =
        std::min(hash.reference, seconds_of([&] { reference_sum = openssl_sha256(source); }));
  }
  if (reference_sum != ours_sum) die("checksums differ: " + ours_sum + " vs " + reference_sum);
  return hash;
}

// Prints each pair's throughputs and verdict; whether every target was met.
bool print_verdicts(const std::vector<Pair>& pairs, std::uint64_t size) {
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("%-10s %12s %12s %8s %8s\n", "transfer", "ours MiB/s", "ref MiB/s", "ratio",
              "target");
  bool all_met = true;
  for (const Pair& p : pairs) {
    const double ratio = p.reference / p.ours;  // ours throughput / reference throughput
    all_met = all_met && ratio >= p.target;
    std::printf("%-10s %12.0f %12.0f %8.2f %8.2f%s\n", p.name.c_str(), mib / p.ours,
                mib / p.reference, ratio, p.target, ratio >= p.target ? "" : "  (missed)");
  }
  const double peak = static_cast<double>(peak_rss_bytes()) / (1 << 20);
  std::printf("peak memory of this process: %.1f MiB (chunk %lld MiB, file %.0f MiB)\n", peak,
              static_cast<long long>(kChunkSize >> 20), mib);
  return all_met;
}

}  // namespace

int main(int argc, char** argv) {
  zavo_bench::take_busy_option(argc, argv);
  std::uint64_t size = std::uint64_t{1} << 30;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size")
      size = std::stoull(argv[i + 1]);
    else if (arg == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else
      die("usage: transfer_bench [--size BYTES] [--rounds N]");
  }
  if (run({"curl", "--version"}) != 0) die("curl is missing");

  char pattern[] = "/tmp/zavo-transfer-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path dir = pattern;
  const Service service(size, dir / "service.log");
  const ApiClient client =
      must(ApiClient::create(service.base_url(), std::string(kToken)), "client");
  const Bench bench{service, client, std::string("authorization: Bearer ") + kToken,
                    dir,     size,   rounds};

  const std::string large_ulid = large_file_ulid(client);
  const fs::path target = dir / "ours.bin";
  const Pair download = measure_download(bench, large_ulid, target);
  const fs::path source = zavo_fs::resume::partial_path(target, large_ulid, 1);
  const Pair upload = measure_upload(bench, source);
  const Pair hash = measure_hash(bench, source);
  const bool all_met = print_verdicts({download, upload, hash}, size);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return all_met ? 0 : 1;
}
