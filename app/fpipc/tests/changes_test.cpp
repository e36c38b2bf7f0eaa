// Create, modify and delete through the real socket, against the fake Quilo
// service with a real engine and store in the temporary HOME.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "zavo_core/naming.hpp"
#include "zavo_sync/engine.hpp"
#include "zavo_testing/fake_quilo.hpp"
#include "zavo_testing/line_client.hpp"

namespace QuiloRuzorur::fpipc::testing {
namespace {

using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

std::string current_bytes(const FakeQuilo& quilo, const std::string& ulid) {
  const auto item = quilo.item(ulid);
  if (!item) return "<none>";
  const auto& content = item->current().content;
  return content.slice(0, content.size());
}

class ChangesTest : public AccountTest {
 protected:
  // The base class has already set up the fake service, the store and the account, so only the
  // server is left to start. Clearing afterwards keeps requests from the set-up out of what the
  // tests compare.
  ChangesTest() {
    start_server();
    quilo_->clear_requests();
  }

  // The protocol is one JSON object per line, so the newline that ends the request is added here.
  // The reply keeps its own newline, which is why the expected texts below end in one.
  [[nodiscard]] std::string ask(const std::string& line) const {
    return zavo_testing::line::exchange(server_->socket_path(), line + "\n").value();
  }

  // A content file where the extension hands files over.
  [[nodiscard]] static fs::path handed_over(const std::string& name, const std::string& bytes) {
    const fs::path path = shared_dir() / "fp-upload" / name;
    write_file(path, bytes);
    return path;
  }

  // Builds the exact reply, byte for byte, so the order of the keys counts. Nothing is escaped: an
  // error text with quotes or backslashes needs another way, as in the name test below.
  [[nodiscard]] static std::string failed(const std::string& error, const std::string& kind) {
    return "{\"ok\":false,\"error\":\"" + error + "\",\"kind\":\"" + kind + "\"}\n";
  }
  [[nodiscard]] static std::string ok_ulid(const std::string& ulid) {
    return "{\"ok\":true,\"ulid\":\"" + ulid + "\"}\n";
  }

  // "METHOD path body" of each request to the files API, in order.
  [[nodiscard]] std::vector<std::string> file_requests() const {
    // Folder requests count with any method, item requests only as PATCH, and DELETE on any path.
    // Uploads by POST and plain reads are left out, so an empty list does not mean that nothing
    // was sent. An empty body leaves a space at the end, as in "DELETE /api/v2/files/items/<ulid>
    // ".
    std::vector<std::string> seen;
    for (const auto& request : quilo_->requests()) {
      if (request.path.rfind("/api/v2/files/folders", 0) == 0 ||
          (request.path.rfind("/api/v2/files/items/", 0) == 0 && request.method == "PATCH") ||
          request.method == "DELETE") {
        seen.push_back(request.method + " " + request.path + " " + request.body);
      }
    }
    return seen;
  }

  [[nodiscard]] static bool stage_empty() {
    // With an error code the iterator does not throw: a cache folder that does not exist gives no
    // entries and so counts as empty.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(shared_dir() / "fp-cache", ignored)) {
      if (entry.path().filename().string().rfind(".stage-", 0) == 0) return false;
    }
    return true;
  }
};

TEST_F(ChangesTest, FoldersAreCreatedRenamedMovedAndDeleted) {
  const auto docs = quilo_->add_folder("Docs", std::nullopt);
  const auto item = quilo_->add_item("a.txt", docs, Content::bytes("a"));
  quilo_->clear_requests();

  const auto made = ask(R"({"op":"create","account":"acct","parent":null,"name":"New"})");
  ASSERT_EQ(made.rfind("{\"ok\":true,\"ulid\":\"", 0), 0u) << made;
  // The text before the id, {"ok":true,"ulid":", is 19 characters long and a ULID has 26, so this
  // cuts out just the id. The assertion above must hold first, or the cut would take part of an
  // error message.
  const std::string new_ulid = made.substr(19, 26);
  EXPECT_TRUE(log_shows("info folder created from Finder account=acct ulid=" + new_ulid));

  struct Case {
    std::string line;
    std::string reply;
    std::vector<std::string> sent;
  };
  const std::string items = "/api/v2/files/items/" + item;
  // The rows run in order and build on each other: the item is renamed, moved to the top level and
  // moved back into Docs. A parent of null is a move, while a missing parent with no name sends
  // nothing. The folder row with a path shows that the rename goes out before the content is
  // refused, so a failed reply can still leave a new name. The row with account "nobody" and
  // parent "bad" shows that the parent id is checked before the account.
  const std::vector<Case> cases = {
      {R"({"op":"modify","account":"acct","ulid":")" + item +
           R"(","is_folder":false,"name":"b.txt"})",
       ok_ulid(item),
       {"PATCH " + items + R"( {"name":"b.txt"})"}},
      {R"({"op":"modify","account":"acct","ulid":")" + item +
           R"(","is_folder":false,"parent":null})",
       ok_ulid(item),
       {"PATCH " + items + R"( {"folder_ulid":null})"}},
      {R"({"op":"modify","account":"acct","ulid":")" + item + R"(","is_folder":false,"parent":")" +
           docs + "\"}",
       ok_ulid(item),
       {"PATCH " + items + R"( {"folder_ulid":")" + docs + "\"}"}},
      {R"({"op":"modify","account":"acct","ulid":")" + item + R"(","is_folder":false})",
       ok_ulid(item),
       {}},
      {R"({"op":"modify","account":"acct","ulid":")" + new_ulid +
           R"(","is_folder":true,"name":"Renamed","path":"/x"})",
       failed("folders carry no content", "other"),
       {"PATCH /api/v2/files/folders/" + new_ulid + R"( {"name":"Renamed"})"}},
      {R"({"op":"delete","account":"acct","ulid":"01HZX3Y4Z5A6B7C8D9E0F1G2H3","is_folder":false})",
       failed("delete item: not found", "other"),
       {"DELETE /api/v2/files/items/01HZX3Y4Z5A6B7C8D9E0F1G2H3 "}},
      {R"({"op":"delete","account":"acct","ulid":")" + new_ulid + R"(","is_folder":true})",
       "{\"ok\":true}\n",
       {"DELETE /api/v2/files/folders/" + new_ulid + " "}},
      {R"({"op":"create","account":"acct","parent":"bad/../id","name":"x"})",
       failed("invalid parent id", "other"),
       {}},
      {R"({"op":"create","account":"nobody","parent":"bad","name":"x"})",
       failed("invalid parent id", "other"),
       {}},
      {R"({"op":"create","account":"nobody","name":"x"})",
       failed("account nobody is not running", "other"),
       {}},
      {R"({"op":"modify","account":"acct","ulid":"Ä/","is_folder":false})",
       failed("invalid item id", "other"),
       {}},
  };
  // A fetched copy of an item stays when the item is deleted (or not).
  const fs::path fetched = shared_dir() / "fp-cache" / "01HZX3Y4Z5A6B7C8D9E0F1G2H3";
  // The file carries the id of the row whose delete the server answers with not found, so it would
  // vanish if a failed delete cleared the cache.
  write_file(fetched, "fetched");
  for (const auto& c : cases) {
    // Without this, each row would also see the requests of the rows before it.
    quilo_->clear_requests();
    EXPECT_EQ(ask(c.line), c.reply) << c.line;
    EXPECT_EQ(file_requests(), c.sent) << c.line;
  }
  EXPECT_TRUE(fs::exists(fetched));
  // The end state of the rows above: the new name has stayed through both moves, and the last move
  // won.
  EXPECT_EQ(quilo_->item(item)->name, "b.txt");
  EXPECT_EQ(quilo_->item(item)->folder_ulid, docs);
  EXPECT_TRUE(log_shows("info deleted from Finder account=acct ulid=" + new_ulid));
  EXPECT_TRUE(log_shows("warning delete failed: delete item: not found"));
}

TEST_F(ChangesTest, AnExistingItemIsDeletedOnTheServerAndNothingLocalGoes) {
  const auto item = quilo_->add_item("photo.jpg", std::nullopt, Content::bytes("pixels"));
  zavo_testing::quilo::Thumbnail thumbnail;
  thumbnail.bytes = "preview";
  thumbnail.etag = "\"p\"";
  quilo_->set_thumbnail(item, thumbnail);
  // Fetch and thumbnail requests differ only in the op, so one builder serves both.
  const auto fetch_line = [&](const std::string& op) {
    return R"({"op":")" + op + R"(","account":"acct","ulid":")" + item + "\"}";
  };
  // These two requests fill the file cache and the thumbnail cache. Without them the checks for
  // kept local files after the delete would have nothing to find.
  ASSERT_EQ(ask(fetch_line("fetch")).rfind("{\"ok\":true", 0), 0u);
  ASSERT_EQ(ask(fetch_line("thumbnail")).rfind("{\"ok\":true", 0), 0u);
  quilo_->clear_requests();

  EXPECT_EQ(ask(R"({"op":"delete","account":"acct","ulid":")" + item + R"(","is_folder":false})"),
            "{\"ok\":true}\n");
  EXPECT_EQ(file_requests(),
            (std::vector<std::string>{"DELETE /api/v2/files/items/" + item + " "}));
  // The item is gone on the service itself, so the ok reply was not just the server's word.
  EXPECT_FALSE(quilo_->item(item));
  EXPECT_TRUE(log_shows("info deleted from Finder account=acct ulid=" + item));
  EXPECT_TRUE(fs::exists(shared_dir() / "fp-cache" / item));
  EXPECT_TRUE(fs::exists(shared_dir() / "fp-thumbs" / (item + ".img")));

  // Gone now: a second delete is the server's 404, and the thumbnail too.
  EXPECT_EQ(ask(R"({"op":"delete","account":"acct","ulid":")" + item + R"(","is_folder":false})"),
            failed("delete item: not found", "other"));
  // The image is still in the thumbnail folder, yet the answer is an error: a 404 from the service
  // wins over the cached copy. The kind is "not_found" here, whereas the delete above reports the
  // same answer as "other".
  EXPECT_EQ(ask(fetch_line("thumbnail")), failed("not found", "not_found"));
}

TEST_F(ChangesTest, BadNamesAreRefusedBeforeAnythingHappens) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "invalid name"},    {".", "invalid name"},      {"..", "invalid name"},
      {"a/b", "invalid name"}, {"a\\\\b", "invalid name"}, {"a\\u0000b", "invalid name"},
  };
  for (const auto& [name, error] : names) {
    EXPECT_EQ(ask(R"({"op":"create","account":"acct","name":")" + name + "\"}"),
              failed(error, "invalid_name"))
        << name;
  }
  // A reserved device name, a name of 256 characters and a name that ends in a space. Their
  // messages come from the naming check itself.
  for (const std::string& name : {std::string("CON"), std::string(256, 'x'), std::string("end ")}) {
    const auto reply = ask(R"({"op":"create","account":"acct","name":")" + name + "\"}");
    // The expected reply is built with the server's own type and serialiser, so the wording is not
    // repeated here and a change to it does not break the test.
    Response refusal{false, {}, {}, zavo_core::naming::check_name(name), "invalid_name"};
    EXPECT_EQ(reply, refusal.serialise()) << name;
    // The service has no item with this id. Getting the same reply as for a create shows that the
    // name is refused before the item is looked up there.
    const auto renamed = ask(
        R"({"op":"modify","account":"acct","ulid":"01HZX3Y4Z5A6B7C8D9E0F1G2H3","is_folder":false,"name":")" +
        name + "\"}");
    EXPECT_EQ(renamed, reply) << name;
  }
  // A create without a path makes a folder and a rename is a PATCH. Both would be in this list, so
  // an empty one shows that no refused name was sent.
  EXPECT_TRUE(file_requests().empty());
}

TEST_F(ChangesTest, NewFilesAreUploadedFromTheirOwnStagingFolder) {
  const auto docs = quilo_->add_folder("Docs", std::nullopt);
  // The name on disk, "one", differs from the name in the request, so the check on "note.txt"
  // shows that the item takes its name from the request.
  const auto content = handed_over("one", "first bytes");
  const auto reply = ask(R"({"op":"create","account":"acct","parent":")" + docs +
                         R"(","name":"note.txt","path":")" + content.string() + "\"}");
  ASSERT_EQ(reply.rfind("{\"ok\":true,\"ulid\":\"", 0), 0u) << reply;
  const std::string ulid = reply.substr(19, 26);
  EXPECT_EQ(quilo_->item(ulid)->name, "note.txt");
  EXPECT_EQ(quilo_->item(ulid)->folder_ulid, docs);
  EXPECT_EQ(current_bytes(*quilo_, ulid), "first bytes");
  // The handed-over file is used up by a successful create: neither it nor a staging folder stays
  // behind.
  EXPECT_FALSE(fs::exists(content));
  EXPECT_TRUE(stage_empty());
  EXPECT_TRUE(log_shows("info file created from Finder account=acct ulid=Some(\"" + ulid + "\")"));

  // Two creates of one name, at once: each uploads its own bytes.
  const auto first = handed_over("c1", "bytes one");
  const auto second = handed_over("c2", "bytes two, longer");
  // Each thread writes its own slot, and the slots are read only after the join, so no lock is
  // needed.
  std::string replies[2];
  std::thread other([&] {
    replies[1] = ask(R"({"op":"create","account":"acct","name":"same.txt","path":")" +
                     second.string() + "\"}");
  });
  replies[0] =
      ask(R"({"op":"create","account":"acct","name":"same.txt","path":")" + first.string() + "\"}");
  other.join();
  std::vector<std::string> uploaded;
  for (const auto& r : replies) {
    ASSERT_EQ(r.rfind("{\"ok\":true,\"ulid\":\"", 0), 0u) << r;
    uploaded.push_back(current_bytes(*quilo_, r.substr(19, 26)));
  }
  // Either create may finish first, and the replies do not tell which bytes went where. Sorting
  // makes the comparison independent of that, and swapped or doubled bytes would still show up.
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{"bytes one", "bytes two, longer"}));
  EXPECT_TRUE(stage_empty());
}

TEST_F(ChangesTest, FailedUploadsKeepTheirKindAndLeaveNoFilesBehind) {
  // The status decides the kind: 507 becomes "quota" and 413 becomes "too_large". Only the kind is
  // compared, not the message.
  for (const auto& [status, kind] : {std::pair{507u, "quota"}, std::pair{413u, "too_large"}}) {
    quilo_->inject(Fault{.method = "POST",
                         .path_prefix = "/api/v2/files/uploads",
                         .status = status,
                         .body = R"({"message":"no"})"});
    const auto content = handed_over("big", "payload");
    const auto reply = ask(R"({"op":"create","account":"acct","name":"big.bin","path":")" +
                           content.string() + "\"}");
    EXPECT_NE(reply.find(std::string("\"kind\":\"") + kind + "\""), std::string::npos) << reply;
    // A create that fails during the upload still uses up the handed-over file, which lets the
    // next round write "big" again.
    EXPECT_FALSE(fs::exists(content));
    EXPECT_TRUE(stage_empty());
  }

  // Modify: new content for an item, then a rename that fails before it.
  const auto item = quilo_->add_item("a.txt", std::nullopt, Content::bytes("old"));
  const auto fresh = handed_over("new", "new bytes");
  EXPECT_EQ(ask(R"({"op":"modify","account":"acct","ulid":")" + item +
                R"(","is_folder":false,"path":")" + fresh.string() + "\"}"),
            ok_ulid(item));
  EXPECT_EQ(current_bytes(*quilo_, item), "new bytes");
  EXPECT_FALSE(fs::exists(fresh));

  const auto kept = handed_over("kept", "kept bytes");
  // The fault hits the PATCH that renames the item. The request carries a name and a path, and the
  // rename goes first, so the upload does not begin.
  quilo_->inject(Fault{.method = "PATCH",
                       .path_prefix = "/api/v2/files/items/",
                       .status = 500,
                       .body = R"({"message":"boom"})"});
  const auto refused =
      ask(R"({"op":"modify","account":"acct","ulid":")" + item +
          R"(","is_folder":false,"name":"c.txt","path":")" + kept.string() + "\"}");
  EXPECT_EQ(refused.rfind("{\"ok\":false,\"error\":\"rename item: api error: 500", 0), 0u)
      << refused;
  EXPECT_NE(refused.find("\"kind\":\"other\""), std::string::npos);
  // In contrast to the failed creates above, the file stays, because the request ended before its
  // content was taken. The item keeps the bytes from the earlier modify.
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(current_bytes(*quilo_, item), "new bytes");
}

TEST_F(ChangesTest, ContentPathsOutsideTheHandOverFoldersAreLeftAlone) {
  const auto outside = home_ / "private.txt";
  write_file(outside, "secret");
  // The database and the thumbnail lie inside the shared folder but not in the hand-over folder,
  // so being below the shared folder is not enough to be accepted.
  const auto database = shared_dir() / "state.db";
  write_file(database, "db");
  const auto thumb = shared_dir() / "fp-thumbs" / "t.png";
  write_file(thumb, "png");
  const auto dir = shared_dir() / "fp-upload" / "dir";
  fs::create_directories(dir);
  const auto link = shared_dir() / "fp-upload" / "link";
  fs::create_symlink(outside, link);
  const auto fifo = shared_dir() / "fp-upload" / "fifo";
  // Opening a FIFO for reading normally blocks until someone writes to it. A server that opened
  // the path that way before checking its type would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first ".." steps out of fp-upload and the other three climb above the shared folder, so
  // the path begins like an allowed one but leads elsewhere.
  const auto climbing = shared_dir() / "fp-upload" / ".." / ".." / ".." / ".." / "private.txt";
  // A folder link inside the hand-over folder that leads outside.
  fs::create_directory_symlink(home_, shared_dir() / "fp-upload" / "home");

  const std::string outside_text = "content path is outside the shared folder";
  // An empty path is an error, not the same as a missing one, which would make a folder. The
  // symbolic link is refused for its own type, while the path through the "home" link ends in a
  // regular file and is refused for where it leads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative/file", "content path must be absolute"},
      {"", "content path must be absolute"},
      {dir.string(), "content path is not a regular file"},
      {link.string(), "content path is not a regular file"},
      {fifo.string(), "content path is not a regular file"},
      {"/tmp/a\\u0000b", "file name contained an unexpected NUL byte"},
      {outside.string(), outside_text},
      {database.string(), outside_text},
      {thumb.string(), outside_text},
      {(shared_dir() / "fp-upload" / "home" / "private.txt").string(), outside_text},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(ask(R"({"op":"create","account":"acct","name":"x.txt","path":")" + path + "\"}"),
              failed(error, "other"))
        << path;
  }
  const auto climbed =
      ask(R"({"op":"create","account":"acct","name":"x.txt","path":")" + climbing.string() + "\"}");
  EXPECT_EQ(climbed, failed(outside_text, "other"));
  const auto item = quilo_->add_item("a.txt", std::nullopt, Content::bytes("old"));
  // Modify applies the same rule to its path as create does.
  EXPECT_EQ(ask(R"({"op":"modify","account":"acct","ulid":")" + item +
                R"(","is_folder":false,"path":")" + database.string() + "\"}"),
            failed(outside_text, "other"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(database));
  EXPECT_TRUE(fs::exists(thumb));
  EXPECT_EQ(current_bytes(*quilo_, item), "old");
  // A refusal must come before an upload session is opened, so no request of the whole test may go
  // to the uploads path.
  for (const auto& request : quilo_->requests()) {
    EXPECT_EQ(request.path.find("/uploads"), std::string::npos) << request.path;
  }
}

}  // namespace
}  // namespace QuiloRuzorur::fpipc::testing
