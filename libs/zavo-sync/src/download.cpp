// The download job: one remote item's current content into the local tree,
// through a resumable partial file beside the target, renamed into place
// only when complete and only when nobody changed the target meanwhile.
#include "zavo_sync/engine.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "item_rows.hpp"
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

}  // namespace

Result<void> Engine::do_download(std::string_view item_ulid) const {
  const auto log = zavo_sync::detail::engine_log();

  // 1. The item as the server has it now.
  ZAVO_TRY(item, with_context(api_.get_item(item_ulid), "get_item"));

  // 2-4. Where it goes: its folder, its sanitised name, a marked name when
  // another item already sits at that path in another letter case.
  ZAVO_TRY(directory, parent_directory(item.folder_ulid));
  const auto roots = local_paths::allowed_roots(settings());
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, directory, local_paths::Reach::RootOrBelow, "write into"));
  const std::string name =
      zavo_core::naming::sanitize_for(item.name, zavo_core::naming::RuleSet::MacOs);
  ZAVO_TRY(target, local_paths::child_path(directory, name));
  if (auto clash = store_.find_item_by_path_ci(local_paths::path_text(target));
      clash && *clash && (*clash)->ulid != item.ulid) {
    const std::string marked = zavo_core::naming::clash_marked_name(name, item.ulid);
    log->warn("case clash with an already-mirrored item — using \"{}\" item={} existing={} name={}",
              marked, item.ulid, (*clash)->ulid, item.name);
    ZAVO_TRY(marked_target, local_paths::child_path(directory, marked));
    target = std::move(marked_target);
  }
  ZAVO_TRY_VOID(
      local_paths::check_inside(roots, target, local_paths::Reach::StrictlyBelow, "write"));

  // 5-6. Its folder, and room for it.
  {
    std::error_code ignored;  // a missing folder fails the partial's creation instead
    fs::create_directories(directory, ignored);
  }
  // A copy the item still has at its old place (a move not carried over
  // yet) becomes the target, so the new content replaces it there instead
  // of leaving it behind.
  ZAVO_TRY(stored, store_.get_item(item_ulid));
  if (stored && !local_paths::exists_following_links(target)) {
    ZAVO_TRY_VOID(move_item_file(item.ulid, stored->local_path, target));
  }
  if (item.size_bytes >= 1) {
    if (auto shortage = zavo_fs::disk::ensure_space_for(
            directory, static_cast<std::uint64_t>(item.size_bytes))) {
      return zavo_core::fail(Error::other(std::move(*shortage)));
    }
  }

  // 7-10. The partial file, resumed where an earlier attempt stopped.
  ignore_.insert(target, kDownloadIgnoreSeconds);
  const auto snapshot = zavo_fs::guard::TransferGuard::capture(target);
  std::optional<PartialDownload> partial;
  {
    ZAVO_TRY(opened, zavo_fs::resume::prepare_partial(target, item_ulid, item.version_number));
    partial.emplace(std::move(opened));
  }
  const std::uint64_t expected =
      item.size_bytes > 0 ? static_cast<std::uint64_t>(item.size_bytes) : 0;
  if (partial->offset > expected) {
    ZAVO_TRY_VOID(restart_partial(partial, target, item_ulid, item.version_number));
  }
  const std::uint64_t offset = partial->offset;

  // 11. Progress.
  const auto as_signed = [](std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
  };
  begin_transfer(item.name, "down", as_signed(offset), as_signed(expected));

  // 12-15. The content from the offset, unless the partial is complete.
  if (!(expected > 0 && offset >= expected)) {
    bool head_seen = false;
    std::optional<zavo_core::ErrorChain> own_failure;
    zavo_api::client::BodySink sink;
    sink.head = [&](const zavo_api::client::ReplyHead& head) -> Result<void> {
      head_seen = true;
      if (head.status == 206) {
        const auto start = content_range_start(head.header("content-range"));
        if (!start || *start != offset) {
          own_failure = zavo_core::ErrorChain(Error::other(resumed_elsewhere_text(start, offset)));
          return zavo_core::fail(*own_failure);
        }
      } else if (offset > 0) {
        // The server ignored the range and sends everything from byte 0.
        if (auto restarted = restart_partial(partial, target, item_ulid, item.version_number);
            !restarted) {
          own_failure = restarted.error();
          return restarted;
        }
      }
      return {};
    };
    sink.bytes = [&](std::span<const char> bytes) -> Result<void> {
      if (auto written = zavo_fs::resume::append_partial(
              *partial, std::string_view(bytes.data(), bytes.size()));
          !written) {
        own_failure = written.error();
        return written;
      }
      add_transferred(static_cast<std::int64_t>(bytes.size()));
      return {};
    };
    auto reply = api_.download_from(item_ulid, offset, sink);
    if (!reply) {
      if (own_failure) return zavo_core::fail(std::move(*own_failure));
      return zavo_core::fail(
          std::move(reply).error().context(head_seen ? "read body" : "download"));
    }
  }

  // 16. Never replace a file that someone changed while we downloaded.
  if (snapshot.changed(target)) {
    return zavo_core::fail(
        Error::other("local file changed while its replacement was downloading; retrying later"));
  }

  // 17-19. Into place, then the row.
  PartialDownload finished = std::move(*partial);
  partial.reset();
  ZAVO_TRY_VOID(zavo_fs::resume::finish_partial(std::move(finished), expected));
  ZAVO_TRY(sha256, zavo_api::chunked::sha256_file(target));
  const auto now = clock().now();
  auto row =
      zavo_sync::detail::item_row(item, local_paths::path_text(target), std::move(sha256), now);
  // The file on disk was written just now, whatever the server's change time.
  row.mtime_unix = zavo_core::time::unix_seconds(now);
  return store_.upsert_item(row);
}

}  // namespace zavo_sync::engine
