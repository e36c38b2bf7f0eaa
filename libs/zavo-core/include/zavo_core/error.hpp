// The one typed error of the zavo libraries, and ErrorChain, the generic error
// value that carries any error plus the context phrases added on the way up.
//
// Code that only reports a failure passes an ErrorChain along (adding a short
// lower-case phrase with `context`). Code that must react to a failure looks
// the typed error up with `find<zavo_core::error::Error>()` and branches on
// its variant.
//
// Which text to use: `full_text()` ("download: get_item: not found") for
// every log line, program message and stored error, so the cause is never
// lost. `text()`, the outermost phrase alone, only where that exact short
// text is part of the product's behaviour: the status record's `last_error`
// after a failed poll or initial reconcile ("poll: " + text()), a job row's
// `last_error` and its "job failed" log line, the socket server's error
// replies, and error texts built from an inner error's own message. Both types are plain values:
// safe to move between threads, never shared for writing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace zavo_core::error {

// A failure of the JSON reader or writer.
struct JsonError {
  std::string message;
  [[nodiscard]] std::string text() const { return message; }
};

// A failure of the platform's input/output calls.
struct IoError {
  std::error_code code;
  [[nodiscard]] std::string text() const { return code.message(); }
};

// The typed error. What a caller should do with each variant:
//   Api           the server refused; retry later unless the status says it is permanent
//   Locked        another user holds the item; retry once the lock is gone
//   CursorGone    the change-feed cursor expired; resync from scratch
//   RateLimited   wait `retry_after_seconds`, then retry
//   Unauthorized  the token was refused; the user must sign in again
//   NotFound      the object is gone; do not retry
//   ShaMismatch   content arrived damaged; retry the transfer
//   Network       transport failure; retry after a delay
//   Io            local disk failure; retry after a delay, report if it persists
//   Json          the server (or a file) sent something unreadable; report it
//   Other         anything else; report it
class Error {
 public:
  struct Api {
    std::uint16_t status = 0;
    std::string message;
  };
  struct Locked {
    std::int64_t locked_by_user_id = 0;
  };
  struct CursorGone {};
  struct RateLimited {
    std::uint64_t retry_after_seconds = 0;
  };
  struct Unauthorized {};
  struct NotFound {};
  struct ShaMismatch {};
  struct Network {
    std::string text;
  };
  struct Io {
    IoError error;
  };
  struct Json {
    JsonError error;
  };
  struct Other {
    std::string text;
  };

  using Variant = std::variant<Api, Locked, CursorGone, RateLimited, Unauthorized, NotFound,
                               ShaMismatch, Network, Io, Json, Other>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> Error(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  static Error io(std::error_code code) { return Error(Io{IoError{code}}); }
  static Error json(std::string message) { return Error(Json{JsonError{std::move(message)}}); }
  static Error other(std::string text) { return Error(Other{std::move(text)}); }
  static Error network(std::string text) { return Error(Network{std::move(text)}); }

  [[nodiscard]] const Variant& variant() const { return variant_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(variant_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  // The fixed English text of the variant.
  [[nodiscard]] std::string text() const;
  // Names the variant and its fields, for logs and test failures.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error& a, const Error& b) { return a.debug() == b.debug(); }

 private:
  Variant variant_;
};

}  // namespace zavo_core::error

namespace zavo_core {

namespace detail {
template <class E>
concept HasTextMember = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};
}  // namespace detail

// Any error that an ErrorChain can hold as its root: it has a text (a member
// `text()`, or it is a std::error_code / std::exception).
template <class E>
concept ChainableError = detail::HasTextMember<E> || std::is_same_v<E, std::error_code> ||
    std::is_base_of_v<std::exception, E>;

class ErrorChain {
 public:
  // One link of the chain: a context phrase or an error value.
  class Link {
   public:
    virtual ~Link() = default;
    [[nodiscard]] virtual std::string text() const = 0;
    [[nodiscard]] virtual const std::type_info& type() const = 0;
    [[nodiscard]] virtual const void* value() const = 0;
    // The next link inward, or nullptr.
    [[nodiscard]] virtual std::shared_ptr<const Link> cause() const { return nullptr; }
  };

  template <ChainableError E>
  ErrorChain(E error)  // NOLINT: conversions are implicit on purpose
      : root_(make_link(std::move(error))) {}

  // A bare variant (`Error::NotFound{}`) converts through the typed error.
  template <class V>
  requires(!ChainableError<V> && std::is_constructible_v<error::Error::Variant, V&&>)
      ErrorChain(V variant)  // NOLINT: implicit on purpose
      : ErrorChain(error::Error(std::move(variant))) {}

  // Adds one phrase outside the current outermost link.
  [[nodiscard]] ErrorChain context(std::string phrase) && {
    contexts_.push_back(std::move(phrase));
    return std::move(*this);
  }
  [[nodiscard]] ErrorChain context(std::string phrase) const& {
    ErrorChain copy = *this;
    return std::move(copy).context(std::move(phrase));
  }

  // The whole chain, outermost to root, joined by ": " ("download: get_item:
  // io: No such file or directory"). A cause below the root (the platform
  // error inside Error::Io, say) is left out when the root's text already
  // ends with it.
  [[nodiscard]] std::string full_text() const;

  // The text of the outermost link alone: the newest phrase, or the root's
  // text. See the top of this file for where that is wanted.
  [[nodiscard]] std::string text() const {
    return contexts_.empty() ? root_->text() : contexts_.back();
  }

  // Texts of every link from the outermost inward.
  [[nodiscard]] std::vector<std::string> causes() const;

  // The first link, from the outside in, that holds a value of type T.
  template <class T>
  [[nodiscard]] const T* find() const {
    for (auto link = root_; link; link = link->cause()) {
      if (link->type() == typeid(T)) return static_cast<const T*>(link->value());
    }
    return nullptr;
  }

  // Shorthand for the typed error, which most callers branch on.
  [[nodiscard]] const error::Error* typed() const { return find<error::Error>(); }

  // The root link and the phrases around it (oldest first), for code that
  // must classify each link itself.
  [[nodiscard]] const std::shared_ptr<const Link>& root() const { return root_; }
  [[nodiscard]] const std::vector<std::string>& contexts() const { return contexts_; }

 private:
  template <class E>
  static std::shared_ptr<const Link> make_link(E error);

  std::shared_ptr<const Link> root_;
  std::vector<std::string> contexts_;
};

namespace detail {

template <class E>
std::string text_of(const E& e) {
  if constexpr (HasTextMember<E>) {
    return e.text();
  } else if constexpr (std::is_same_v<E, std::error_code>) {
    return e.message();
  } else {
    return e.what();
  }
}

std::shared_ptr<const ErrorChain::Link> cause_of(const error::Error& e);

template <class E>
class ValueLink final : public ErrorChain::Link {
 public:
  explicit ValueLink(E value) : value_(std::move(value)) {
    // Built once, so pointers handed out by ErrorChain::find stay valid for
    // the chain's lifetime.
    if constexpr (std::is_same_v<E, error::Error>) cause_ = cause_of(value_);
  }
  std::string text() const override { return text_of(value_); }
  const std::type_info& type() const override { return typeid(E); }
  const void* value() const override { return &value_; }
  std::shared_ptr<const ErrorChain::Link> cause() const override { return cause_; }

 private:
  E value_;
  std::shared_ptr<const ErrorChain::Link> cause_;
};

}  // namespace detail

template <class E>
std::shared_ptr<const ErrorChain::Link> ErrorChain::make_link(E error) {
  return std::make_shared<detail::ValueLink<E>>(std::move(error));
}

}  // namespace zavo_core
