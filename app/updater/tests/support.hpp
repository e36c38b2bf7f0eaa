// Test fixtures of the updater: minisign keys and signatures made with
// libsodium or with the minisign program itself, ZIP packages made with
// libzip, an installed tree in a temporary folder and a feed and package
// server on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilo_ruzorur/update_facility.hpp"
#include "zavo_testing/http_server.hpp"

extern char** environ;

namespace QuiloRuzorur::updater::testing {

namespace fs = std::filesystem;

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view bytes, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// A minisign key pair, as the signing tool would make it.
struct SigningKey {
  std::string key_id = std::string(8, '\0');
  unsigned char pk[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The 152-character Base64 text of the public-key file.
  [[nodiscard]] std::string pubkey_setting() const {
    std::string hex;
    for (const unsigned char c : key_id) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    const std::string file =
        "untrusted comment: minisign public key " + hex + "\n" +
        base64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
    return base64(file);
  }

  [[nodiscard]] std::string sign_raw(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  struct Options {
    std::string tag = "ED";             // "Ed" for the legacy form
    std::optional<std::string> key_id;  // another id in the signature line
    std::string trusted = "timestamp:1700000000\tfile:package.zip";
  };

  // The text of the .minisig file of `package`.
  [[nodiscard]] std::string sign(std::string_view package, const Options& options) const {
    std::string message(package);
    if (options.tag == "ED") {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest,
                         reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string signature = sign_raw(message);
    const std::string global = sign_raw(signature + options.trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           base64(options.tag + options.key_id.value_or(key_id) + signature) +
           "\ntrusted comment: " + options.trusted + "\n" + base64(global) + "\n";
  }
  [[nodiscard]] std::string sign(std::string_view package) const {
    return sign(package, Options{});
  }
  [[nodiscard]] std::string sign_tagged(std::string_view package, std::string tag) const {
    Options options;
    options.tag = std::move(tag);
    return sign(package, options);
  }
};

// The absolute path of `name` in a folder of PATH, if it is there.
inline std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const auto folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;  // only absolute folders
    fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs `program` with `args` (no shell), stdin and stdout on /dev/null, and
// says whether it exited with 0. Its stderr stays the test's, for diagnosis.
inline bool run_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pair made by the minisign program, without a password, in a folder of
// its own; it signs files with the same program. `make` fails the calling
// test when the program is missing or refuses.
class ToolKey {
 public:
  static std::optional<ToolKey> make(std::string* why) {
    ToolKey key;
    auto program = find_on_path("minisign");
    if (!program) {
      *why = "the minisign program is not on PATH (scripts/setup installs it)";
      return std::nullopt;
    }
    key.program_ = *program;
    key.folder_ = fs::temp_directory_path() / ("quilo-minisign-" + std::to_string(::getpid()));
    fs::remove_all(key.folder_);
    fs::create_directories(key.folder_);
    if (!run_program(key.program_, {"-G", "-W", "-p", key.public_file().string(), "-s",
                                    key.secret_file().string()})) {
      *why = "minisign -G -W failed";
      return std::nullopt;
    }
    return key;
  }
  ToolKey(ToolKey&& other) noexcept
      : program_(std::move(other.program_)), folder_(std::exchange(other.folder_, {})) {}
  ToolKey& operator=(ToolKey&&) = delete;
  ~ToolKey() {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // The setting's form: the Base64 text of the whole public-key file.
  [[nodiscard]] std::string pubkey_setting() const { return base64(read_file(public_file())); }

  // The text of the .minisig file of `package`, prehashed unless `legacy`
  // ("-l"); empty when the program fails.
  [[nodiscard]] std::string sign(std::string_view package, bool legacy,
                                 const std::string& trusted) const {
    const fs::path file = folder_ / "package.zip";
    const fs::path signature = folder_ / "package.zip.minisig";
    write_file(file, package, fs::perms(0644));
    fs::remove(signature);
    std::vector<std::string> args{"-S",          "-s", secret_file().string(), "-m",
                                  file.string(), "-x", signature.string(),     "-t",
                                  trusted};
    if (legacy) args.emplace_back("-l");
    if (!run_program(program_, args)) return {};
    return read_file(signature);
  }

 private:
  ToolKey() = default;
  [[nodiscard]] fs::path public_file() const { return folder_ / "key.pub"; }
  [[nodiscard]] fs::path secret_file() const { return folder_ / "key.sec"; }

  fs::path program_;
  fs::path folder_;
};

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;  // with S_IFREG, S_IFDIR or S_IFLNK added below
  unsigned type = S_IFREG;
};

// A ZIP of `entries`, read back as bytes; names are written unchecked.
inline std::string make_zip(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
  const fs::path path = scratch / "build.zip";
  fs::remove(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.type == S_IFDIR) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) std::abort();
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.type | entry.mode) << 16);
  }
  if (zip_close(archive) != 0) std::abort();
  return read_file(path);
}

// The package of a good tree of `version`: the file naming the version, the
// program, the tool and a resource.
inline std::vector<ZipEntry> good_tree(const std::string& version = "0.4.0") {
  return {{"VERSION", version + "\n"},
          {"bin/", "", 0755, S_IFDIR},
          {"bin/QuiloRuzorur", "#!/bin/sh\necho new\n", 0755},
          {"bin/zavo-domain", "#!/bin/sh\n", 0755},
          {"share/quilo/readme.txt", "resources", 0644}};
}

// What the server sends: the feed and the package.
struct Served {
  std::mutex mutex;
  std::string feed;
  std::string package;
  bool chunked = false;
  std::optional<std::string> content_length;  // a wrong one, when set
};

// An installation `<root>/versions/{0.2.0,0.3.0}` with `current` at 0.3.0, and
// the server of the feed and the packages.
class UpdaterWorld {
 public:
  UpdaterWorld() {
    scratch = fs::temp_directory_path() /
              ("quilo-updater-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
    fs::remove_all(scratch);
    root = scratch / "app";
    for (const char* version : {"0.2.0", "0.3.0"}) {
      write_file(root / "versions" / version / "bin" / "QuiloRuzorur", "#!/bin/sh\n",
                 fs::perms(0755));
    }
    fs::create_directory_symlink("versions/0.3.0", root / "current");
    server = zavo_testing::HttpServer::start([this](const zavo_testing::Request& request) {
               std::lock_guard lock(served.mutex);
               if (request.path == "/latest.json") {
                 return zavo_testing::Response::json(200, served.feed);
               }
               if (request.path == "/package.zip") {
                 auto response =
                     zavo_testing::Response::text(200, served.package, "application/zip");
                 response.chunked = served.chunked;
                 if (served.content_length) {
                   response.with_header("content-length", *served.content_length);
                 }
                 return response;
               }
               return zavo_testing::Response::empty(404);
             }).value();
  }
  ~UpdaterWorld() {
    server.reset();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return server->base_url() + std::string(path.substr(1));
  }
  [[nodiscard]] nlohmann::json settings() const {
    return {{"endpoints", {url("/latest.json")}},
            {"pubkey", pubkey.value_or(key.pubkey_setting())}};
  }
  [[nodiscard]] UpdaterFacility::TestSeams seams() const {
    UpdaterFacility::TestSeams seams;
    seams.allow_loopback_http = true;
    seams.program_path = root / "versions" / "0.3.0" / "bin" / "QuiloRuzorur";
    seams.limits = UpdaterFacility::Limits{};
    seams.limits->max_unpacked_bytes = std::uint64_t{1} << 20;
    seams.limits->max_package_bytes = std::uint64_t{1} << 20;
    return seams;
  }
  [[nodiscard]] zavo_core::Result<UpdaterFacility> facility() const {
    return UpdaterFacility::build(settings(), "0.3.0", seams());
  }

  // Serves a feed offering `version` with `package` and its signature.
  void offer(std::string version, std::string package, std::string minisig) {
    std::lock_guard lock(served.mutex);
    served.package = std::move(package);
    served.feed =
        nlohmann::json{
            {"version", std::move(version)},
            {"notes", "Fehlerbehebungen"},
            {"published_at", "2026-12-01T10:00:00Z"},
            {"downloads",
             {{std::string(build_target()), {{"url", url("/package.zip")}, {"minisig", minisig}}}}}}
            .dump();
  }
  void offer_signed(std::string version, const std::vector<ZipEntry>& entries) {
    std::string package = make_zip(scratch, entries);
    std::string minisig = key.sign(package);
    offer(std::move(version), std::move(package), std::move(minisig));
  }

  // The names in `versions`, sorted, and where `current` points.
  [[nodiscard]] std::vector<std::string> versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "versions")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  [[nodiscard]] std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Everything in the scratch folder beside the root.
  [[nodiscard]] std::vector<std::string> outside_root() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch)) {
      if (entry.path() != root && entry.path().filename() != "build.zip") {
        names.push_back(entry.path().string());
      }
    }
    return names;
  }

  fs::path scratch;
  fs::path root;
  SigningKey key;
  std::optional<std::string> pubkey;  // in place of `key`'s, when set
  Served served;
  std::unique_ptr<zavo_testing::HttpServer> server;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace QuiloRuzorur::updater::testing
