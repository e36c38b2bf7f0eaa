// Folders that only the user may enter, and the files the client writes in
// them.
//
// The application data folder, the folder shared with the file-provider
// extension and the thumbnail cache hold the account's database and pictures
// of its files: their names list the whole account. They are created with
// permission bits 0700, so other local users cannot even list them, whatever
// the files inside are given.
//
// The caches inside the shared folder can be written by the extension's side
// too, so nothing there is trusted to be what its name says: a cache folder
// is opened without following a link, and every file the client writes in it
// is made anew relative to that folder's descriptor, never through a link
// (or a hard link) that someone planted under the file's name.
//
//   ZAVO_TRY(cache, zavo_fs::open_private_dir(shared / "fp-cache"));
//   ZAVO_TRY(part, zavo_fs::create_fresh_file(cache.get(), ".x.part"));
//
// The functions are stateless; any thread may call them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "zavo_core/result.hpp"
#include "zavo_core/unique_fd.hpp"

namespace zavo_fs {

// Creates `folder` and every missing ancestor with permission bits 0700
// (before the process's file-creation mask). Folders that exist already keep
// their bits: an ancestor may be shared on purpose. Fails with the system's
// error when a folder cannot be made or something other than a folder is in
// the way.
[[nodiscard]] zavo_core::Result<void> create_private_dirs(const std::filesystem::path& folder);

// Creates `folder` as create_private_dirs does, and narrows an existing one
// to 0700 when it is the user's own real folder: for a folder whose name is
// the client's alone, which an earlier version may have made wider. Nothing
// is removed: a link, a file or another user's folder under the name fails
// the call (a link with the system's "too many levels of symbolic links").
[[nodiscard]] zavo_core::Result<void> make_private_folder(const std::filesystem::path& folder);

// Opens `folder` for work relative to it, as a real folder of the user's
// alone: made 0700 (with missing ancestors, as above) when missing; a link,
// a file or anything else standing under its name is removed and the folder
// made in its place; one owned by another user is refused (the system's
// "operation not permitted" with the context "<name> is not the user's own
// folder"); wider permission bits are narrowed to 0700. The ancestors are
// the user's own and are followed as they are.
[[nodiscard]] zavo_core::Result<zavo_core::UniqueFd> open_private_dir(
    const std::filesystem::path& folder);

// A folder opened by `open_private_dir` and kept open for the calls that
// follow. Opening checks and makes every folder on the path and the folder
// itself, which costs more than a small file's own work; `open` instead
// looks once at what the path names now (one status query, not following a
// link) and hands out the kept descriptor while that is the very same folder
// (device and inode), still the user's own with bits 0700. Anything else (a
// folder made anew, a link or a file in its place, wider bits, a missing
// folder or ancestor, another path) is opened afresh by `open_private_dir`,
// with all its checks and repairs, and kept in turn. Thread-safe; the
// descriptor stays valid while a caller holds it, even once another is kept.
class KeptPrivateDir {
 public:
  using Shared = std::shared_ptr<const zavo_core::UniqueFd>;
  [[nodiscard]] zavo_core::Result<Shared> open(const std::filesystem::path& folder);

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Shared kept_;
};

// Creates the file `name` in the folder `dir` anew and opens it for writing,
// with permission bits 0600. Whatever stands under the name (a file, a link,
// a hard link to a file elsewhere, a pipe, a folder with its content) is
// removed first; the file is then made exclusively and without following a
// link, so no byte is ever written into anything that was there before.
[[nodiscard]] zavo_core::Result<zavo_core::UniqueFd> create_fresh_file(int dir,
                                                                       const std::string& name);

// Removes the entry `name` of the folder `dir`, whatever it is: a link
// itself (never what it points to), a file, or a folder with everything in
// it, descending without following links. A missing entry is no error. A
// folder nested deeper than 64 levels is left in place (ENOTEMPTY).
[[nodiscard]] zavo_core::Result<void> remove_entry(int dir, const std::string& name);

}  // namespace zavo_fs
