// The reply line and the classification of failures. The serialiser is our
// own so that the key order and the escaping stay exactly what the extension
// reads, whatever a JSON library would choose.
#include "quilo_ruzorur/fpipc.hpp"

#include <typeinfo>

#include "internal.hpp"
#include "zavo_core/text.hpp"

namespace QuiloRuzorur::fpipc {

namespace {

using zavo_core::error::Error;

// Picks the kind by the alternative the error holds. An API error is split further by its HTTP
// status: 413 and 507 have kinds of their own, and another status such as 500 becomes Other. An
// alternative without a branch here also falls to Other.
ErrorKind kind_of(const Error& error) {
  return std::visit(
      [](const auto& variant) -> ErrorKind {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Error::Api>) {
          if (variant.status == 413) return ErrorKind::TooLarge;
          if (variant.status == 507) return ErrorKind::Quota;
          return ErrorKind::Other;
        } else if constexpr (std::is_same_v<V, Error::Locked>) {
          return ErrorKind::Locked;
        } else if constexpr (std::is_same_v<V, Error::RateLimited>) {
          return ErrorKind::RateLimited;
        } else if constexpr (std::is_same_v<V, Error::Unauthorized>) {
          return ErrorKind::Unauthorized;
        } else if constexpr (std::is_same_v<V, Error::NotFound>) {
          return ErrorKind::NotFound;
        } else if constexpr (std::is_same_v<V, Error::Network>) {
          return ErrorKind::Network;
        } else {
          return ErrorKind::Other;
        }
      },
      error.variant());
}

// Writes the text as a quoted JSON string. Bytes from 0x20 up, apart from the quote and the
// backslash, pass unchanged, so UTF-8 text stays as it is and is not validated.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += zavo_core::text::to_hex(std::string_view(&c, 1));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The leading comma relies on ok having been written first. The key is not escaped, so it must be
// plain text. An absent value is skipped, but an empty string is still written.
void append_member(std::string& out, std::string_view key,
                   const std::optional<std::string>& value) {
  if (!value) return;
  out += ",\"";
  out += key;
  out += "\":";
  append_string(out, *value);
}

}  // namespace

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Quota:
      return "quota";
    case ErrorKind::Locked:
      return "locked";
    case ErrorKind::RateLimited:
      return "rate_limited";
    case ErrorKind::Unauthorized:
      return "unauthorized";
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::Network:
      return "network";
    case ErrorKind::DiskFull:
      return "disk_full";
    case ErrorKind::InvalidName:
      return "invalid_name";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

// The first link of a known type decides and the rest are not looked at. A chain of plain messages
// gives Other.
ErrorKind error_kind(const zavo_core::ErrorChain& error) {
  // Context phrases carry no type; the links from the root inward do.
  for (auto link = error.root(); link; link = link->cause()) {
    const auto& type = link->type();
    // The cast is valid because the type was compared exactly; a type derived from Error would not
    // match.
    if (type == typeid(Error)) return kind_of(*static_cast<const Error*>(link->value()));
    if (type == typeid(DiskFull)) return ErrorKind::DiskFull;
    if (type == typeid(InvalidName)) return ErrorKind::InvalidName;
  }
  return ErrorKind::Other;
}

zavo_core::ErrorChain unknown_account(std::string_view account) {
  return detail::message_error("unknown account " + std::string(account));
}

// Leaves ok at its default, and serialise() writes the path only when ok is true.
Response Response::with_path(std::string path) {
  Response response;
  response.path = std::move(path);
  return response;
}

Response Response::with_ulid(std::string ulid) {
  Response response;
  response.ulid = std::move(ulid);
  return response;
}

Response Response::from_error(const zavo_core::ErrorChain& error) {
  Response response;
  response.ok = false;
  response.error = error.text();
  response.kind = std::string(kind_text(error_kind(error)));
  return response;
}

Response Response::malformed(std::string_view description) {
  Response response;
  response.ok = false;
  response.error = "malformed request: " + std::string(description);
  return response;
}

// ok decides which members are written, so a path on a failed response is dropped. The final
// newline ends the reply, and newlines inside values are escaped, which keeps it to one line:
// with_ulid("a") gives {"ok":true,"ulid":"a"}.
std::string Response::serialise() const {
  std::string out;
  out.reserve(128);
  out += ok ? "{\"ok\":true" : "{\"ok\":false";
  if (ok) {
    append_member(out, "path", path);
    append_member(out, "ulid", ulid);
  } else {
    append_member(out, "error", error);
    append_member(out, "kind", kind);
  }
  out += "}\n";
  return out;
}

}  // namespace QuiloRuzorur::fpipc
