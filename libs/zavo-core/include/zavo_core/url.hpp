// Absolute URLs: parsing, resolving a relative reference, serialising, origins.
//
// Every part that parses, resolves or compares a URL goes through this type,
// so that the same text always yields the same host, port and origin:
//
//   ZAVO_TRY(base, Url::parse("https://Example.COM:443/api/"));
//   base.str();     // "https://example.com/api/"
//   base.origin();  // "https://example.com"
//   ZAVO_TRY(u, base.resolve("v2/items"));  // https://example.com/api/v2/items
//
// Before parsing, a text is read the way the web engine reads it: spaces and
// controls around it and every tab and line break inside it are dropped, and
// for a web scheme a backslash before the query or fragment is a "/" (so
// "https://evil.example\\@good.example/" is a URL of evil.example, as the
// engine loads it). Origins decided here are compared with what the engine
// shows, so the two must never read one text differently; where they might,
// the text is refused instead (several "@" in the authority, for one).
//
// Parsing is libcurl's URL parser. On top of it the host of a web URL
// (http, https, ws, wss, ftp) is normalised the way browsers do: ASCII
// letters folded to lower case and an international name turned into its
// ASCII ("xn--") form; hosts of other schemes are kept as written. A port
// equal to the scheme's default is dropped. A URL without "//" after its
// scheme ("about:blank", "data:...") parses as a URL without a host.
//
// Url is a plain value: copy it freely, use it from any thread. A URL read by
// libcurl keeps the parser's handle it was read from (shared by its copies,
// never changed), so resolving against it or adding a query parameter copies
// that handle instead of parsing the URL's text again: an API client's base
// address is parsed once, not once per request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_core/result.hpp"

namespace zavo_core::url {

class Url {
 public:
  // Parses an absolute URL. Fails with Error::Other "bad url: " followed by
  // the parser's reason (an empty text or "/" alone is no absolute URL).
  [[nodiscard]] static Result<Url> parse(std::string_view text);

  // Resolves `reference` against this URL by the relative-reference rules of
  // RFC 3986 (a relative path keeps this URL's path up to its last "/"; a
  // reference with its own scheme replaces everything). Fails with
  // Error::Other "bad path " + reference + ": " + the parser's reason.
  [[nodiscard]] Result<Url> resolve(std::string_view reference) const;

  // The same URL with one query parameter appended ("name=value", both
  // percent-encoded, joined to an existing query with "&"). Fails with
  // Error::Other "bad url: ..." when the parameter cannot be added.
  [[nodiscard]] Result<Url> with_query_param(std::string_view name, std::string_view value) const;

  // The whole URL, normalised ("https://example.com/a?b#c").
  [[nodiscard]] const std::string& str() const { return text_; }
  // Lower case, without ":".
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // The host as serialised: normalised for web URLs, IPv6 addresses in
  // brackets, a trailing "." kept. Empty when the URL has no host.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] bool has_host() const { return !host_.empty(); }
  // The port, only when the URL names one that is not its scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // Percent-encoded as in the URL; "/" for a web URL without a path.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Without the leading "?"; none when the URL has no query.
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  // Host, then ":" and the port when the URL carries one ("example.com:8443").
  [[nodiscard]] std::string host_and_port() const;
  // Scheme "://" host [":" port], no path and no trailing "/"; "null" for a
  // URL without a host (it has no origin that could be compared).
  [[nodiscard]] std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend struct UrlParts;
  Url() = default;
  struct Parsed;

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  // The handle this URL was read from; none for a URL without "//".
  std::shared_ptr<const Parsed> parsed_;
};

// The host normalisation that Url applies to web URLs, for a bare host name:
// ASCII letters to lower case, an international name to its "xn--" form.
// Fails with Error::Other "bad url: " + reason for a name that IDNA refuses.
[[nodiscard]] Result<std::string> normalize_host(std::string_view host);

}  // namespace zavo_core::url
