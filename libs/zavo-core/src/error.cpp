/*
 * Turns errors into text, as a readable phrase or as a struct-like form for debugging. Both forms
 * visit the error's variant with one lambda per alternative. A chain adds context phrases in front
 * of a root error and then follows its linked causes, and it can be joined into one line or
 * returned as a list. The joined line leaves out a cause that the text before it already ends
 * with.
 */
#include "zavo_core/error.hpp"

#include <string>

namespace zavo_core::error {

namespace {
// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the alternative held. There is no catch-all, so an alternative without a matching lambda
// stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string Error::text() const {
  return std::visit(
      Overloaded{
          [](const Api& e) { return "api error: " + std::to_string(e.status) + " " + e.message; },
          [](const Locked& e) {
            return "item is locked by user " + std::to_string(e.locked_by_user_id);
          },
          [](const CursorGone&) { return std::string("cursor too old, full resync required"); },
          [](const RateLimited& e) {
            return "rate limited, retry after " + std::to_string(e.retry_after_seconds) + "s";
          },
          [](const Unauthorized&) { return std::string("unauthorized"); },
          [](const NotFound&) { return std::string("not found"); },
          [](const ShaMismatch&) { return std::string("sha mismatch"); },
          [](const Network& e) { return "network: " + e.text; },
          [](const Io& e) { return "io: " + e.error.text(); },
          [](const Json& e) { return "json: " + e.error.text(); },
          [](const Other& e) { return e.text; },
      },
      variant_);
}

std::string Error::debug() const {
  return std::visit(
      Overloaded{
          [](const Api& e) {
            return "Api { status: " + std::to_string(e.status) + ", message: \"" + e.message +
                   "\" }";
          },
          [](const Locked& e) {
            return "Locked { locked_by_user_id: " + std::to_string(e.locked_by_user_id) + " }";
          },
          [](const CursorGone&) { return std::string("CursorGone"); },
          [](const RateLimited& e) {
            return "RateLimited { retry_after_seconds: " + std::to_string(e.retry_after_seconds) +
                   " }";
          },
          [](const Unauthorized&) { return std::string("Unauthorized"); },
          [](const NotFound&) { return std::string("NotFound"); },
          [](const ShaMismatch&) { return std::string("ShaMismatch"); },
          [](const Network& e) { return "Network(\"" + e.text + "\")"; },
          [](const Io& e) {
            // Names the category and number instead of the message, in the form Io(generic:2).
            return "Io(" + std::string(e.error.code.category().name()) + ":" +
                   std::to_string(e.error.code.value()) + ")";
          },
          [](const Json& e) { return "Json(\"" + e.error.message + "\")"; },
          [](const Other& e) { return "Other(\"" + e.text + "\")"; },
      },
      variant_);
}

}  // namespace zavo_core::error

namespace zavo_core {

namespace detail {
// Io and Json are the two alternatives that wrap another error, so they yield a link to it. The
// rest give null, which is what ends the walks over a chain.
std::shared_ptr<const ErrorChain::Link> cause_of(const error::Error& e) {
  if (const auto* io = e.get_if<error::Error::Io>()) {
    return std::make_shared<ValueLink<error::IoError>>(io->error);
  }
  if (const auto* json = e.get_if<error::Error::Json>()) {
    return std::make_shared<ValueLink<error::JsonError>>(json->error);
  }
  return nullptr;
}
}  // namespace detail

// Contexts print in reverse order of storage, the last one outermost: contexts {"read file",
// "sync"} over a root "not found" give "sync: read file: not found". The root must be set, as it
// is dereferenced without a test.
std::string ErrorChain::full_text() const {
  std::string out;
  for (auto phrase = contexts_.rbegin(); phrase != contexts_.rend(); ++phrase) {
    out += *phrase;
    out += ": ";
  }
  std::string previous = root_->text();
  out += previous;
  for (auto link = root_->cause(); link; link = link->cause()) {
    std::string text = link->text();
    // An Io error's text already ends with the text of the error it wraps: after "io: disk full"
    // the cause "disk full" adds nothing. An empty text is skipped by the same test.
    if (!previous.ends_with(text)) {
      out += ": ";
      out += text;
    }
    // Updated even when the text was skipped, so each cause is compared with its direct parent.
    previous = std::move(text);
  }
  return out;
}

// Same order as full_text, but nothing is left out: an Io root gives both "io: disk full" and
// "disk full".
std::vector<std::string> ErrorChain::causes() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  for (auto link = root_; link; link = link->cause()) out.push_back(link->text());
  return out;
}

}  // namespace zavo_core
