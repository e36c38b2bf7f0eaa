// The frame every command shares: how its arguments are read, how an error
// value becomes the rejection text, how a path becomes text, and the reply.
//
//   Reply switch_account_handler(const Invocation& call) {
//     const Arguments args = call.arguments();
//     auto id = args.text("id");                 // required string
//     if (!id) return reject(id.error());        // the frame's exact text
//     return to_reply(switch_account(call.context, *id));
//   }
//
// Arguments are read by their exact key (case-sensitive, camelCase where the
// command table says so), one after the other in the table's order, before
// the body runs; the first missing (when required) or ill-typed one ends the
// call with "invalid args `<key>` for command `<name>`: <reason>". An absent
// or null optional argument is not given. Keys the command does not read are
// ignored. The reasons are worded like the usual JSON readers' ("invalid
// type: integer `7`, expected a string"). Integers are signed 64-bit: an
// unsigned value beyond that range and any floating-point number (also 7.0)
// are refused.
//
// Replies carry nlohmann::ordered_json: a record is written with its keys in
// field order (build it as ordered_json), a general object with sorted keys
// (build it as nlohmann::json and convert). Errors become text with
// error_text(): the outermost message alone, never the chain of causes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quilo_shell/commands.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

// A command's answer: its JSON value, or the rejection text.
using Reply = shell::CommandReply;
// An argument, or the frame's rejection text when it is missing or ill-typed.
template <class T>
using Arg = tl::expected<T, std::string>;

// A rejection with `text` exactly.
[[nodiscard]] inline Reply reject(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// The rejection text of an error value: its outermost message alone.
[[nodiscard]] std::string error_text(const zavo_core::ErrorChain& error);

// A result without value as the reply null; a failure as its error_text.
[[nodiscard]] Reply to_reply(const zavo_core::Result<void>& result);
// A body's text result (ok: JSON null; error: that text) as the reply.
[[nodiscard]] Reply to_reply(const tl::expected<void, std::string>& result);

// A path as text: its bytes, every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// Reads one command's arguments out of its argument object.
class Arguments {
 public:
  Arguments(std::string_view command, const nlohmann::json& object)
      : command_(command), object_(object) {}

  // Required arguments: a missing key or null is an error.
  [[nodiscard]] Arg<std::string> text(std::string_view key) const;
  [[nodiscard]] Arg<bool> flag(std::string_view key) const;
  [[nodiscard]] Arg<std::int64_t> integer(std::string_view key) const;
  // Any JSON value but null, for arguments that a record reader takes apart
  // (a mapping, a list of subscriptions): it turns its own failure into
  // text with invalid().
  [[nodiscard]] Arg<nlohmann::json> value(std::string_view key) const;

  // Optional arguments: absent or null is std::nullopt.
  [[nodiscard]] Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  [[nodiscard]] Arg<std::optional<bool>> optional_flag(std::string_view key) const;
  [[nodiscard]] Arg<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  [[nodiscard]] Arg<std::optional<std::vector<std::string>>> optional_text_list(
      std::string_view key) const;

  // The frame's text for `key` with `reason`:
  // "invalid args `<key>` for command `<command>`: <reason>".
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`, or null when the key is absent.
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  [[nodiscard]] std::string missing(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& object_;
};

// How a JSON value is named in a reason: "integer `7`", "string \"a\"",
// "floating point `7.0`", "boolean `true`", "null", "map", "sequence".
[[nodiscard]] std::string describe_json(const nlohmann::json& value);

}  // namespace QuiloRuzorur::commands
