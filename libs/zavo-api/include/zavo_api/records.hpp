// The server's JSON records and the reply wrappers around them, read strictly.
//
// Every reply body the client reads is one wrapper (DataResponse, ListResponse,
// Paginated, ChangesResponse, SubscriptionsReplaced) holding records. The one
// set of reading rules:
//   - a member is required, optional (absent or null gives none) or has a
//     default; null is accepted only where the member's kind admits it;
//   - keys compare byte for byte; a repeated known key fails, even with equal
//     values; unknown keys are skipped (their values must still be JSON);
//   - integers have no fraction or exponent and fit a signed 64-bit value;
//   - date-times are RFC 3339 (zavo_core::time::parse_rfc3339) and become UTC;
//   - only blanks may follow the top-level value.
// Any failure fails the whole reply with Error::Json, naming where it sits
// ("data[2].lock.expires_at: ...").
//
//   ZAVO_TRY(reply, read_reply<DataResponse<Item>>(body));
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_api/json_tree.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/time.hpp"

namespace zavo_api::records {

using zavo_core::time::Timestamp;

// A user as the server names it (creator, lock holder, author of a change).
struct Actor {
  std::int64_t id = 0;
  std::string name;
  friend bool operator==(const Actor&, const Actor&) = default;
};

struct Lock {
  std::optional<std::string> item_ulid;
  Actor locked_by;
  bool is_own = false;
  std::optional<Timestamp> locked_at;
  Timestamp expires_at{};
  friend bool operator==(const Lock&, const Lock&) = default;
};

// A file on the server.
struct Item {
  std::string ulid;
  std::string name;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  std::optional<std::string> extension;
  std::optional<std::string> folder_ulid;
  std::optional<Actor> created_by;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<std::string> thumbnail_url;
  std::int64_t version_number = 0;
  std::optional<Lock> lock;
  friend bool operator==(const Item&, const Item&) = default;
};

struct ItemVersion {
  std::int64_t version_number = 0;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::optional<std::string> comment;
  std::optional<Actor> created_by;
  Timestamp created_at{};
  bool is_current = false;
  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// A folder as the create and update operations return it. The counts read
// absent, null and 0 alike as 0.
struct Folder {
  std::string ulid;
  std::string name;
  std::optional<std::string> parent_ulid;
  bool system_generated = false;
  bool is_private = false;  // JSON key "private"
  std::int64_t items_count = 0;
  std::int64_t children_count = 0;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct FolderTreeNode {
  std::string ulid;
  std::string name;
  std::vector<FolderTreeNode> children;
  bool has_children = false;
  bool system_generated = false;
  friend bool operator==(const FolderTreeNode&, const FolderTreeNode&) = default;
};

// One entry of the change feed; `type` is whatever the server sent.
struct ChangeEvent {
  std::int64_t id = 0;
  std::string type;
  std::optional<std::string> item_ulid;
  std::optional<std::string> folder_ulid;
  std::optional<Actor> actor;
  nlohmann::json payload;  // null when absent
  Timestamp occurred_at{};
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

struct Cursor {
  std::int64_t cursor = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct PageMeta {
  std::int64_t current_page = 0;
  std::int64_t last_page = 0;
  std::int64_t per_page = 0;
  std::int64_t total = 0;
  friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

// One folder subscription of the device; no folder_ulid is a subscription
// without a folder.
struct Subscription {
  std::optional<std::string> folder_ulid;
  bool include_subfolders = false;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string device_os;
  std::string device_hostname;
  std::optional<std::string> app_version;
  std::optional<Timestamp> last_used_at;
  std::vector<std::string> scopes;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The result of pairing. `token` is a secret: never log or print it.
struct DevicePairResponse {
  std::string token;
  DeviceInfo device;
  friend bool operator==(const DevicePairResponse&, const DevicePairResponse&) = default;
};

// A one-time sign-in address; `expires_at` is kept as the server wrote it.
struct WebLoginResponse {
  std::string login_url;
  std::optional<std::string> expires_at;
  friend bool operator==(const WebLoginResponse&, const WebLoginResponse&) = default;
};

// The server's state of one chunked upload session.
struct UploadState {
  std::string upload_id;
  std::string status;
  std::optional<std::string> filename;
  std::optional<std::int64_t> total_size_bytes;
  std::int64_t chunk_size_bytes = 0;
  std::int64_t total_chunks = 0;
  std::vector<std::int64_t> received_chunks;
  std::vector<std::int64_t> missing_chunks;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> completed_at;
  std::optional<Item> item;
  std::optional<std::int64_t> version_number;
  std::optional<bool> was_conflict;
  std::optional<std::string> original_item_ulid;
  std::optional<std::string> error_code;
  friend bool operator==(const UploadState&, const UploadState&) = default;
};

// Reply wrappers; `data` always holds the payload.
template <class T>
struct DataResponse {
  T data;
};
template <class T>
struct ListResponse {
  std::vector<T> data;
};
template <class T>
struct Paginated {
  std::vector<T> data;
  std::optional<PageMeta> meta;
};
struct ChangesResponse {
  std::vector<ChangeEvent> data;
  std::int64_t next_cursor = 0;
  bool has_more = false;
};
struct SubscriptionsReplaced {
  std::vector<Subscription> data;
  std::vector<nlohmann::json> rejected;
  // Each entry of `rejected` as the service wrote it (number text, key
  // order and escapes kept); filled by ApiClient::set_subscriptions.
  std::vector<std::string> rejected_texts;
};

// The one record the client writes: both members always, a missing folder
// as null.
[[nodiscard]] nlohmann::json write_subscription(const Subscription& subscription);

namespace reading {

using json::Node;
using zavo_core::Result;

// Where a value sits in the reply, built on the stack while reading and only
// turned into text for a failure.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;  // a member key, or empty for a list element
  std::size_t index = 0;
  [[nodiscard]] Where member(std::string_view k) const { return Where{this, k, 0}; }
  [[nodiscard]] Where element(std::size_t i) const { return Where{this, {}, i}; }
  [[nodiscard]] std::string str() const;
};

// A failed reading at `where` (Error::Json "<where>: <what>").
[[nodiscard]] tl::unexpected<zavo_core::ErrorChain> failure(const Where& where,
                                                            std::string_view what);

// One reader per kind of value.
[[nodiscard]] Result<std::string> text(const Node& node, const Where& where);
[[nodiscard]] Result<std::int64_t> integer(const Node& node, const Where& where);
[[nodiscard]] Result<std::int64_t> integer_or_null(const Node& node, const Where& where);
[[nodiscard]] Result<bool> boolean(const Node& node, const Where& where);
[[nodiscard]] Result<Timestamp> date_time(const Node& node, const Where& where);
[[nodiscard]] Result<nlohmann::json> value(const Node& node, const Where& where);

// One reader per record.
[[nodiscard]] Result<Actor> read(const Node& node, const Where& where, const Actor*);
[[nodiscard]] Result<Lock> read(const Node& node, const Where& where, const Lock*);
[[nodiscard]] Result<Item> read(const Node& node, const Where& where, const Item*);
[[nodiscard]] Result<ItemVersion> read(const Node& node, const Where& where, const ItemVersion*);
[[nodiscard]] Result<Folder> read(const Node& node, const Where& where, const Folder*);
[[nodiscard]] Result<FolderTreeNode> read(const Node& node, const Where& where,
                                          const FolderTreeNode*);
[[nodiscard]] Result<ChangeEvent> read(const Node& node, const Where& where, const ChangeEvent*);
[[nodiscard]] Result<Cursor> read(const Node& node, const Where& where, const Cursor*);
[[nodiscard]] Result<PageMeta> read(const Node& node, const Where& where, const PageMeta*);
[[nodiscard]] Result<Subscription> read(const Node& node, const Where& where, const Subscription*);
[[nodiscard]] Result<DeviceInfo> read(const Node& node, const Where& where, const DeviceInfo*);
[[nodiscard]] Result<DevicePairResponse> read(const Node& node, const Where& where,
                                              const DevicePairResponse*);
[[nodiscard]] Result<WebLoginResponse> read(const Node& node, const Where& where,
                                            const WebLoginResponse*);
[[nodiscard]] Result<UploadState> read(const Node& node, const Where& where, const UploadState*);
[[nodiscard]] Result<ChangesResponse> read(const Node& node, const Where& where,
                                           const ChangesResponse*);
[[nodiscard]] Result<SubscriptionsReplaced> read(const Node& node, const Where& where,
                                                 const SubscriptionsReplaced*);

// Any record type: dispatches on the pointer type.
template <class T>
Result<T> record(const Node& node, const Where& where) {
  return read(node, where, static_cast<const T*>(nullptr));
}

// A list of T (null is no list); `element` reads one element.
template <class T, class ReadElement>
Result<std::vector<T>> list(const Node& node, const Where& where, ReadElement element) {
  if (node.kind != Node::Kind::Array) {
    return failure(where, "expected an array, found " + std::string(json::kind_name(node.kind)));
  }
  std::vector<T> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto item = element(node.items[i], where.element(i));
    if (!item) return tl::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
Result<std::vector<T>> record_list(const Node& node, const Where& where) {
  return list<T>(node, where, [](const Node& n, const Where& w) { return record<T>(n, w); });
}

// The members of one object that a record knows, each found at most once.
// Filled by `read_members`; entry i belongs to its i-th member, whose `take`
// reads it.
struct Members {
  const Where* where = nullptr;
  std::string_view record_name;
  std::vector<std::string_view> keys;  // the record's keys in declaration order
  std::vector<const Node*> found;      // found[i]: the value of keys[i], or null

  // The failure for a required member that is absent.
  [[nodiscard]] tl::unexpected<zavo_core::ErrorChain> missing(std::size_t i) const;

  template <class T, class Read>
  [[nodiscard]] Result<void> assign(std::size_t i, T& out, Read read) const {
    auto value = read(*found[i], where->member(keys[i]));
    if (!value) return tl::unexpected(std::move(value).error());
    out = std::move(*value);
    return {};
  }
};

// Collects the known members of `node`. Fails when the node is no object
// (naming `record_name`) or when a known key repeats.
[[nodiscard]] Result<Members> members(const Node& node, const Where& where,
                                      std::string_view record_name,
                                      std::span<const std::string_view> keys);

// How a record treats an absent member: `Required` fails, `Defaulted` keeps
// the field as it is (a present null still goes to the reader), `Optional`
// gives none (as does null).
enum class Presence { Required, Defaulted, Optional };

// One member of a record: its key, the field its value goes to and how it is
// read. Made by `required`, `defaulted` and `optional`, consumed by
// `read_members`.
template <Presence kPresence, class Field, class Read>
struct MemberReader {
  std::string_view key;
  Field& out;
  Read read;

  Result<void> take(const Members& m, std::size_t i) const {
    const Node* found = m.found[i];
    if constexpr (kPresence == Presence::Optional) {
      if (!found || found->kind == Node::Kind::Null) {
        out.reset();
        return {};
      }
      typename Field::value_type value{};
      ZAVO_TRY_VOID(m.assign(i, value, read));
      out = std::move(value);
      return {};
    } else {
      if (!found) {
        if constexpr (kPresence == Presence::Required) return m.missing(i);
        return {};
      }
      return m.assign(i, out, read);
    }
  }
};

template <class T, class Read>
[[nodiscard]] MemberReader<Presence::Required, T, Read> required(std::string_view key, T& out,
                                                                 Read read) {
  return {key, out, read};
}
template <class T, class Read>
[[nodiscard]] MemberReader<Presence::Defaulted, T, Read> defaulted(std::string_view key, T& out,
                                                                   Read read) {
  return {key, out, read};
}
template <class T, class Read>
[[nodiscard]] MemberReader<Presence::Optional, std::optional<T>, Read> optional(
    std::string_view key, std::optional<T>& out, Read read) {
  return {key, out, read};
}

// Reads the members of the record `record_name` from `node`, each by its
// key, in the order given; the first failure ends the reading:
//
//   ZAVO_TRY_VOID(read_members(node, where, "Actor", required("id", out.id, integer),
//                              required("name", out.name, text)));
template <class... Member>
[[nodiscard]] Result<void> read_members(const Node& node, const Where& where,
                                        std::string_view record_name, const Member&... member) {
  const std::array<std::string_view, sizeof...(Member)> keys{member.key...};
  ZAVO_TRY(m, members(node, where, record_name, keys));
  Result<void> result;
  std::size_t i = 0;
  ((result = member.take(m, i++), result.has_value()) && ...);
  return result;
}

// Wrappers over any record.
template <class T>
Result<DataResponse<T>> read(const Node& node, const Where& where, const DataResponse<T>*) {
  DataResponse<T> out;
  ZAVO_TRY_VOID(read_members(node, where, "DataResponse", required("data", out.data, record<T>)));
  return out;
}

template <class T>
Result<ListResponse<T>> read(const Node& node, const Where& where, const ListResponse<T>*) {
  ListResponse<T> out;
  ZAVO_TRY_VOID(
      read_members(node, where, "ListResponse", required("data", out.data, record_list<T>)));
  return out;
}

template <class T>
Result<Paginated<T>> read(const Node& node, const Where& where, const Paginated<T>*) {
  Paginated<T> out;
  ZAVO_TRY_VOID(read_members(node, where, "Paginated", required("data", out.data, record_list<T>),
                             optional("meta", out.meta, record<PageMeta>)));
  return out;
}

}  // namespace reading

// Reads a whole reply body as T (a wrapper or a record): exactly one JSON
// value, blanks around it allowed. Fails with Error::Json.
template <class T>
[[nodiscard]] zavo_core::Result<T> read_reply(std::string_view body) {
  ZAVO_TRY(tree, json::parse(body));
  return reading::record<T>(tree, reading::Where{});
}

}  // namespace zavo_api::records
