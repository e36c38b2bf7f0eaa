// The operations on the account's remote folders and items.
#include "zavo_api/client.hpp"

#include "endpoints.hpp"

namespace zavo_api::client {

using endpoints::segment;
using endpoints::send_expecting_no_body;
using endpoints::set_json_body;
using nlohmann::ordered_json;
using zavo_core::fail;
using zavo_core::error::Error;

namespace {

// The ULID passes through segment(), so a value such as "a/b" becomes "a%2Fb" and stays one path
// segment. Callers append fixed suffixes like "/items" after this call; passed through segment()
// themselves, their slash would be encoded.
std::string folder_path(std::string_view folder_ulid) {
  return "api/v2/files/folders/" + segment(folder_ulid);
}

// Same encoding rule as folder_path. The suffixes "/download", "/versions" and "/lock" are added
// by the callers, outside the encoded part.
std::string item_path(std::string_view item_ulid) {
  return "api/v2/files/items/" + segment(item_ulid);
}

// A target without a folder ULID is written as an explicit null, which is not the same as leaving
// the member out. Both branches build an ordered_json because the conditional operator needs one
// common type.
ordered_json ulid_or_null(const MoveTarget& target) {
  return target.folder_ulid ? ordered_json(*target.folder_ulid) : ordered_json(nullptr);
}

// A redirect reaching a download's sink ends the exchange before any byte of
// its body is taken for content.
BodySink refusing_redirects(const BodySink& sink) {
  // Both lambdas hold `sink` by reference, so the returned BodySink must not outlive the sink
  // passed in.
  return BodySink{
      [&sink](const ReplyHead& head) -> Result<void> {
        // The status is tested before the caller's own head callback runs, so that callback never
        // sees a refused reply: 200 and 206 pass through, 302 ends in an error.
        if (head.status >= 300) {
          return fail(Error::Api{static_cast<std::uint16_t>(head.status), "redirect not followed"});
        }
        // Either callback may be unset. A missing one counts as success, since calling an empty
        // std::function-like member would fail.
        return sink.head ? sink.head(head) : Result<void>{};
      },
      [&sink](std::span<const char> bytes) -> Result<void> {
        return sink.bytes ? sink.bytes(bytes) : Result<void>{};
      }};
}

}  // namespace

// Asks for the tree in one request without paging; nested folders arrive inside each node's
// children.
Result<std::vector<records::FolderTreeNode>> ApiClient::folder_tree(std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, "api/v2/files/folders"));
  ZAVO_TRY(reply, read_json<records::ListResponse<records::FolderTreeNode>>(*this, request,
                                                                            std::move(stop)));
  // `data` is a member of `reply`, so a plain return would copy it; the explicit move hands over
  // the vector.
  return std::move(reply.data);
}

// Returns the whole Paginated record, not just its items as folder_tree does. `page` and `limit`
// are sent as given, with no range applied here.
Result<records::Paginated<records::Item>> ApiClient::folder_items(std::string_view folder_ulid,
                                                                  std::int64_t page,
                                                                  std::int64_t limit,
                                                                  std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, folder_path(folder_ulid) + "/items"));
  request.query("page", std::to_string(page)).query("limit", std::to_string(limit));
  return read_json<records::Paginated<records::Item>>(*this, request, std::move(stop));
}

// Without a parent the member is still sent, as null: the name "Docs" alone gives
// {"name":"Docs","parent_ulid":null}.
Result<records::Folder> ApiClient::create_folder(std::string_view name,
                                                 std::optional<std::string_view> parent_ulid,
                                                 std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Post, "api/v2/files/folders"));
  set_json_body(
      request, {{"name", name},
                {"parent_ulid", parent_ulid ? ordered_json(*parent_ulid) : ordered_json(nullptr)}});
  ZAVO_TRY(reply,
           read_json<records::DataResponse<records::Folder>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

// `new_parent` has three states: nullopt leaves "parent_ulid" out, a MoveTarget without a ULID
// sends null, and one with a ULID sends that ULID. Collapsing the two optionals would lose the
// difference between no change requested and null.
Result<records::Folder> ApiClient::update_folder(std::string_view folder_ulid,
                                                 std::optional<std::string_view> new_name,
                                                 std::optional<MoveTarget> new_parent,
                                                 std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Patch, folder_path(folder_ulid)));
  // Starts as an object because a default ordered_json is null; with neither argument set the body
  // is then {} and not null.
  ordered_json body = ordered_json::object();
  if (new_name) body["name"] = *new_name;
  if (new_parent) body["parent_ulid"] = ulid_or_null(*new_parent);
  set_json_body(request, body);
  ZAVO_TRY(reply,
           read_json<records::DataResponse<records::Folder>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

// The reply body is not parsed; send_expecting_no_body decides by status alone.
Result<void> ApiClient::delete_folder(std::string_view folder_ulid, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Delete, folder_path(folder_ulid)));
  return send_expecting_no_body(*this, request, std::move(stop));
}

Result<records::Item> ApiClient::get_item(std::string_view item_ulid, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, item_path(item_ulid)));
  ZAVO_TRY(reply, read_json<records::DataResponse<records::Item>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

// Builds its body like update_folder, with the same three states for the destination, but the
// member is named "folder_ulid" here.
Result<records::Item> ApiClient::update_item(std::string_view item_ulid,
                                             std::optional<std::string_view> new_name,
                                             std::optional<MoveTarget> new_folder,
                                             std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Patch, item_path(item_ulid)));
  ordered_json body = ordered_json::object();
  if (new_name) body["name"] = *new_name;
  if (new_folder) body["folder_ulid"] = ulid_or_null(*new_folder);
  set_json_body(request, body);
  ZAVO_TRY(reply, read_json<records::DataResponse<records::Item>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

Result<void> ApiClient::delete_item(std::string_view item_ulid, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Delete, item_path(item_ulid)));
  return send_expecting_no_body(*this, request, std::move(stop));
}

// Offset 0 adds no range header, so this asks for the whole content.
Result<ReplyHead> ApiClient::download(std::string_view item_ulid, const BodySink& sink,
                                      std::stop_token stop) const {
  return download_from(item_ulid, 0, sink, std::move(stop));
}

// Content goes to `sink` and only the reply head is returned. In HTTP a server may ignore a range
// and answer 200 with the content from byte 0 instead of 206. Both statuses pass
// refusing_redirects, so a caller resuming a download has to look at the status before appending
// bytes.
Result<ReplyHead> ApiClient::download_from(std::string_view item_ulid, std::uint64_t offset,
                                           const BodySink& sink, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, item_path(item_ulid) + "/download"));
  request.query("stream", "1");
  // The range is open-ended: offset 1024 sends "bytes=1024-", meaning from the 1025th byte to the
  // end.
  if (offset > 0) request.header("range", "bytes=" + std::to_string(offset) + "-");
  // The wrapping sink is a temporary that lives until this full expression ends, so it is valid
  // during send() but not after it.
  return send(request, refusing_redirects(sink), std::move(stop));
}

Result<std::vector<records::ItemVersion>> ApiClient::item_versions(std::string_view item_ulid,
                                                                   std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, item_path(item_ulid) + "/versions"));
  ZAVO_TRY(reply,
           read_json<records::ListResponse<records::ItemVersion>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

// Without a ttl the body is {}, so no lifetime is stated in the request.
Result<records::Lock> ApiClient::lock_item(std::string_view item_ulid,
                                           std::optional<std::uint32_t> ttl_seconds,
                                           std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Post, item_path(item_ulid) + "/lock"));
  ordered_json body = ordered_json::object();
  if (ttl_seconds) body["ttl_seconds"] = *ttl_seconds;
  set_json_body(request, body);
  ZAVO_TRY(reply, read_json<records::DataResponse<records::Lock>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

// Uses the same path as lock_item with DELETE; the item's ULID is the only thing that names the
// lock.
Result<void> ApiClient::unlock_item(std::string_view item_ulid, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Delete, item_path(item_ulid) + "/lock"));
  return send_expecting_no_body(*this, request, std::move(stop));
}

// The ULIDs go into the body, so they are not percent-encoded. Order and duplicates are sent as
// given, and the reply is not matched against them, so callers should pair items by ULID and not
// by position.
Result<std::vector<records::Item>> ApiClient::items_batch(std::span<const std::string> item_ulids,
                                                          std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Post, "api/v2/files/items/batch"));
  // Starting from an array makes an empty span send {"ids":[]}; a default ordered_json would send
  // null.
  ordered_json ids = ordered_json::array();
  for (const auto& ulid : item_ulids) ids.push_back(ulid);
  set_json_body(request, {{"ids", std::move(ids)}});
  ZAVO_TRY(reply, read_json<records::ListResponse<records::Item>>(*this, request, std::move(stop)));
  return std::move(reply.data);
}

}  // namespace zavo_api::client
