/*
 * Turns the JSON tree made by json::parse into typed records, and writes a subscription back as
 * JSON. Each read overload hands read_members a table of member names, target fields and value
 * readers; the value readers check a node's kind and convert it, and nested records go back
 * through the read overloads. A chain of Where links travels along, so that a failure can name the
 * place in the reply where it arose. The unnamed pointer parameter of a read overload serves only
 * to select the record type.
 */
#include "zavo_api/records.hpp"

namespace zavo_api::records {

// Both members are always written, with an absent folder as null. The names must stay in step with
// the read overload for Subscription.
nlohmann::json write_subscription(const Subscription& subscription) {
  nlohmann::json out = nlohmann::json::object();
  out["folder_ulid"] =
      subscription.folder_ulid ? nlohmann::json(*subscription.folder_ulid) : nlohmann::json();
  out["include_subfolders"] = subscription.include_subfolders;
  return out;
}

namespace reading {

using zavo_core::error::Error;

// Builds the path by recursing to the root, whose name "reply" shows only when the root itself is
// meant. For root, "data", index 2, "lock" the result grows from "data" to "data[2]" to
// "data[2].lock".
std::string Where::str() const {
  if (!parent) return "reply";
  std::string out = parent->str();
  // A parent without a parent is the root; its "reply" is dropped so that paths start with the
  // first real step.
  if (!parent->parent) out.clear();
  // An empty key marks an array element, so `index` is used only in that case.
  if (key.empty()) return out + "[" + std::to_string(index) + "]";
  return out.empty() ? std::string(key) : out + "." + std::string(key);
}

// Puts the path before the message, as in "data[2].name: expected a string, found null". Every
// error raised in this namespace's readers here goes through this function.
tl::unexpected<zavo_core::ErrorChain> failure(const Where& where, std::string_view what) {
  return zavo_core::fail(Error::json(where.str() + ": " + std::string(what)));
}

namespace {

// kind_name gives "integer" for both Integer and Unsigned, which is why integer() handles an
// Unsigned node itself: "expected an integer, found integer" would tell nobody anything.
tl::unexpected<zavo_core::ErrorChain> wrong_kind(const Where& where, std::string_view expected,
                                                 const Node& node) {
  return failure(where, "expected " + std::string(expected) + ", found " +
                            std::string(json::kind_name(node.kind)));
}

}  // namespace

// The kind check matters because Float nodes also fill `text`, with their raw digits. Numbers are
// not turned into strings, and an empty string is accepted.
Result<std::string> text(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::String) return wrong_kind(where, "a string", node);
  return node.text;
}

// Accepts the signed 64-bit range, negative values included. The parser makes a node Unsigned only
// above INT64_MAX, so 9223372036854775808 is reported as out of range and not wrapped to a
// negative number. A Float is refused even when whole: 3.0 fails, and the message quotes it as it
// was written.
Result<std::int64_t> integer(const Node& node, const Where& where) {
  switch (node.kind) {
    case Node::Kind::Integer:
      return node.integer;
    case Node::Kind::Unsigned:
      return failure(where, "integer " + std::to_string(node.unsigned_integer) +
                                " is outside the signed 64-bit range");
    case Node::Kind::Float:
      return failure(where, "expected an integer, found the number " + node.text);
    default:
      return wrong_kind(where, "an integer", node);
  }
}

// Null reads as 0, so a caller cannot tell an unknown count from an empty one. Other kinds follow
// the rules of integer().
Result<std::int64_t> integer_or_null(const Node& node, const Where& where) {
  if (node.kind == Node::Kind::Null) return std::int64_t{0};
  return integer(node, where);
}

// Only true and false pass; 0, 1 and "true" are refused.
Result<bool> boolean(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::Boolean) return wrong_kind(where, "a boolean", node);
  return node.boolean;
}

// The kind is checked first, so a number gets a kind error and only a string reaches the RFC 3339
// parser. The message quotes the text that did not parse.
Result<Timestamp> date_time(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::String) return wrong_kind(where, "a date-time string", node);
  auto parsed = zavo_core::time::parse_rfc3339(node.text);
  if (!parsed) return failure(where, "not an RFC 3339 date-time: \"" + node.text + "\"");
  return *parsed;
}

// Accepts every kind, null included, for members whose shape is left open. Its unused Where keeps
// the signature shared by the value readers. to_json keeps the last of any repeated object names.
Result<nlohmann::json> value(const Node& node, const Where&) { return node.to_json(); }

// Sorts an object's members into slots, one per entry of `keys`. The result points into `node` and
// at `where`, so both must outlive it. Absent keys are not an error here; their slot stays null.
Result<Members> members(const Node& node, const Where& where, std::string_view record_name,
                        std::span<const std::string_view> keys) {
  if (node.kind != Node::Kind::Object) {
    return wrong_kind(where, std::string(record_name) + " (an object)", node);
  }
  Members out;
  out.where = &where;
  out.record_name = record_name;
  out.keys.assign(keys.begin(), keys.end());
  // found[i] belongs to keys[i], so the two vectors must keep the same length and order.
  out.found.assign(out.keys.size(), nullptr);
  for (const auto& [key, member] : node.members) {
    for (std::size_t i = 0; i < out.keys.size(); ++i) {
      // A member whose name is not in `keys` matches no slot and is ignored, so a reply may carry
      // extra members.
      if (out.keys[i] != key) continue;
      // The tree keeps repeated names, so they are caught here: {"id":1,"id":2} read as an Actor
      // fails instead of one value silently winning. Repeats of unlisted names are not noticed.
      if (out.found[i]) {
        return failure(where, "repeated member \"" + key + "\" in " + std::string(record_name));
      }
      out.found[i] = &member;
      break;
    }
  }
  return out;
}

// `i` must be an index into `keys`, and the Where given to members() must still be alive.
tl::unexpected<zavo_core::ErrorChain> Members::missing(std::size_t i) const {
  return failure(*where,
                 "missing member \"" + std::string(keys[i]) + "\" in " + std::string(record_name));
}

namespace {

// Turns a reader for one element into a reader for a list of them. T is deduced from the function
// pointer, so list_of(&integer) reads a list of 64-bit integers. The lambda keeps the pointer by
// value and so does not depend on this call's scope.
template <class T>
auto list_of(Result<T> (*element)(const Node&, const Where&)) {
  return [element](const Node& node, const Where& where) { return list<T>(node, where, element); };
}

}  // namespace

// Fields are filled in place through references to `out`, the pattern of all the overloads below;
// `out` is returned only once read_members has succeeded.
Result<Actor> read(const Node& node, const Where& where, const Actor*) {
  Actor out;
  ZAVO_TRY_VOID(read_members(node, where, "Actor", required("id", out.id, integer),
                             required("name", out.name, text)));
  return out;
}

// `expires_at` is required while `locked_at` is optional, so code using a Lock may count on an
// expiry but not on a start time.
Result<Lock> read(const Node& node, const Where& where, const Lock*) {
  Lock out;
  ZAVO_TRY_VOID(read_members(node, where, "Lock", optional("item_ulid", out.item_ulid, text),
                             required("locked_by", out.locked_by, record<Actor>),
                             defaulted("is_own", out.is_own, boolean),
                             optional("locked_at", out.locked_at, date_time),
                             required("expires_at", out.expires_at, date_time)));
  return out;
}

// The lock is a nested record that holds an Actor of its own, so a path in an error can run as
// deep as "data.lock.locked_by.id".
Result<Item> read(const Node& node, const Where& where, const Item*) {
  Item out;
  ZAVO_TRY_VOID(read_members(
      node, where, "Item", required("ulid", out.ulid, text), required("name", out.name, text),
      optional("mime_type", out.mime_type, text), required("size_bytes", out.size_bytes, integer),
      optional("extension", out.extension, text), optional("folder_ulid", out.folder_ulid, text),
      optional("created_by", out.created_by, record<Actor>),
      optional("created_at", out.created_at, date_time),
      optional("updated_at", out.updated_at, date_time),
      optional("thumbnail_url", out.thumbnail_url, text),
      required("version_number", out.version_number, integer),
      optional("lock", out.lock, record<Lock>)));
  return out;
}

// `sha256` is stored as the text received; its length and digits are not examined here.
Result<ItemVersion> read(const Node& node, const Where& where, const ItemVersion*) {
  ItemVersion out;
  ZAVO_TRY_VOID(read_members(
      node, where, "ItemVersion", required("version_number", out.version_number, integer),
      required("size_bytes", out.size_bytes, integer), required("sha256", out.sha256, text),
      optional("comment", out.comment, text), optional("created_by", out.created_by, record<Actor>),
      required("created_at", out.created_at, date_time),
      defaulted("is_current", out.is_current, boolean)));
  return out;
}

// The member "private" fills `is_private` because the name is a C++ keyword. The two counts use
// integer_or_null, so null gives 0 where integer would fail.
Result<Folder> read(const Node& node, const Where& where, const Folder*) {
  Folder out;
  ZAVO_TRY_VOID(read_members(node, where, "Folder", required("ulid", out.ulid, text),
                             required("name", out.name, text),
                             optional("parent_ulid", out.parent_ulid, text),
                             defaulted("system_generated", out.system_generated, boolean),
                             defaulted("private", out.is_private, boolean),
                             defaulted("items_count", out.items_count, integer_or_null),
                             defaulted("children_count", out.children_count, integer_or_null)));
  return out;
}

// Calls itself through record_list for the children. Each folder level takes two JSON nesting
// levels, an object and its array, so the parser's depth limit also bounds this recursion.
// `has_children` is read on its own and not derived from `children`.
Result<FolderTreeNode> read(const Node& node, const Where& where, const FolderTreeNode*) {
  FolderTreeNode out;
  ZAVO_TRY_VOID(read_members(node, where, "FolderTreeNode", required("ulid", out.ulid, text),
                             required("name", out.name, text),
                             defaulted("children", out.children, record_list<FolderTreeNode>),
                             defaulted("has_children", out.has_children, boolean),
                             defaulted("system_generated", out.system_generated, boolean)));
  return out;
}

// `type` stays text, so an event type unknown to this program still reads. `payload` goes through
// value() and may have any shape.
Result<ChangeEvent> read(const Node& node, const Where& where, const ChangeEvent*) {
  ChangeEvent out;
  ZAVO_TRY_VOID(read_members(
      node, where, "ChangeEvent", required("id", out.id, integer), required("type", out.type, text),
      optional("item_ulid", out.item_ulid, text), optional("folder_ulid", out.folder_ulid, text),
      optional("actor", out.actor, record<Actor>), defaulted("payload", out.payload, value),
      required("occurred_at", out.occurred_at, date_time)));
  return out;
}

Result<Cursor> read(const Node& node, const Where& where, const Cursor*) {
  Cursor out;
  ZAVO_TRY_VOID(read_members(node, where, "Cursor", required("cursor", out.cursor, integer)));
  return out;
}

// All four members are defaulted, so an empty object is accepted, but a node that is not an object
// still fails.
Result<PageMeta> read(const Node& node, const Where& where, const PageMeta*) {
  PageMeta out;
  ZAVO_TRY_VOID(read_members(
      node, where, "PageMeta", defaulted("current_page", out.current_page, integer),
      defaulted("last_page", out.last_page, integer), defaulted("per_page", out.per_page, integer),
      defaulted("total", out.total, integer)));
  return out;
}

// Reads the same two members that write_subscription writes.
Result<Subscription> read(const Node& node, const Where& where, const Subscription*) {
  Subscription out;
  ZAVO_TRY_VOID(read_members(node, where, "Subscription",
                             optional("folder_ulid", out.folder_ulid, text),
                             defaulted("include_subfolders", out.include_subfolders, boolean)));
  return out;
}

// `id` is a string here, unlike the integer id of an Actor; a bare number fails with "expected a
// string, found integer".
Result<DeviceInfo> read(const Node& node, const Where& where, const DeviceInfo*) {
  DeviceInfo out;
  ZAVO_TRY_VOID(read_members(node, where, "DeviceInfo", required("id", out.id, text),
                             required("name", out.name, text),
                             required("device_os", out.device_os, text),
                             required("device_hostname", out.device_hostname, text),
                             optional("app_version", out.app_version, text),
                             optional("last_used_at", out.last_used_at, date_time),
                             defaulted("scopes", out.scopes, list_of(&text))));
  return out;
}

Result<DevicePairResponse> read(const Node& node, const Where& where, const DevicePairResponse*) {
  DevicePairResponse out;
  ZAVO_TRY_VOID(read_members(node, where, "DevicePairResponse", required("token", out.token, text),
                             required("device", out.device, record<DeviceInfo>)));
  return out;
}

// `expires_at` is read as plain text, not with date_time as in Lock, so its format is not checked.
Result<WebLoginResponse> read(const Node& node, const Where& where, const WebLoginResponse*) {
  WebLoginResponse out;
  ZAVO_TRY_VOID(read_members(node, where, "WebLoginResponse",
                             required("login_url", out.login_url, text),
                             optional("expires_at", out.expires_at, text)));
  return out;
}

// `status` stays text, and the two chunk lists are taken as sent, without comparing them with
// `total_chunks` or each other.
Result<UploadState> read(const Node& node, const Where& where, const UploadState*) {
  UploadState out;
  ZAVO_TRY_VOID(read_members(node, where, "UploadState", required("upload_id", out.upload_id, text),
                             required("status", out.status, text),
                             optional("filename", out.filename, text),
                             optional("total_size_bytes", out.total_size_bytes, integer),
                             required("chunk_size_bytes", out.chunk_size_bytes, integer),
                             required("total_chunks", out.total_chunks, integer),
                             defaulted("received_chunks", out.received_chunks, list_of(&integer)),
                             defaulted("missing_chunks", out.missing_chunks, list_of(&integer)),
                             optional("expires_at", out.expires_at, date_time),
                             optional("completed_at", out.completed_at, date_time),
                             optional("item", out.item, record<Item>),
                             optional("version_number", out.version_number, integer),
                             optional("was_conflict", out.was_conflict, boolean),
                             optional("original_item_ulid", out.original_item_ulid, text),
                             optional("error_code", out.error_code, text)));
  return out;
}

// `next_cursor` is required even when `has_more` is false, so a page without events still yields a
// position.
Result<ChangesResponse> read(const Node& node, const Where& where, const ChangesResponse*) {
  ChangesResponse out;
  ZAVO_TRY_VOID(read_members(node, where, "ChangesResponse",
                             required("data", out.data, record_list<ChangeEvent>),
                             required("next_cursor", out.next_cursor, integer),
                             required("has_more", out.has_more, boolean)));
  return out;
}

// `rejected` keeps its entries as raw JSON through value(), whatever their shape, while `data` is
// read as typed subscriptions.
Result<SubscriptionsReplaced> read(const Node& node, const Where& where,
                                   const SubscriptionsReplaced*) {
  SubscriptionsReplaced out;
  ZAVO_TRY_VOID(read_members(node, where, "SubscriptionsReplaced",
                             required("data", out.data, record_list<Subscription>),
                             defaulted("rejected", out.rejected, list_of(&value))));
  return out;
}

}  // namespace reading
}  // namespace zavo_api::records
