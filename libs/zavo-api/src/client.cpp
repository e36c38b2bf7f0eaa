/*
 * Builds HTTP requests for one server, sends them through the shared transport and turns each
 * outcome into a reply or a typed error. ApiClient::req resolves a path against the base URL and
 * sets the standard headers, and the Request setters chain from there. A setter never fails on the
 * spot: the first bad header, query pair or JSON body is remembered, and send returns it before
 * anything goes out. Statuses 200 to 399 are successes; the others are mapped by error_for_status,
 * and a server message is stripped of the token and shortened.
 */
#include "zavo_api/client.hpp"

#include "transport.hpp"
#include "zavo_core/text.hpp"

namespace zavo_api::client {

using zavo_core::fail;
using zavo_core::error::Error;

namespace {

// A byte below 32 other than the tab, or 127: it could end the header line
// and smuggle another header or request in.
bool has_control_character(std::string_view value) {
  // Read as unsigned, since a signed char would make bytes from 128 up negative and count them as
  // control characters.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// ---- ReplyHead ----

std::optional<std::string_view> ReplyHead::header(std::string_view name) const {
  // The first match wins when a header repeats. The view points into this head and is valid only
  // as long as its headers are unchanged.
  for (const auto& [key, value] : headers) {
    if (zavo_core::text::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> ReplyHead::visible_header(std::string_view name) const {
  auto value = header(name);
  if (!value) return std::nullopt;
  // Stricter than the check on outgoing values: one byte from 127 up makes the whole header count
  // as absent.
  for (unsigned char c : *value) {
    if ((c < 32 && c != '\t') || c > 126) return std::nullopt;
  }
  return value;
}

// ---- Request ----

Request& Request::header(std::string_view name, std::string_view value) {
  // Names are stored in lower case, so setting "Accept" after "accept" replaces the value and does
  // not add a second header.
  std::string key = ascii_lower(name);
  bool valid_name = !key.empty();
  for (unsigned char c : key) valid_name = valid_name && is_token_char(c);
  if (!valid_name) {
    // Only the first error is kept. Later setters may still run, but send refuses the request
    // whatever they do.
    if (!invalid_) invalid_ = Error::network("invalid header name");
    return *this;
  }
  if (has_control_character(value)) {
    // The value itself may be a secret; only the header's name is told.
    if (!invalid_) invalid_ = Error::network("invalid character in the value of header " + key);
    return *this;
  }
  for (auto& [existing, old] : headers_) {
    if (existing == key) {
      old = std::string(value);
      return *this;
    }
  }
  headers_.emplace_back(std::move(key), std::string(value));
  return *this;
}

std::optional<std::string_view> Request::header_value(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (zavo_core::text::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Request& Request::query(std::string_view name, std::string_view value) {
  auto url = url_.with_query_param(name, value);
  if (!url) {
    // Sending without the pair would ask the server something else.
    if (!invalid_) invalid_ = Error::other("cannot add the query parameter " + std::string(name));
    return *this;
  }
  url_ = std::move(*url);
  return *this;
}

Request& Request::json(const nlohmann::json& body) {
  try {
    // dump() finishes before body() is entered, so a throw leaves the earlier body and content
    // type in place.
    return this->body(body.dump(), "application/json");
  } catch (const std::exception& e) {
    // dump() refuses texts that are not UTF-8.
    if (!invalid_) invalid_ = Error::json(e.what());
    return *this;
  }
}

Request& Request::body(std::string bytes, std::string_view content_type) {
  // A request has either bytes or a source; whichever form is set last drops the other and
  // replaces the content type.
  body_ = std::move(bytes);
  source_.reset();
  return header("content-type", content_type);
}

Request& Request::body(BodySource source, std::string_view content_type) {
  body_.clear();
  source_ = std::move(source);
  return header("content-type", content_type);
}

Request& Request::time_limit(TimeLimit limit) {
  limit_ = limit;
  return *this;
}

Request& Request::max_reply_body(std::uint64_t bytes) {
  max_reply_body_ = bytes;
  return *this;
}

// ---- ApiClient ----

Result<ApiClient> ApiClient::create(std::string_view base_url, std::optional<std::string> token,
                                    Options options) {
  ZAVO_TRY(transport, Transport::shared());
  std::string text(base_url);
  // Standard URL resolution replaces whatever follows the last slash. With base path "/api/v1",
  // "items" would become "/api/items"; the added slash makes it "/api/v1/items".
  if (text.empty() || text.back() != '/') text += '/';
  ZAVO_TRY(url, zavo_core::url::Url::parse(text));
  return ApiClient(std::move(url), std::move(token), options.limits, std::move(transport));
}

Result<Request> ApiClient::req(Method method, std::string_view path) const {
  // Leading slashes go because "/items" would resolve from the server's root and "//name/x" would
  // name another host.
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  const auto bad_path = [&](std::string_view reason) {
    return fail(Error::other("bad path " + std::string(path) + ": " + std::string(reason)));
  };
  auto url = base_url_.resolve(relative);
  if (!url) {
    // Url::resolve names the stripped path; the text names the path as given.
    const std::string prefix = "bad path " + std::string(relative) + ": ";
    std::string reason = url.error().text();
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return bad_path(reason);
  }
  // A path with a scheme of its own ("https://elsewhere/...") would carry
  // the token to another server.
  if (url->origin() != base_url_.origin()) return bad_path("leads away from the base URL");

  Request request(method, std::move(*url));
  request.header("user-agent", kUserAgent);
  request.header("accept", "application/json");
  // A token with a control character does not fail here: the setter records an error that names
  // only the header, and send returns it.
  if (token_) request.header("authorization", "Bearer " + *token_);
  return request;
}

namespace {

Reply reply_of(Transport::Outcome&& outcome) {
  Reply reply;
  static_cast<ReplyHead&>(reply) = std::move(outcome.head);
  reply.body = std::move(outcome.body);
  reply.body_error = std::move(outcome.body_error);
  return reply;
}

// Redirects and 304 count as success, so callers that care must look at the status themselves, as
// a thumbnail request does for 304.
bool is_success(unsigned status) { return status >= 200 && status <= 399; }

}  // namespace

// Without a sink the body is collected in the reply. A successful status is returned even when the
// body broke off, so the caller must check `body_error` before relying on `body`.
Result<Reply> ApiClient::send(const Request& request, std::stop_token stop) const {
  if (request.invalid()) return fail(*request.invalid());
  ZAVO_TRY(outcome, transport_->perform(request, limits_, nullptr, std::move(stop)));
  Reply reply = reply_of(std::move(outcome));
  if (is_success(reply.status)) return reply;
  return fail(error_for(reply));
}

Result<ReplyHead> ApiClient::send(const Request& request, const BodySink& sink,
                                  std::stop_token stop) const {
  if (request.invalid()) return fail(*request.invalid());
  ZAVO_TRY(outcome, transport_->perform(request, limits_, &sink, std::move(stop)));
  Reply reply = reply_of(std::move(outcome));
  // The status is judged before `body_error`, so a 401 whose body broke off is still reported as
  // Unauthorized.
  if (!is_success(reply.status)) return fail(error_for(reply));
  // The sink holds only part of the content.
  if (reply.body_error) return fail(std::move(*reply.body_error));
  return static_cast<ReplyHead&&>(std::move(reply));
}

Error ApiClient::error_for(const Reply& reply) const {
  Error error = error_for_status(reply);
  // An Api error carries text the server wrote, which could echo the token, so it is rebuilt with
  // the same status and a scrubbed message.
  if (const auto* api = error.get_if<Error::Api>()) {
    return Error::Api{api->status, scrub(api->message)};
  }
  return error;
}

std::string ApiClient::scrub(std::string_view text) const {
  std::string out(text);
  if (token_ && !token_->empty()) {
    // The search resumes after the inserted "***". Resuming at the same place would never end for
    // a token such as "*", and an empty token, which matches everywhere, is excluded above.
    for (auto at = out.find(*token_); at != std::string::npos; at = out.find(*token_, at + 3)) {
      out.replace(at, token_->size(), "***");
    }
  }
  // Cut only after replacing: cutting first could leave the front part of a token at the end,
  // where the search would no longer match it.
  return cut_text(out, kMaxServerText);
}

zavo_core::ErrorChain ApiClient::scrub(zavo_core::ErrorChain error) const {
  const Error* typed = error.typed();
  const auto* json = typed != nullptr ? typed->get_if<Error::Json>() : nullptr;
  // Only JSON errors are rebuilt, as their text can quote the reply. The context phrases are
  // copied back unscrubbed, so they must not contain the token.
  if (json == nullptr) return error;
  zavo_core::ErrorChain clean(Error::json(scrub(json->error.text())));
  for (const std::string& phrase : error.contexts()) clean = std::move(clean).context(phrase);
  return clean;
}

std::string ApiClient::debug() const {
  return "ApiClient { base_url: " + base_url_.str() + ", token: " + (token_ ? "<set>" : "<none>") +
         " }";
}

// ---- status mapping ----

std::int64_t locked_by_from_body(const nlohmann::json& body) {
  const nlohmann::json* at = &body;
  // Walks down one key at a time: {"lock":{"locked_by":{"id":7}}} gives 7. A missing key or a
  // value that is no object on the way gives 0, the unknown holder.
  for (const char* key : {"lock", "locked_by", "id"}) {
    if (!at->is_object()) return 0;
    const auto found = at->find(key);
    if (found == at->end()) return 0;
    at = &*found;
  }
  // Tested first because is_number_integer() is also true for unsigned numbers. A value above
  // INT64_MAX gives 0 where a plain conversion would turn negative; a fraction or a string also
  // gives 0.
  if (at->is_number_unsigned()) {
    const auto value = at->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  if (at->is_number_integer()) return at->get<std::int64_t>();
  return 0;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // One leading plus is accepted, so "+5" is 5, while "+" alone, blanks and the date form of the
  // header give none.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a further digit 5 still fits
    // and gives exactly UINT64_MAX, while a 6 is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::string cut_text(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // Leaves room for the dots. With a limit of 10, six letters, a two-byte "é" and four more
  // letters give end 7, inside the "é"; backing up to 6 yields the six letters and "...". A limit
  // below 3 still returns the three dots.
  std::size_t end = bytes >= 3 ? bytes - 3 : 0;
  // Back up to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

Error error_for_status(const Reply& reply) {
  std::optional<std::uint64_t> retry_after;
  if (auto value = reply.visible_header("retry-after")) retry_after = retry_after_seconds(*value);

  // Statuses whose outcome needs nothing of the body.
  switch (reply.status) {
    case 401:
      return Error::Unauthorized{};
    case 404:
      return Error::NotFound{};
    case 410:
      return Error::CursorGone{};
    case 429:
      // A missing or unreadable "retry-after", including one given as a date, means 60 seconds.
      return Error::RateLimited{retry_after.value_or(60)};
    default:
      break;
  }

  const std::string text = zavo_core::text::lossy_utf8(reply.body);
  nlohmann::json body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A body that is not JSON becomes an empty object, so the lookups below find nothing and the
  // message falls back to the whole body text.
  if (body.is_discarded()) body = nlohmann::json::object();
  const auto message = [&]() -> std::string {
    if (body.is_object()) {
      if (auto found = body.find("message"); found != body.end() && found->is_string()) {
        return found->get<std::string>();
      }
    }
    return text;
  };
  const auto is_locked = [&] {
    if (!body.is_object()) return false;
    auto found = body.find("error");
    return found != body.end() && found->is_string() && found->get<std::string>() == "locked";
  };

  // A lock's holder is a detail: a 423 whose body was cut off is still a
  // lock, held by someone unknown (0).
  if (reply.status == 423) return Error::Locked{locked_by_from_body(body)};
  // Whether a 409 is a lock, and every other error's message, needs the body.
  if (reply.body_error) return *reply.body_error;
  // Reached only with a complete body. A 409 is a lock only when its "error" is the string
  // "locked"; any other 409 becomes an Api error with the server's message.
  if (reply.status == 409 && is_locked()) return Error::Locked{locked_by_from_body(body)};
  return Error::Api{static_cast<std::uint16_t>(reply.status), message()};
}

}  // namespace zavo_api::client
