// The services the ops share (item-id test, running-account lookup, cache
// folder) and the fetch and thumbnail requests.
#include "quilo_ruzorur/fpipc.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "internal.hpp"
#include "zavo_api/thumbs.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/unique_fd.hpp"
#include "zavo_fs/disk.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::fpipc {

namespace fs = std::filesystem;
using detail::message_error;
using zavo_core::fail;
using zavo_core::Result;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Fetches of one ULID share ".<ulid>.part" and the final file, so they run
// one after the other; fetches of other items never wait for them.
class FetchLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& ulid) {
    std::lock_guard lock(mutex_);
    // Drop locks nobody holds any more, so the map stays small.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    auto& slot = locks_[ulid];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

FetchLocks& fetch_locks() {
  static FetchLocks locks;
  return locks;
}

// The fetch cache folder, kept open between fetches while it stays what it
// was (see zavo_fs::KeptPrivateDir).
zavo_fs::KeptPrivateDir& cache_folder() {
  static zavo_fs::KeptPrivateDir folder;
  return folder;
}

// The open ".part" file; closed when it goes out of scope.
class PartFile {
 public:
  // Makes the file anew in the cache folder `cache`: whatever stands under
  // its name (a leftover, or a link someone planted) is removed, never
  // written through.
  [[nodiscard]] std::optional<zavo_core::ErrorChain> open(int cache, const std::string& name) {
    auto made = zavo_fs::create_fresh_file(cache, name);
    if (!made) return std::move(made).error();
    file_ = std::move(*made);
    return std::nullopt;
  }
  [[nodiscard]] bool is_open() const { return file_.valid(); }

  [[nodiscard]] std::error_code write_all(std::span<const char> bytes) {
    while (!bytes.empty()) {
      const auto written = ::write(file_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (written == 0) return std::make_error_code(std::errc::io_error);
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
  }

  [[nodiscard]] std::error_code close() {
    if (!file_.valid()) return {};
    const int error = file_.close();
    return error != 0 && error != EINTR ? std::error_code(error, std::generic_category())
                                        : std::error_code{};
  }

 private:
  zavo_core::UniqueFd file_{-1};
};

// Puts the fresh copy under `final_name`; a reader sees the old copy or the
// new one, never a mix. Renaming over an existing copy makes ext4 write the
// new file out at once (its guard for programs that replace files without
// flushing them), which costs more than the rest of a small fetch; the cache
// needs no such care, being emptied at every start. So the two names are
// swapped instead, which is just as atomic, and the old copy is removed. A
// first fetch, or a file system that cannot swap, renames. Both names are
// entries of the cache folder `cache`, so a link under either is moved or
// removed as an entry, never followed.
Result<void> replace_copy(int cache, const std::string& part_name, const std::string& final_name) {
  if (::renameat2(cache, part_name.c_str(), cache, final_name.c_str(), RENAME_EXCHANGE) == 0) {
    // Whatever held the copy's name before (an older copy, a folder, a link)
    // now has the temporary name and goes.
    return zavo_fs::remove_entry(cache, part_name);
  }
  if (::renameat(cache, part_name.c_str(), cache, final_name.c_str()) == 0) return {};
  // A folder in the copy's place on a file system that cannot swap.
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return fail(last_error());
  ZAVO_TRY_VOID(zavo_fs::remove_entry(cache, final_name));
  if (::renameat(cache, part_name.c_str(), cache, final_name.c_str()) != 0) {
    return fail(last_error());
  }
  return {};
}

// The HTTP client's own text inside a transport failure.
std::string transport_text(const zavo_core::ErrorChain& error) {
  if (const auto* typed = error.typed()) {
    if (const auto* network = typed->get_if<zavo_core::error::Error::Network>()) {
      return network->text;
    }
  }
  return error.text();
}

}  // namespace

bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) return false;
  }
  return true;
}

Result<AccountRuntime> running_account(const AppContext& context, std::string_view account) {
  auto runtime = context.accounts.with([&](const auto& accounts) -> std::optional<AccountRuntime> {
    const auto found = accounts.find(std::string(account));
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  });
  if (!runtime) return fail(message_error("account " + std::string(account) + " is not running"));
  return std::move(*runtime);
}

fs::path cache_dir() { return zavo_state::paths::shared_data_dir() / "fp-cache"; }

namespace detail {

void check_cache_folders(const fs::path& shared) {
  // The folder holds the accounts' databases and the socket: the user's
  // alone, also when an earlier version made it wider.
  (void)zavo_fs::make_private_folder(shared);
  const zavo_core::UniqueFd folder(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  // Emptied by removing it: a link under its name goes, not what it
  // points to.
  (void)zavo_fs::remove_entry(folder.get(), "fp-cache");
  (void)zavo_fs::open_private_dir(shared / "fp-cache");
  (void)zavo_fs::remove_entry(folder.get(), "fp-upload");
  // The thumbnails outlive a restart; only what is not a private folder of
  // ours under that name is replaced.
  struct stat info {};
  if (::fstatat(folder.get(), "fp-thumbs", &info, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)zavo_fs::open_private_dir(shared / "fp-thumbs");
  }
}

}  // namespace detail

Result<Response> do_fetch(const AppContext& context, std::string_view account,
                          std::string_view ulid) {
  if (!is_ulid(ulid)) return fail(message_error("invalid item id"));
  ZAVO_TRY(runtime, running_account(context, account));

  const fs::path cache = cache_dir();
  const std::string id(ulid);
  const auto lock = fetch_locks().lock_for(id);
  std::lock_guard fetch_lock(*lock);
  // Every file below is made and renamed relative to this descriptor, so a
  // link put in the folder's place meanwhile leads nowhere.
  ZAVO_TRY(kept_folder, cache_folder().open(cache));
  const zavo_core::UniqueFd& folder = *kept_folder;

  // An unknown item, or a store that cannot answer, still asks for the
  // free-space margin alone.
  std::uint64_t expected = 0;
  if (auto item = runtime.store.get_item(id); item && *item && (*item)->size > 0) {
    expected = static_cast<std::uint64_t>((*item)->size);
  }
  // The folder exists and is open, so its own volume is the one to measure.
  if (const auto free = zavo_fs::disk::open_volume_free_bytes(folder.get())) {
    if (auto refusal = zavo_fs::disk::check_space(*free, expected)) {
      return fail(DiskFull{std::move(*refusal)});
    }
  }

  const fs::path final_path = cache / id;
  if (final_path.parent_path() != cache) {
    return fail(message_error("item id escapes the cache directory"));
  }
  const std::string part_name = "." + id + ".part";

  // The file is opened only once the server has answered with success, so
  // an error answer leaves nothing behind. A local failure is kept apart
  // from the client's, which it would otherwise be reported as.
  PartFile part;
  bool head_seen = false;
  std::optional<zavo_core::ErrorChain> local_failure;
  zavo_api::client::BodySink sink;
  sink.head = [&](const zavo_api::client::ReplyHead&) -> Result<void> {
    head_seen = true;
    if (auto refused = part.open(folder.get(), part_name)) {
      local_failure = *refused;
      return fail(std::move(*refused));
    }
    return {};
  };
  sink.bytes = [&](std::span<const char> bytes) -> Result<void> {
    if (auto written = part.write_all(bytes)) {
      local_failure = zavo_core::ErrorChain(written);
      return fail(written);
    }
    return {};
  };

  auto downloaded = runtime.api.download(id, sink);
  if (local_failure) return fail(*local_failure);
  if (!downloaded) {
    if (head_seen) return fail(message_error("read body: " + transport_text(downloaded.error())));
    return fail(message_error("download: " + downloaded.error().text()));
  }
  if (!part.is_open()) {
    // A success without a body still has a head; this only guards a client
    // that never called it.
    if (auto refused = part.open(folder.get(), part_name)) return fail(std::move(*refused));
  }
  if (auto closed = part.close()) return fail(closed);

  ZAVO_TRY_VOID(replace_copy(folder.get(), part_name, id));

  detail::log()->info("materialised for FileProvider account={} ulid={}", account, ulid);
  return Response::with_path(zavo_core::text::lossy_utf8(final_path.string()));
}

Result<Response> do_thumbnail(const AppContext& context, std::string_view account,
                              std::string_view ulid) {
  if (!is_ulid(ulid)) return fail(message_error("invalid item id"));
  ZAVO_TRY(runtime, running_account(context, account));
  const fs::path folder = zavo_state::paths::shared_data_dir() / "fp-thumbs";
  ZAVO_TRY(image, zavo_api::thumbs::cached_thumbnail(runtime.api, folder, ulid));
  return Response::with_path(zavo_core::text::lossy_utf8(image.string()));
}

}  // namespace QuiloRuzorur::fpipc
