// The thumbnail request and the thumbnail cache against the fake Quilo service.
#include "zavo_api/thumbs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_api::thumbs {
namespace {

using client::ApiClient;
using client::ThumbnailFetch;
using zavo_core::error::Error;
using zavo_fs::testing::read_file;
using zavo_fs::testing::TempFolder;
using zavo_fs::testing::write_file;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;
using zavo_testing::quilo::Thumbnail;
namespace fs = std::filesystem;

// One fake server with one item, plus a cache folder that is only named here. A test that plants
// files must create the folder first; otherwise the first fetch does it. The two levels below the
// temporary folder let a test check the permissions of both.
struct Cache {
  Cache() {
    quilo = FakeQuilo::start().value();
    client = ApiClient::create(quilo->base_url(), quilo->token()).value();
    ulid = quilo->add_item("photo.jpg", std::nullopt, Content::bytes("pixels"));
    folder = dir / "fp-thumbs" / "nested";
  }

  [[nodiscard]] zavo_core::Result<fs::path> fetch() const {
    return cached_thumbnail(*client, folder, ulid);
  }
  [[nodiscard]] fs::path image() const { return folder / (ulid + ".img"); }
  [[nodiscard]] fs::path tag() const { return folder / (ulid + ".etag"); }
  // The "if-none-match" of the last thumbnail request.
  [[nodiscard]] std::optional<std::string> sent_tag() const {
    // Empty when the header was not sent. Needs at least one recorded request.
    return quilo->requests().back().header("if-none-match");
  }
  // Replaces the item's whole thumbnail state, so an etag of nullopt makes the next reply untagged
  // even if an earlier one had a tag. With renders_pending at 1 the next fetch is told that the
  // image is not ready.
  void serve(std::string bytes, std::optional<std::string> etag, int renders_pending = 0) {
    Thumbnail thumbnail;
    thumbnail.bytes = std::move(bytes);
    thumbnail.etag = std::move(etag);
    thumbnail.renders_pending = renders_pending;
    quilo->set_thumbnail(ulid, thumbnail);
  }
  // Every file in the cache folder with its content.
  [[nodiscard]] std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      out[entry.path().filename()] = read_file(entry.path());
    }
    return out;
  }

  TempFolder dir;
  std::unique_ptr<FakeQuilo> quilo;
  std::optional<ApiClient> client;
  std::string ulid;
  fs::path folder;
};

// The steps build on one another: each starts from the files the previous one left, so their order
// matters.
TEST(ThumbnailCache, FreshNotModifiedUntaggedAndRenderingRepliesKeepTheCacheRight) {
  Cache cache;
  cache.serve("image-1", "\"t1\"");

  // First fetch: no tag sent; image and tag written.
  auto first = cache.fetch();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, cache.image());
  EXPECT_EQ(cache.quilo->requests().back().target,
            "/api/v2/files/items/" + cache.ulid + "/thumbnail?stream=1");
  EXPECT_EQ(cache.sent_tag(), std::nullopt);
  EXPECT_EQ(cache.files(), (std::map<std::string, std::string>{{cache.ulid + ".img", "image-1"},
                                                               {cache.ulid + ".etag", "\"t1\""}}));
  // The folders made for the cache are the user's alone: their listing
  // names the account's items.
  EXPECT_EQ(fs::status(cache.folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(cache.folder.parent_path()).permissions(), fs::perms::owner_all);

  // Unchanged on the server: the stored tag goes out, 304 changes nothing.
  auto second = cache.fetch();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, cache.image());
  EXPECT_EQ(cache.sent_tag(), "\"t1\"");
  EXPECT_EQ(cache.files().size(), 2u);
  EXPECT_EQ(read_file(cache.image()), "image-1");

  // A new image without a tag: the old tag file goes.
  cache.serve("image-2", std::nullopt);
  ASSERT_TRUE(cache.fetch());
  EXPECT_EQ(cache.files(), (std::map<std::string, std::string>{{cache.ulid + ".img", "image-2"}}));

  // Still rendering: the older image is served as it is.
  cache.serve("image-3", "\"t3\"", /*renders_pending=*/1);
  auto rendering = cache.fetch();
  ASSERT_TRUE(rendering) << rendering.error().text();
  EXPECT_EQ(*rendering, cache.image());
  EXPECT_EQ(cache.files(), (std::map<std::string, std::string>{{cache.ulid + ".img", "image-2"}}));

  // The item is gone: NotFound, and the cache stays as it was.
  cache.quilo->delete_item(cache.ulid);
  // Unlike the rendering case, the stored image does not stand in for the answer here: the caller
  // gets the error although image-2 is still on disk.
  auto gone = cache.fetch();
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().typed(), nullptr);
  EXPECT_TRUE(gone.error().typed()->is<Error::NotFound>());
  EXPECT_EQ(cache.files(), (std::map<std::string, std::string>{{cache.ulid + ".img", "image-2"}}));
}

TEST(ThumbnailCache, StillRenderingWithNothingCachedFails) {
  Cache cache;
  cache.serve("image", "\"t\"", /*renders_pending=*/1);
  auto result = cache.fetch();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "thumbnail still rendering");
  ASSERT_NE(result.error().typed(), nullptr);
  EXPECT_TRUE(result.error().typed()->is<Error::Other>());
  // is_empty throws on a missing path, so this also requires that the failed fetch has already
  // made the folder.
  EXPECT_TRUE(fs::is_empty(cache.folder));
}

TEST(ThumbnailCache, StoredTagIsSentOnlyBesideItsImageAndOnlyWhenItIsAPlainHeaderValue) {
  struct Case {
    const char* what;
    std::optional<std::string> image;  // none: no image file
    std::optional<std::string> tag;    // none: no tag file
    std::optional<std::string> sent;
  };
  // A bad stored tag is dropped whole, not trimmed or cut: the one ending in a line feed is not
  // sent as "t1", and the one with a line break sends no part of itself. A tab inside the quotes
  // is allowed. Without its image a tag is useless, since a 304 would leave nothing to return.
  const Case cases[] = {
      {"image and tag", "old", "\"t1\"", "\"t1\""},
      {"tag with a tab", "old", "W/\"a\tb\"", "W/\"a\tb\""},
      {"image without tag", "old", std::nullopt, std::nullopt},
      {"tag without image", std::nullopt, "\"t1\"", std::nullopt},
      {"tag with a line break", "old", "\"t1\"\r\nx-injected: 1", std::nullopt},
      {"tag ending in a line feed", "old", "\"t1\"\n", std::nullopt},
      {"tag that is no UTF-8", "old", "\"t\xff\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server and folder for each case, so no file or request of an earlier case can count
    // for this one.
    Cache cache;
    cache.serve("fresh", "\"new\"");
    fs::create_directories(cache.folder);
    if (c.image) write_file(cache.image(), *c.image);
    if (c.tag) write_file(cache.tag(), *c.tag);
    auto result = cache.fetch();
    ASSERT_TRUE(result) << c.what << ": " << result.error().text();
    EXPECT_EQ(cache.sent_tag(), c.sent) << c.what;
    EXPECT_FALSE(cache.quilo->requests().back().header("x-injected")) << c.what;
    // The tag never matches "new", so each answer is fresh and rewrites both.
    EXPECT_EQ(read_file(cache.image()), "fresh") << c.what;
    EXPECT_EQ(read_file(cache.tag()), "\"new\"") << c.what;
  }
}

TEST(ThumbnailCache, EntityTagOutsideVisibleAsciiCountsAsAbsent) {
  Cache cache;
  fs::create_directories(cache.folder);
  write_file(cache.image(), "old");
  write_file(cache.tag(), "\"old\"");
  // The two bytes are valid UTF-8 but lie outside ASCII. The image is still stored, and the
  // planted "old" tag must go as if the reply had carried none.
  cache.serve("fresh", "\"t\xc3\xa9\"");
  ASSERT_TRUE(cache.fetch());
  EXPECT_EQ(cache.files(), (std::map<std::string, std::string>{{cache.ulid + ".img", "fresh"}}));
}

TEST(ThumbnailCache, ARedirectIsNotFollowedAndItsBodyIsTheImage) {
  struct Case {
    unsigned status;
    std::optional<std::string> etag;
  };
  for (const auto& c : {Case{301, "\"moved\""}, Case{302, std::nullopt}, Case{307, "\"t\""}}) {
    Cache cache;
    fs::create_directories(cache.folder);
    write_file(cache.image(), "old");
    write_file(cache.tag(), "\"old\"");
    zavo_testing::HeaderList headers{{"location", "https://elsewhere.example/"}};
    if (c.etag) headers.emplace_back("etag", *c.etag);
    // Answers the thumbnail request in place of the item's own reply, as the path of that request
    // starts with this prefix.
    cache.quilo->inject(Fault{.method = "GET",
                              .path_prefix = "/api/v2/files/items/",
                              .status = c.status,
                              .body = "redirect body",
                              .headers = headers});
    auto result = cache.fetch();
    ASSERT_TRUE(result) << c.status << ": " << result.error().text();
    EXPECT_EQ(*result, cache.image());
    // The redirect body replaces "old" like any fresh image. With 301 the new tag is stored beside
    // it; with 302, which carries no tag, the old tag file must disappear.
    std::map<std::string, std::string> expected{{cache.ulid + ".img", "redirect body"}};
    if (c.etag) expected[cache.ulid + ".etag"] = *c.etag;
    EXPECT_EQ(cache.files(), expected) << c.status;
    // Nothing went to the place the redirect names.
    EXPECT_EQ(cache.quilo->requests().size(), 1u) << c.status;
  }
}

// Lets no file of this process grow beyond `bytes` while it lives: a write
// past the limit fails with EFBIG (for root too) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because SIGXFSZ by default ends the process.
  // Both settings hold for the whole process, so other threads are affected while this object
  // lives.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the limit goes back up before the old signal handler returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would restore the saved settings a second time, possibly while the other object still
  // needs the limit.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

TEST(ThumbnailCache, ImageThatCannotBeWrittenLeavesTheOldImageAndTag) {
  Cache cache;
  fs::create_directories(cache.folder);
  write_file(cache.image(), "old");
  write_file(cache.tag(), "\"old\"");
  cache.serve("a fresh image too large to write", "\"new\"");
  // Declared outside the block so that the limit is lifted before the checks run; test output
  // redirected to a file would fall under it too. The empty path is only a starting value that
  // fetch replaces.
  zavo_core::Result<fs::path> result = fs::path();
  {
    // The planted files are written before this point. The new image has 32 bytes, so writing it
    // fails after at most 4, and the old image must not have been emptied or partly overwritten by
    // then.
    const FileSizeLimit limit(4);
    result = cache.fetch();
  }
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().typed(), nullptr);
  EXPECT_TRUE(result.error().typed()->is<Error::Io>()) << result.error().text();
  EXPECT_EQ(read_file(cache.image()), "old");
  EXPECT_EQ(read_file(cache.tag()), "\"old\"");
}

TEST(ThumbnailCache, ConcurrentFetchesOfOneItemDoNotTripOverTheSharedTemporaryFile) {
  Cache cache;
  cache.serve(std::string(64 * 1024, 'p'), std::nullopt);  // untagged: every fetch is fresh
  std::atomic<int> failures{0};
  {
    // The jthreads join when the block ends, so failures and the folder are read only after all 60
    // fetches are done, and the captured references stay valid.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (!cache.fetch()) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // The exact listing shows that the image is complete and no temporary file remains.
  EXPECT_EQ(
      cache.files(),
      (std::map<std::string, std::string>{{cache.ulid + ".img", std::string(64 * 1024, 'p')}}));
}

TEST(ThumbnailCache, ItemIdThatIsNoPlainNameTouchesNothing) {
  Cache cache;
  // The id becomes part of a file name, so "../x" would lead out of the folder and "a/b" into a
  // subfolder. The refusal comes before any folder is made or request sent.
  for (const char* id : {"", "..", "../x", "a/b", "a\nb"}) {
    auto result = cached_thumbnail(*cache.client, cache.folder, id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().text(), "invalid item id");
  }
  EXPECT_FALSE(fs::exists(cache.folder));
  EXPECT_TRUE(cache.quilo->requests().empty());
}

TEST(ThumbnailRequest, NotReadyCarriesTheRetryDelayOrFive) {
  Cache cache;
  struct Case {
    std::optional<std::string> retry_after;
    std::uint64_t seconds;
  };
  // Only a non-negative whole number is taken, with a leading plus allowed: "+7" gives 7. A
  // missing value, a word or "-1" falls back to 5.
  const Case cases[] = {{"3", 3}, {std::nullopt, 5}, {"soon", 5}, {"+7", 7}, {"-1", 5}};
  for (const auto& c : cases) {
    Thumbnail rendering;
    rendering.renders_pending = 1;
    rendering.retry_after = c.retry_after;
    cache.quilo->set_thumbnail(cache.ulid, rendering);
    auto fetched = cache.client->thumbnail(cache.ulid, std::nullopt);
    ASSERT_TRUE(fetched) << fetched.error().text();
    // At this level not being ready is a successful result with its own outcome; it is
    // cached_thumbnail that turns it into the older image or an error.
    EXPECT_EQ(fetched->outcome, (ThumbnailFetch::Outcome{ThumbnailFetch::NotReady{c.seconds}}))
        << c.retry_after.value_or("(none)");
  }
}

TEST(ThumbnailRequest, FreshCarriesBodyTagAndContentType) {
  Cache cache;
  Thumbnail thumbnail;
  thumbnail.bytes = "png";
  thumbnail.etag = "W/\"7\"";
  thumbnail.content_type = "image/webp";
  cache.quilo->set_thumbnail(cache.ulid, thumbnail);
  // The tag sent differs from the item's, so the server answers with the full image instead of a
  // 304. The weak tag comes back with its W/ prefix intact.
  auto fetched = cache.client->thumbnail(cache.ulid, "\"other\"");
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->outcome,
            (ThumbnailFetch::Outcome{ThumbnailFetch::Fresh{"png", "W/\"7\"", "image/webp"}}));
  EXPECT_EQ(cache.sent_tag(), "\"other\"");
}

TEST(ThumbnailRequest, ItemIdIsPercentEncodedAsOnePathSegment) {
  Cache cache;
  // The client encodes such an id where cached_thumbnail refuses it. The dots are encoded as well
  // as the slashes, so no ".." segment shows in the target. The fetch fails because no item has
  // this id.
  auto fetched = cache.client->thumbnail("a/../b", std::nullopt);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(cache.quilo->requests().back().target,
            "/api/v2/files/items/a%2F%2E%2E%2Fb/thumbnail?stream=1");
}

}  // namespace
}  // namespace zavo_api::thumbs
