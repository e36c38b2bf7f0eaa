// The download job: one remote item's current content into the local tree,
// through a resumable partial file beside the target, renamed into place
// only when complete and only when nobody changed the target meanwhile.
#include "worker.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "item_rows.hpp"
#include "local_copies.hpp"
#include "log.hpp"
#include "zavo_api/chunked.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_fs/disk.hpp"
#include "zavo_fs/guard.hpp"
#include "zavo_fs/resume.hpp"
#include "zavo_sync/content_range.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;
using zavo_core::Result;
using zavo_core::error::Error;
using zavo_fs::resume::PartialDownload;

namespace {

// How long the target counts as the engine's own change.
constexpr std::uint64_t kDownloadIgnoreSeconds = 60;

bool is_not_found(const zavo_core::ErrorChain& chain) {
  const auto* typed = chain.typed();
  return typed != nullptr && typed->is<Error::NotFound>();
}

std::string size_mismatch_text(std::uint64_t got, std::uint64_t expected) {
  return "download size mismatch: got " + std::to_string(got) + " bytes, expected " +
         std::to_string(expected);
}

// Closes `partial`, deletes its file and opens a new, empty one.
Result<void> restart_partial(std::optional<PartialDownload>& partial, const fs::path& target,
                             std::string_view item_ulid, std::int64_t version) {
  partial.reset();
  std::error_code ignored;
  fs::remove(zavo_fs::resume::partial_path(target, item_ulid, version), ignored);
  ZAVO_TRY(fresh, zavo_fs::resume::prepare_partial(target, item_ulid, version));
  partial.emplace(std::move(fresh));
  return {};
}

// 2-4. Where an item goes in `directory`: its local name, or a marked
// name when another item already sits at that path in another letter
// case. Refused outside the sync roots and for a name the disk cannot hold.
Result<fs::path> download_target(EngineWorker& worker, const zavo_api::records::Item& item,
                                 const fs::path& directory) {
  const auto log = zavo_sync::detail::engine_log();
  const auto roots = local_paths::allowed_roots(worker.settings());
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, directory, local_paths::Reach::RootOrBelow, "write into"));
  const std::string name = local_paths::local_file_name(item.name, item.ulid);
  ZAVO_TRY(target, local_paths::child_path(directory, name));
  if (auto clash = worker.store().find_item_by_path_ci(local_paths::path_text(target));
      clash && *clash && (*clash)->ulid != item.ulid) {
    const std::string marked = zavo_core::naming::clash_marked_name(name, item.ulid);
    log->warn("case clash with an already-mirrored item — using \"{}\" item={} existing={} name={}",
              marked, item.ulid, (*clash)->ulid, item.name);
    ZAVO_TRY(marked_target, local_paths::child_path(directory, marked));
    target = std::move(marked_target);
  }
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, target, local_paths::Reach::StrictlyBelow, "write"));
  // A name the disk cannot hold would fail only at the final rename, after
  // the whole content sat in the partial; refuse it before any byte.
  if (const std::string final_name = target.filename().native();
      final_name.size() > local_paths::kMaxNameBytes) {
    return zavo_core::fail(Error::other(
        zavo_core::naming::check_name(final_name).value_or("file name too long: " + final_name)));
  }

  return target;
}

// The item's row for its file at `target`, written just now.
Result<void> record_download_row(EngineWorker& worker, const zavo_api::records::Item& item,
                                 const fs::path& target, std::string sha256) {
  const auto now = worker.clock().now();
  auto row =
      zavo_sync::detail::item_row(item, local_paths::path_text(target), std::move(sha256), now);
  // The file on disk was written just now, whatever the server's change time.
  row.mtime_unix = zavo_core::time::unix_seconds(now);
  return worker.store().upsert_item(row);
}

// Room on the disk of `directory` for the item's content.
Result<void> ensure_room(const fs::path& directory, const zavo_api::records::Item& item) {
  if (item.size_bytes >= 1) {
    if (auto shortage = zavo_fs::disk::ensure_space_for(
            directory, static_cast<std::uint64_t>(item.size_bytes))) {
      return zavo_core::fail(Error::other(std::move(*shortage)));
    }
  }
  return {};
}

// Whether the file at `target` already is the item's current version, as
// last synced.
bool holds_current_version(const std::optional<zavo_state::store::ItemRecord>& stored,
                           const zavo_api::records::Item& item, const fs::path& target) {
  return stored && stored->version_number == item.version_number && stored->sha256 &&
         zavo_sync::detail::holds_file(target) &&
         !zavo_sync::detail::differs_from_synced(target, stored->sha256);
}

std::int64_t as_signed(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

// 16-17. The checksum of the finished partial, once sure that nobody
// changed the target while it downloaded and that the content has the
// declared size. A partial of another size is finished as such, which
// fails; nothing then means there is nothing more to do.
Result<std::optional<std::string>> check_finished(const zavo_fs::guard::TransferGuard& snapshot,
                                                  const fs::path& target,
                                                  std::optional<PartialDownload>& partial,
                                                  std::uint64_t expected) {
  // Never replace a file that someone changed while we downloaded.
  if (snapshot.changed(target)) {
    return zavo_core::fail(
        Error::other("local file changed while its replacement was downloading; retrying later"));
  }
  // Only content of the declared size goes further.
  if (partial->len != expected) {
    PartialDownload mismatched = std::move(*partial);
    partial.reset();
    ZAVO_TRY_VOID(zavo_fs::resume::finish_partial(std::move(mismatched), expected));
    return std::optional<std::string>{};
  }
  ZAVO_TRY(sha256, zavo_api::chunked::sha256_file(partial->path));
  return std::optional<std::string>{std::move(sha256)};
}

// 7-10. The item's partial file beside `target`, resumed where an
// earlier attempt stopped; one longer than the item starts over.
Result<void> open_partial(std::optional<PartialDownload>& partial, const fs::path& target,
                          const zavo_api::records::Item& item, std::uint64_t expected) {
  ZAVO_TRY(opened, zavo_fs::resume::prepare_partial(target, item.ulid, item.version_number));
  partial.emplace(std::move(opened));
  if (partial->offset > expected) {
    ZAVO_TRY_VOID(restart_partial(partial, target, item.ulid, item.version_number));
  }
  return {};
}

// Where a download's reply goes: checks the head of a resumed reply
// (restarting the partial when the server ignored the range) and appends
// the body to the partial, up to the item's size. `own_failure` keeps the
// sink's own refusal, which the transfer reports only as an abort.
struct ContentSink {
  bool head_seen = false;
  std::optional<zavo_core::ErrorChain> own_failure;
  zavo_api::client::BodySink sink;
};

void fill_sink(ContentSink& into, EngineWorker& worker, std::optional<PartialDownload>& partial,
               const fs::path& target, const zavo_api::records::Item& item, std::uint64_t offset,
               std::uint64_t expected) {
  // Parameters held by reference here live as long as the sink; the
  // numbers are copied.
  into.sink.head = [&into, &partial, &target, &item,
                    offset](const zavo_api::client::ReplyHead& head) -> Result<void> {
    into.head_seen = true;
    if (head.status == 206) {
      const auto start = content_range_start(head.header("content-range"));
      if (!start || *start != offset) {
        into.own_failure =
            zavo_core::ErrorChain(Error::other(resumed_elsewhere_text(start, offset)));
        return zavo_core::fail(*into.own_failure);
      }
    } else if (offset > 0) {
      // The server ignored the range and sends everything from byte 0.
      if (auto restarted = restart_partial(partial, target, item.ulid, item.version_number);
          !restarted) {
        into.own_failure = restarted.error();
        return restarted;
      }
    }
    return {};
  };
  into.sink.bytes = [&into, &worker, &partial, &target, &item,
                     expected](std::span<const char> bytes) -> Result<void> {
    // A body longer than the declared size is cut off at once: the disk
    // holds at most the item's size, whatever the server keeps sending.
    if (partial->len > expected || bytes.size() > expected - partial->len) {
      std::uint64_t got = 0;
      if (__builtin_add_overflow(partial->len, bytes.size(), &got)) got = UINT64_MAX;
      partial.reset();
      std::error_code ignored;
      fs::remove(zavo_fs::resume::partial_path(target, item.ulid, item.version_number), ignored);
      into.own_failure = zavo_core::ErrorChain(Error::other(size_mismatch_text(got, expected)));
      return zavo_core::fail(*into.own_failure);
    }
    if (auto written =
            zavo_fs::resume::append_partial(*partial, std::string_view(bytes.data(), bytes.size()));
        !written) {
      into.own_failure = written.error();
      return written;
    }
    worker.add_transferred(static_cast<std::int64_t>(bytes.size()));
    return {};
  };
}

// 12-15. The content from `offset` into the partial. False when the
// server no longer has the item.
Result<bool> fetch_content(EngineWorker& worker, const zavo_api::records::Item& item,
                           const fs::path& target, std::optional<PartialDownload>& partial,
                           std::uint64_t offset, std::uint64_t expected) {
  ContentSink content;
  fill_sink(content, worker, partial, target, item, offset, expected);
  auto reply = worker.api().download_from(item.ulid, offset, content.sink, worker.loop_stop());
  if (reply) return true;
  if (content.own_failure) return zavo_core::fail(std::move(*content.own_failure));
  if (is_not_found(reply.error())) return false;
  return zavo_core::fail(
      std::move(reply).error().context(content.head_seen ? "read body" : "download"));
}

// 1. The item as the server has it now. Nothing when the server no longer
// has it: it will never download (its partials go), and its deletion
// reaches the local tree by the feed.
Result<std::optional<zavo_api::records::Item>> current_item(EngineWorker& worker,
                                                            std::string_view item_ulid) {
  using Found = std::optional<zavo_api::records::Item>;
  auto fetched = worker.api().get_item(item_ulid, worker.loop_stop());
  if (fetched) return Found{std::move(*fetched)};
  if (!is_not_found(fetched.error())) {
    return zavo_core::fail(std::move(fetched).error().context("get_item"));
  }
  zavo_sync::detail::engine_log()->info("item no longer on the server, download ends ulid={}",
                                        item_ulid);
  worker.drop_stranded_partials(item_ulid, std::nullopt);
  return Found{};
}

// 5-6. Makes the item's folder, and moves a copy the item still has at
// its old place (a move not carried over yet) to a free target, so the new
// content replaces it there instead of leaving it behind. Yields the item's
// row: what the engine last synced of it (nothing: never synced).
Result<std::optional<zavo_state::store::ItemRecord>> bring_old_copy(
    EngineWorker& worker, std::string_view item_ulid, const zavo_api::records::Item& item,
    const fs::path& directory, const fs::path& target) {
  {
    std::error_code ignored;  // a missing folder fails the partial's creation instead
    fs::create_directories(directory, ignored);
  }
  ZAVO_TRY(stored, worker.store().get_item(item_ulid));
  const bool target_was_there = local_paths::exists_following_links(target);
  if (stored && !target_was_there) {
    ZAVO_TRY_VOID(worker.move_item_file(item.ulid, stored->local_path, target));
  }
  return stored;
}

// A download's content, complete in its partial file, with its checksum.
struct Received {
  PartialDownload partial;
  std::string sha256;
  std::uint64_t expected = 0;
};

// 7-17. The item's content into its partial beside `target`, resumed where
// an earlier attempt stopped, with the transfer shown in the status.
// Nothing when the download ends without content to place: the server no
// longer has the item (its partials go), or the partial had another size
// than the item and was finished as such.
Result<std::optional<Received>> receive_content(EngineWorker& worker, std::string_view item_ulid,
                                                const zavo_api::records::Item& item,
                                                const fs::path& target) {
  worker.ignore().insert(target, kDownloadIgnoreSeconds);
  const auto snapshot = zavo_fs::guard::TransferGuard::capture(target);
  std::optional<PartialDownload> partial;
  const std::uint64_t expected =
      item.size_bytes > 0 ? static_cast<std::uint64_t>(item.size_bytes) : 0;
  ZAVO_TRY_VOID(open_partial(partial, target, item, expected));
  const std::uint64_t offset = partial->offset;

  // 11. Progress.
  worker.begin_transfer(item.name, "down", as_signed(offset), as_signed(expected));

  // 12-15. The content from the offset, unless the partial is complete.
  if (!(expected > 0 && offset >= expected)) {
    ZAVO_TRY(fetched_content, fetch_content(worker, item, target, partial, offset, expected));
    if (!fetched_content) {
      zavo_sync::detail::engine_log()->info("item no longer on the server, download ends ulid={}",
                                            item_ulid);
      partial.reset();
      worker.drop_stranded_partials(item_ulid, item);
      return std::optional<Received>{};
    }
  }

  ZAVO_TRY(checked, check_finished(snapshot, target, partial, expected));
  if (!checked) return std::optional<Received>{};
  return std::optional<Received>{Received{std::move(*partial), std::move(*checked), expected}};
}

// Nor replace a file that holds anything but what was last synced there (a
// local edit, a file the engine never saw): it is kept beside the new
// content. The same bytes as the new content lose nothing.
Result<void> keep_local_edit(EngineWorker& worker, const fs::path& target,
                             std::string_view item_ulid,
                             const std::optional<std::string>& synced_sha256,
                             const std::string& sha256) {
  if (!zavo_sync::detail::holds_file(target)) return {};
  const auto local_sha256 = zavo_api::chunked::sha256_file(target);
  const bool keep = !local_sha256 || (*local_sha256 != synced_sha256 && *local_sha256 != sha256);
  if (!keep) return {};
  return worker.keep_local_copy(target, item_ulid).map([](const fs::path&) {});
}

// 18-19. The row, then the file into place. The row goes first: a row
// that cannot be written leaves the old file and its row as they were,
// where a file renamed without its row would look like a local edit to
// every later step. A failed rename puts the old row back.
Result<void> place_download(EngineWorker& worker, const zavo_api::records::Item& item,
                            const fs::path& target,
                            const std::optional<zavo_state::store::ItemRecord>& stored,
                            Received received) {
  ZAVO_TRY_VOID(record_download_row(worker, item, target, received.sha256));
  if (auto placed = zavo_fs::resume::finish_partial(std::move(received.partial), received.expected);
      !placed) {
    (void)(stored ? worker.store().upsert_item(*stored) : worker.store().delete_item(item.ulid));
    return placed;
  }
  return {};
}

}  // namespace

Result<void> EngineWorker::do_download(std::string_view item_ulid) {
  ZAVO_TRY(fetched, current_item(*this, item_ulid));
  if (!fetched) return {};
  const zavo_api::records::Item item = std::move(*fetched);

  // 2-4. Where it goes: its folder, its local name, a marked name when
  // another item already sits at that path in another letter case.
  ZAVO_TRY(directory, parent_directory(item.folder_ulid));
  ZAVO_TRY(target, download_target(*this, item, directory));

  // 5-6. Its folder, the copy it has elsewhere, and room for it.
  ZAVO_TRY(stored, bring_old_copy(*this, item_ulid, item, directory, target));
  // The local file already is this version: nothing to fetch.
  if (holds_current_version(stored, item, target)) {
    zavo_sync::detail::engine_log()->debug("local file already holds the current version ulid={}",
                                           item.ulid);
    zavo_fs::resume::remove_partials(directory, item_ulid);
    return record_download_row(*this, item, target, *stored->sha256);
  }
  ZAVO_TRY_VOID(ensure_room(directory, item));

  ZAVO_TRY(received, receive_content(*this, item_ulid, item, target));
  if (!received) return {};
  // What the engine last synced of the item: a local file with other
  // content holds data the server never had. No row: never synced.
  const std::optional<std::string> synced_sha256 = stored ? stored->sha256 : std::nullopt;
  ZAVO_TRY_VOID(keep_local_edit(*this, target, item.ulid, synced_sha256, received->sha256));
  return place_download(*this, item, target, stored, std::move(*received));
}

}  // namespace zavo_sync::engine
