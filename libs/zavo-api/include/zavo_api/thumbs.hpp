// Thumbnails: the outcome of one conditional thumbnail request, and the small
// file cache that keeps each item's last image and its entity tag.
//
//   ZAVO_TRY(image, thumbs::cached_thumbnail(client, app_group / "fp-thumbs", ulid));
//
// Cache files, per item, in a folder the caller names:
//   "<ulid>.img"        the last image, exactly as the server sent it
//   "<ulid>.etag"       the entity tag that came with it (no line break)
//   ".<ulid>.img.tmp"   a fresh image while it is being written
// A reader of "<ulid>.img" sees the old or the new complete image, never a
// mix: a fresh image is written to the temporary file, flushed to stable
// storage and renamed onto the image. The tag is written after the image, so
// a crash in between leaves the previous tag beside the new image; the next
// request sends it and at worst gets the image once more.
//
// The folder can be written by others (the file-provider extension's side),
// so nothing in it is taken on trust: the folder is opened as a folder of the
// user's alone (see zavo_fs::open_private_dir) and every file is made anew
// relative to it, never through a link planted under its name; a link
// under the image's name counts as no image, and the tag is read only from
// a small regular file, never through a link.
//
// Thread-safety: any thread. Two fetches of one item in this process write
// their files one after the other (a short per-item lock around the file
// work; never held across the request).
#pragma once

#include <filesystem>
#include <string_view>

#include "zavo_api/client.hpp"
#include "zavo_core/result.hpp"

namespace zavo_api::thumbs {

// The path of the item's cached image in `folder`, fetched or revalidated
// through `client`. The folder (and its parents) is created when missing.
//   304               the cached image, unchanged
//   202               the cached image when there is one, otherwise
//                     Error::Other "thumbnail still rendering"
//   other 200-399     the image and its tag replaced (tag file deleted when
//                     the reply has no usable tag); a redirect is not
//                     followed, its body is the image
//   error             the client's error; the cache is left untouched
// A ULID that is not plain ASCII letters and digits fails with Error::Other
// "invalid item id" before anything is touched: it names files.
[[nodiscard]] zavo_core::Result<std::filesystem::path> cached_thumbnail(
    const client::ApiClient& client, const std::filesystem::path& folder, std::string_view ulid);

}  // namespace zavo_api::thumbs
