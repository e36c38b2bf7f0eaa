// The typed client of the service's REST API for one account.
//
//   ZAVO_TRY(client, ApiClient::create("https://quilo.example/", token));
//   ZAVO_TRY(request, client.req(Method::Get, "api/v2/sync/cursor"));
//   ZAVO_TRY(reply, read_json<records::DataResponse<records::Cursor>>(client, request));
//
// Every exchange turns into a value or a zavo_core::error::Error: transport
// failures and time-outs are `Network`, error statuses are mapped by `send`
// (401 Unauthorized, 404 NotFound, 409 "locked" and 423 Locked, 410
// CursorGone, 429 RateLimited, any other Api), unreadable replies are `Json`.
// The client never retries; waiting and retrying belong to the callers.
//
// Thread-safety: an ApiClient is an immutable value. Copies are cheap and may
// be used from any number of threads at once; all of them share one HTTP
// transport (connection reuse, DNS and TLS session caches). TLS is always
// verified against the system's trust store. Redirects are never followed.
//
// Size limits: a reply body read into memory is bounded (Limits): a JSON
// reply, a thumbnail, and the message of an error reply, of which only the
// first bytes are read before the connection is dropped. A body beyond its
// bound fails with Network naming the bound. The status decides first: a
// body that the outcome does not need (that of a 401, 410 or 429, of a
// successful delete) may be cut off without changing the outcome.
//
// Server texts that reach an error (the message of an Api error, a reader's
// failure) are cut to kMaxServerText bytes with the client's token replaced
// by "***": a server that echoes the request must not put the token into a
// log line or a stored status.
//
// Time limits: an exchange whose reply is read whole is bounded by the total
// limit (60 s). A streamed body (a download into a sink, an upload from a
// source or marked TimeLimit::Stall) is bounded instead by the stall limit:
// the exchange fails when no byte has moved for 60 s. Connecting is bounded
// by 15 s. Any call can be abandoned through its std::stop_token.
//
// The token is a secret: it is sent only in the "authorization" header and
// never appears in an error text or in `debug()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo_api/records.hpp"
#include "zavo_api/transfers.hpp"
#include "zavo_core/result.hpp"
#include "zavo_core/url.hpp"
#include "zavo_core/version.hpp"

namespace zavo_api::client {

using zavo_core::Result;

enum class Method { Get, Post, Put, Patch, Delete };

// Header names in lower case, values as received (surrounding blanks removed,
// as HTTP prescribes).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  std::chrono::milliseconds connect{15'000};
  // For exchanges whose reply is read whole.
  std::chrono::milliseconds total{60'000};
  // For streamed exchanges: longest time without a byte sent or received.
  std::chrono::milliseconds stall{60'000};
  // Largest successful reply body read into memory (JSON replies): many
  // full pages of any listing.
  std::uint64_t max_json_body = std::uint64_t{32} << 20;
  // Largest thumbnail image.
  std::uint64_t max_thumbnail_body = std::uint64_t{8} << 20;
  // How much of an error reply's body is read for its message; the rest is
  // not read and the connection is closed.
  std::uint64_t max_error_body = std::uint64_t{64} << 10;
};

// Longest server text kept in an error (bytes, cut at a character).
inline constexpr std::size_t kMaxServerText = 300;

enum class TimeLimit {
  Total,  // the whole exchange within Limits::total
  Stall,  // no pause longer than Limits::stall
};

// The status and headers of a reply.
struct ReplyHead {
  unsigned status = 0;
  HeaderList headers;
  // The first header of that name (any letter case), or nothing.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The same, but only when the value is visible ASCII (32 to 126) and tabs.
  [[nodiscard]] std::optional<std::string_view> visible_header(std::string_view name) const;
};

// A reply: its head and, unless it was streamed into a sink, its body. The
// body of an error reply holds at most Limits::max_error_body bytes.
struct Reply : ReplyHead {
  std::string body;
  // Set when the head arrived but the body could not be read to its end
  // (cut off, timed out): `body` holds what came. Whoever needs the body
  // fails with this error; whoever does not, ignores it.
  std::optional<zavo_core::error::Error> body_error;
};

// Receives the body of a successful reply (200 to 399) as it arrives.
// `head` is called once, before any body byte; `bytes` for each piece. An
// error from either abandons the exchange and is what `send` returns.
struct BodySink {
  std::function<Result<void>(const ReplyHead& head)> head;
  std::function<Result<void>(std::span<const char> bytes)> bytes;
};

// Produces a request body of a known size piece by piece: `read` fills the
// front of `out` and returns how many bytes it wrote (0 only at the end).
struct BodySource {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(std::span<char> out)> read;
};

// One request, built by ApiClient::req. A header value with a control
// character marks the request failed: sending it fails with Network and
// nothing goes out.
class Request {
 public:
  // Sets a header (name folded to lower case; an earlier value of that name
  // is replaced).
  Request& header(std::string_view name, std::string_view value);
  // Appends one query pair, percent-encoded.
  Request& query(std::string_view name, std::string_view value);
  // A JSON body with "content-type: application/json".
  Request& json(const nlohmann::json& body);
  // A body held in memory.
  Request& body(std::string bytes, std::string_view content_type);
  // A body read from `source` while sending; such an exchange is bounded by
  // the stall limit.
  Request& body(BodySource source, std::string_view content_type);
  // How long the exchange may take (TimeLimit::Total unless streamed).
  Request& time_limit(TimeLimit limit);
  // Largest successful reply body read into memory; Limits::max_json_body
  // unless set.
  Request& max_reply_body(std::uint64_t bytes);

  [[nodiscard]] Method method() const { return method_; }
  [[nodiscard]] const zavo_core::url::Url& url() const { return url_; }
  [[nodiscard]] const HeaderList& headers() const { return headers_; }
  [[nodiscard]] std::optional<std::string_view> header_value(std::string_view name) const;
  [[nodiscard]] const std::string& body_bytes() const { return body_; }
  [[nodiscard]] const std::optional<BodySource>& body_source() const { return source_; }
  [[nodiscard]] TimeLimit time_limit() const { return limit_; }
  [[nodiscard]] std::optional<std::uint64_t> max_reply_body() const { return max_reply_body_; }
  // Why the request cannot be sent, if it cannot.
  [[nodiscard]] const std::optional<zavo_core::error::Error>& invalid() const { return invalid_; }

 private:
  friend class ApiClient;
  Request(Method method, zavo_core::url::Url url) : method_(method), url_(std::move(url)) {}

  Method method_;
  zavo_core::url::Url url_;
  HeaderList headers_;
  std::string body_;
  bool has_body_ = false;
  std::optional<BodySource> source_;
  TimeLimit limit_ = TimeLimit::Total;
  std::optional<std::uint64_t> max_reply_body_;
  std::optional<zavo_core::error::Error> invalid_;
};

class Transport;

// Where a moved folder or item goes: into a folder, or to the top of the
// account.
struct MoveTarget {
  std::optional<std::string> folder_ulid;  // none: the top of the account

  static MoveTarget top() { return MoveTarget{}; }
  static MoveTarget into(std::string folder_ulid) { return MoveTarget{std::move(folder_ulid)}; }
};

// The body of a pairing request; its members go out in this order.
struct DevicePairRequest {
  std::string code;
  std::string device_os;        // "macos"
  std::string device_hostname;  // the host name the pairing command found
  std::string app_version;      // zavo_core::version::kVersionText
};

class ApiClient {
 public:
  static constexpr std::string_view kUserAgent = zavo_core::version::kUserAgent;

  struct Options {
    Limits limits;
  };

  // The base URL gets a trailing "/" when it has none. Fails with Other
  // "bad url: ..." when it does not parse as an absolute URL, with Network
  // when the HTTP transport cannot be set up.
  [[nodiscard]] static Result<ApiClient> create(std::string_view base_url,
                                                std::optional<std::string> token, Options options);
  [[nodiscard]] static Result<ApiClient> create(std::string_view base_url,
                                                std::optional<std::string> token) {
    return create(base_url, std::move(token), Options{});
  }

  // A request of `method` to `path` below the base URL (leading "/" removed)
  // with "user-agent", "accept: application/json" and, with a token,
  // "authorization: Bearer <token>". Fails with Other "bad path <path>: ..."
  // when the path does not resolve, or resolves to another server.
  [[nodiscard]] Result<Request> req(Method method, std::string_view path) const;

  // Sends the request and reads the reply, its body up to the request's
  // bound (Limits::max_json_body unless set). A status from 200 to 399 is
  // returned as is (3xx included: redirects are not followed), with
  // `body_error` set when the body broke off; any other is mapped to its
  // error (error_for). A body past its bound fails with Network.
  [[nodiscard]] Result<Reply> send(const Request& request, std::stop_token stop = {}) const;

  // Sends the request; the body of a successful reply goes into `sink` and
  // the exchange is bounded by the stall limit; a body that breaks off fails
  // with Network. Of an error reply only the first Limits::max_error_body
  // bytes are read, within the total limit, and it is mapped like `send`.
  [[nodiscard]] Result<ReplyHead> send(const Request& request, const BodySink& sink,
                                       std::stop_token stop = {}) const;

  // ---- Folders and items ----
  // ULIDs are placed in paths as one percent-encoded segment each, so that no
  // value can change which path is requested. Operations whose success has
  // no body, and downloads, treat a 3xx reply as an Api error: a redirect
  // that is not followed is no success.

  // The whole remote folder tree: the top-level folders with their children.
  [[nodiscard]] Result<std::vector<records::FolderTreeNode>> folder_tree(
      std::stop_token stop = {}) const;
  // One page of a folder's items, with the paging figures when the server
  // sends them.
  [[nodiscard]] Result<records::Paginated<records::Item>> folder_items(
      std::string_view folder_ulid, std::int64_t page, std::int64_t limit,
      std::stop_token stop = {}) const;
  // A new folder; no parent makes a folder at the top of the account.
  [[nodiscard]] Result<records::Folder> create_folder(std::string_view name,
                                                      std::optional<std::string_view> parent_ulid,
                                                      std::stop_token stop = {}) const;
  // Renames and/or moves a folder; what is not given stays as it is.
  [[nodiscard]] Result<records::Folder> update_folder(std::string_view folder_ulid,
                                                      std::optional<std::string_view> new_name,
                                                      std::optional<MoveTarget> new_parent,
                                                      std::stop_token stop = {}) const;
  [[nodiscard]] Result<void> delete_folder(std::string_view folder_ulid,
                                           std::stop_token stop = {}) const;
  [[nodiscard]] Result<records::Item> get_item(std::string_view item_ulid,
                                               std::stop_token stop = {}) const;
  // Renames and/or moves an item; what is not given stays as it is.
  [[nodiscard]] Result<records::Item> update_item(std::string_view item_ulid,
                                                  std::optional<std::string_view> new_name,
                                                  std::optional<MoveTarget> new_folder,
                                                  std::stop_token stop = {}) const;
  [[nodiscard]] Result<void> delete_item(std::string_view item_ulid,
                                         std::stop_token stop = {}) const;
  // Streams the item's current content into `sink`; returns the reply's
  // head. The sink's `head` sees the status (200) before any byte.
  [[nodiscard]] Result<ReplyHead> download(std::string_view item_ulid, const BodySink& sink,
                                           std::stop_token stop = {}) const;
  // The same from a byte offset: above 0 it asks for "range: bytes=<offset>-".
  // The sink's `head` sees whether the server honoured it (206 and its
  // "content-range") or sends the whole content (200).
  [[nodiscard]] Result<ReplyHead> download_from(std::string_view item_ulid, std::uint64_t offset,
                                                const BodySink& sink,
                                                std::stop_token stop = {}) const;
  [[nodiscard]] Result<std::vector<records::ItemVersion>> item_versions(
      std::string_view item_ulid, std::stop_token stop = {}) const;
  // Locks the item, for `ttl_seconds` when given. An item that another user
  // holds fails with Locked and that user's id.
  [[nodiscard]] Result<records::Lock> lock_item(std::string_view item_ulid,
                                                std::optional<std::uint32_t> ttl_seconds,
                                                std::stop_token stop = {}) const;
  [[nodiscard]] Result<void> unlock_item(std::string_view item_ulid,
                                         std::stop_token stop = {}) const;
  // The items of `item_ulids` that still exist; one missing from the result
  // is gone. A server without this endpoint fails with NotFound.
  [[nodiscard]] Result<std::vector<records::Item>> items_batch(
      std::span<const std::string> item_ulids, std::stop_token stop = {}) const;

  // ---- Change feed, subscriptions and devices ----

  // The changes after `since`, with the cursor to ask from next. A cursor the
  // server no longer keeps fails with CursorGone.
  [[nodiscard]] Result<records::ChangesResponse> changes(std::int64_t since,
                                                         std::stop_token stop = {}) const;
  [[nodiscard]] Result<records::Cursor> get_cursor(std::stop_token stop = {}) const;
  // Replaces the device's subscriptions as a whole.
  [[nodiscard]] Result<records::SubscriptionsReplaced> set_subscriptions(
      std::span<const records::Subscription> subscriptions, std::stop_token stop = {}) const;
  // Pairs the device with a one-time code. Never sends "authorization", even
  // on a client that holds a token. The reply's token is a secret.
  [[nodiscard]] Result<records::DevicePairResponse> pair_device(const DevicePairRequest& pairing,
                                                                std::stop_token stop = {}) const;
  // A one-time sign-in address for the web application.
  [[nodiscard]] Result<records::WebLoginResponse> web_login(
      std::optional<std::string_view> redirect, std::stop_token stop = {}) const;

  [[nodiscard]] const zavo_core::url::Url& base_url() const { return base_url_; }
  [[nodiscard]] bool has_token() const { return token_.has_value(); }
  [[nodiscard]] const Limits& limits() const { return limits_; }
  // For logs: base URL and whether a token is held, never the token.
  [[nodiscard]] std::string debug() const;

  // The error for a reply outside 200 to 399 (error_for_status), with the
  // server's message cleaned by `scrub`.
  [[nodiscard]] zavo_core::error::Error error_for(const Reply& reply) const;
  // `text` from the server made fit to keep: the token replaced by "***",
  // then cut to kMaxServerText bytes.
  [[nodiscard]] std::string scrub(std::string_view text) const;
  // The same for the text of a reply reader's failure (a Json error quotes
  // the reply).
  [[nodiscard]] zavo_core::ErrorChain scrub(zavo_core::ErrorChain error) const;

  // ---- upload sessions (uploads.cpp) ----
  // Each sends one request and never retries. Upload ids go into the path
  // percent-encoded as one segment.

  // POST api/v2/files/uploads with the request's JSON: the new session.
  [[nodiscard]] Result<records::UploadState> create_upload(const CreateUploadRequest& request,
                                                           std::stop_token stop = {}) const;
  // PUT api/v2/files/uploads/{id}/chunks/{index} with `bytes` as the body
  // (sent straight from the caller's buffer) and "content-sha256: <sha256>".
  // A redirect counts as a failure (Api with its status).
  [[nodiscard]] Result<void> upload_chunk(std::string_view upload_id, std::int64_t index,
                                          std::string_view bytes, std::string_view sha256,
                                          std::stop_token stop = {}) const;
  // GET api/v2/files/uploads/{id}: the session as the server holds it now.
  [[nodiscard]] Result<records::UploadState> get_upload(std::string_view upload_id,
                                                        std::stop_token stop = {}) const;
  // POST api/v2/files/uploads/{id}/complete, no body: the merge starts.
  [[nodiscard]] Result<records::UploadState> complete_upload(std::string_view upload_id,
                                                             std::stop_token stop = {}) const;
  // DELETE api/v2/files/uploads/{id}. A redirect counts as a failure.
  [[nodiscard]] Result<void> abort_upload(std::string_view upload_id,
                                          std::stop_token stop = {}) const;
  // Reads the session once per pacing interval until its status is
  // "completed" or "failed" and returns that state (a failed merge is no
  // error here: the caller reads `error_code`). `state` is looked at first,
  // so a finished state makes no request. Past `timeout` fails with Other
  // "upload merge timed out in status <last status>"; a read error ends the
  // wait unchanged. Nothing is cancelled on the server.
  [[nodiscard]] Result<records::UploadState> wait_for_merge(records::UploadState state,
                                                            std::chrono::nanoseconds timeout,
                                                            const MergePacing& pacing,
                                                            std::stop_token stop = {}) const;
  [[nodiscard]] Result<records::UploadState> wait_for_merge(records::UploadState state,
                                                            std::chrono::nanoseconds timeout,
                                                            std::stop_token stop = {}) const;

  // ---- thumbnails (thumbs.cpp) ----

  // GET api/v2/files/items/{ulid}/thumbnail?stream=1, with "if-none-match"
  // when `etag` is given: 304 NotModified, 202 NotReady, any other status
  // from 200 to 399 Fresh (the whole body; a redirect is not followed, so its
  // body is what Fresh carries).
  [[nodiscard]] Result<ThumbnailFetch> thumbnail(std::string_view ulid,
                                                 const std::optional<std::string>& etag,
                                                 std::stop_token stop = {}) const;

 private:
  ApiClient(zavo_core::url::Url base_url, std::optional<std::string> token, Limits limits,
            std::shared_ptr<Transport> transport)
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        limits_(limits),
        transport_(std::move(transport)) {}

  zavo_core::url::Url base_url_;
  std::optional<std::string> token_;
  Limits limits_;
  std::shared_ptr<Transport> transport_;
};

// Sends `request` and reads the whole reply body as T (a reply wrapper of
// zavo_api/records.hpp). Errors of `send` pass unchanged; a body that is not
// exactly one T fails with Json.
template <class T>
[[nodiscard]] Result<T> read_json(const ApiClient& client, const Request& request,
                                  std::stop_token stop = {}) {
  ZAVO_TRY(reply, client.send(request, std::move(stop)));
  if (reply.body_error) return zavo_core::fail(std::move(*reply.body_error));
  auto value = records::read_reply<T>(reply.body);
  if (!value) return zavo_core::fail(client.scrub(std::move(value).error()));
  return value;
}

// The user id at "/lock/locked_by/id" of an error reply, or 0 when it is
// missing or no signed 64-bit integer.
[[nodiscard]] std::int64_t locked_by_from_body(const nlohmann::json& body);

// A "retry-after" value read as seconds: an unsigned decimal of at most 64
// bits with an optional leading "+", nothing else. Nothing when unreadable.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// The error for a reply outside 200 to 399, by the status table above. The
// status decides; only where the outcome needs the body (the message of an
// Api error, whether a 409 is a lock) does a body that was cut off fail with
// its Network error. The message is the server's text as it came (at most
// Limits::max_error_body bytes); ApiClient::error_for cleans and cuts it.
[[nodiscard]] zavo_core::error::Error error_for_status(const Reply& reply);

// `text` cut to at most `bytes` bytes without splitting a UTF-8 character;
// a cut text ends in "...".
[[nodiscard]] std::string cut_text(std::string_view text, std::size_t bytes);

}  // namespace zavo_api::client
