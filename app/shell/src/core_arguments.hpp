// Reading the argument object of one of the shell's own operations. Pages
// send any JSON, so every reader checks the type and answers either the value
// or the text the page's promise is rejected with. Every argument error reads
// "<operation key> needs `<key>` as <what>", for a missing or mistyped
// argument as for one out of range, so the page learns which call, which
// argument and what it should have been:
//
//   const CoreArguments args(call);
//   CORE_TRY(paths, args.text_list("paths"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quilo_shell/commands.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::shell::detail {

// A value, or the error text the page sees.
template <class T>
using Answer = tl::expected<T, std::string>;

// CORE_TRY(name, expr): `expr` yields an Answer; on failure the enclosing
// function returns its error text, else `name` holds the value.
#define CORE_TRY(name, expr)                                                                   \
  auto ZAVO_CONCAT(core_try_, __LINE__) = (expr);                                              \
  if (!ZAVO_CONCAT(core_try_, __LINE__))                                                       \
    return ::tl::unexpected<std::string>(std::move(ZAVO_CONCAT(core_try_, __LINE__)).error()); \
  auto name = std::move(*ZAVO_CONCAT(core_try_, __LINE__))

// CORE_TRY_VOID(expr): the same for an Answer<void>.
#define CORE_TRY_VOID(expr)                                                                       \
  do {                                                                                            \
    auto core_try_void_ = (expr);                                                                 \
    if (!core_try_void_) return ::tl::unexpected<std::string>(std::move(core_try_void_).error()); \
  } while (0)

// A JSON number that is a whole number from 0 (JSON text gives such numbers
// as unsigned, values built in C++ as signed).
[[nodiscard]] std::optional<std::uint64_t> whole_number(const nlohmann::json& value);

class CoreArguments {
 public:
  // The call's arguments, named by its key ("plugin:core:path|join").
  explicit CoreArguments(const CommandCall& call) : CoreArguments(call.command, call.args) {}
  // Arguments nested in another argument (a menu's options), named as the
  // operation `operation`. Both must outlive the reader.
  CoreArguments(std::string_view operation, const nlohmann::json& args)
      : operation_(operation), args_(args) {}

  // Required: absent or null is an error, like a wrong type.
  [[nodiscard]] Answer<std::string> text(std::string_view key) const;
  [[nodiscard]] Answer<double> number(std::string_view key) const;
  [[nodiscard]] Answer<bool> flag(std::string_view key) const;
  [[nodiscard]] Answer<std::uint64_t> id(std::string_view key) const;
  [[nodiscard]] Answer<std::uint64_t> rid(std::string_view key = "rid") const;
  [[nodiscard]] Answer<std::uint64_t> count(std::string_view key) const;
  [[nodiscard]] Answer<std::vector<std::string>> text_list(std::string_view key) const;

  // Optional: absent or null is std::nullopt; any other type is an error.
  [[nodiscard]] Answer<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Answer<std::optional<bool>> optional_flag(std::string_view key) const;
  [[nodiscard]] Answer<std::optional<std::uint64_t>> optional_rid(std::string_view key) const;

  // The argument as the page sent it, for the caller to check; null when
  // absent, null, or the arguments are no object.
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const;

  // "<operation key> needs `<key>` as <what>"
  [[nodiscard]] std::string needs(std::string_view key, std::string_view what) const;

 private:
  [[nodiscard]] Answer<std::optional<std::uint64_t>> optional_whole(std::string_view key,
                                                                    std::string_view what) const;
  [[nodiscard]] Answer<std::uint64_t> whole(std::string_view key, std::string_view what) const;

  std::string_view operation_;
  const nlohmann::json& args_;
};

}  // namespace QuiloRuzorur::shell::detail
