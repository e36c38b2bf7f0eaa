// The fake Quilo service: a real HTTP server on 127.0.0.1 that keeps a
// server-side tree of folders and items (with versions, checksums, locks), a
// change log with cursors, upload sessions, thumbnails, subscriptions and
// paired devices, and answers the REST API under "api/v2/" with the same JSON
// records the real service sends.
//
// In a test:
//   auto quilo = zavo_testing::quilo::FakeQuilo::start().value();
//   auto docs = quilo->add_folder("Docs", std::nullopt);
//   auto item = quilo->add_item("a.txt", docs, Content::bytes("hello"));
//   ... point the client at quilo->base_url() with quilo->token() ...
//   quilo->inject(Fault{.method = "GET", .path_prefix = "/api/v2/sync/changes", .status = 500});
//   EXPECT_EQ(quilo->requests().back().query, "since=0");
//
// The test-side methods change the tree the way another user of the service
// would: each appends the same change event the API would. They throw
// std::logic_error when a test asks for something impossible (an unknown
// ULID), since that is a fault of the test itself.
//
// All methods are thread-safe. Requests are served on the server's threads,
// many at once: each is handled in the order it arrived (so a fault's count
// of matching requests follows requests()), while the replies' waits and
// sending overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"
#include "zavo_testing/http_server.hpp"

namespace zavo_testing::quilo {

using zavo_core::time::Timestamp;

// A user as the service names one.
struct Actor {
  std::int64_t id = 0;
  std::string name;
  friend bool operator==(const Actor&, const Actor&) = default;
};

// The bytes of one version: either held as given, or generated on demand from
// a seed, so that a file of a gigabyte costs no memory. Copies share the bytes.
class Content {
 public:
  static Content bytes(std::string data);
  static Content generated(std::uint64_t size, std::uint64_t seed);

  [[nodiscard]] std::uint64_t size() const;
  // Fills `out` with the bytes from `offset`; `out` must lie inside the content.
  void read(std::uint64_t offset, std::span<char> out) const;
  // The bytes from `offset`, at most `length` of them.
  [[nodiscard]] std::string slice(std::uint64_t offset, std::uint64_t length) const;
  [[nodiscard]] std::string all() const { return slice(0, size()); }
  // SHA-256 as 64 lower-case hex characters; computed once, then kept.
  [[nodiscard]] std::string sha256() const;
  // The seed of generated content; nothing for content held as given.
  [[nodiscard]] std::optional<std::uint64_t> generated_seed() const;

 private:
  struct Data;
  explicit Content(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// SHA-256 of some bytes, as 64 lower-case hex characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

struct Folder {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  bool system_generated = false;
  bool is_private = false;
};

struct Version {
  std::int64_t number = 0;
  Content content = Content::bytes("");
  std::optional<std::string> comment;
  Actor created_by;
  Timestamp created_at;
};

struct Lock {
  Actor locked_by;
  Timestamp locked_at;
  Timestamp expires_at;
};

struct Item {
  std::string ulid;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> folder_ulid;
  Actor created_by;
  Timestamp created_at;
  Timestamp updated_at;
  std::vector<Version> versions;  // oldest first; the last one is current
  std::optional<Lock> lock;       // may have expired; see FakeQuilo::active_lock

  [[nodiscard]] const Version& current() const { return versions.back(); }
};

struct ChangeEvent {
  std::int64_t id = 0;
  std::string type;  // "item_created", "folder_moved", ...
  std::optional<std::string> item_ulid;
  std::optional<std::string> folder_ulid;
  Actor actor;
  nlohmann::json payload;
  Timestamp occurred_at;
};

// How a download with a "range" header is answered.
enum class RangeMode {
  Honour,          // 206 with the asked bytes and a matching content-range
  Ignore,          // 200 with the whole content
  WrongStart,      // 206 with the whole content and "content-range: bytes 0-…"
  NoContentRange,  // 206 with the asked bytes but no content-range header
};

// The thumbnail the service renders for an item.
struct Thumbnail {
  std::string bytes;
  std::optional<std::string> etag;  // sent as is, quotes included
  std::string content_type = "image/png";
  // This many requests are answered 202 "still rendering" first.
  int renders_pending = 0;
  // The "retry-after" value sent with a 202; none sends no header.
  std::optional<std::string> retry_after;
};

struct UploadSession {
  std::string upload_id;
  std::string status;  // "pending", "completed", "failed"
  std::string filename;
  std::int64_t size = 0;
  std::string sha256;
  std::optional<std::string> mime;
  std::optional<std::string> folder_ulid;
  std::optional<std::string> target_item_ulid;
  std::optional<std::int64_t> parent_version_id;
  std::int64_t chunk_size = 0;
  std::int64_t total_chunks = 0;
  std::map<std::int64_t, std::string> chunks;  // received, by index
  Actor owner;
  Timestamp expires_at;
  bool completing = false;  // complete was asked; the merge runs
  int polls_left = 0;       // reads still answered "pending" before the merge ends
  std::optional<Timestamp> completed_at;
  std::optional<std::string> item_ulid;
  std::optional<std::int64_t> version_number;
  std::optional<bool> was_conflict;
  std::optional<std::string> original_item_ulid;
  std::optional<std::string> error_code;
};

struct Subscription {
  std::optional<std::string> folder_ulid;
  bool include_subfolders = false;
};

struct Device {
  std::string id;
  std::string name;
  std::string device_os;
  std::string device_hostname;
  std::string app_version;
  std::string token;
};

// One fault, applied to the next `times` requests that match it.
struct Fault {
  std::string method{};          // empty: any method
  std::string path_prefix{};     // the request path as sent begins with it; empty: any path
  int times = 1;                 // negative: every matching request from now on
  std::uint64_t pass_first = 0;  // matching requests let through before it applies

  // Replace the reply; the request then changes nothing on the server.
  std::optional<unsigned> status{};
  std::string body{};
  HeaderList headers{};

  // Or alter the genuine reply (after the server has handled the request).
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer (the request is not handled)
  bool close_without_reply = false;
  std::optional<std::uint64_t> cut_after{};  // body bytes sent before closing
  // Send the body one byte at a time, this long apart.
  std::optional<std::chrono::milliseconds> trickle{};
};

class FakeQuilo {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0 picks a free port
    // Time source for every time the service writes; the system clock when null.
    const zavo_core::time::Clock* clock = nullptr;
    // The one token the service accepts at first, and its user.
    std::string token = "test-token";
    Actor user{1, "Test User"};
    // The author of changes made through the test-side methods.
    Actor other_user{2, "Remote Editor"};
    std::int64_t changes_page_size = 100;
    // When set, every upload session uses this chunk size whatever the client asks.
    std::optional<std::int64_t> upload_chunk_size;
    std::chrono::seconds upload_ttl{24 * 3600};
    // Whether requests() keeps every request (bodies included). The
    // fake-quilo program turns it off so that uploads do not pile up.
    bool keep_request_log = true;
    // A lock held by another user is answered with this status (423, or 409
    // with "error": "locked").
    unsigned lock_conflict_status = 423;
    // The account that "/signin" accepts; a successful sign-in opens a web
    // session as a one-time link does.
    std::string web_user = "demo@example.com";
    std::string web_password = "quilo-demo";
    // When set, the service keeps its tree, change feed, tokens, devices,
    // subscriptions and web sessions in this file: it starts from the file
    // when there is one (a file it cannot read or understand fails the
    // start and is left as it is), and replaces it atomically after every
    // change.
    std::optional<std::filesystem::path> state_file{};
    // Every reply waits this long before it is sent, as over a real
    // network's round trip (20 ms, say), while other requests are served
    // meanwhile. For benchmarks and the fake-quilo program only: tests drive
    // time and never wait for real.
    std::chrono::milliseconds latency{0};
  };

  [[nodiscard]] static zavo_core::Result<std::unique_ptr<FakeQuilo>> start();
  [[nodiscard]] static zavo_core::Result<std::unique_ptr<FakeQuilo>> start(Options options);
  ~FakeQuilo();
  FakeQuilo(const FakeQuilo&) = delete;
  FakeQuilo& operator=(const FakeQuilo&) = delete;

  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:<port>/"
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string token() const;  // the token given in the options
  // Whether the service started from its state file.
  [[nodiscard]] bool restored() const;
  void stop();

  // ---- the tree, changed as another user would (each appends a change) ----
  std::string add_folder(std::string name, std::optional<std::string> parent_ulid);
  std::string add_item(std::string name, std::optional<std::string> folder_ulid, Content content,
                       std::optional<std::string> mime_type = std::nullopt);
  // Adds a new current version; returns its number.
  std::int64_t add_version(const std::string& item_ulid, Content content);
  void rename_item(const std::string& item_ulid, std::string name);
  void move_item(const std::string& item_ulid, std::optional<std::string> folder_ulid);
  void delete_item(const std::string& item_ulid);
  void rename_folder(const std::string& folder_ulid, std::string name);
  void move_folder(const std::string& folder_ulid, std::optional<std::string> parent_ulid);
  void delete_folder(const std::string& folder_ulid);
  void lock_item(const std::string& item_ulid, Actor holder, std::chrono::seconds ttl);

  // ---- what the server holds ----
  [[nodiscard]] std::optional<Item> item(const std::string& ulid) const;
  [[nodiscard]] std::optional<Folder> folder(const std::string& ulid) const;
  [[nodiscard]] std::vector<Item> items() const;
  [[nodiscard]] std::vector<Folder> folders() const;
  // The lock on an item unless it has expired.
  [[nodiscard]] std::optional<Lock> active_lock(const std::string& item_ulid) const;

  // ---- change feed ----
  [[nodiscard]] std::vector<ChangeEvent> change_log() const;
  [[nodiscard]] std::int64_t cursor() const;  // id of the newest change, 0 when none
  // Drops the changes up to and including `cursor`: a feed read from a
  // cursor below it answers 410.
  void forget_changes_through(std::int64_t cursor);

  // ---- uploads, thumbnails ----
  // The merge after "complete" is reported "pending" for `polls` reads, then
  // ends in success or failure (failure code `error_code`).
  void set_merge_outcome(int polls, bool succeed, std::string error_code = "merge_failed");
  [[nodiscard]] std::optional<UploadSession> upload(const std::string& upload_id) const;
  void set_thumbnail(const std::string& item_ulid, Thumbnail thumbnail);

  // ---- devices and accounts ----
  void add_token(std::string token, Actor user);
  void revoke_token(const std::string& token);
  void add_pairing_code(std::string code);
  [[nodiscard]] std::vector<Device> devices() const;
  [[nodiscard]] std::vector<Subscription> subscriptions() const;
  [[nodiscard]] std::vector<std::string> web_login_redirects() const;  // "" for none

  // ---- the web application's pages, served without a token ----
  // "/" carries <meta name="app-version" content="<version>">; without a
  // signed-in session its root element has data-quilo-screen="login", with
  // one it has data-quilo-screen="files" and the session's
  // <meta name="csrf-token">. "/app-version" answers {"version": "<version>"}
  // (default "1.0.0"), "/signin" is the sign-in form (POSTed with the
  // options' web_user and web_password as "email" and "password", it opens a
  // session and redirects to "/"; wrong ones show the form again with an
  // error, status 422; a signed-in browser is sent on to "/"), and each
  // "auth/web-login/<id>" link that web-login handed out signs the browser in
  // once (a new session cookie) and redirects to "/" (410 afterwards).
  // POST "api/v2/devices/sync-token" mints a device and a token that the API
  // accepts for the session's user: 401 without a session, 419 when
  // "X-CSRF-TOKEN" is not the session's token.
  void set_app_version(std::string version);
  // A one-time sign-in link, as web-login hands out, without a device token.
  [[nodiscard]] std::string web_login_link();

  // ---- faults and the log ----
  void inject(Fault fault);
  void clear_faults();
  // The next `allowed` requests pass; every later one is answered 429 with
  // this "retry-after" until the limit is cleared.
  void limit_requests(std::uint64_t allowed, std::uint64_t retry_after_seconds);
  void clear_request_limit();
  void set_range_mode(RangeMode mode);
  // While on, every folder listing promises one page more than the one
  // asked for; a page past the folder's real items brings a full page of
  // made-up items that exist nowhere else, so the listing never ends.
  void set_endless_listing(bool endless);
  [[nodiscard]] std::vector<Request> requests() const;
  void clear_requests();

  // A small tree to try a client against by hand: a few folders, text
  // files, and one generated file of `large_size` bytes.
  void seed_sample_tree(std::uint64_t seed, std::uint64_t large_size);

 private:
  struct Impl;
  explicit FakeQuilo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo_testing::quilo
