/*
 * Finds, fetches, verifies and installs updates of the running program, in an installation where
 * versions/ holds one folder per version and a "current" link beside it picks one. The static
 * build checks the settings and works out the root from the program's own path; check reads the
 * feed and gives an update or nothing. The install takes that update through a fixed order:
 * address and version, download into a hidden file, signature, signed file name, unpacking.
 * Nothing is unpacked before the signature holds, and a step that fails ends the call with an
 * error.
 */
#include "quilo_ruzorur/update_facility.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "feed.hpp"
#include "install.hpp"
#include "refuse.hpp"
#include "signature.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur::updater {
namespace fs = std::filesystem;
namespace {

using detail::refuse;
using zavo_core::Result;

// Only HTTPS, or plain HTTP to 127.0.0.1 where a test allows it.
Result<zavo_core::url::Url> checked_url(std::string_view text, bool allow_loopback_http,
                                        std::string_view what) {
  auto url = zavo_core::url::Url::parse(text);
  if (!url) return refuse(std::string(what) + ": not a valid address");
  if (url->scheme() == "https") return url;
  // The host is compared as text, so "localhost" is refused even where loopback HTTP is allowed.
  if (allow_loopback_http && url->scheme() == "http" && url->host() == "127.0.0.1") return url;
  return refuse(std::string(what) + ": only HTTPS addresses are allowed");
}

// A client for the URL's origin and the request of its path and query.
Result<std::pair<zavo_api::client::ApiClient, zavo_api::client::Request>> request_for(
    const zavo_core::url::Url& url) {
  // The client is bound to the origin alone, so path and query go into the request: path /dl/p.zip
  // with query v=2 is asked for as /dl/p.zip?v=2.
  ZAVO_TRY(client, zavo_api::client::ApiClient::create(url.origin() + "/", std::nullopt));
  std::string path = url.path();
  if (url.query()) path += "?" + *url.query();
  ZAVO_TRY(request, client.req(zavo_api::client::Method::Get, path));
  return std::make_pair(std::move(client), std::move(request));
}

// The announced body length, or nothing when the header is absent or not a plain decimal number.
// Callers then go by the size limit alone.
std::optional<std::uint64_t> content_length(const zavo_api::client::ReplyHead& head) {
  const auto value = head.visible_header("content-length");
  // Nineteen digits are at most 9999999999999999999, below the 64-bit maximum of
  // 18446744073709551615, so stoull below cannot overflow. The digit test also keeps out signs and
  // spaces, which stoull would accept.
  if (!value || value->empty() || value->size() > 19 ||
      value->find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(*value));
}

// Only a version newer than the running one is installed, whatever offered it.
Result<void> check_newer(const std::string& offered_text, const std::string& running_text) {
  const auto offered = parse_semantic_version(offered_text);
  if (!offered) return refuse("update: the offered version is not a semantic version");
  const auto running = parse_semantic_version(running_text);
  // Equal precedence is refused too: 0.3.0+7 over a running 0.3.0 compares as 0, since build
  // metadata does not count. A running version that does not parse ends here as well.
  if (!running || detail::compare_precedence(*offered, *running) <= 0) {
    return refuse("update: version " + offered_text + " is not newer than the running " +
                  running_text);
  }
  return {};
}

// Where the signed trusted comment names a file, it must be the package this
// address serves (the last part of its path), so that the signature of one
// release's package is not taken for another's.
Result<void> check_signed_name(std::string_view trusted_comment, const zavo_core::url::Url& url) {
  const auto named = detail::signed_file_name(trusted_comment);
  // A comment without a file name passes; the signature over it has already been checked by then.
  if (!named) return {};
  const std::string& path = url.path();
  // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
  // taken as the name.
  const std::string file = zavo_core::text::percent_decode(path.substr(path.rfind('/') + 1));
  if (*named != file) {
    return refuse("signature: signed for the file \"" + zavo_core::text::lossy_utf8(*named) +
                  "\", not " + zavo_core::text::lossy_utf8(file));
  }
  return {};
}

// Leftovers of an install that a crash or power loss cut short; cycles never
// overlap and only one instance runs, so none of them is in use.
void remove_leftovers(const fs::path& versions) {
  std::error_code ignored;
  // If the folder cannot be opened, the iterator equals the end and the loop does nothing.
  for (const auto& entry : fs::directory_iterator(versions, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".incoming-") || name.starts_with(".download-")) {
      std::error_code failed;
      // A leftover that cannot be removed does not stop the update, as new downloads get a random
      // suffix of their own.
      fs::remove_all(entry.path(), failed);
    }
  }
}

// Downloads the package at `url` into `fd`, within the size limit and the
// announced length, reporting every chunk and the end.
Result<void> download_into(const zavo_core::url::Url& url, int fd,
                           const UpdaterFacility::Limits& limits, const ChunkCallback& on_chunk,
                           const FinishCallback& on_finish) {
  ZAVO_TRY(exchange, request_for(url));
  auto& [client, request] = exchange;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  zavo_api::client::BodySink sink;
  sink.head = [&](const zavo_api::client::ReplyHead& head) -> Result<void> {
    if (head.status != 200) return refuse("HTTP status " + std::to_string(head.status));
    // Stored outside the callback because the chunk checks, the progress reports and the final
    // comparison all use it.
    total = content_length(head);
    if (total && *total > limits.max_package_bytes) return refuse("larger than the size limit");
    return {};
  };
  sink.bytes = [&](std::span<const char> bytes) -> Result<void> {
    // Counted and checked before the write, so a chunk that crosses a limit never reaches the
    // disk.
    received += bytes.size();
    if (received > limits.max_package_bytes) return refuse("larger than the size limit");
    if (total && received > *total) return refuse("longer than announced");
    // write may take fewer bytes than asked, so the loop goes on from where it stopped: after 3000
    // of 8192 bytes, the next call gets the remaining 5192.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) return refuse("cannot write the download");
      done += static_cast<std::size_t>(wrote);
    }
    if (on_chunk) on_chunk(bytes.size(), total);
    return {};
  };
  auto head = client.send(request, sink);
  if (!head) return zavo_core::fail(std::move(head.error()).context("update package"));
  if (head->status != 200) {
    return refuse("update package: HTTP status " + std::to_string(head->status));
  }
  // Reports that the transfer ended, not that the package is good: the length check below and the
  // signature can still refuse it.
  if (on_finish) on_finish();
  if (total && received != *total) return refuse("update package: shorter than announced");
  return {};
}

}  // namespace

// The key under which the feed lists this build's package. A feed without an entry for it offers
// nothing, which is no error.
std::string_view build_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<UpdaterFacility> UpdaterFacility::build(const nlohmann::json& settings,
                                               std::string_view running_version) {
  return build(settings, running_version, TestSeams{});
}

// Checks run from the settings to the file system, and the facility is handed out only when all of
// them pass, so the other methods need not repeat the layout checks.
Result<UpdaterFacility> UpdaterFacility::build(const nlohmann::json& settings,
                                               std::string_view running_version, TestSeams seams) {
  UpdaterFacility facility;
  facility.allow_loopback_http_ = seams.allow_loopback_http;
  if (seams.limits) facility.limits_ = *seams.limits;
  if (!settings.is_object()) return refuse("updater settings: not an object");
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !endpoints->at(0).is_string()) {
    return refuse("updater settings: \"endpoints\" must hold one address");
  }
  facility.feed_url_ = endpoints->at(0).get<std::string>();
  ZAVO_TRY_VOID(checked_url(facility.feed_url_, seams.allow_loopback_http, "update feed"));
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return refuse("updater settings: \"pubkey\" is missing");
  }
  ZAVO_TRY(key, detail::parse_public_key(pubkey->get<std::string>()));
  facility.key_id_ = key.key_id;
  facility.key_ = key.key;
  if (!parse_semantic_version(running_version)) {
    return refuse("running version is not a semantic version");
  }
  facility.running_version_ = std::string(running_version);

  std::error_code error;
  // The kernel's link gives the real path of the running binary, with the "current" link already
  // resolved, so the tree below is the version that runs and not the one that is selected now.
  const fs::path program =
      seams.program_path ? *seams.program_path : fs::read_symlink("/proc/self/exe", error);
  // From /opt/quilo/versions/0.3.0/bin/QuiloRuzorur the steps give bin, the tree 0.3.0, versions
  // and the root /opt/quilo, which must hold the link "current".
  const fs::path bin = program.parent_path();
  const fs::path tree = bin.parent_path();
  const fs::path versions = tree.parent_path();
  const fs::path root = versions.parent_path();
  if (error || program.filename() != "QuiloRuzorur" || bin.filename() != "bin" ||
      versions.filename() != "versions" || tree.filename().empty() ||
      !fs::is_symlink(root / "current", error)) {
    return refuse("not an updatable installation: " + program.string());
  }
  facility.root_ = root;
  facility.running_tree_ = tree.filename().string();
  return facility;
}

// Gives nothing when the feed is valid but has no newer version for this target; an error means
// the feed could not be fetched or read.
Result<std::optional<Update>> UpdaterFacility::check() const {
  ZAVO_TRY(url, checked_url(feed_url_, allow_loopback_http_, "update feed"));
  ZAVO_TRY(exchange, request_for(url));
  auto& [client, request] = exchange;
  request.max_reply_body(limits_.max_feed_bytes);
  auto reply = client.send(request);
  if (!reply) return zavo_core::fail(std::move(reply.error()).context("update feed"));
  if (reply->status != 200) {
    return refuse("update feed: HTTP status " + std::to_string(reply->status));
  }
  // A reply can have status 200 and still carry an error from reading its body, so the body is
  // parsed only after this test.
  if (reply->body_error) return zavo_core::fail(zavo_core::ErrorChain(*reply->body_error));
  return detail::read_feed(reply->body, build_target(), running_version_);
}

Result<void> UpdaterFacility::download_and_install(const Update& update,
                                                   const ChunkCallback& on_chunk,
                                                   const FinishCallback& on_finish) const {
  ZAVO_TRY(url, checked_url(update.url, allow_loopback_http_, "update package"));
  // The feed reader gets the running version too, but an update may reach this method by another
  // way, so the rule is applied again before anything is fetched.
  ZAVO_TRY_VOID(check_newer(update.version, running_version_));
  const std::string minisig = update.minisig;
  const detail::PublicKey key{key_id_, key_};
  remove_leftovers(root_ / "versions");

  // The name starts with the prefix that remove_leftovers looks for, so a file left by a crash
  // goes at the next install. It lies under versions, inside the installation.
  const fs::path download = root_ / "versions" / (".download-" + detail::random_suffix());
  // O_EXCL fails on a name that already exists, symlinks included, so the download never writes
  // into a file somebody else made.
  const int fd = ::open(download.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refuse("update: cannot create " + download.string());
  // Closes and deletes the download on every way out, success included, since the archive is not
  // needed once it is unpacked.
  struct Remove {
    fs::path path;
    int fd;
    ~Remove() {
      if (fd >= 0) ::close(fd);
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove{download, fd};

  ZAVO_TRY_VOID(download_into(url, remove.fd, limits_, on_chunk, on_finish));
  if (::fsync(remove.fd) != 0) return refuse("update package: cannot sync the download");
  ::close(remove.fd);
  // Marks the descriptor as closed; otherwise the destructor would close the same number again,
  // which may belong to another file by then.
  remove.fd = -1;

  // Must come before the name check, which relies on the trusted comment, and before unpacking. It
  // reads the finished file by its path, not the bytes as they arrived.
  ZAVO_TRY(trusted, detail::verify_file(key, minisig, download, limits_.max_package_bytes));
  ZAVO_TRY_VOID(check_signed_name(trusted, url));
  return detail::install_package(
      root_, download, update.version, running_tree_,
      detail::UnpackLimits{limits_.max_entries, limits_.max_unpacked_bytes});
}

// Goes through the "current" link, so after an install it names the new version although this
// process still runs the old one.
fs::path UpdaterFacility::program_to_restart() const {
  return root_ / "current" / "bin" / "QuiloRuzorur";
}

}  // namespace QuiloRuzorur::updater
