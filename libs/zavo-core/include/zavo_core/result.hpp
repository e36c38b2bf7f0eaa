// Result<T>: the return type of every fallible function in the zavo libraries.
//
//   [[nodiscard]] Result<Item> read_item(...);
//   ZAVO_TRY(item, read_item(...));            // early return on failure
//   return with_context(write(...), "writing item");
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "zavo_core/error.hpp"

namespace zavo_core {

template <class T>
using Result = tl::expected<T, ErrorChain>;

using tl::unexpected;

// Builds the failed result for any chainable error.
template <ChainableError E>
[[nodiscard]] tl::unexpected<ErrorChain> fail(E error) {
  return tl::unexpected<ErrorChain>(ErrorChain(std::move(error)));
}
template <class V>
requires(!ChainableError<V> && std::is_constructible_v<error::Error::Variant, V&&>)
    [[nodiscard]] tl::unexpected<ErrorChain> fail(V variant) {
  return tl::unexpected<ErrorChain>(ErrorChain(error::Error(std::move(variant))));
}
[[nodiscard]] inline tl::unexpected<ErrorChain> fail(ErrorChain chain) {
  return tl::unexpected<ErrorChain>(std::move(chain));
}

// Wraps a failed result in one more context phrase; a success passes through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string phrase) {
  if (result) return result;
  return tl::unexpected<ErrorChain>(std::move(result.error()).context(std::move(phrase)));
}

}  // namespace zavo_core

#define ZAVO_CONCAT_INNER(a, b) a##b
#define ZAVO_CONCAT(a, b) ZAVO_CONCAT_INNER(a, b)

// ZAVO_TRY(name, expr): evaluates a Result, returns its error from the calling
// function on failure, otherwise binds the value to `name`.
#define ZAVO_TRY(name, expr)                                  \
  auto ZAVO_CONCAT(zavo_try_, __LINE__) = (expr);             \
  if (!ZAVO_CONCAT(zavo_try_, __LINE__))                      \
    return ::tl::unexpected<::zavo_core::ErrorChain>(         \
        std::move(ZAVO_CONCAT(zavo_try_, __LINE__)).error()); \
  auto name = std::move(*ZAVO_CONCAT(zavo_try_, __LINE__))

// ZAVO_TRY_VOID(expr): the same for Result<void>.
#define ZAVO_TRY_VOID(expr)                                                                \
  do {                                                                                     \
    auto zavo_try_void_ = (expr);                                                          \
    if (!zavo_try_void_)                                                                   \
      return ::tl::unexpected<::zavo_core::ErrorChain>(std::move(zavo_try_void_).error()); \
  } while (0)
