// Links, hard links and other entries planted in the extension's folders
// (the fetch cache, the thumbnail cache, the hand-over folder) before and
// during fetch, thumbnail, create and modify requests: the files they lead
// to stay as they were and never reach the server.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/line_client.hpp"

namespace QuiloRuzorur::fpipc::testing {
namespace {

using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

struct Mode {
  bool regular = false;
  bool folder = false;
  unsigned bits = 0;
  unsigned links = 0;
};

Mode mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {S_ISREG(info.st_mode), S_ISDIR(info.st_mode), info.st_mode & 07777u,
          static_cast<unsigned>(info.st_nlink)};
}

// How an entry is planted under a name the client uses.
enum class Plant { SymbolicLink, HardLink };
const char* plant_text(Plant plant) {
  return plant == Plant::SymbolicLink ? "symbolic link" : "hard link";
}
void plant(Plant how, const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  if (how == Plant::SymbolicLink) {
    fs::create_symlink(target, at);
  } else {
    fs::create_hard_link(target, at);
  }
}

class PlantedLinksTest : public AccountTest {
 protected:
  PlantedLinksTest() {
    write_file(outside_, kPrecious);
    start_server();
  }

  [[nodiscard]] std::string ask(const std::string& line) const {
    return zavo_testing::line::exchange(server_->socket_path(), line + "\n").value();
  }
  [[nodiscard]] std::string ask(const std::string& op, const std::string& ulid) const {
    return ask(R"({"op":")" + op + R"(","account":"acct","ulid":")" + ulid + "\"}");
  }
  [[nodiscard]] static std::string ok_path(const fs::path& path) {
    return "{\"ok\":true,\"path\":\"" + path.string() + "\"}\n";
  }
  [[nodiscard]] static std::string failed(const std::string& error) {
    return "{\"ok\":false,\"error\":\"" + error + "\",\"kind\":\"other\"}\n";
  }

  [[nodiscard]] static fs::path cache() { return shared_dir() / "fp-cache"; }
  [[nodiscard]] static fs::path thumbs() { return shared_dir() / "fp-thumbs"; }
  [[nodiscard]] static fs::path upload() { return shared_dir() / "fp-upload"; }

  // The outside file is as it was: same bytes, no second name left in the
  // shared folder, and none of its bytes in any request the server got.
  void expect_outside_untouched(const std::string& what) {
    EXPECT_EQ(read_file(outside_), kPrecious) << what;
    for (const auto& request : quilo_->requests()) {
      EXPECT_EQ(request.body.find(kPrecious), std::string::npos) << what << ": " << request.target;
      for (const auto& [name, value] : request.headers) {
        EXPECT_EQ(value.find(kPrecious), std::string::npos) << what << ": header " << name;
      }
    }
  }

  static constexpr const char* kPrecious = "the user's precious bytes";
  fs::path outside_ = home_ / "Documents" / "precious.txt";
};

TEST_F(PlantedLinksTest, FetchAndThumbnailWriteNoFileThroughALinkPlantedInTheirCaches) {
  struct Case {
    const char* op;
    // The name in the cache, given the item's ULID.
    std::function<fs::path(const std::string&)> name;
    // The file the op answers with, and the bytes it must hold.
    std::function<fs::path(const std::string&)> answer;
  };
  const auto fetched = [](const std::string& ulid) { return cache() / ulid; };
  const auto image = [](const std::string& ulid) { return thumbs() / (ulid + ".img"); };
  const Case cases[] = {
      {"fetch", [](const std::string& u) { return cache() / ("." + u + ".part"); }, fetched},
      {"fetch", fetched, fetched},
      {"thumbnail", [](const std::string& u) { return thumbs() / ("." + u + ".img.tmp"); }, image},
      {"thumbnail", image, image},
      {"thumbnail", [](const std::string& u) { return thumbs() / (u + ".etag"); }, image},
  };
  for (const auto& c : cases) {
    for (const Plant how : {Plant::SymbolicLink, Plant::HardLink}) {
      const auto ulid = quilo_->add_item("item.bin", std::nullopt, Content::bytes("server bytes"));
      zavo_testing::quilo::Thumbnail thumbnail;
      thumbnail.bytes = "server image";
      thumbnail.etag = "\"fresh\"";
      quilo_->set_thumbnail(ulid, thumbnail);
      const fs::path planted = c.name(ulid);
      const std::string what =
          std::string(c.op) + ", " + plant_text(how) + " at " + planted.filename().string();
      plant(how, planted, outside_);

      EXPECT_EQ(ask(c.op, ulid), ok_path(c.answer(ulid))) << what;
      const Mode answered = mode_of(c.answer(ulid));
      EXPECT_TRUE(answered.regular) << what;
      EXPECT_EQ(answered.links, 1u) << what;
      EXPECT_EQ(answered.bits, 0600u) << what;
      EXPECT_EQ(read_file(c.answer(ulid)),
                std::string(c.op) == "fetch" ? "server bytes" : "server image")
          << what;
      if (std::string(c.op) == "thumbnail") {
        EXPECT_EQ(read_file(thumbs() / (ulid + ".etag")), "\"fresh\"") << what;
        EXPECT_EQ(mode_of(thumbs() / (ulid + ".etag")).links, 1u) << what;
      }
      EXPECT_EQ(mode_of(outside_).links, 1u) << what;
      expect_outside_untouched(what);
    }
  }
  for (const auto& folder : {cache(), thumbs()}) {
    EXPECT_TRUE(mode_of(folder).folder);
    EXPECT_EQ(mode_of(folder).bits, 0700u) << folder;
  }
}

TEST_F(PlantedLinksTest, AStoredTagIsNeverReadThroughALink) {
  // A one-line secret passes as a header value: read through a link, it
  // would go to the server as the item's entity tag.
  const auto ulid = quilo_->add_item("pic.png", std::nullopt, Content::bytes("p"));
  zavo_testing::quilo::Thumbnail thumbnail;
  thumbnail.bytes = "server image";
  quilo_->set_thumbnail(ulid, thumbnail);
  write_file(thumbs() / (ulid + ".img"), "cached image");
  plant(Plant::SymbolicLink, thumbs() / (ulid + ".etag"), outside_);
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs() / (ulid + ".img")));
  EXPECT_EQ(quilo_->requests().back().header("if-none-match"), std::nullopt);
  expect_outside_untouched("tag link");

  // Nor is an image that is a link taken for the cached one.
  const auto other = quilo_->add_item("other.png", std::nullopt, Content::bytes("o"));
  plant(Plant::SymbolicLink, thumbs() / (other + ".img"), outside_);
  write_file(thumbs() / (other + ".etag"), "\"t\"");
  zavo_testing::quilo::Thumbnail rendering;
  rendering.renders_pending = 1;
  quilo_->set_thumbnail(other, rendering);
  EXPECT_EQ(ask("thumbnail", other), failed("thumbnail still rendering"));
  EXPECT_EQ(quilo_->requests().back().header("if-none-match"), std::nullopt);
  expect_outside_untouched("image link");
}

TEST_F(PlantedLinksTest, CacheFoldersThatAreLinksAreReplacedNotFollowed) {
  const fs::path elsewhere = home_ / "Elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "kept", "kept");
  const auto ulid = quilo_->add_item("a.txt", std::nullopt, Content::bytes("server bytes"));
  zavo_testing::quilo::Thumbnail thumbnail;
  thumbnail.bytes = "server image";
  quilo_->set_thumbnail(ulid, thumbnail);

  // While the server runs, after a fetch and a thumbnail request have used
  // the folders.
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs() / (ulid + ".img")));
  fs::permissions(cache(), fs::perms::all);
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(mode_of(cache()).bits, 0700u);
  fs::remove_all(cache());
  fs::create_directory_symlink(elsewhere, cache());
  fs::remove_all(thumbs());
  fs::create_directory_symlink(elsewhere, thumbs());
  EXPECT_EQ(ask("fetch", ulid), ok_path(cache() / ulid));
  EXPECT_EQ(ask("thumbnail", ulid), ok_path(thumbs() / (ulid + ".img")));
  EXPECT_EQ(read_file(cache() / ulid), "server bytes");
  EXPECT_EQ(read_file(thumbs() / (ulid + ".img")), "server image");

  // At the next start: links, a file and wide bits under the folders' names.
  fs::remove_all(cache());
  fs::create_directory_symlink(elsewhere, cache());
  fs::remove_all(upload());
  fs::create_directory_symlink(elsewhere, upload());
  fs::permissions(thumbs(), fs::perms::all);
  start_server();
  EXPECT_TRUE(mode_of(cache()).folder);
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(upload())));
  EXPECT_EQ(mode_of(thumbs()).bits, 0700u);
  EXPECT_EQ(read_file(thumbs() / (ulid + ".img")), "server image");

  fs::remove_all(thumbs());
  fs::create_directory_symlink(elsewhere, thumbs());
  start_server();
  EXPECT_TRUE(mode_of(thumbs()).folder);
  EXPECT_EQ(mode_of(thumbs()).bits, 0700u);

  for (const auto& folder : {cache(), thumbs()}) EXPECT_EQ(mode_of(folder).bits, 0700u);
  EXPECT_EQ(read_file(elsewhere / "kept"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}), 1);
}

TEST_F(PlantedLinksTest, OnlyAFileOfTheUsersAloneIsSentFromTheHandOverFolder) {
  const auto item = quilo_->add_item("a.txt", std::nullopt, Content::bytes("old"));
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
    std::string error;
  };
  const Case cases[] = {
      {"hard link to a file elsewhere",
       [&](const fs::path& at) {
         plant(Plant::HardLink, at, outside_);
         return true;
       },
       "content file has other links"},
      {"symbolic link to a file elsewhere",
       [&](const fs::path& at) {
         plant(Plant::SymbolicLink, at, outside_);
         return true;
       },
       "content path is not a regular file"},
      {"file of another user",
       [](const fs::path& at) {
         write_file(at, kPrecious);
         return ::chown(at.c_str(), 65534, 65534) == 0;
       },
       "content file is not the user's own"},
  };
  for (const auto& c : cases) {
    for (const bool create : {true, false}) {
      const fs::path content = upload() / "handed-over";
      fs::remove(content);
      // Handing a file to another user needs root; elsewhere that row is
      // left out.
      if (!c.plant(content)) continue;
      const std::string line =
          create ? R"({"op":"create","account":"acct","name":"new.txt","path":")" +
                       content.string() + "\"}"
                 : R"({"op":"modify","account":"acct","ulid":")" + item +
                       R"(","is_folder":false,"path":")" + content.string() + "\"}";
      const std::string what = std::string(create ? "create, " : "modify, ") + c.what;
      EXPECT_EQ(ask(line), failed(c.error)) << what;
      // The planted entry itself stays where it was: nothing was moved.
      EXPECT_TRUE(fs::exists(fs::symlink_status(content))) << what;
      expect_outside_untouched(what);
    }
  }
  for (const auto& request : quilo_->requests()) {
    EXPECT_EQ(request.path.find("/uploads"), std::string::npos) << request.target;
  }
  EXPECT_EQ(quilo_->item(item)->current().content.all(), "old");
}

TEST_F(PlantedLinksTest, AFileSwappedInAfterTheCheckIsNeitherSentNorRemoved) {
  const auto item = quilo_->add_item("a.txt", std::nullopt, Content::bytes("old"));
  const fs::path content = upload() / "new";
  write_file(content, "checked bytes");
  // The upload session is answered late, so the swap below happens after
  // the content file was checked and before any chunk is read.
  quilo_->inject(Fault{
      .method = "POST", .path_prefix = "/api/v2/files/uploads", .delay = std::chrono::seconds(3)});
  std::string reply;
  std::thread modify([&] {
    reply = ask(R"({"op":"modify","account":"acct","ulid":")" + item +
                R"(","is_folder":false,"path":")" + content.string() + "\"}");
  });
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  const auto session_asked = [&] {
    for (const auto& request : quilo_->requests()) {
      if (request.method == "POST" && request.path == "/api/v2/files/uploads") return true;
    }
    return false;
  };
  while (!session_asked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(content);
  plant(Plant::HardLink, content, outside_);
  modify.join();

  EXPECT_EQ(reply, "{\"ok\":true,\"ulid\":\"" + item + "\"}\n");
  EXPECT_EQ(quilo_->item(item)->current().content.all(), "checked bytes");
  // The name no longer holds the file that was sent: it is left alone.
  EXPECT_EQ(read_file(content), kPrecious);
  expect_outside_untouched("swapped after the check");
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
