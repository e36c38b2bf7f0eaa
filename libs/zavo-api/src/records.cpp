#include "zavo_api/records.hpp"

namespace zavo_api::records {

nlohmann::json write_subscription(const Subscription& subscription) {
  nlohmann::json out = nlohmann::json::object();
  out["folder_ulid"] =
      subscription.folder_ulid ? nlohmann::json(*subscription.folder_ulid) : nlohmann::json();
  out["include_subfolders"] = subscription.include_subfolders;
  return out;
}

namespace reading {

using zavo_core::error::Error;

std::string Where::str() const {
  if (!parent) return "reply";
  std::string out = parent->str();
  if (!parent->parent) out.clear();
  if (key.empty()) return out + "[" + std::to_string(index) + "]";
  return out.empty() ? std::string(key) : out + "." + std::string(key);
}

tl::unexpected<zavo_core::ErrorChain> failure(const Where& where, std::string_view what) {
  return zavo_core::fail(Error::json(where.str() + ": " + std::string(what)));
}

namespace {

tl::unexpected<zavo_core::ErrorChain> wrong_kind(const Where& where, std::string_view expected,
                                                 const Node& node) {
  return failure(where, "expected " + std::string(expected) + ", found " +
                            std::string(json::kind_name(node.kind)));
}

}  // namespace

Result<std::string> text(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::String) return wrong_kind(where, "a string", node);
  return node.text;
}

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

Result<std::int64_t> integer_or_null(const Node& node, const Where& where) {
  if (node.kind == Node::Kind::Null) return std::int64_t{0};
  return integer(node, where);
}

Result<bool> boolean(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::Boolean) return wrong_kind(where, "a boolean", node);
  return node.boolean;
}

Result<Timestamp> date_time(const Node& node, const Where& where) {
  if (node.kind != Node::Kind::String) return wrong_kind(where, "a date-time string", node);
  auto parsed = zavo_core::time::parse_rfc3339(node.text);
  if (!parsed) return failure(where, "not an RFC 3339 date-time: \"" + node.text + "\"");
  return *parsed;
}

Result<nlohmann::json> value(const Node& node, const Where&) { return node.to_json(); }

Result<Members> members(const Node& node, const Where& where, std::string_view record_name,
                        std::initializer_list<std::string_view> keys) {
  if (node.kind != Node::Kind::Object) {
    return wrong_kind(where, std::string(record_name) + " (an object)", node);
  }
  Members out;
  out.where = &where;
  out.record_name = record_name;
  out.keys.assign(keys.begin(), keys.end());
  out.found.assign(out.keys.size(), nullptr);
  for (const auto& [key, member] : node.members) {
    for (std::size_t i = 0; i < out.keys.size(); ++i) {
      if (out.keys[i] != key) continue;
      if (out.found[i]) {
        return failure(where, "repeated member \"" + key + "\" in " + std::string(record_name));
      }
      out.found[i] = &member;
      break;
    }
  }
  return out;
}

tl::unexpected<zavo_core::ErrorChain> Members::missing(std::size_t i) const {
  return failure(*where,
                 "missing member \"" + std::string(keys[i]) + "\" in " + std::string(record_name));
}

namespace {

template <class T>
auto list_of(Result<T> (*element)(const Node&, const Where&)) {
  return [element](const Node& node, const Where& where) { return list<T>(node, where, element); };
}

}  // namespace

Result<Actor> read(const Node& node, const Where& where, const Actor*) {
  ZAVO_TRY(m, members(node, where, "Actor", {"id", "name"}));
  Actor out;
  ZAVO_TRY_VOID(m.required(0, out.id, integer));
  ZAVO_TRY_VOID(m.required(1, out.name, text));
  return out;
}

Result<Lock> read(const Node& node, const Where& where, const Lock*) {
  ZAVO_TRY(m, members(node, where, "Lock",
                      {"item_ulid", "locked_by", "is_own", "locked_at", "expires_at"}));
  Lock out;
  ZAVO_TRY_VOID(m.optional(0, out.item_ulid, text));
  ZAVO_TRY_VOID(m.required(1, out.locked_by, record<Actor>));
  ZAVO_TRY_VOID(m.defaulted(2, out.is_own, boolean));
  ZAVO_TRY_VOID(m.optional(3, out.locked_at, date_time));
  ZAVO_TRY_VOID(m.required(4, out.expires_at, date_time));
  return out;
}

Result<Item> read(const Node& node, const Where& where, const Item*) {
  ZAVO_TRY(m, members(node, where, "Item",
                      {"ulid", "name", "mime_type", "size_bytes", "extension", "folder_ulid",
                       "created_by", "created_at", "updated_at", "thumbnail_url", "version_number",
                       "lock"}));
  Item out;
  ZAVO_TRY_VOID(m.required(0, out.ulid, text));
  ZAVO_TRY_VOID(m.required(1, out.name, text));
  ZAVO_TRY_VOID(m.optional(2, out.mime_type, text));
  ZAVO_TRY_VOID(m.required(3, out.size_bytes, integer));
  ZAVO_TRY_VOID(m.optional(4, out.extension, text));
  ZAVO_TRY_VOID(m.optional(5, out.folder_ulid, text));
  ZAVO_TRY_VOID(m.optional(6, out.created_by, record<Actor>));
  ZAVO_TRY_VOID(m.optional(7, out.created_at, date_time));
  ZAVO_TRY_VOID(m.optional(8, out.updated_at, date_time));
  ZAVO_TRY_VOID(m.optional(9, out.thumbnail_url, text));
  ZAVO_TRY_VOID(m.required(10, out.version_number, integer));
  ZAVO_TRY_VOID(m.optional(11, out.lock, record<Lock>));
  return out;
}

Result<ItemVersion> read(const Node& node, const Where& where, const ItemVersion*) {
  ZAVO_TRY(m, members(node, where, "ItemVersion",
                      {"version_number", "size_bytes", "sha256", "comment", "created_by",
                       "created_at", "is_current"}));
  ItemVersion out;
  ZAVO_TRY_VOID(m.required(0, out.version_number, integer));
  ZAVO_TRY_VOID(m.required(1, out.size_bytes, integer));
  ZAVO_TRY_VOID(m.required(2, out.sha256, text));
  ZAVO_TRY_VOID(m.optional(3, out.comment, text));
  ZAVO_TRY_VOID(m.optional(4, out.created_by, record<Actor>));
  ZAVO_TRY_VOID(m.required(5, out.created_at, date_time));
  ZAVO_TRY_VOID(m.defaulted(6, out.is_current, boolean));
  return out;
}

Result<Folder> read(const Node& node, const Where& where, const Folder*) {
  ZAVO_TRY(m, members(node, where, "Folder",
                      {"ulid", "name", "parent_ulid", "system_generated", "private", "items_count",
                       "children_count"}));
  Folder out;
  ZAVO_TRY_VOID(m.required(0, out.ulid, text));
  ZAVO_TRY_VOID(m.required(1, out.name, text));
  ZAVO_TRY_VOID(m.optional(2, out.parent_ulid, text));
  ZAVO_TRY_VOID(m.defaulted(3, out.system_generated, boolean));
  ZAVO_TRY_VOID(m.defaulted(4, out.is_private, boolean));
  ZAVO_TRY_VOID(m.defaulted(5, out.items_count, integer_or_null));
  ZAVO_TRY_VOID(m.defaulted(6, out.children_count, integer_or_null));
  return out;
}

Result<FolderTreeNode> read(const Node& node, const Where& where, const FolderTreeNode*) {
  ZAVO_TRY(m, members(node, where, "FolderTreeNode",
                      {"ulid", "name", "children", "has_children", "system_generated"}));
  FolderTreeNode out;
  ZAVO_TRY_VOID(m.required(0, out.ulid, text));
  ZAVO_TRY_VOID(m.required(1, out.name, text));
  ZAVO_TRY_VOID(m.defaulted(2, out.children, record_list<FolderTreeNode>));
  ZAVO_TRY_VOID(m.defaulted(3, out.has_children, boolean));
  ZAVO_TRY_VOID(m.defaulted(4, out.system_generated, boolean));
  return out;
}

Result<ChangeEvent> read(const Node& node, const Where& where, const ChangeEvent*) {
  ZAVO_TRY(m,
           members(node, where, "ChangeEvent",
                   {"id", "type", "item_ulid", "folder_ulid", "actor", "payload", "occurred_at"}));
  ChangeEvent out;
  ZAVO_TRY_VOID(m.required(0, out.id, integer));
  ZAVO_TRY_VOID(m.required(1, out.type, text));
  ZAVO_TRY_VOID(m.optional(2, out.item_ulid, text));
  ZAVO_TRY_VOID(m.optional(3, out.folder_ulid, text));
  ZAVO_TRY_VOID(m.optional(4, out.actor, record<Actor>));
  ZAVO_TRY_VOID(m.defaulted(5, out.payload, value));
  ZAVO_TRY_VOID(m.required(6, out.occurred_at, date_time));
  return out;
}

Result<Cursor> read(const Node& node, const Where& where, const Cursor*) {
  ZAVO_TRY(m, members(node, where, "Cursor", {"cursor"}));
  Cursor out;
  ZAVO_TRY_VOID(m.required(0, out.cursor, integer));
  return out;
}

Result<PageMeta> read(const Node& node, const Where& where, const PageMeta*) {
  ZAVO_TRY(m, members(node, where, "PageMeta", {"current_page", "last_page", "per_page", "total"}));
  PageMeta out;
  ZAVO_TRY_VOID(m.defaulted(0, out.current_page, integer));
  ZAVO_TRY_VOID(m.defaulted(1, out.last_page, integer));
  ZAVO_TRY_VOID(m.defaulted(2, out.per_page, integer));
  ZAVO_TRY_VOID(m.defaulted(3, out.total, integer));
  return out;
}

Result<Subscription> read(const Node& node, const Where& where, const Subscription*) {
  ZAVO_TRY(m, members(node, where, "Subscription", {"folder_ulid", "include_subfolders"}));
  Subscription out;
  ZAVO_TRY_VOID(m.optional(0, out.folder_ulid, text));
  ZAVO_TRY_VOID(m.defaulted(1, out.include_subfolders, boolean));
  return out;
}

Result<DeviceInfo> read(const Node& node, const Where& where, const DeviceInfo*) {
  ZAVO_TRY(m, members(node, where, "DeviceInfo",
                      {"id", "name", "device_os", "device_hostname", "app_version", "last_used_at",
                       "scopes"}));
  DeviceInfo out;
  ZAVO_TRY_VOID(m.required(0, out.id, text));
  ZAVO_TRY_VOID(m.required(1, out.name, text));
  ZAVO_TRY_VOID(m.required(2, out.device_os, text));
  ZAVO_TRY_VOID(m.required(3, out.device_hostname, text));
  ZAVO_TRY_VOID(m.optional(4, out.app_version, text));
  ZAVO_TRY_VOID(m.optional(5, out.last_used_at, date_time));
  ZAVO_TRY_VOID(m.defaulted(6, out.scopes, list_of(&text)));
  return out;
}

Result<DevicePairResponse> read(const Node& node, const Where& where, const DevicePairResponse*) {
  ZAVO_TRY(m, members(node, where, "DevicePairResponse", {"token", "device"}));
  DevicePairResponse out;
  ZAVO_TRY_VOID(m.required(0, out.token, text));
  ZAVO_TRY_VOID(m.required(1, out.device, record<DeviceInfo>));
  return out;
}

Result<WebLoginResponse> read(const Node& node, const Where& where, const WebLoginResponse*) {
  ZAVO_TRY(m, members(node, where, "WebLoginResponse", {"login_url", "expires_at"}));
  WebLoginResponse out;
  ZAVO_TRY_VOID(m.required(0, out.login_url, text));
  ZAVO_TRY_VOID(m.optional(1, out.expires_at, text));
  return out;
}

Result<UploadState> read(const Node& node, const Where& where, const UploadState*) {
  ZAVO_TRY(
      m, members(node, where, "UploadState",
                 {"upload_id", "status", "filename", "total_size_bytes", "chunk_size_bytes",
                  "total_chunks", "received_chunks", "missing_chunks", "expires_at", "completed_at",
                  "item", "version_number", "was_conflict", "original_item_ulid", "error_code"}));
  UploadState out;
  ZAVO_TRY_VOID(m.required(0, out.upload_id, text));
  ZAVO_TRY_VOID(m.required(1, out.status, text));
  ZAVO_TRY_VOID(m.optional(2, out.filename, text));
  ZAVO_TRY_VOID(m.optional(3, out.total_size_bytes, integer));
  ZAVO_TRY_VOID(m.required(4, out.chunk_size_bytes, integer));
  ZAVO_TRY_VOID(m.required(5, out.total_chunks, integer));
  ZAVO_TRY_VOID(m.defaulted(6, out.received_chunks, list_of(&integer)));
  ZAVO_TRY_VOID(m.defaulted(7, out.missing_chunks, list_of(&integer)));
  ZAVO_TRY_VOID(m.optional(8, out.expires_at, date_time));
  ZAVO_TRY_VOID(m.optional(9, out.completed_at, date_time));
  ZAVO_TRY_VOID(m.optional(10, out.item, record<Item>));
  ZAVO_TRY_VOID(m.optional(11, out.version_number, integer));
  ZAVO_TRY_VOID(m.optional(12, out.was_conflict, boolean));
  ZAVO_TRY_VOID(m.optional(13, out.original_item_ulid, text));
  ZAVO_TRY_VOID(m.optional(14, out.error_code, text));
  return out;
}

Result<ChangesResponse> read(const Node& node, const Where& where, const ChangesResponse*) {
  ZAVO_TRY(m, members(node, where, "ChangesResponse", {"data", "next_cursor", "has_more"}));
  ChangesResponse out;
  ZAVO_TRY_VOID(m.required(0, out.data, record_list<ChangeEvent>));
  ZAVO_TRY_VOID(m.required(1, out.next_cursor, integer));
  ZAVO_TRY_VOID(m.required(2, out.has_more, boolean));
  return out;
}

Result<SubscriptionsReplaced> read(const Node& node, const Where& where,
                                   const SubscriptionsReplaced*) {
  ZAVO_TRY(m, members(node, where, "SubscriptionsReplaced", {"data", "rejected"}));
  SubscriptionsReplaced out;
  ZAVO_TRY_VOID(m.required(0, out.data, record_list<Subscription>));
  ZAVO_TRY_VOID(m.defaulted(1, out.rejected, list_of(&value)));
  return out;
}

}  // namespace reading
}  // namespace zavo_api::records
