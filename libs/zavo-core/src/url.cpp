#include "zavo_core/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <charconv>
#include <limits>
#include <memory>

#include "zavo_core/text.hpp"

namespace zavo_core::url {
namespace {

using error::Error;

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Any scheme parses; which schemes it accepts is each caller's business.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(handle, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// The schemes whose hosts browsers fold and convert (the URL standard's
// "special" schemes that have a host).
bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of the scheme when `text` starts with "scheme:" not followed by "/"
// (a URL without authority); 0 otherwise.
std::size_t opaque_scheme_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_scheme_char(text[i], i == 0)) ++i;
  if (i == 0 || i >= text.size() || text[i] != ':') return 0;
  if (i + 1 < text.size() && text[i + 1] == '/') return 0;
  return i;
}

bool has_control_or_blank(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string percent_encode(std::string_view text) {
  // curl_easy_escape needs no handle and keeps only the unreserved
  // characters of RFC 3986. It counts in int; a longer text encodes as
  // nothing, which the caller refuses.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (out == nullptr) return {};
  std::string encoded(out);
  curl_free(out);
  return encoded;
}

// The scheme, folded to lower case, when `text` begins with one and ":";
// empty otherwise.
std::string leading_scheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_scheme_char(text[i], i == 0)) ++i;
  if (i == 0 || i >= text.size() || text[i] != ':') return {};
  return zavo_core::text::ascii_lower(text.substr(0, i));
}

// `text` as the web engine reads it before parsing (the URL standard's
// preprocessing): C0 controls and spaces around it dropped, every tab and
// line break inside it dropped, and, for a web scheme, every backslash
// before the query or fragment read as "/". libcurl would keep a backslash
// inside the authority and take "https://evil.example\@good.example/" for a
// URL of good.example, while the engine loads evil.example.
std::string engine_form(std::string_view text, bool web_unless_schemed) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  const std::string scheme = leading_scheme(out);
  if (scheme.empty() ? !web_unless_schemed : !is_web_scheme(scheme)) return out;
  for (char& c : out) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
  return out;
}

tl::unexpected<ErrorChain> bad_url(std::string_view reason) {
  return fail(Error::other("bad url: " + std::string(reason)));
}

// Builds a handle holding `text`; the error is libcurl's reason.
tl::expected<Handle, std::string> parse_handle(std::string_view text) {
  // libcurl reads a NUL-terminated text; an embedded NUL would silently cut
  // the URL short.
  if (text.find('\0') != std::string_view::npos) {
    return tl::unexpected<std::string>("invalid character in URL");
  }
  Handle handle(curl_url());
  if (!handle) return tl::unexpected<std::string>("out of memory");
  const std::string owned(text);
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), kSetFlags);
      rc != CURLUE_OK) {
    return tl::unexpected<std::string>(curl_url_strerror(rc));
  }
  return handle;
}

}  // namespace

// Read-only once made: copies are taken with curl_url_dup, which only reads
// the handle, so any number of threads may copy it at once.
struct Url::Parsed {
  Handle handle;
};

Result<std::string> normalize_host(std::string_view host) {
  const std::string folded = text::ascii_lower(host);
  bool ascii = true;
  for (unsigned char c : folded) ascii = ascii && c < 0x80;
  if (ascii) return folded;

  // The choice browsers and libcurl make: IDNA 2008 with the UTS #46
  // mapping, falling back to the transitional mapping for names the strict
  // form refuses.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(folded.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) {
    rc = idn2_to_ascii_8z(folded.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) {
    return bad_url(std::string("international host name: ") + idn2_strerror(rc));
  }
  std::string ace = text::ascii_lower(out);
  idn2_free(out);
  return ace;
}

// Reads the parts of a parsed handle into a Url, normalising the host of a
// web URL on the way.
struct UrlParts {
  // Keeps `owned` in the Url, for resolving against it later.
  static Result<Url> read(Handle owned) {
    CURLU* handle = owned.get();
    Url url;
    url.scheme_ = get_part(handle, CURLUPART_SCHEME).value_or("");
    if (auto host = get_part(handle, CURLUPART_HOST)) {
      if (is_web_scheme(url.scheme_)) {
        ZAVO_TRY(normalized, normalize_host(*host));
        if (normalized != *host) {
          if (const CURLUcode rc = curl_url_set(handle, CURLUPART_HOST, normalized.c_str(), 0);
              rc != CURLUE_OK) {
            return bad_url(curl_url_strerror(rc));
          }
        }
        *host = std::move(normalized);
      }
      url.host_ = std::move(*host);
    }
    if (auto port = get_part(handle, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
      std::uint16_t value = 0;
      const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
      if (ec != std::errc() || end != port->data() + port->size()) return bad_url("bad port");
      url.port_ = value;
    }
    url.path_ = get_part(handle, CURLUPART_PATH).value_or("/");
    url.query_ = get_part(handle, CURLUPART_QUERY);
    auto text = get_part(handle, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!text) return bad_url("cannot serialise URL");
    url.text_ = std::move(*text);
    url.parsed_ = std::make_shared<const Url::Parsed>(Url::Parsed{std::move(owned)});
    return url;
  }

  // A handle holding `url`, to change: a copy of the one it was read from,
  // or its text parsed again.
  static tl::expected<Handle, std::string> handle_of(const Url& url) {
    if (!url.parsed_) return parse_handle(url.text_);
    Handle copy(curl_url_dup(url.parsed_->handle.get()));
    if (!copy) return tl::unexpected<std::string>("out of memory");
    return copy;
  }

  // `reference` resolved against `base` without a URL handle, where the
  // answer is plain: a relative path of unreserved characters with neither
  // a dot segment nor an empty one, against a base with neither query nor
  // fragment, is the base's folder followed by the reference, exactly as
  // libcurl writes it. Anything else is left to libcurl.
  static std::optional<Url> plain_relative(const Url& base, std::string_view reference) {
    if (base.text_.find_first_of("?#") != std::string::npos || base.path_.empty() ||
        base.path_.front() != '/' || !base.text_.ends_with(base.path_)) {
      return std::nullopt;
    }
    if (reference.empty() || reference.front() == '/') return std::nullopt;
    for (std::size_t start = 0;;) {
      const std::size_t end = reference.find('/', start);
      const std::string_view segment = reference.substr(start, end - start);
      if ((segment.empty() && end != std::string_view::npos) || segment == "." || segment == "..") {
        return std::nullopt;
      }
      for (const char c : segment) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (!unreserved) return std::nullopt;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    Url url = base;
    url.path_ = base.path_.substr(0, base.path_.rfind('/') + 1);
    url.path_ += reference;
    url.text_ = base.text_.substr(0, base.text_.size() - base.path_.size()) + url.path_;
    url.parsed_.reset();
    return url;
  }

  // `url` with `pair` appended to its query, without a URL handle, where
  // the answer is plain: no fragment, a query that is absent or ends the
  // text as it stands, and a pair without percent-escapes (libcurl rewrites
  // their digits).
  static std::optional<Url> plain_query(const Url& url, const std::string& pair) {
    if (url.text_.find('#') != std::string::npos || pair.find('%') != std::string::npos) {
      return std::nullopt;
    }
    Url out = url;
    if (url.query_) {
      if (url.query_->empty() || !url.text_.ends_with("?" + *url.query_)) return std::nullopt;
      out.text_ += "&" + pair;
      *out.query_ += "&" + pair;
    } else {
      if (url.text_.find('?') != std::string::npos) return std::nullopt;
      out.text_ += "?" + pair;
      out.query_ = pair;
    }
    out.parsed_.reset();
    return out;
  }

  static Result<Url> opaque(std::string_view text, std::size_t scheme_length) {
    if (has_control_or_blank(text)) return bad_url("invalid character in URL");
    Url url;
    url.scheme_ = std::string(text.substr(0, scheme_length));
    url.scheme_ = text::ascii_lower(url.scheme_);
    std::string_view rest = text.substr(scheme_length + 1);
    url.text_ = url.scheme_ + ":" + std::string(rest);
    rest = rest.substr(0, rest.find('#'));
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      url.query_ = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path_ = std::string(rest);
    return url;
  }
};

Result<Url> Url::parse(std::string_view input) {
  const std::string text = engine_form(input, false);
  if (const std::size_t length = opaque_scheme_length(text); length != 0) {
    std::string scheme(text.substr(0, length));
    scheme = text::ascii_lower(scheme);
    // "http:host" is a malformed web URL, not one without a host.
    if (!is_web_scheme(scheme)) return UrlParts::opaque(text, length);
  }
  auto handle = parse_handle(text);
  if (!handle) return bad_url(handle.error());
  return UrlParts::read(std::move(*handle));
}

Result<Url> Url::resolve(std::string_view reference) const {
  const auto bad_path = [&](std::string_view reason) {
    return fail(Error::other("bad path " + std::string(reference) + ": " + std::string(reason)));
  };
  if (reference.find('\0') != std::string_view::npos) return bad_path("invalid character in URL");
  if (!has_host()) {
    // A URL without authority has no hierarchy to resolve against; only an
    // absolute reference works.
    auto absolute = parse(reference);
    if (!absolute) return bad_path("base URL has no host");
    return absolute;
  }
  if (auto plain = UrlParts::plain_relative(*this, reference)) return std::move(*plain);
  auto handle = UrlParts::handle_of(*this);
  if (!handle) return bad_path(handle.error());
  const std::string owned = engine_form(reference, is_web_scheme(scheme_));
  if (const CURLUcode rc = curl_url_set(handle->get(), CURLUPART_URL, owned.c_str(), kSetFlags);
      rc != CURLUE_OK) {
    return bad_path(curl_url_strerror(rc));
  }
  auto resolved = UrlParts::read(std::move(*handle));
  if (!resolved) return bad_path(resolved.error().text());
  return resolved;
}

Result<Url> Url::with_query_param(std::string_view name, std::string_view value) const {
  const std::string encoded_name = percent_encode(name);
  const std::string encoded_value = percent_encode(value);
  if ((encoded_name.empty() && !name.empty()) || (encoded_value.empty() && !value.empty())) {
    return bad_url("cannot encode a query parameter");
  }
  const std::string pair = encoded_name + "=" + encoded_value;
  Url url = *this;
  url.query_ = query_ && !query_->empty() ? *query_ + "&" + pair : pair;
  if (!has_host()) {
    url.text_ = scheme_ + ":" + path_ + "?" + *url.query_;
    return url;
  }
  if (auto plain = UrlParts::plain_query(*this, pair)) return std::move(*plain);
  // text_ came out of libcurl and so parses again; the query is encoded.
  auto handle = UrlParts::handle_of(*this);
  if (!handle) return bad_url(handle.error());
  if (const CURLUcode rc = curl_url_set(handle->get(), CURLUPART_QUERY, url.query_->c_str(), 0);
      rc != CURLUE_OK) {
    return bad_url(curl_url_strerror(rc));
  }
  return UrlParts::read(std::move(*handle));
}

std::string Url::host_and_port() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::origin() const {
  if (!has_host()) return "null";
  return scheme_ + "://" + host_and_port();
}

}  // namespace zavo_core::url
