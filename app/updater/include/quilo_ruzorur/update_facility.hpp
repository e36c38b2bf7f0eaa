// The updater facility on Linux: reads the update feed, downloads a package,
// verifies its minisign signature and installs it into the versions tree.
//
//   ZAVO_TRY(updater, UpdaterFacility::build(settings, kVersionText));
//   ZAVO_TRY(offered, updater.check());            // nothing: up to date
//   if (offered) ZAVO_TRY_VOID(updater.download_and_install(*offered, on_chunk, on_finish));
//   ... restart into updater.program_to_restart()
//
// Layout: the program lives in `<root>/versions/<version>/` (bin/QuiloRuzorur,
// bin/zavo-domain, resources) and `<root>/current` is a relative symlink to
// the running version. `<root>` is found from the running program's own path.
//
// Safety: the feed and the package travel over verified HTTPS only and are
// read with size caps; only versions newer than the running one (SemVer
// precedence) are offered; the whole package is verified against the
// configured key before anything is unpacked or made executable; the ZIP may
// hold only plain files and folders inside its tree; any failure before the
// switch of `current` leaves the installation as it was.
//
// Thread-safety: a facility is a plain value; its calls block (network, disk)
// and belong on the blocking pool. One install at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::updater {

// The package target of this build in the feed's "downloads" map.
[[nodiscard]] std::string_view build_target();

// The update the feed offers.
struct Update {
  std::string version;          // the offered version, as the feed wrote it
  std::string current_version;  // the running version
  std::string notes;            // may be empty
  std::optional<std::string> published_at;
  std::string url;      // the package for this build's target
  std::string minisig;  // the text of its .minisig file
};

// Progress of a download: the bytes of one received chunk, and the total the
// server announced (its content-length), when it announced a usable one.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

class UpdaterFacility {
 public:
  struct Limits {
    std::uint64_t max_feed_bytes = std::uint64_t{1} << 20;
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_entries = 20'000;
    std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
  };

  // What only tests set: plain HTTP to 127.0.0.1 for the feed and the
  // package, the program's path in place of /proc/self/exe, smaller caps.
  struct TestSeams {
    bool allow_loopback_http = false;
    std::optional<std::filesystem::path> program_path;
    std::optional<Limits> limits;
  };

  // Builds the facility from the "updater" plugin settings ({"endpoints":
  // [feed], "pubkey": Base64 key file}) and the running version. Fails on a
  // malformed key, a feed address that is not HTTPS, a running version that
  // is no SemVer, and with "not an updatable installation: <path>" when the
  // program does not run from `<root>/versions/<v>/bin/` with `<root>/current`
  // a symlink.
  [[nodiscard]] static zavo_core::Result<UpdaterFacility> build(const nlohmann::json& settings,
                                                                std::string_view running_version);
  [[nodiscard]] static zavo_core::Result<UpdaterFacility> build(const nlohmann::json& settings,
                                                                std::string_view running_version,
                                                                TestSeams seams);

  // Reads the feed. Nothing when it offers no package for this build's target
  // or no version newer than the running one.
  [[nodiscard]] zavo_core::Result<std::optional<Update>> check() const;

  // Downloads the package into the root, verifies it, unpacks it into
  // `versions/<version>` and points `current` at it. `on_chunk` runs once for
  // every received chunk, `on_finish` once after the last one.
  [[nodiscard]] zavo_core::Result<void> download_and_install(const Update& update,
                                                             const ChunkCallback& on_chunk,
                                                             const FinishCallback& on_finish) const;

  // What a restart starts: `<root>/current/bin/QuiloRuzorur`.
  [[nodiscard]] std::filesystem::path program_to_restart() const;
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& running_version() const { return running_version_; }

 private:
  UpdaterFacility() = default;

  std::string feed_url_;
  std::string key_id_;  // of the configured key, 8 bytes
  std::string key_;     // Ed25519, 32 bytes
  std::string running_version_;
  std::filesystem::path root_;
  std::string running_tree_;  // the name of the running version's tree
  bool allow_loopback_http_ = false;
  Limits limits_;
};

}  // namespace QuiloRuzorur::updater
