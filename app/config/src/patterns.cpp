// Glob patterns over labels and the URL-pattern subset of the remote origins.
#include "quilo_app_config/permissions.hpp"

#include <fnmatch.h>

#include <charconv>

#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {

namespace {

using zavo_core::Result;
using zavo_core::error::Error;

// "*" in `pattern` matches any run of characters (dots included); every
// other character matches itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Remembers only the latest star and lets it match nothing at first. On a mismatch the star
  // takes one more character and matching resumes after it. With "*.ab" and "x.a.ab", ".a" matches
  // at index 1, then "." fails against "b"; the star grows until ".ab" matches at index 3.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so only trailing stars may remain in the pattern.
  return p == pattern.size();
}

// An empty result differs from every port number, so parse keeps an explicit port for schemes not
// listed here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<RemoteUrlPattern> bad_pattern(std::string_view text, std::string_view reason) {
  return zavo_core::fail(
      Error::other("invalid URL pattern \"" + std::string(text) + "\": " + std::string(reason)));
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  // Every "[" must open a class that closes, and a "\" must escape something:
  // otherwise the pattern would silently match only its literal text.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // Steps over the escaped character, so an escaped "[" does not open a class.
      if (++i == pattern.size()) {
        return zavo_core::fail(
            Error::other("invalid glob pattern \"" + std::string(pattern) + "\": trailing escape"));
      }
    } else if (pattern[i] == '[') {
      size_t close = i + 1;
      if (close < pattern.size() && (pattern[close] == '!' || pattern[close] == '^')) ++close;
      // A "]" directly after the opening, or after "!" or "^", is a member of the class. So "[]a]"
      // closes at index 3, while "[]" is unclosed.
      if (close < pattern.size() && pattern[close] == ']') ++close;
      close = pattern.find(']', close);
      if (close == std::string_view::npos) {
        return zavo_core::fail(Error::other("invalid glob pattern \"" + std::string(pattern) +
                                            "\": unclosed character class"));
      }
      i = close;
    }
  }
  // fnmatch takes C strings and would stop at a NUL, comparing only the part before it. matches
  // refuses labels with a NUL for the same reason.
  if (pattern.find('\0') != std::string_view::npos) {
    return zavo_core::fail(Error::other("invalid glob pattern: NUL character"));
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view label) const {
  if (label.find('\0') != std::string_view::npos) return false;
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

// Takes the scheme first, then checks the path, then splits port from host. Whatever falls outside
// the subset is an error, so a pattern never matches more loosely than it reads.
Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view text) {
  RemoteUrlPattern pattern;
  pattern.text_ = std::string(text);

  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return bad_pattern(text, "expected <scheme>://<host>");
  }
  for (char c : text.substr(0, separator)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return bad_pattern(text, "invalid scheme");
  }
  pattern.scheme_ = zavo_core::text::ascii_lower(text.substr(0, separator));

  std::string_view rest = text.substr(separator + 3);
  // A missing or empty path, or "/", admits every path; the query and the
  // fragment are always wildcards. Other paths are outside this subset.
  const size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    const std::string_view path = rest.substr(path_start);
    if (path != "/" && path != "/*") return bad_pattern(text, "only the path \"/\" is supported");
  }

  const size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port == "*") {
      pattern.port_.emplace(1, '*');
    } else if (!port.empty()) {
      std::uint16_t value = 0;
      const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      // Catches both overflow, as in "65536", and trailing text, as in "80x", where parsing stops
      // early without an error code.
      if (error != std::errc() || end != port.data() + port.size()) {
        return bad_pattern(text, "invalid port");
      }
      // The default port of the scheme is the same as no port.
      if (default_port(pattern.scheme_) != value) pattern.port_ = std::to_string(value);
    }
  }
  if (host.empty()) return bad_pattern(text, "empty host");
  // "@" and brackets are not in the list, so user information and bracketed IPv6 addresses are
  // refused.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '*';
    if (!ok) return bad_pattern(text, "invalid character in host");
  }
  pattern.host_ = zavo_core::text::ascii_lower(host);
  return pattern;
}

bool RemoteUrlPattern::matches(std::string_view page_url) const {
  const auto url = zavo_core::url::Url::parse(page_url);
  return url && matches(*url);
}

bool RemoteUrlPattern::matches(const zavo_core::url::Url& url) const {
  if (!url.has_host() || url.scheme() != scheme_) return false;
  if (!wildcard_match(host_, url.host())) return false;
  // An unset port_ does not mean any port: it demands a URL that reports none. Only "*" admits
  // every port.
  if (!port_) return !url.port().has_value();
  if (*port_ == "*") return true;
  return url.port().has_value() && std::to_string(*url.port()) == *port_;
}

}  // namespace QuiloRuzorur
