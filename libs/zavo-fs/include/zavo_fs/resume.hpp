// Resumable partial downloads.
//
// A download writes into a hidden partial file beside its target, named
// ".zavo.part." + item ULID + ".v" + version. An interrupted download of the
// same version into the same folder continues from the partial's length;
// starting another version removes the item's other partials. Only a partial
// of exactly the expected size reaches the target, by create, append, full
// sync, rename: a reader of the target sees the old file or the new one,
// never a mix, and a crash leaves at worst a partial to resume.
//
// All calls block on the file system; run them off the UI thread. One
// PartialDownload belongs to one task at a time (the engine runs its jobs one
// after another, so no two tasks write one partial); nothing here locks.
// Failures are the platform's input/output errors (std::error_code roots).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zavo_core/result.hpp"

namespace zavo_fs::resume {

// How every partial file's name begins. The engine never gives a file of its
// own making another name of this form, nor a server item such a name.
inline constexpr std::string_view kPartialPrefix = ".zavo.part.";

// An open partial file. Dropping it without finishing closes the file and
// leaves the partial on disk for a later resumption.
class PartialDownload {
 public:
  PartialDownload(PartialDownload&& other) noexcept;
  PartialDownload& operator=(PartialDownload&& other) noexcept;
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload();

  // The partial file.
  std::filesystem::path path;
  // Where the finished content is renamed to.
  std::filesystem::path target;
  // The partial's length when it was opened: where the download resumes.
  std::uint64_t offset = 0;
  // Bytes in the partial now; starts at `offset`, grows with every append.
  std::uint64_t len = 0;

 private:
  PartialDownload(std::filesystem::path path, std::filesystem::path target, int fd,
                  std::uint64_t length);
  void close_file();

  int fd_ = -1;

  friend zavo_core::Result<PartialDownload> prepare_partial(const std::filesystem::path& target,
                                                            std::string_view item_ulid,
                                                            std::int64_t version);
  friend zavo_core::Result<void> append_partial(PartialDownload& partial, std::string_view bytes);
  friend zavo_core::Result<void> finish_partial(PartialDownload partial, std::uint64_t expected);
};

// The partial file for `target`, in the target's folder ("." when it has
// none). A '/' or NUL in the ULID becomes '_', so the partial never lands
// outside that folder whatever the ULID holds.
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& target,
                                                 std::string_view item_ulid, std::int64_t version);

// Whether `name` (a file name, no folder) is a partial file's name as
// partial_path makes them, of any item and version. Names that only begin
// with the prefix, like a clash-marked "… (ABCDEF).v1", are not.
[[nodiscard]] bool is_partial_name(std::string_view name);

// Removes the item's partials of other versions from the target's folder
// (failures ignored; only names of the form partial_path makes), then opens this version's partial
// for appending, creating it when missing. The target's folder is not created.
[[nodiscard]] zavo_core::Result<PartialDownload> prepare_partial(
    const std::filesystem::path& target, std::string_view item_ulid, std::int64_t version);

// Removes every partial of the item (any version, named exactly as
// partial_path names them) from `folder`, for an item
// that was deleted or now downloads elsewhere. Failures are ignored: a
// partial left over only costs disk space.
void remove_partials(const std::filesystem::path& folder, std::string_view item_ulid);

// Writes all of `bytes` at the end of the partial and counts them in `len`.
[[nodiscard]] zavo_core::Result<void> append_partial(PartialDownload& partial,
                                                     std::string_view bytes);

// Forces the partial to stable storage, then renames it onto the target
// (replacing any file there) when it holds exactly `expected` bytes. On a
// size mismatch the partial is deleted, so the next attempt starts afresh,
// and the error reads "download size mismatch: got N bytes, expected M".
// Other failures leave the partial in place.
[[nodiscard]] zavo_core::Result<void> finish_partial(PartialDownload partial,
                                                     std::uint64_t expected);

}  // namespace zavo_fs::resume
