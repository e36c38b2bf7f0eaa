/*
 * Plays a file storage service in memory over HTTP: folders, versioned items, locks, chunked
 * uploads, a change feed, device pairing and a small web sign-in. Requests reach `handle`, which
 * takes them in arrival order, applies an injected fault or the request limit, and otherwise lets
 * `route` pick the method that answers. The test-side methods of FakeQuilo change the same maps
 * through the same helpers and under the same `mutex`, so their changes show up in the feed as
 * well. When a state file is set, `start` reads it before the server listens and `persist` writes
 * it once the lock is released.
 */
#include "zavo_testing/fake_quilo.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>

#include "fake_quilo_state.hpp"
#include "zavo_core/text.hpp"

namespace zavo_testing::quilo {

using nlohmann::ordered_json;
using zavo_core::time::format_rfc3339;
using zavo_core::time::UtcSuffix;

// ---- Content --------------------------------------------------------------

struct Content::Data {
  // Tells which of the two forms this is: `bytes` holds the content itself, or the content is
  // computed from `seed` on each read and `bytes` stays empty. `size` is set in both forms.
  bool generated = false;
  std::string bytes;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  // The hash is worked out on first demand and kept. Both members are mutable because
  // Content::sha256 is const; the once_flag also makes Data impossible to copy, so Content hands
  // it round by shared pointer.
  mutable std::once_flag sha_once;
  mutable std::string sha;
};

namespace {

// A pure mixing function: equal input gives equal output, on unsigned arithmetic that wraps by
// definition. Generated contents and their hashes follow from these exact steps, so changing one
// changes every generated file.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Owns one OpenSSL digest context; copying is deleted because two owners would free the same
// context twice.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(context_, data, n); }
  // Finishes the digest, so it is called once per object and after the last update. OpenSSL sets
  // `length`, and only that many bytes of the larger array are turned into text: 32 bytes for
  // SHA-256, giving 64 characters.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return zavo_core::text::to_hex(std::span<const unsigned char>(digest.data(), length));
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

// The size is read before `data` is moved from; the other way round it would be taken from an
// emptied string.
Content Content::bytes(std::string data) {
  auto d = std::make_shared<Data>();
  d->size = data.size();
  d->bytes = std::move(data);
  return Content(std::move(d));
}

// Stores just the recipe, so a content of many gigabytes takes no more memory than a small one.
Content Content::generated(std::uint64_t size, std::uint64_t seed) {
  auto d = std::make_shared<Data>();
  d->generated = true;
  d->size = size;
  d->seed = seed;
  return Content(std::move(d));
}

std::uint64_t Content::size() const { return data_->size; }

// Fills the whole of `out` or throws; it does not shorten a read at the end. For a generated
// content the bytes depend on their absolute position alone, so reading in pieces of any size
// gives the same content as one read.
void Content::read(std::uint64_t offset, std::span<char> out) const {
  // The offset is checked first so that the subtraction cannot wrap below zero. With size 8,
  // offset 6 and a span of 3, 3 > 2 throws; offset 8 with an empty span passes.
  if (offset > data_->size || out.size() > data_->size - offset) {
    throw std::out_of_range("content read beyond its end");
  }
  if (!data_->generated) {
    std::memcpy(out.data(), data_->bytes.data() + offset, out.size());
    return;
  }
  // Each 8-byte block is one splitmix64 value of (seed, block index).
  for (std::size_t i = 0; i < out.size();) {
    // Offset 13 lies in block 1 at byte 5, so the first round writes bytes 5 to 7 of that block
    // and the next begins at byte 0 of block 2. Byte 0 is the lowest eight bits, whatever the
    // machine's byte order.
    std::uint64_t position = offset + i;
    // The index is mixed before it meets the seed. With a plain `seed ^ index`, seed 1 at block 0
    // and seed 0 at block 1 would give the same bytes, and neighbouring seeds are just what
    // seed_sample_tree uses.
    std::uint64_t block = splitmix64(data_->seed ^ splitmix64(position / 8));
    for (auto byte = position % 8; byte < 8 && i < out.size(); ++byte, ++i) {
      out[i] = static_cast<char>((block >> (8 * byte)) & 0xff);
    }
  }
}

std::optional<std::uint64_t> Content::generated_seed() const {
  return data_->generated ? std::optional<std::uint64_t>(data_->seed) : std::nullopt;
}

// The forgiving counterpart of `read`: it clamps to the end instead of throwing. With size 10,
// offset 8 and length 5 it returns 2 bytes; an offset at or past the end gives an empty string.
std::string Content::slice(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= size()) return {};
  std::string out(static_cast<std::size_t>(std::min(length, size() - offset)), '\0');
  read(offset, std::span<char>(out.data(), out.size()));
  return out;
}

std::string Content::sha256() const {
  // Copies of a Content share one Data, so the hash is computed once for all of them, and threads
  // that ask at the same moment wait for the first to finish.
  std::call_once(data_->sha_once, [this] {
    Sha256 sha;
    if (!data_->generated) {
      sha.update(data_->bytes.data(), data_->bytes.size());
    } else {
      // Generated content is hashed through a 1 MiB buffer so that it is never held whole. At 2.5
      // MiB the loop runs three times, the last time with half a buffer.
      std::vector<char> buffer(1 << 20);
      for (std::uint64_t offset = 0; offset < data_->size;) {
        auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), data_->size - offset));
        read(offset, std::span<char>(buffer.data(), n));
        sha.update(buffer.data(), n);
        offset += n;
      }
    }
    data_->sha = sha.hex();
  });
  return data_->sha;
}

// ---- helpers ----------------------------------------------------------------

namespace {

std::string time_text(Timestamp t) { return format_rfc3339(t, UtcSuffix::Z); }

// A missing value becomes an explicit JSON null, so the records have the same members whether or
// not a value is set.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json actor_json(const Actor& actor) { return {{"id", actor.id}, {"name", actor.name}}; }

Response json_reply(unsigned status, const ordered_json& body) {
  return Response::json(status, body.dump());
}

// The shape of the refusals: a status and a `message`. Successful replies wrap their record in
// `data` through data_reply instead.
Response message_reply(unsigned status, std::string message) {
  return json_reply(status, ordered_json{{"message", std::move(message)}});
}

Response data_reply(unsigned status, ordered_json data) {
  return json_reply(status, ordered_json{{"data", std::move(data)}});
}

// Accepts a decimal integer that fills the whole text. "12" and "-3" pass; "", "12x", " 5", "+5"
// and numbers beyond 64 bits give nothing. Negative numbers get through, so callers check the
// range themselves.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The text after the last dot: "a.tar.gz" gives "gz". A name without a dot, one whose only dot
// leads it (".profile") and one that ends in a dot have no extension.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// A text member of a request body: absent, null, or a string.
enum class Member { Absent, Null, Text, Wrong };
// Lets PATCH routes tell a member that was left out (keep the value) from one sent as null (move
// to the top level). On a body that is not an object, `find` yields the end and the answer is
// Absent.
Member member_kind(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return Member::Absent;
  if (it->is_null()) return Member::Null;
  if (it->is_string()) return Member::Text;
  return Member::Wrong;
}

// What `route` hands to a route's method. It refers to the request instead of copying it, so it
// must not outlive that call. `user` and `token` stay empty on routes without needs_token.
struct Call {
  const Request& request;
  std::vector<std::string> params;  // the {} segments of the route, decoded
  Actor user;
  std::string token;
  nlohmann::json body;  // the parsed JSON body, or null
};

// The 32 symbols stand in ascending ASCII order, so comparing two ids as text gives the same
// result as comparing the numbers they encode. The id-keyed maps and sets rely on this to list
// entries in order of creation.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The cookie is written in open_session and looked for in session_of; both take the name from here
// so that they stay in step.
constexpr std::string_view kSessionCookie = "quilo_session";

}  // namespace

// ---- the service ------------------------------------------------------------

struct FakeQuilo::Impl {
  using Handler = Response (Impl::*)(Call&);
  struct Route {
    std::string_view method;
    std::string_view pattern;  // "{}" stands for one path segment
    Handler handle;
    // True unless the table says otherwise, so a route added without a thought for access asks for
    // a bearer token.
    bool needs_token = true;
  };
  static const std::vector<Route>& routes();

  // Set in `start` before the server runs and not changed afterwards, which is why `options` and
  // `clock` may be read without `mutex`. The clock is borrowed and must outlive the service.
  Options options;
  const zavo_core::time::Clock* clock = nullptr;
  // Its threads run `handle` on this Impl. Members are destroyed in reverse order, so the maps
  // below would go before the server; FakeQuilo's destructor therefore stops the server first.
  std::unique_ptr<HttpServer> server;

  // Guards the service's state from here down to `dirty` and `snapshots_taken`. Impl's own helpers
  // do not take it: they expect the caller to hold it, and since it is not recursive, calling
  // `persist` under it would deadlock.
  mutable std::mutex mutex;
  // Requests are handled in the order the server took them in (their
  // `arrival`), so a fault's count of matching requests follows the request
  // log even when many arrive at once; only the replies' waits and sending
  // overlap.
  std::condition_variable turn_changed;
  // How many requests have finished their turn. With 2 finished, the request with arrival 3 may go
  // and arrival 4 still waits.
  std::uint64_t handled_arrivals = 0;
  // Shared by everything that gets an id: folders, items, uploads, devices, sessions and sign-in
  // links. It is part of the saved state, so ids handed out after a restart do not repeat earlier
  // ones.
  std::uint64_t ulid_counter = 0;
  // Maps keep their elements in place while others are added or removed, so the pointers that
  // find_folder and find_item return stay good until that very entry is erased.
  std::map<std::string, Folder> folders;
  std::map<std::string, Item> items;
  // The ULIDs of the items of each folder (none: the top of the account), so
  // that listing one folder does not walk every item of the account.
  std::map<std::optional<std::string>, std::set<std::string>> items_by_folder;
  // Sorted by id, because `record` only appends and forgetting only cuts off the front.
  // changes_route's binary search needs that order.
  std::vector<ChangeEvent> changes;
  std::int64_t next_change_id = 1;
  // Highest change id that was dropped. A client whose cursor is below it has missed changes it
  // can no longer get, and is told to start over.
  std::int64_t forgotten_through = 0;
  // Uploads and thumbnails are left out of the state file: a restart loses unfinished uploads but
  // keeps the items that finished ones made.
  std::map<std::string, UploadSession> uploads;
  std::map<std::string, Thumbnail> thumbnails;
  std::map<std::string, Actor> tokens;
  std::set<std::string> pairing_codes;
  std::vector<Device> devices;
  std::vector<Subscription> subscriptions;
  // The redirect texts asked for through the API, kept as a log for the test; the sign-in links
  // themselves do not carry them.
  std::vector<std::string> web_logins;
  // One-time sign-in links handed out and not used yet, by their id.
  std::set<std::string> open_web_logins;
  // Signed-in browser sessions: the session cookie's value and its CSRF token.
  std::map<std::string, std::string> web_sessions;
  std::string app_version = "1.0.0";
  // Tried in the order they were injected; the first that matches and has no passes left is the
  // one that strikes.
  std::vector<Fault> faults;
  // Three states: empty means no limit, a number is how many more requests are let through, and 0
  // refuses the rest with 429 until the limit is changed or cleared.
  std::optional<std::uint64_t> requests_allowed;
  std::uint64_t rate_retry_after = 0;
  RangeMode range_mode = RangeMode::Honour;
  bool endless_listing = false;
  // How many status requests still see a completed upload as pending. With 2, the first two GETs
  // say "pending" and the third does the merge; with 0 the merge happens inside the complete
  // request.
  int merge_polls = 0;
  bool merge_succeeds = true;
  std::string merge_error_code = "merge_failed";

  // The state file: whether something kept in it changed since the last
  // save, and the order of saves (a save never overwrites a newer one).
  bool restored = false;
  // Set under `mutex` by whoever changes kept state and cleared by `persist` when it takes its
  // snapshot, so a change made while a save is being written brings about another save.
  bool dirty = false;
  std::uint64_t snapshots_taken = 0;
  std::mutex save_mutex;
  // Number of the newest snapshot on disk. It is guarded by `save_mutex`, unlike
  // `snapshots_taken`, which belongs to `mutex`.
  std::uint64_t snapshot_written = 0;

  Timestamp now() const { return clock->now(); }

  [[nodiscard]] state::Snapshot snapshot() const;
  void restore(state::Snapshot snapshot);
  // Writes the state file when something changed; called without `mutex`.
  void persist();
  // Declared before a test-side change's lock guard: the change is saved
  // once the lock is released.
  struct PersistAfter {
    // The destructor locks `mutex` itself. Locals are destroyed in reverse order, so declared
    // first it runs after the lock guard has let go; declared second it would wait for a lock its
    // own thread holds.
    Impl& impl;
    ~PersistAfter() {
      {
        std::lock_guard lock(impl.mutex);
        impl.dirty = true;
      }
      impl.persist();
    }
  };

  std::string new_ulid() {
    // 48 bits of milliseconds, then 80 bits of a counter: unique and in order.
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
    // The counter gives uniqueness even within one millisecond or when a test's clock stands still
    // or is set back; the time part in front gives the order across milliseconds.
    std::uint64_t counter = ++ulid_counter;
    std::string out(26, '0');
    for (int i = 9; i >= 0; --i, ms >>= 5) out[static_cast<std::size_t>(i)] = kCrockford[ms & 31];
    // Five bits go into each place, the lowest rightmost: counter 33 is 1 * 32 + 1 and ends in
    // "11". The ten places before hold the milliseconds; these sixteen have room for 80 bits, so
    // the 64-bit counter leaves zeros in front.
    for (int i = 25; i >= 10; --i, counter >>= 5) {
      out[static_cast<std::size_t>(i)] = kCrockford[counter & 31];
    }
    return out;
  }

  void record(std::string type, std::optional<std::string> item_ulid,
              std::optional<std::string> folder_ulid, const Actor& actor,
              nlohmann::json payload = nullptr) {
    // Every change of an item or folder goes through here, with ids that rise by one. Callers pass
    // copies of what the entry held, so the record stays true after the item or folder is gone.
    dirty = true;
    changes.push_back(ChangeEvent{next_change_id++, std::move(type), std::move(item_ulid),
                                  std::move(folder_ulid), actor, std::move(payload), now()});
  }

  // ---- lookups ----
  Item* find_item(const std::string& ulid) {
    auto it = items.find(ulid);
    return it == items.end() ? nullptr : &it->second;
  }
  Folder* find_folder(const std::string& ulid) {
    auto it = folders.find(ulid);
    return it == folders.end() ? nullptr : &it->second;
  }
  // For the test-side methods, where an unknown id is a mistake in the test and throws. The routes
  // use find_item and find_folder and answer 404 or 422 instead.
  Item& must_item(const std::string& ulid) {
    if (auto* item = find_item(ulid)) return *item;
    throw std::logic_error("fake quilo: no item " + ulid);
  }
  Folder& must_folder(const std::string& ulid) {
    if (auto* folder = find_folder(ulid)) return *folder;
    throw std::logic_error("fake quilo: no folder " + ulid);
  }
  // An empty id stands for the top of the account and passes; anything else must be a known
  // folder.
  void must_be_folder_or_root(const std::optional<std::string>& ulid) {
    if (ulid) must_folder(*ulid);
  }
  // Expired locks are not cleared away, they are just no longer seen. A lock taken at t for 600
  // seconds holds at t + 599 and is over at exactly t + 600. Code that cares about locks must ask
  // here, not read `item.lock`.
  std::optional<Lock> live_lock(const Item& item) const {
    if (item.lock && item.lock->expires_at > now()) return item.lock;
    return std::nullopt;
  }
  // Whether `ulid` is `ancestor` or lies below it.
  bool folder_within(std::optional<std::string> ulid, const std::string& ancestor) const {
    // Climbs parent by parent until it meets the ancestor, the top or an unknown folder. It ends
    // because both ways of moving a folder ask here first and so do not let a cycle form.
    while (ulid) {
      if (*ulid == ancestor) return true;
      auto it = folders.find(*ulid);
      if (it == folders.end()) return false;
      ulid = it->second.parent_ulid;
    }
    return false;
  }

  // ---- JSON records ----
  ordered_json lock_json(const Item& item, const Lock& lock, const Actor& viewer) const {
    // `is_own` depends on who asks: the same lock reads true for its holder and false for others.
    // That is why the viewer is passed through every record that may hold a lock.
    return {{"item_ulid", item.ulid},
            {"locked_by", actor_json(lock.locked_by)},
            {"is_own", lock.locked_by.id == viewer.id},
            {"locked_at", time_text(lock.locked_at)},
            {"expires_at", time_text(lock.expires_at)}};
  }
  ordered_json item_json(const Item& item, const Actor& viewer) const {
    auto lock = live_lock(item);
    return {{"ulid", item.ulid},
            {"name", item.name},
            {"mime_type", optional_json(item.mime_type)},
            {"size_bytes", static_cast<std::int64_t>(item.current().content.size())},
            {"extension", optional_json(extension_of(item.name))},
            {"folder_ulid", optional_json(item.folder_ulid)},
            {"created_by", actor_json(item.created_by)},
            {"created_at", time_text(item.created_at)},
            {"updated_at", time_text(item.updated_at)},
            {"thumbnail_url", nullptr},
            {"version_number", item.current().number},
            {"lock", lock ? lock_json(item, *lock, viewer) : ordered_json(nullptr)}};
  }
  // The first call for a content hashes all of it; later calls, also for other copies of that
  // content, take the stored hash.
  ordered_json version_json(const Item& item, const Version& version) const {
    return {{"version_number", version.number},
            {"size_bytes", static_cast<std::int64_t>(version.content.size())},
            {"sha256", version.content.sha256()},
            {"comment", optional_json(version.comment)},
            {"created_by", actor_json(version.created_by)},
            {"created_at", time_text(version.created_at)},
            {"is_current", version.number == item.current().number}};
  }
  // Counts what lies directly in the folder, not in its subfolders, by walking all items and
  // folders of the account.
  ordered_json folder_json(const Folder& folder) const {
    std::int64_t items_count = 0;
    std::int64_t children_count = 0;
    for (const auto& [_, item] : items) items_count += item.folder_ulid == folder.ulid ? 1 : 0;
    for (const auto& [_, child] : folders)
      children_count += child.parent_ulid == folder.ulid ? 1 : 0;
    return {{"ulid", folder.ulid},
            {"name", folder.name},
            {"parent_ulid", optional_json(folder.parent_ulid)},
            {"system_generated", folder.system_generated},
            {"private", folder.is_private},
            {"items_count", items_count},
            {"children_count", children_count}};
  }
  // Builds the tree below `parent`, starting from the top when it is empty. Each level scans all
  // folders, so siblings come out in id order, which is the order they were created in.
  ordered_json tree_json(const std::optional<std::string>& parent) const {
    ordered_json nodes = ordered_json::array();
    for (const auto& [_, folder] : folders) {
      if (folder.parent_ulid != parent) continue;
      ordered_json children = tree_json(folder.ulid);
      // Must be read before `children` is moved into the record; afterwards the array would no
      // longer tell.
      bool has_children = !children.empty();
      nodes.push_back({{"ulid", folder.ulid},
                       {"name", folder.name},
                       {"children", std::move(children)},
                       {"has_children", has_children},
                       {"system_generated", folder.system_generated}});
    }
    return nodes;
  }
  ordered_json change_json(const ChangeEvent& change) const {
    return {{"id", change.id},
            {"type", change.type},
            {"item_ulid", optional_json(change.item_ulid)},
            {"folder_ulid", optional_json(change.folder_ulid)},
            {"actor", actor_json(change.actor)},
            {"payload", ordered_json(change.payload)},
            {"occurred_at", time_text(change.occurred_at)}};
  }
  // Indexes in ascending order: with three chunks and 0 and 2 received, the result is just 1. An
  // empty list is what allows complete_upload to go on.
  std::vector<std::int64_t> missing_chunks(const UploadSession& upload) const {
    std::vector<std::int64_t> missing;
    for (std::int64_t i = 0; i < upload.total_chunks; ++i) {
      if (!upload.chunks.contains(i)) missing.push_back(i);
    }
    return missing;
  }
  ordered_json upload_json(const UploadSession& upload, const Actor& viewer) const {
    ordered_json received = ordered_json::array();
    for (const auto& [index, _] : upload.chunks) received.push_back(index);
    // The item is looked up afresh at each reply, so the record shows its present state, and null
    // before the merge or once the item has been deleted.
    const Item* item = nullptr;
    if (upload.item_ulid) {
      auto it = items.find(*upload.item_ulid);
      if (it != items.end()) item = &it->second;
    }
    return {{"upload_id", upload.upload_id},
            {"status", upload.status},
            {"filename", upload.filename},
            {"total_size_bytes", upload.size},
            {"chunk_size_bytes", upload.chunk_size},
            {"total_chunks", upload.total_chunks},
            {"received_chunks", std::move(received)},
            {"missing_chunks", missing_chunks(upload)},
            {"expires_at", time_text(upload.expires_at)},
            {"completed_at", upload.completed_at ? ordered_json(time_text(*upload.completed_at))
                                                 : ordered_json(nullptr)},
            {"item", item ? item_json(*item, viewer) : ordered_json(nullptr)},
            {"version_number", optional_json(upload.version_number)},
            {"was_conflict", optional_json(upload.was_conflict)},
            {"original_item_ulid", optional_json(upload.original_item_ulid)},
            {"error_code", optional_json(upload.error_code)}};
  }
  Response locked_reply(const Item& item, const Lock& lock, const Actor& viewer) const {
    ordered_json body{{"message", "The item is locked by another user."}};
    // Services of this kind answer a lock conflict with different codes, so the status is an
    // option; the extra `error` member goes with 409 alone.
    if (options.lock_conflict_status == 409) body["error"] = "locked";
    body["lock"] = lock_json(item, lock, viewer);
    return json_reply(options.lock_conflict_status, body);
  }
  // The reply refusing a change to an item another user holds locked, if any.
  std::optional<Response> refuse_if_locked(const Item& item, const Actor& user) const {
    // The holder's own lock does not stand in the holder's way, and an expired lock stops nobody.
    // Users are compared by id, not by name.
    auto lock = live_lock(item);
    if (lock && lock->locked_by.id != user.id) return locked_reply(item, *lock, user);
    return std::nullopt;
  }

  // ---- tree changes shared by the API and the test-side methods ----
  std::string create_folder(std::string name, std::optional<std::string> parent,
                            const Actor& actor) {
    // Checks nothing: siblings may share a name, and the caller must have made sure that the
    // parent exists. The id is copied out because it is the map key, part of the change record and
    // the result.
    Folder folder{new_ulid(), std::move(name), std::move(parent)};
    std::string ulid = folder.ulid;
    folders.emplace(ulid, folder);
    record("folder_created", std::nullopt, ulid, actor,
           {{"name", folder.name}, {"parent_ulid", optional_json(folder.parent_ulid)}});
    return ulid;
  }
  std::string create_item(std::string name, std::optional<std::string> folder, Content content,
                          std::optional<std::string> mime, const Actor& actor) {
    // One reading of the clock serves the creation time, the update time and version 1, so the
    // three agree exactly even on a running clock.
    Timestamp at = now();
    Item item{new_ulid(),
              std::move(name),
              std::move(mime),
              std::move(folder),
              actor,
              at,
              at,
              {Version{1, std::move(content), std::nullopt, actor, at}},
              std::nullopt};
    std::string ulid = item.ulid;
    // The item is read here and for the folder index, so moving it into the map has to come last.
    record("item_created", ulid, item.folder_ulid, actor, {{"name", item.name}});
    items_by_folder[item.folder_ulid].insert(ulid);
    items.emplace(ulid, std::move(item));
    return ulid;
  }
  std::int64_t new_version(Item& item, Content content, const Actor& actor) {
    // Older versions stay in the list; the new one takes the next number. Locks are not looked at
    // here: the upload route checks the target's lock when the session is created.
    std::int64_t number = item.current().number + 1;
    item.versions.push_back(Version{number, std::move(content), std::nullopt, actor, now()});
    item.updated_at = now();
    record("item_updated", item.ulid, item.folder_ulid, actor, {{"version_number", number}});
    return number;
  }
  void rename_item(Item& item, std::string name, const Actor& actor) {
    // The payload takes the old name before it is overwritten and a copy of the new one before
    // that is moved.
    ordered_json payload{{"old_name", item.name}, {"new_name", name}};
    item.name = std::move(name);
    item.updated_at = now();
    record("item_renamed", item.ulid, item.folder_ulid, actor, payload);
  }
  void move_item(Item& item, std::optional<std::string> folder, const Actor& actor) {
    ordered_json payload{{"from_folder_ulid", optional_json(item.folder_ulid)},
                         {"to_folder_ulid", optional_json(folder)}};
    // Must run while `item.folder_ulid` still names the old folder; after the assignment the index
    // would be searched under the new folder and the old entry would stay behind.
    unlist(item);
    item.folder_ulid = std::move(folder);
    items_by_folder[item.folder_ulid].insert(item.ulid);
    item.updated_at = now();
    record("item_moved", item.ulid, item.folder_ulid, actor, payload);
  }
  void remove_item(const std::string& ulid, const Actor& actor) {
    // The id must belong to an existing item, since the iterator is used unchecked, and it must
    // not be a reference into that item, because it is needed again after the erase.
    auto it = items.find(ulid);
    // Recorded first: the name and the folder in the record come from the entry that is about to
    // be erased.
    record("item_deleted", ulid, it->second.folder_ulid, actor, {{"name", it->second.name}});
    unlist(it->second);
    items.erase(it);
    thumbnails.erase(ulid);
  }
  // Drops an item from its folder's entry of items_by_folder.
  void unlist(const Item& item) {
    // Folders without items have no entry at all, so an emptied set is removed with its key;
    // otherwise deleted folders would leave empty sets in the index.
    auto listed = items_by_folder.find(item.folder_ulid);
    if (listed == items_by_folder.end()) return;
    listed->second.erase(item.ulid);
    if (listed->second.empty()) items_by_folder.erase(listed);
  }
  void rename_folder(Folder& folder, std::string name, const Actor& actor) {
    ordered_json payload{{"old_name", folder.name}, {"new_name", name}};
    folder.name = std::move(name);
    record("folder_renamed", std::nullopt, folder.ulid, actor, payload);
  }
  void move_folder(Folder& folder, std::optional<std::string> parent, const Actor& actor) {
    // Callers must already have ruled out a move into the folder itself or below it; nothing here
    // would notice the cycle, and folder_within would then climb it without end.
    ordered_json payload{{"from_parent_ulid", optional_json(folder.parent_ulid)},
                         {"to_parent_ulid", optional_json(parent)}};
    folder.parent_ulid = std::move(parent);
    record("folder_moved", std::nullopt, folder.ulid, actor, payload);
  }
  // Removes a folder with everything inside it, innermost first.
  void remove_folder(const std::string& ulid, const Actor& actor) {
    // The ids are gathered first, because the recursive calls erase from `folders` and would
    // invalidate an iterator in use. The same goes for the items below.
    std::vector<std::string> children;
    for (const auto& [child_ulid, child] : folders) {
      if (child.parent_ulid == ulid) children.push_back(child_ulid);
    }
    for (const auto& child : children) remove_folder(child, actor);
    std::vector<std::string> contained;
    for (const auto& [item_ulid, item] : items) {
      if (item.folder_ulid == ulid) contained.push_back(item_ulid);
    }
    for (const auto& item_ulid : contained) remove_item(item_ulid, actor);
    auto it = folders.find(ulid);
    // The folder's own record comes after those of its contents. For Documents holding readme.txt
    // and Reports, with q1.pdf inside, the feed shows q1.pdf, Reports, readme.txt and then
    // Documents deleted.
    record("folder_deleted", std::nullopt, ulid, actor, {{"name", it->second.name}});
    folders.erase(it);
  }

  // ---- request handling ----
  Response handle(const Request& request);
  std::optional<Fault> take_fault(const Request& request);
  Response route(const Request& request);

  // folders and items
  Response folder_tree(Call& call);
  Response folder_items(Call& call);
  Response create_folder_route(Call& call);
  Response update_folder_route(Call& call);
  Response delete_folder_route(Call& call);
  Response get_item(Call& call);
  Response update_item_route(Call& call);
  Response delete_item_route(Call& call);
  Response download(Call& call);
  Response item_versions(Call& call);
  Response lock_item_route(Call& call);
  Response unlock_item_route(Call& call);
  Response items_batch(Call& call);
  Response thumbnail(Call& call);
  // change feed and devices
  Response changes_route(Call& call);
  Response cursor_route(Call& call);
  Response set_subscriptions(Call& call);
  Response pair_device(Call& call);
  Response web_login(Call& call);
  // the web application's pages (no token)
  Response web_page(const Request& request);
  Response sync_token(Call& call);
  // A new device of the service's user with a token the API accepts; the
  // pairing reply's record.
  Response mint_device(std::string device_os, std::string hostname, std::string app_version,
                       std::string_view token_prefix, std::vector<std::string> scopes);
  // The CSRF token of the request's signed-in session, or nothing.
  const std::string* session_of(const Request& request) const;
  std::string open_web_login_link();
  // A new signed-in browser session: the reply's cookie and redirect to "/".
  Response open_session();
  Response signin_page(const std::string& email, const std::string& error, unsigned status) const;
  Response sign_in(const Request& request);
  // uploads
  Response create_upload(Call& call);
  Response upload_chunk(Call& call);
  Response get_upload(Call& call);
  Response complete_upload(Call& call);
  Response abort_upload(Call& call);
  // Returns nothing for an unknown id, another user's upload or an expired one, so the routes
  // answer 404 alike and do not reveal which it was.
  UploadSession* live_upload(const std::string& id, const Actor& user);
  void finish_merge(UploadSession& upload);
};

const std::vector<FakeQuilo::Impl::Route>& FakeQuilo::Impl::routes() {
  // Patterns have no leading slash because path_segments drops the empty first segment. Where two
  // entries could match a request, the earlier one wins. The closing `false` opens a route to
  // callers without a bearer token.
  static const std::vector<Route> table = {
      {"GET", "api/v2/files/folders", &Impl::folder_tree},
      {"POST", "api/v2/files/folders", &Impl::create_folder_route},
      {"GET", "api/v2/files/folders/{}/items", &Impl::folder_items},
      {"PATCH", "api/v2/files/folders/{}", &Impl::update_folder_route},
      {"DELETE", "api/v2/files/folders/{}", &Impl::delete_folder_route},
      {"POST", "api/v2/files/items/batch", &Impl::items_batch},
      {"GET", "api/v2/files/items/{}", &Impl::get_item},
      {"PATCH", "api/v2/files/items/{}", &Impl::update_item_route},
      {"DELETE", "api/v2/files/items/{}", &Impl::delete_item_route},
      {"GET", "api/v2/files/items/{}/download", &Impl::download},
      {"GET", "api/v2/files/items/{}/versions", &Impl::item_versions},
      {"POST", "api/v2/files/items/{}/lock", &Impl::lock_item_route},
      {"DELETE", "api/v2/files/items/{}/lock", &Impl::unlock_item_route},
      {"GET", "api/v2/files/items/{}/thumbnail", &Impl::thumbnail},
      {"POST", "api/v2/files/uploads", &Impl::create_upload},
      {"GET", "api/v2/files/uploads/{}", &Impl::get_upload},
      {"DELETE", "api/v2/files/uploads/{}", &Impl::abort_upload},
      {"PUT", "api/v2/files/uploads/{}/chunks/{}", &Impl::upload_chunk},
      {"POST", "api/v2/files/uploads/{}/complete", &Impl::complete_upload},
      {"GET", "api/v2/sync/changes", &Impl::changes_route},
      {"GET", "api/v2/sync/cursor", &Impl::cursor_route},
      {"PUT", "api/v2/sync/subscriptions", &Impl::set_subscriptions},
      {"POST", "api/v2/devices/pair", &Impl::pair_device, false},
      {"POST", "api/v2/devices/web-login", &Impl::web_login},
      {"POST", "api/v2/devices/sync-token", &Impl::sync_token, false},
  };
  return table;
}

std::optional<Fault> FakeQuilo::Impl::take_fault(const Request& request) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!request.path.starts_with(it->path_prefix)) continue;
    // With pass_first 2, the first two matching requests go by and the third is struck. The search
    // goes on after a pass, so a later fault may still strike the same request and count it too.
    if (it->pass_first > 0) {
      --it->pass_first;
      continue;
    }
    // Copied before the erase, which would leave `it` dangling. A `times` of 0 is not counted
    // down, so such a fault stays until clear_faults.
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Works in two parts: under the lock it decides the reply and changes the state; after it, only
// the wait and the way of sending are set. The server carries those out later, so a slow reply
// does not hold up other requests.
Response FakeQuilo::Impl::handle(const Request& request) {
  std::optional<Fault> fault;
  Response response;
  {
    std::unique_lock lock(mutex);
    // Compares with >= rather than ==, so a request whose turn is already past does not wait for
    // ever.
    turn_changed.wait(lock, [&] { return handled_arrivals + 1 >= request.arrival; });
    // The next arrival's turn however this one ends (a route may throw).
    struct NextTurn {
      // Declared after `lock`, so it is destroyed first and counts up while `mutex` is still held.
      // If a turn were skipped, the requests behind it would wait for good.
      Impl& impl;
      ~NextTurn() {
        ++impl.handled_arrivals;
        // Wakes all waiters, since each waits for a different arrival and notify_one might wake
        // one whose turn has not come.
        impl.turn_changed.notify_all();
      }
    } next_turn{*this};
    fault = take_fault(request);
    // A hanging request does not reach `route`, so it changes nothing and uses up none of the
    // request limit; its turn still counts, and the requests after it are served.
    if (fault && fault->hang) {
      response.hang = true;
      return response;
    }
    // A fault with a status takes the place of the route: the request is not carried out. One
    // without a status lets the route run as usual and disturbs only the reply, as when a change
    // succeeds but the client loses the connection.
    if (fault && fault->status) {
      response.status = *fault->status;
      response.headers = fault->headers;
      response.body = fault->body;
    } else if (requests_allowed && *requests_allowed == 0) {
      response = message_reply(429, "Too Many Attempts.");
      response.headers.emplace_back("retry-after", std::to_string(rate_retry_after));
    } else {
      // Only requests that are really routed are counted: with 2 allowed, two go through and the
      // third gets 429.
      if (requests_allowed) --*requests_allowed;
      response = route(request);
      // Every request that may change what the state file keeps marks it;
      // a chunk of an upload does not (upload sessions are not kept).
      if (request.method != "GET" && request.path.find("/chunks/") == std::string::npos) {
        dirty = true;
      }
    }
  }
  // Stands outside the block above because it locks `mutex` itself and writes to disk, during
  // which other requests may go on.
  persist();
  // The network's round trip, on the connection's own thread.
  response.delay = options.latency;
  // The fault's delay comes on top of the general latency: 50 ms and 200 ms make 250 ms. These
  // settings also apply when the fault supplied the status.
  if (fault) {
    response.delay += fault->delay;
    response.close_without_reply = fault->close_without_reply;
    if (fault->cut_after) response.cut_after = fault->cut_after;
    if (fault->trickle) response.trickle = fault->trickle;
  }
  return response;
}

Response FakeQuilo::Impl::route(const Request& request) {
  // GET requests outside /api/ are the web application's pages and need no bearer token; a wrong
  // page path gets its 404 there, not from the table.
  if (request.method == "GET" && !request.path.starts_with("/api/")) return web_page(request);
  if (request.method == "POST" && request.path == "/signin") return sign_in(request);
  // Each route's pattern split at "/", once.
  static const std::vector<std::vector<std::string_view>> patterns = [] {
    // The pieces are views into the table's string literals, so they stay valid. The list runs
    // parallel to `routes()`: index r means the same route in both.
    std::vector<std::vector<std::string_view>> split;
    for (const auto& route : routes()) {
      auto& pattern = split.emplace_back();
      for (std::string_view rest = route.pattern;;) {
        auto slash = rest.find('/');
        // On the last piece `slash` is npos and substr takes the rest, so "api/v2/sync/cursor"
        // gives four pieces.
        pattern.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    return split;
  }();
  // Split first and decoded afterwards, so a "%2F" inside a name stays in its segment and does not
  // change the number of segments.
  auto segments = request.path_segments();
  for (std::size_t r = 0; r < routes().size(); ++r) {
    const auto& route = routes()[r];
    const auto& pattern = patterns[r];
    // A path that exists under another method is passed over here as well, and so ends as 404
    // rather than 405.
    if (pattern.size() != segments.size() || route.method != request.method) continue;
    std::vector<std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < pattern.size() && match; ++i) {
      if (pattern[i] == "{}") {
        params.push_back(segments[i]);
      } else {
        match = pattern[i] == segments[i];
      }
    }
    if (!match) continue;

    Call call{request, std::move(params), Actor{}, {}, nullptr};
    if (route.needs_token) {
      auto authorization = request.header("authorization");
      std::string prefix = "Bearer ";
      // Starts as "not found" and changes only if a well-formed header names a known token, so a
      // missing header, another scheme and a revoked token all end in the same 401.
      auto token_it = tokens.end();
      if (authorization && authorization->starts_with(prefix)) {
        token_it = tokens.find(authorization->substr(prefix.size()));
      }
      if (token_it == tokens.end()) return message_reply(401, "Unauthenticated.");
      call.token = token_it->first;
      call.user = token_it->second;
    }
    // The content type must be exactly this text. Any other body, such as the raw bytes of a
    // chunk, stays unparsed and `body` remains null, which the routes that need an object then
    // refuse.
    if (!request.body.empty() && request.header("content-type") == "application/json") {
      // With exceptions turned off, a syntax error yields a discarded value instead of a throw; it
      // is turned into a 400 before a route sees it.
      call.body = nlohmann::json::parse(request.body, nullptr, false);
      if (call.body.is_discarded()) return message_reply(400, "Malformed JSON body.");
    }
    return (this->*route.handle)(call);
  }
  return message_reply(404, "Not found.");
}

// ---- folders and items ----------------------------------------------------

Response FakeQuilo::Impl::folder_tree(Call&) { return data_reply(200, tree_json(std::nullopt)); }

Response FakeQuilo::Impl::folder_items(Call& call) {
  if (!find_folder(call.params[0])) return message_reply(404, "Folder not found.");
  // Missing parameters become page 1 and limit 50; a parameter that is there but not a number
  // fails instead of falling back to the default.
  auto page = parse_int(call.request.query_value("page").value_or("1"));
  auto limit = parse_int(call.request.query_value("limit").value_or("50"));
  if (!page || !limit || *page < 1 || *limit < 1 || *limit > 1000) {
    return message_reply(422, "The page and limit must be positive integers.");
  }
  std::vector<const Item*> listed;
  if (auto held = items_by_folder.find(call.params[0]); held != items_by_folder.end()) {
    // `at` throws when the index names an item that does not exist, so a slip between
    // `items_by_folder` and `items` shows at once.
    for (const auto& ulid : held->second) listed.push_back(&items.at(ulid));
  }
  // Items of the same name keep the id order of the set. Without a stable order, such an item
  // could show up on two pages or on none.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Item* a, const Item* b) { return a->name < b->name; });
  auto total = static_cast<std::int64_t>(listed.size());
  ordered_json data = ordered_json::array();
  // Pages count from 1. With 120 items and limit 50, page 3 covers 100 to 119; a page past the end
  // runs no round and gives an empty list, not an error.
  for (std::int64_t i = (*page - 1) * *limit; i < std::min(total, *page * *limit); ++i) {
    data.push_back(item_json(*listed[static_cast<std::size_t>(i)], call.user));
  }
  // Rounded up: (120 + 49) / 50 is 3. An empty folder still has one page.
  std::int64_t last_page = std::max<std::int64_t>(1, (total + *limit - 1) / *limit);
  if (endless_listing) {
    // The last page is kept one ahead of the page asked for, so a client that follows it never
    // arrives. The filler items below are not stored, and `total` still counts the real ones.
    last_page = std::max(last_page, *page + 1);
    const Timestamp at = now();
    while (static_cast<std::int64_t>(data.size()) < *limit) {
      // The braces are evaluated from left to right, so new_ulid has already raised the counter
      // when the name is formed from it, and each name is new.
      const Item made_up{new_ulid(),
                         "Endlos " + std::to_string(ulid_counter) + ".txt",
                         std::nullopt,
                         call.params[0],
                         options.other_user,
                         at,
                         at,
                         {Version{1, Content::bytes("x"), std::nullopt, options.other_user, at}},
                         std::nullopt};
      data.push_back(item_json(made_up, call.user));
    }
  }
  return json_reply(200, {{"data", std::move(data)},
                          {"meta",
                           {{"current_page", *page},
                            {"last_page", last_page},
                            {"per_page", *limit},
                            {"total", total}}}});
}

Response FakeQuilo::Impl::create_folder_route(Call& call) {
  if (!call.body.is_object() || member_kind(call.body, "name") != Member::Text ||
      call.body["name"].get<std::string>().empty()) {
    return message_reply(422, "The name field is required.");
  }
  auto parent_kind = member_kind(call.body, "parent_ulid");
  if (parent_kind == Member::Wrong) return message_reply(422, "The parent_ulid must be a text.");
  // Stays empty when parent_ulid is left out or null; both create the folder at the top.
  std::optional<std::string> parent;
  if (parent_kind == Member::Text) {
    parent = call.body["parent_ulid"].get<std::string>();
    if (!find_folder(*parent)) return message_reply(422, "The parent folder does not exist.");
  }
  auto ulid = create_folder(call.body["name"].get<std::string>(), parent, call.user);
  return data_reply(201, folder_json(folders.at(ulid)));
}

// Everything is checked before the first change, so a refused request leaves the folder as it was
// and records nothing.
Response FakeQuilo::Impl::update_folder_route(Call& call) {
  Folder* folder = find_folder(call.params[0]);
  if (!folder) return message_reply(404, "Folder not found.");
  if (!call.body.is_object()) return message_reply(422, "A JSON object is required.");
  auto name_kind = member_kind(call.body, "name");
  auto parent_kind = member_kind(call.body, "parent_ulid");
  // Null is allowed for the parent, where it means the top, but not for the name.
  if (name_kind == Member::Wrong || name_kind == Member::Null || parent_kind == Member::Wrong) {
    return message_reply(422, "The name and parent_ulid must be texts.");
  }
  std::optional<std::string> parent;
  if (parent_kind == Member::Text) {
    parent = call.body["parent_ulid"].get<std::string>();
    if (!find_folder(*parent)) return message_reply(422, "The parent folder does not exist.");
    // Also true when the new parent is the folder itself. Without this check the branch would be
    // cut off from the top and vanish from the tree.
    if (folder_within(parent, folder->ulid)) {
      return message_reply(422, "A folder cannot be moved into itself.");
    }
  }
  // An unchanged name or parent records nothing, so repeating a PATCH adds no noise to the feed.
  if (name_kind == Member::Text && call.body["name"] != folder->name) {
    rename_folder(*folder, call.body["name"].get<std::string>(), call.user);
  }
  if (parent_kind != Member::Absent && parent != folder->parent_ulid) {
    move_folder(*folder, parent, call.user);
  }
  return data_reply(200, folder_json(*folder));
}

Response FakeQuilo::Impl::delete_folder_route(Call& call) {
  if (!find_folder(call.params[0])) return message_reply(404, "Folder not found.");
  // The contents go with the folder, and the feed gets a record for each thing removed, not just
  // for the folder named in the request.
  remove_folder(call.params[0], call.user);
  return Response::empty(204);
}

Response FakeQuilo::Impl::get_item(Call& call) {
  const Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  return data_reply(200, item_json(*item, call.user));
}

// A request may rename and move at once. That makes two records, the rename first, and the rename
// record still carries the old folder.
Response FakeQuilo::Impl::update_item_route(Call& call) {
  Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  if (!call.body.is_object()) return message_reply(422, "A JSON object is required.");
  auto name_kind = member_kind(call.body, "name");
  auto folder_kind = member_kind(call.body, "folder_ulid");
  if (name_kind == Member::Wrong || name_kind == Member::Null || folder_kind == Member::Wrong) {
    return message_reply(422, "The name and folder_ulid must be texts.");
  }
  // Comes before both changes, so another user's lock stops the rename as well as the move.
  if (auto refused = refuse_if_locked(*item, call.user)) return *refused;
  std::optional<std::string> folder;
  if (folder_kind == Member::Text) {
    folder = call.body["folder_ulid"].get<std::string>();
    if (!find_folder(*folder)) return message_reply(422, "The folder does not exist.");
  }
  if (name_kind == Member::Text && call.body["name"] != item->name) {
    rename_item(*item, call.body["name"].get<std::string>(), call.user);
  }
  // When folder_ulid is sent as null, `folder` is empty here and the item moves to the top; when
  // it is left out, the item stays where it is.
  if (folder_kind != Member::Absent && folder != item->folder_ulid) {
    move_item(*item, folder, call.user);
  }
  return data_reply(200, item_json(*item, call.user));
}

Response FakeQuilo::Impl::delete_item_route(Call& call) {
  Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  if (auto refused = refuse_if_locked(*item, call.user)) return *refused;
  // A copy: the id inside the item is freed with it, before remove_item has
  // dropped the item's thumbnail by that id.
  const std::string ulid = item->ulid;
  remove_item(ulid, call.user);
  return Response::empty(204);
}

Response FakeQuilo::Impl::download(Call& call) {
  const Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  if (call.request.query_value("stream") != "1") {
    return message_reply(400, "Only streamed downloads are served here.");
  }
  // The copy shares the content's data. The reply is sent after `mutex` is released, when the item
  // may have a new version or be gone; the copy keeps the bytes alive until then.
  Content content = item->current().content;
  const std::uint64_t size = content.size();
  std::uint64_t start = 0;
  bool ranged = false;
  if (auto range = call.request.header("range")) {
    // Only the forms "bytes=N-" and "bytes=N-M" are understood.
    std::string_view text = *range;
    if (!text.starts_with("bytes=")) return message_reply(416, "Unsupported range.");
    text.remove_prefix(6);
    auto dash = text.find('-');
    // For "bytes=-500" the text before the dash is empty, parse_int gives nothing and the reply is
    // 416; "bytes=400-" gives 400.
    auto first = parse_int(text.substr(0, dash));
    if (dash == std::string_view::npos || !first || *first < 0) {
      return message_reply(416, "Unsupported range.");
    }
    start = static_cast<std::uint64_t>(*first);
    // A start at or past the end gets 416 with the real size, from which a client can tell that it
    // already holds everything. Empty contents are exempt, because every start would fail there.
    if (start >= size && size > 0) {
      return message_reply(416, "Range not satisfiable.")
          .with_header("content-range", "bytes */" + std::to_string(size));
    }
    ranged = true;
  }
  Response response;
  response.status = 200;
  response.headers.emplace_back("content-type",
                                item->mime_type.value_or("application/octet-stream"));
  response.headers.emplace_back("accept-ranges", "bytes");
  std::uint64_t from = 0;
  // For "bytes=400-" on 1000 bytes, the normal reply is 206 with "bytes 400-999/1000" and 600
  // bytes. Ignore sends 200 and all 1000 bytes, WrongStart a 206 that says and sends "bytes
  // 0-999/1000", and NoContentRange the right bytes without the header.
  if (ranged && range_mode != RangeMode::Ignore) {
    response.status = 206;
    from = range_mode == RangeMode::WrongStart ? 0 : start;
    if (range_mode != RangeMode::NoContentRange) {
      response.headers.emplace_back("content-range", "bytes " + std::to_string(from) + "-" +
                                                         std::to_string(size == 0 ? 0 : size - 1) +
                                                         "/" + std::to_string(size));
    }
  }
  // The server counts offsets from the start of the body, so `from` is added to reach the place in
  // the content.
  response.source =
      BodySource{size - from, [content, from](std::uint64_t offset, std::span<char> out) {
                   content.read(from + offset, out);
                 }};
  return response;
}

Response FakeQuilo::Impl::item_versions(Call& call) {
  const Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  ordered_json data = ordered_json::array();
  // Walks backwards, so the newest version comes first.
  for (auto it = item->versions.rbegin(); it != item->versions.rend(); ++it) {
    data.push_back(version_json(*item, *it));
  }
  return data_reply(200, std::move(data));
}

Response FakeQuilo::Impl::lock_item_route(Call& call) {
  Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  // Ten minutes when the request names no time.
  std::int64_t ttl = 600;
  if (call.body.is_object() && call.body.contains("ttl_seconds")) {
    if (!call.body["ttl_seconds"].is_number_integer() || call.body["ttl_seconds"] < 1) {
      return message_reply(422, "The ttl_seconds must be a positive integer.");
    }
    ttl = call.body["ttl_seconds"].get<std::int64_t>();
  }
  if (auto refused = refuse_if_locked(*item, call.user)) return *refused;
  Timestamp at = now();
  // The holder may lock again: the lock is replaced with fresh times, which is how a client
  // extends it. Locking and unlocking leave no record in the change feed.
  item->lock = Lock{call.user, at, at + std::chrono::seconds(ttl)};
  return data_reply(200, lock_json(*item, *item->lock, call.user));
}

Response FakeQuilo::Impl::unlock_item_route(Call& call) {
  Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  // Unlocking an item that has no lock succeeds as well, so a client may repeat the request
  // without harm.
  if (auto refused = refuse_if_locked(*item, call.user)) return *refused;
  item->lock.reset();
  return Response::empty(204);
}

Response FakeQuilo::Impl::items_batch(Call& call) {
  if (!call.body.is_object() || !call.body.contains("ids") || !call.body["ids"].is_array()) {
    return message_reply(422, "The ids field must be a list.");
  }
  ordered_json data = ordered_json::array();
  for (const auto& id : call.body["ids"]) {
    if (!id.is_string()) return message_reply(422, "Every id must be a text.");
    // Unknown ids are left out without an error, so the reply may be shorter than the request. It
    // follows the order asked for, and an id named twice appears twice.
    if (const Item* item = find_item(id.get<std::string>())) {
      data.push_back(item_json(*item, call.user));
    }
  }
  return data_reply(200, std::move(data));
}

Response FakeQuilo::Impl::thumbnail(Call& call) {
  const Item* item = find_item(call.params[0]);
  if (!item) return message_reply(404, "Item not found.");
  auto it = thumbnails.find(item->ulid);
  if (it == thumbnails.end()) {
    // Every item has a small stand-in image that changes with its version.
    std::string version = std::to_string(item->current().number);
    Thumbnail made;
    made.bytes = "thumbnail of " + item->ulid + " v" + version;
    made.etag = "\"" + item->ulid + "-v" + version + "\"";
    it = thumbnails.emplace(item->ulid, std::move(made)).first;
  }
  Thumbnail& thumb = it->second;
  // Each such request uses up one pending render: with 2, two requests get 202 and the third gets
  // the image.
  if (thumb.renders_pending > 0) {
    --thumb.renders_pending;
    Response response = message_reply(202, "The thumbnail is being rendered.");
    if (thumb.retry_after) response.headers.emplace_back("retry-after", *thumb.retry_after);
    return response;
  }
  // The first condition matters: without an etag and without the header both sides would be empty
  // optionals, which compare equal, and the client would get 304 for an image it has never had.
  if (thumb.etag && call.request.header("if-none-match") == thumb.etag) {
    return Response::empty(304).with_header("etag", *thumb.etag);
  }
  Response response = Response::text(200, thumb.bytes, thumb.content_type);
  if (thumb.etag) response.headers.emplace_back("etag", *thumb.etag);
  return response;
}

// ---- change feed and devices ------------------------------------------------

Response FakeQuilo::Impl::changes_route(Call& call) {
  // A missing `since` becomes empty text, which parse_int refuses, so it gets 422 instead of
  // silently starting at 0.
  auto since = parse_int(call.request.query_value("since").value_or(""));
  if (!since) return message_reply(422, "The since field must be an integer.");
  // Strictly below: with changes through 5 forgotten, since=4 has missed something and gets 410,
  // while since=5 has seen all that was dropped and goes on at 6.
  if (*since < forgotten_through) {
    return message_reply(410, "The cursor has expired; resync from scratch.");
  }
  ordered_json data = ordered_json::array();
  // When there is nothing new, the client gets its own cursor back and can go on asking with it.
  std::int64_t next = *since;
  bool has_more = false;
  // Change ids only grow along the log, so the page starts where a binary
  // search puts it.
  auto first = std::partition_point(changes.begin(), changes.end(),
                                    [&](const ChangeEvent& c) { return c.id <= *since; });
  for (auto it = first; it != changes.end(); ++it) {
    const ChangeEvent& change = *it;
    // Checked before adding, so has_more is true only when a further change exists. With a page
    // size of 2 and changes 1 to 3, since=0 gives 1 and 2 with more to come, and since=2 gives 3
    // and no more.
    if (static_cast<std::int64_t>(data.size()) >= options.changes_page_size) {
      has_more = true;
      break;
    }
    data.push_back(change_json(change));
    next = change.id;
  }
  return json_reply(200,
                    {{"data", std::move(data)}, {"next_cursor", next}, {"has_more", has_more}});
}

Response FakeQuilo::Impl::cursor_route(Call&) {
  // With an empty log the answer is the forgotten id and not 0, since changes_route would refuse a
  // lower cursor with 410.
  return data_reply(200, {{"cursor", changes.empty() ? forgotten_through : changes.back().id}});
}

Response FakeQuilo::Impl::set_subscriptions(Call& call) {
  if (!call.body.is_object() || !call.body.contains("subscriptions") ||
      !call.body["subscriptions"].is_array()) {
    return message_reply(422, "The subscriptions field must be a list.");
  }
  std::vector<Subscription> accepted;
  ordered_json data = ordered_json::array();
  ordered_json rejected = ordered_json::array();
  for (const auto& entry : call.body["subscriptions"]) {
    // An entry that is no object counts as Wrong, which makes `well_formed` false at once and
    // keeps the member lookups behind it from running on it.
    auto kind = entry.is_object() ? member_kind(entry, "folder_ulid") : Member::Wrong;
    bool well_formed = kind == Member::Text || kind == Member::Null;
    well_formed = well_formed && entry.contains("include_subfolders") &&
                  entry["include_subfolders"].is_boolean();
    // Bad entries go back to the client under `rejected` while the good ones still take effect. A
    // null folder needs no lookup.
    if (!well_formed || (kind == Member::Text && !find_folder(entry["folder_ulid"]))) {
      // Goes through text because the request was parsed into the sorted JSON type and the reply
      // uses the ordered one.
      rejected.push_back(ordered_json::parse(entry.dump()));
      continue;
    }
    Subscription subscription;
    if (kind == Member::Text) subscription.folder_ulid = entry["folder_ulid"].get<std::string>();
    subscription.include_subfolders = entry["include_subfolders"].get<bool>();
    data.push_back({{"folder_ulid", optional_json(subscription.folder_ulid)},
                    {"include_subfolders", subscription.include_subfolders}});
    accepted.push_back(std::move(subscription));
  }
  // The list replaces the earlier one as a whole; an empty list removes all subscriptions.
  subscriptions = std::move(accepted);
  return json_reply(200, {{"data", std::move(data)}, {"rejected", std::move(rejected)}});
}

Response FakeQuilo::Impl::pair_device(Call& call) {
  for (const char* key : {"code", "device_os", "device_hostname", "app_version"}) {
    if (!call.body.is_object() || member_kind(call.body, key) != Member::Text) {
      return message_reply(422, std::string("The ") + key + " field is required.");
    }
  }
  auto code = call.body["code"].get<std::string>();
  // Erasing tests the code and uses it up in one step. It comes after the field checks, so a
  // malformed request does not cost the user the code.
  if (!pairing_codes.erase(code)) return message_reply(422, "The pairing code is invalid or used.");
  return mint_device(call.body["device_os"].get<std::string>(),
                     call.body["device_hostname"].get<std::string>(),
                     call.body["app_version"].get<std::string>(), "device-token-",
                     {"files:read", "files:write", "sync"});
}

Response FakeQuilo::Impl::mint_device(std::string device_os, std::string hostname,
                                      std::string app_version, std::string_view token_prefix,
                                      std::vector<std::string> scopes) {
  // The host name serves as the device's display name too. The token holds the device's running
  // number, which makes it easy to read in a log, and a fresh id, which makes it unique.
  Device device{new_ulid(),
                hostname,
                std::move(device_os),
                hostname,
                std::move(app_version),
                std::string(token_prefix) + std::to_string(devices.size() + 1) + "-" + new_ulid()};
  // The token works from the next request on, and acts as the service's main user whoever paired
  // the device.
  tokens[device.token] = options.user;
  devices.push_back(device);
  ordered_json info{{"id", device.id},
                    {"name", device.name},
                    {"device_os", device.device_os},
                    {"device_hostname", device.device_hostname},
                    {"app_version", device.app_version},
                    {"last_used_at", time_text(now())},
                    {"scopes", std::move(scopes)}};
  return data_reply(201, {{"token", device.token}, {"device", std::move(info)}});
}

Response FakeQuilo::Impl::web_login(Call& call) {
  // No body, a missing member and null all count as no redirect; the log then holds an empty text,
  // so there is still one entry per request.
  auto kind = call.body.is_object() ? member_kind(call.body, "redirect") : Member::Absent;
  if (kind == Member::Wrong) return message_reply(422, "The redirect must be a text.");
  std::string redirect = kind == Member::Text ? call.body["redirect"].get<std::string>() : "";
  web_logins.push_back(redirect);
  return data_reply(200, {{"login_url", open_web_login_link()},
                          {"expires_at", time_text(now() + std::chrono::minutes(5))}});
}

// The path must match the prefix web_page looks for. base_url already ends with a slash, so none
// is added.
std::string FakeQuilo::Impl::open_web_login_link() {
  const std::string id = new_ulid();
  open_web_logins.insert(id);
  dirty = true;
  return server->base_url() + "auth/web-login/" + id;
}

// The result points into `web_sessions`, so it may be used only while `mutex` is held and the
// session exists.
const std::string* FakeQuilo::Impl::session_of(const Request& request) const {
  const auto cookies = request.header("cookie");
  if (!cookies) return nullptr;
  std::string_view rest = *cookies;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    // The name must be followed directly by "=", so a cookie whose name merely begins the same way
    // is not taken for the session. In "a=1; quilo_session=X" the second pair, stripped of its
    // space, matches.
    if (pair.starts_with(kSessionCookie) && pair.substr(kSessionCookie.size()).starts_with('=')) {
      const auto it = web_sessions.find(std::string(pair.substr(kSessionCookie.size() + 1)));
      // An unknown value does not end the search; a later cookie of the same name may still be a
      // live session.
      if (it != web_sessions.end()) return &it->second;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return nullptr;
}

// The web application mints a device token from its signed-in session, the
// way the service's own pages do: session cookie plus its CSRF token.
Response FakeQuilo::Impl::sync_token(Call& call) {
  const std::string* csrf = session_of(call.request);
  if (csrf == nullptr) return message_reply(401, "Unauthenticated.");
  // A missing header also counts as a mismatch, because an empty optional differs from any text.
  if (call.request.header("x-csrf-token") != *csrf)
    return message_reply(419, "CSRF token mismatch.");
  // Missing or wrongly typed fields become empty text here, whereas pairing insists on them.
  const auto text = [&](const char* key) {
    return call.body.is_object() && member_kind(call.body, key) == Member::Text
               ? call.body[key].get<std::string>()
               : std::string();
  };
  return mint_device(text("device_os"), text("device_hostname"), text("app_version"), "sync-token-",
                     {"files:read", "files:write", "files:lock"});
}

Response FakeQuilo::Impl::web_page(const Request& request) {
  if (request.path == "/") {
    // Signed in: the page carries its session's CSRF token; otherwise the
    // web application shows its sign-in screen.
    const std::string* csrf = session_of(request);
    // The CSRF tag is present only for a signed-in session; sync_token later expects this same
    // value in its header.
    const std::string head = "<meta name=\"app-version\" content=\"" + app_version + "\">" +
                             (csrf ? "<meta name=\"csrf-token\" content=\"" + *csrf + "\">" : "") +
                             "<title>Quilo</title>";
    const std::string body = csrf ? "<h1>Quilo</h1><p>The web application of the fake service.</p>"
                                  : "<h1>Bei Quilo anmelden</h1>";
    return Response::text(
        200,
        std::string("<!doctype html><html") +
            (csrf ? " data-quilo-screen=\"files\"" : " data-quilo-screen=\"login\"") +
            "><head><meta charset=\"utf-8\">" + head + "</head><body>" + body + "</body></html>",
        "text/html; charset=utf-8");
  }
  if (request.path == "/signin") {
    // A browser that is already signed in is sent to the application instead of being shown the
    // form again.
    if (session_of(request) != nullptr) return Response::empty(303).with_header("location", "/");
    return signin_page("", "", 200);
  }
  if (request.path == "/app-version") {
    return json_reply(200, ordered_json{{"version", app_version}});
  }
  const std::string_view prefix = "/auth/web-login/";
  if (request.path.starts_with(prefix)) {
    // A link works once: it signs the browser in and sends it to the app.
    if (open_web_logins.erase(request.path.substr(prefix.size())) == 1) {
      // `handle` marks only requests other than GET as changing the state, and this one is a GET
      // that uses up a link and opens a session.
      dirty = true;
      return open_session();
    }
    return message_reply(410, "This sign-in link has expired.");
  }
  return message_reply(404, "Not found.");
}

Response FakeQuilo::Impl::open_session() {
  const std::string session = new_ulid();
  // The cookie's value and the CSRF token come from two separate ids, so the second cannot be read
  // off the first.
  web_sessions[session] = "csrf-" + new_ulid();
  dirty = true;
  // HttpOnly keeps the cookie from the page's scripts, SameSite from
  // requests that other sites start.
  return Response::empty(302)
      .with_header("location", "/")
      .with_header("set-cookie", std::string(kSessionCookie) + "=" + session +
                                     "; Path=/; HttpOnly; SameSite=Lax");
}

namespace {

// Looks at each character of the input once, so the "&" of an inserted "&lt;" is not escaped
// again. Bytes of non-ASCII characters pass through unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The email address comes straight from the request and lands inside an attribute value, so it is
// escaped; an unescaped quote would end the attribute. An empty `error` leaves the message
// paragraph out.
Response FakeQuilo::Impl::signin_page(const std::string& email, const std::string& error,
                                      unsigned status) const {
  const std::string message =
      error.empty() ? "" : "<p id=\"signin-error\" role=\"alert\">" + html_escaped(error) + "</p>";
  return Response::text(
      status,
      "<!doctype html><html data-quilo-screen=\"login\"><head><meta charset=\"utf-8\">"
      "<title>Bei Quilo anmelden</title></head><body><h1>Bei Quilo anmelden</h1>" +
          message +
          "<form id=\"signin\" method=\"post\" action=\"/signin\">"
          "<label>E-Mail <input name=\"email\" type=\"email\" autocomplete=\"username\" "
          "required autofocus value=\"" +
          html_escaped(email) +
          "\"></label>"
          "<label>Passwort <input name=\"password\" type=\"password\" "
          "autocomplete=\"current-password\" required></label>"
          "<button type=\"submit\">Anmelden</button></form></body></html>",
      "text/html; charset=utf-8");
}

// The form's fields arrive URL-encoded, as a query would.
Response FakeQuilo::Impl::sign_in(const Request& request) {
  // An otherwise empty Request is used just for its query decoding, which turns "%40" into "@" and
  // "+" into a space, as forms need.
  Request form;
  form.query = request.body;
  const std::string email = form.query_value("email").value_or("");
  const std::string password = form.query_value("password").value_or("");
  if (email != options.web_user || password != options.web_password) {
    // The form comes back with the address filled in; the password is not sent back.
    return signin_page(email, "E-Mail-Adresse oder Passwort ist falsch.", 422);
  }
  Response response = open_session();
  // 303 tells the browser to fetch the target with GET, which is what a redirect after a posted
  // form needs; open_session alone answers 302.
  response.status = 303;
  return response;
}

// Copies what must survive a restart; the caller holds `mutex`. Faults, limits, range and merge
// settings belong to a single test run and are left out, and `items_by_folder` is rebuilt from the
// items in `restore`.
state::Snapshot FakeQuilo::Impl::snapshot() const {
  state::Snapshot s;
  s.ulid_counter = ulid_counter;
  for (const auto& [_, folder] : folders) s.folders.push_back(folder);
  for (const auto& [_, item] : items) s.items.push_back(item);
  s.changes = changes;
  s.next_change_id = next_change_id;
  s.forgotten_through = forgotten_through;
  s.tokens = tokens;
  s.devices = devices;
  s.subscriptions = subscriptions;
  s.web_sessions = web_sessions;
  s.open_web_logins = open_web_logins;
  s.pairing_codes = pairing_codes;
  return s;
}

// Called once from `start`, before there is a server, so it needs no lock. It expects the maps to
// be empty apart from the token of the options.
void FakeQuilo::Impl::restore(state::Snapshot s) {
  ulid_counter = s.ulid_counter;
  for (auto& folder : s.folders) folders.emplace(folder.ulid, std::move(folder));
  for (auto& item : s.items) {
    // The index takes its entry before the item is moved into the map; afterwards its id and
    // folder could not be relied on.
    items_by_folder[item.folder_ulid].insert(item.ulid);
    items.emplace(item.ulid, std::move(item));
  }
  changes = std::move(s.changes);
  next_change_id = s.next_change_id;
  forgotten_through = s.forgotten_through;
  // `merge` keeps entries that are already there, so the token given in the options stays with the
  // options' user even if the file assigns it to someone else.
  tokens.merge(s.tokens);
  devices = std::move(s.devices);
  subscriptions = std::move(s.subscriptions);
  web_sessions = std::move(s.web_sessions);
  open_web_logins = std::move(s.open_web_logins);
  pairing_codes = std::move(s.pairing_codes);
  restored = true;
}

void FakeQuilo::Impl::persist() {
  // Takes the snapshot under `mutex` and writes it under `save_mutex` alone, so the disk does not
  // hold up requests, while two writers cannot mix in the same file.
  if (!options.state_file) return;
  std::string text;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mutex);
    if (!dirty) return;
    // Cleared together with taking the snapshot, under one lock, so a later change is sure to set
    // it again.
    dirty = false;
    text = state::to_text(snapshot());
    taken = ++snapshots_taken;
  }
  std::lock_guard lock(save_mutex);
  // Threads may arrive here out of order: if snapshot 8 is written first, the thread with 7 leaves
  // the file alone, and nothing is lost because 8 was taken later.
  if (taken <= snapshot_written) return;  // a newer snapshot is already on disk
  if (auto written = state::write(*options.state_file, text); !written) {
    std::cerr << "fake quilo: cannot save the state: " << written.error().full_text() << std::endl;
    // Takes `mutex` while holding `save_mutex`. That cannot deadlock as long as no code takes them
    // the other way round; the first block above lets go of `mutex` before `save_mutex` is taken.
    std::lock_guard again(mutex);
    dirty = true;  // the next change tries again
    return;
  }
  snapshot_written = taken;
}

// ---- uploads ------------------------------------------------------------------

UploadSession* FakeQuilo::Impl::live_upload(const std::string& id, const Actor& user) {
  auto it = uploads.find(id);
  if (it == uploads.end() || it->second.owner.id != user.id) return nullptr;
  // The time limit applies while chunks are still being sent. Once the merge has been asked for,
  // or is over, the upload stays readable however long the client takes to ask.
  if (it->second.status == "pending" && !it->second.completing && it->second.expires_at <= now()) {
    return nullptr;  // expired sessions are gone
  }
  return &it->second;
}

Response FakeQuilo::Impl::create_upload(Call& call) {
  const auto& body = call.body;
  if (!body.is_object() || member_kind(body, "filename") != Member::Text ||
      body["filename"].get<std::string>().empty()) {
    return message_reply(422, "The filename field is required.");
  }
  for (const char* key : {"size", "chunk_size"}) {
    if (!body.contains(key) || !body[key].is_number_integer()) {
      return message_reply(422, std::string("The ") + key + " field must be an integer.");
    }
  }
  // Only the length is checked here; a wrong hash of the right length shows up at the merge as a
  // checksum mismatch.
  if (member_kind(body, "sha256") != Member::Text ||
      body["sha256"].get<std::string>().size() != 64) {
    return message_reply(422, "The sha256 field must be 64 hex characters.");
  }
  UploadSession upload;
  upload.filename = body["filename"].get<std::string>();
  upload.size = body["size"].get<std::int64_t>();
  upload.sha256 = body["sha256"].get<std::string>();
  std::int64_t asked = body["chunk_size"].get<std::int64_t>();
  if (upload.size < 0 || asked < 1) return message_reply(422, "Sizes must be positive.");
  for (const char* key : {"mime", "folder_ulid", "target_item_ulid"}) {
    auto kind = member_kind(body, key);
    // Here null is refused, unlike in the folder and item routes: an optional field must be a text
    // or be left out.
    if (kind == Member::Wrong || kind == Member::Null) {
      return message_reply(422, std::string("The ") + key + " field must be a text.");
    }
  }
  if (body.contains("mime")) upload.mime = body["mime"].get<std::string>();
  if (body.contains("folder_ulid")) {
    upload.folder_ulid = body["folder_ulid"].get<std::string>();
    if (!find_folder(*upload.folder_ulid)) return message_reply(422, "The folder does not exist.");
  }
  if (body.contains("target_item_ulid")) {
    upload.target_item_ulid = body["target_item_ulid"].get<std::string>();
    Item* target = find_item(*upload.target_item_ulid);
    if (!target) return message_reply(404, "Item not found.");
    // Refused before any bytes are sent, so the client does not upload a large file for nothing.
    if (auto refused = refuse_if_locked(*target, call.user)) return *refused;
  }
  if (body.contains("parent_version_id")) {
    if (!body["parent_version_id"].is_number_integer()) {
      return message_reply(422, "The parent_version_id field must be an integer.");
    }
    upload.parent_version_id = body["parent_version_id"].get<std::int64_t>();
  }
  // A size set in the options overrides the client's wish; otherwise the wish counts up to 64 MiB.
  // Clients must use the size in the reply, not the one they asked for.
  upload.chunk_size = options.upload_chunk_size.value_or(std::min<std::int64_t>(asked, 64 << 20));
  // Rounded up: 10 bytes in chunks of 4 make (10 + 3) / 4 = 3 chunks. An empty file still has one
  // chunk, of 0 bytes.
  upload.total_chunks =
      std::max<std::int64_t>(1, (upload.size + upload.chunk_size - 1) / upload.chunk_size);
  upload.upload_id = new_ulid();
  upload.status = "pending";
  upload.owner = call.user;
  upload.expires_at = now() + options.upload_ttl;
  // Using the id as key in the same statement works because std::move is only a cast: the id is
  // still there when the entry is looked up, and the contents move in the assignment after that.
  auto& stored = uploads[upload.upload_id] = std::move(upload);
  return data_reply(201, upload_json(stored, call.user));
}

Response FakeQuilo::Impl::upload_chunk(Call& call) {
  UploadSession* upload = live_upload(call.params[0], call.user);
  if (!upload) return message_reply(404, "Upload not found.");
  if (upload->status != "pending" || upload->completing) {
    return message_reply(409, "The upload takes no more chunks.");
  }
  auto index = parse_int(call.params[1]);
  if (!index || *index < 0 || *index >= upload->total_chunks) {
    return message_reply(422, "The chunk index is out of range.");
  }
  std::int64_t start = *index * upload->chunk_size;
  // Every chunk but the last is full. For 10 bytes in chunks of 4, chunk 2 starts at 8 and must
  // hold min(4, 2) = 2 bytes.
  auto expected = static_cast<std::size_t>(std::min(upload->chunk_size, upload->size - start));
  if (call.request.body.size() != expected) {
    return message_reply(422, "The chunk must hold " + std::to_string(expected) + " bytes.");
  }
  // The checksum header is required: an absent one compares as different and is refused like a
  // wrong one.
  if (call.request.header("content-sha256") != sha256_hex(call.request.body)) {
    return json_reply(
        422, {{"message", "The chunk checksum does not match."}, {"error", "sha256_mismatch"}});
  }
  // Chunks may come in any order, and sending one again overwrites it, so a client may repeat a
  // chunk after a lost reply.
  upload->chunks[*index] = call.request.body;
  return data_reply(200, upload_json(*upload, call.user));
}

Response FakeQuilo::Impl::get_upload(Call& call) {
  UploadSession* upload = live_upload(call.params[0], call.user);
  if (!upload) return message_reply(404, "Upload not found.");
  // The merge moves forward only when the client asks: there is no background work, so a test
  // decides by its polling when it happens.
  if (upload->completing && upload->status == "pending") {
    if (upload->polls_left > 0) {
      --upload->polls_left;
    } else {
      finish_merge(*upload);
    }
  }
  return data_reply(200, upload_json(*upload, call.user));
}

Response FakeQuilo::Impl::complete_upload(Call& call) {
  UploadSession* upload = live_upload(call.params[0], call.user);
  if (!upload) return message_reply(404, "Upload not found.");
  // A repeated request skips this block and gets the present record, so a client that lost the
  // first reply can ask again without a second merge.
  if (upload->status == "pending" && !upload->completing) {
    // Missing chunks leave the session open, and the client can send them and complete again.
    auto missing = missing_chunks(*upload);
    if (!missing.empty()) {
      return json_reply(
          422, {{"message", "The upload has missing chunks."}, {"missing_chunks", missing}});
    }
    upload->completing = true;
    upload->polls_left = merge_polls;
    if (merge_polls == 0) finish_merge(*upload);
  }
  return data_reply(200, upload_json(*upload, call.user));
}

void FakeQuilo::Impl::finish_merge(UploadSession& upload) {
  upload.completed_at = now();
  std::string assembled;
  // The map is ordered by chunk index, so the parts join correctly whatever order they arrived in.
  for (const auto& [_, chunk] : upload.chunks) assembled += chunk;
  // A failed merge touches no item and records no change. A checksum that really differs is
  // reported as such; the configured code appears only when the test asked for failure.
  if (!merge_succeeds || sha256_hex(assembled) != upload.sha256) {
    upload.status = "failed";
    upload.error_code = merge_succeeds ? "checksum_mismatch" : merge_error_code;
    return;
  }
  upload.status = "completed";
  Content content = Content::bytes(std::move(assembled));
  // Looked up again, because the target may have been deleted since the session was created.
  Item* target = upload.target_item_ulid ? find_item(*upload.target_item_ulid) : nullptr;
  // A conflict means the client worked from another version than the current one, say 2 when the
  // item is at 3. Without parent_version_id there is nothing to compare, and the content simply
  // becomes the next version.
  bool conflict =
      target && upload.parent_version_id && *upload.parent_version_id != target->current().number;
  if (target && !conflict) {
    upload.version_number = new_version(*target, std::move(content), upload.owner);
    // The type changes only if the upload named one; otherwise the item keeps its own.
    if (upload.mime) target->mime_type = upload.mime;
    upload.item_ulid = target->ulid;
    upload.was_conflict = false;
    return;
  }
  std::string name = upload.filename;
  std::optional<std::string> folder = upload.folder_ulid;
  if (conflict) {
    auto dot = name.rfind('.');
    // "report.pdf" becomes "report (conflict copy).pdf". A name with no dot, or with only a
    // leading one, gets the addition at its end: ".profile (conflict copy)".
    if (dot == std::string::npos || dot == 0) dot = name.size();
    name = name.substr(0, dot) + " (conflict copy)" + name.substr(dot);
    // Without a folder of its own the copy is put beside the item it conflicts with, not at the
    // top.
    if (!folder) folder = target->folder_ulid;
    upload.original_item_ulid = target->ulid;
  } else if (target == nullptr && upload.target_item_ulid) {
    // The target vanished while the upload ran: the content becomes a new item.
    upload.original_item_ulid = upload.target_item_ulid;
  }
  upload.was_conflict = conflict;
  upload.item_ulid = create_item(name, folder, std::move(content), upload.mime, upload.owner);
  upload.version_number = 1;
}

Response FakeQuilo::Impl::abort_upload(Call& call) {
  if (!live_upload(call.params[0], call.user)) return message_reply(404, "Upload not found.");
  // Drops the session with its chunks. If it had already been merged, the item it made remains.
  uploads.erase(call.params[0]);
  return Response::empty(204);
}

// ---- FakeQuilo ----------------------------------------------------------------

FakeQuilo::FakeQuilo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The server's threads use the Impl through a plain pointer, so they must have ended before
// `impl_` is destroyed; stop joins them.
FakeQuilo::~FakeQuilo() { stop(); }

zavo_core::Result<std::unique_ptr<FakeQuilo>> FakeQuilo::start() { return start(Options{}); }

zavo_core::Result<std::unique_ptr<FakeQuilo>> FakeQuilo::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->clock = options.clock ? options.clock : &zavo_core::time::system_clock();
  // Set before the saved state is read, because `restore` gives way to tokens that are already
  // there.
  impl->tokens[options.token] = options.user;
  if (options.state_file) {
    ZAVO_TRY(kept, state::read(*options.state_file));
    // Nothing kept means a fresh start with an empty account, and `restored` stays false.
    if (kept) impl->restore(std::move(*kept));
  }
  // The callback keeps this address. It stays right when the unique_ptr is moved into FakeQuilo,
  // since that moves the ownership and not the object.
  Impl* raw = impl.get();
  HttpServer::Options server_options;
  server_options.port = options.port;
  server_options.keep_request_log = options.keep_request_log;
  ZAVO_TRY(server,
           HttpServer::start([raw](const Request& r) { return raw->handle(r); }, server_options));
  impl->server = std::move(server);
  return std::unique_ptr<FakeQuilo>(new FakeQuilo(std::move(impl)));
}

std::string FakeQuilo::base_url() const { return impl_->server->base_url(); }
std::uint16_t FakeQuilo::port() const { return impl_->server->port(); }
std::string FakeQuilo::token() const { return impl_->options.token; }
bool FakeQuilo::restored() const { return impl_->restored; }
void FakeQuilo::stop() { impl_->server->stop(); }

// The test-side changes act as `other_user`, so to a client using the main token they look like
// someone else's work. They share one order: save guard, lock, existence check, change.
std::string FakeQuilo::add_folder(std::string name, std::optional<std::string> parent_ulid) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->must_be_folder_or_root(parent_ulid);
  return impl_->create_folder(std::move(name), std::move(parent_ulid), impl_->options.other_user);
}

std::string FakeQuilo::add_item(std::string name, std::optional<std::string> folder_ulid,
                                Content content, std::optional<std::string> mime_type) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->must_be_folder_or_root(folder_ulid);
  return impl_->create_item(std::move(name), std::move(folder_ulid), std::move(content),
                            std::move(mime_type), impl_->options.other_user);
}

std::int64_t FakeQuilo::add_version(const std::string& item_ulid, Content content) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  // The test-side changes do not ask about locks, so a test can alter an item that the client
  // holds locked.
  return impl_->new_version(impl_->must_item(item_ulid), std::move(content),
                            impl_->options.other_user);
}

void FakeQuilo::rename_item(const std::string& item_ulid, std::string name) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  // Records a change even if the name stays the same, unlike the route.
  impl_->rename_item(impl_->must_item(item_ulid), std::move(name), impl_->options.other_user);
}

void FakeQuilo::move_item(const std::string& item_ulid, std::optional<std::string> folder_ulid) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->must_be_folder_or_root(folder_ulid);
  impl_->move_item(impl_->must_item(item_ulid), std::move(folder_ulid), impl_->options.other_user);
}

void FakeQuilo::delete_item(const std::string& item_ulid) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  // Called for its throw alone: remove_item does not check the id itself.
  impl_->must_item(item_ulid);
  impl_->remove_item(item_ulid, impl_->options.other_user);
}

void FakeQuilo::rename_folder(const std::string& folder_ulid, std::string name) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->rename_folder(impl_->must_folder(folder_ulid), std::move(name), impl_->options.other_user);
}

void FakeQuilo::move_folder(const std::string& folder_ulid,
                            std::optional<std::string> parent_ulid) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->must_be_folder_or_root(parent_ulid);
  // Guards the same rule as the route, but throws, since here the test is at fault.
  if (impl_->folder_within(parent_ulid, folder_ulid)) {
    throw std::logic_error("fake quilo: a folder cannot move into itself");
  }
  impl_->move_folder(impl_->must_folder(folder_ulid), std::move(parent_ulid),
                     impl_->options.other_user);
}

void FakeQuilo::delete_folder(const std::string& folder_ulid) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->must_folder(folder_ulid);
  impl_->remove_folder(folder_ulid, impl_->options.other_user);
}

void FakeQuilo::lock_item(const std::string& item_ulid, Actor holder, std::chrono::seconds ttl) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  auto now = impl_->now();
  // Replaces any lock there is, also one held by somebody else, so a test can take a lock away
  // from the client.
  impl_->must_item(item_ulid).lock = Lock{std::move(holder), now, now + ttl};
}

// The queries return copies made under the lock, so a test can look at them at leisure while
// requests go on. The copied versions still share their bytes with the service.
std::optional<Item> FakeQuilo::item(const std::string& ulid) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find(ulid);
  return it == impl_->items.end() ? std::nullopt : std::optional<Item>(it->second);
}

std::optional<Folder> FakeQuilo::folder(const std::string& ulid) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->folders.find(ulid);
  return it == impl_->folders.end() ? std::nullopt : std::optional<Folder>(it->second);
}

std::vector<Item> FakeQuilo::items() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Item> out;
  for (const auto& [_, item] : impl_->items) out.push_back(item);
  return out;
}

std::vector<Folder> FakeQuilo::folders() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Folder> out;
  for (const auto& [_, folder] : impl_->folders) out.push_back(folder);
  return out;
}

// Returns nothing for an expired lock, but throws for an unknown item.
std::optional<Lock> FakeQuilo::active_lock(const std::string& item_ulid) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live_lock(impl_->must_item(item_ulid));
}

std::vector<ChangeEvent> FakeQuilo::change_log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->changes;
}

std::int64_t FakeQuilo::cursor() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->changes.empty() ? impl_->forgotten_through : impl_->changes.back().id;
}

void FakeQuilo::forget_changes_through(std::int64_t cursor) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  // The mark only rises. With 5 already forgotten, a call with 3 leaves it at 5 and finds nothing
  // more to remove.
  impl_->forgotten_through = std::max(impl_->forgotten_through, cursor);
  std::erase_if(impl_->changes, [cursor](const ChangeEvent& c) { return c.id <= cursor; });
}

void FakeQuilo::set_merge_outcome(int polls, bool succeed, std::string error_code) {
  // No save guard here or in the other methods that only set the service's behaviour: those
  // settings are not part of the state file.
  std::lock_guard lock(impl_->mutex);
  impl_->merge_polls = polls;
  impl_->merge_succeeds = succeed;
  impl_->merge_error_code = std::move(error_code);
}

std::optional<UploadSession> FakeQuilo::upload(const std::string& upload_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->uploads.find(upload_id);
  return it == impl_->uploads.end() ? std::nullopt : std::optional<UploadSession>(it->second);
}

void FakeQuilo::set_thumbnail(const std::string& item_ulid, Thumbnail thumbnail) {
  std::lock_guard lock(impl_->mutex);
  // Refuses unknown items so that no thumbnail is stored that no request could reach.
  impl_->must_item(item_ulid);
  impl_->thumbnails[item_ulid] = std::move(thumbnail);
}

void FakeQuilo::add_token(std::string token, Actor user) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->tokens[std::move(token)] = std::move(user);
}

void FakeQuilo::revoke_token(const std::string& token) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  // Requests with the token get 401 from now on; the entry in the device list stays.
  impl_->tokens.erase(token);
}

void FakeQuilo::add_pairing_code(std::string code) {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  impl_->pairing_codes.insert(std::move(code));
}

std::vector<Device> FakeQuilo::devices() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->devices;
}

std::vector<Subscription> FakeQuilo::subscriptions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subscriptions;
}

void FakeQuilo::set_app_version(std::string version) {
  std::lock_guard lock(impl_->mutex);
  impl_->app_version = std::move(version);
}

std::string FakeQuilo::web_login_link() {
  Impl::PersistAfter persist{*impl_};
  std::lock_guard lock(impl_->mutex);
  return impl_->open_web_login_link();
}

std::vector<std::string> FakeQuilo::web_login_redirects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->web_logins;
}

void FakeQuilo::inject(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  // Added at the end, so when two faults match the same request the one injected earlier comes
  // first.
  impl_->faults.push_back(std::move(fault));
}

void FakeQuilo::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

void FakeQuilo::limit_requests(std::uint64_t allowed, std::uint64_t retry_after_seconds) {
  std::lock_guard lock(impl_->mutex);
  // Replaces what was left of an earlier limit instead of adding to it; 0 refuses from the next
  // request on.
  impl_->requests_allowed = allowed;
  impl_->rate_retry_after = retry_after_seconds;
}

void FakeQuilo::clear_request_limit() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests_allowed.reset();
}

void FakeQuilo::set_range_mode(RangeMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->range_mode = mode;
}

void FakeQuilo::set_endless_listing(bool endless) {
  std::lock_guard lock(impl_->mutex);
  impl_->endless_listing = endless;
}

std::vector<Request> FakeQuilo::requests() const { return impl_->server->requests(); }
void FakeQuilo::clear_requests() { impl_->server->clear_requests(); }

// Goes through the public methods, so it takes the lock anew for each step and leaves eight
// changes in the feed: three folders and five items. With the same arguments the contents are the
// same, though ids and times differ.
void FakeQuilo::seed_sample_tree(std::uint64_t seed, std::uint64_t large_size) {
  auto documents = add_folder("Documents", std::nullopt);
  auto reports = add_folder("Reports", documents);
  auto photos = add_folder("Photos", std::nullopt);
  add_item("readme.txt", documents, Content::bytes("Hello from the fake Quilo service.\n"),
           "text/plain");
  add_item("notes.md", documents, Content::bytes("# Notes\n\n- first\n- second\n"),
           "text/markdown");
  // Each generated file has a seed of its own, so no two of them share their content.
  add_item("q1.pdf", reports, Content::generated(200 * 1024, seed + 1), "application/pdf");
  add_item("holiday.jpg", photos, Content::generated(3 * 1024 * 1024, seed + 2), "image/jpeg");
  add_item("large.bin", documents, Content::generated(large_size, seed + 3),
           "application/octet-stream");
}

}  // namespace zavo_testing::quilo
