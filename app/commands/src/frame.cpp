/*
 * Reads typed arguments out of a command's JSON object and turns results into replies. Each reader
 * looks its key up through find() and answers with the value or with a message that names the key
 * and the command. The optional readers treat an absent key and null alike as not given, then
 * leave the type check to the required reader of the same type where there is one. Errors are
 * returned as values, so a handler must test each result before using it.
 */
#include "quilo_ruzorur/commands/frame.hpp"

#include <limits>

#include "zavo_core/text.hpp"

namespace QuiloRuzorur::commands {

namespace {

// Dumps without throwing on text that is not UTF-8.
std::string dump(const nlohmann::json& value) {
  // The replace handler puts a substitute character where bytes are not UTF-8; the library's
  // default would throw, and this text is itself part of an error message.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

}  // namespace

std::string error_text(const zavo_core::ErrorChain& error) { return error.text(); }

// Success carries no value, so it becomes an explicit JSON null; the overload below does the same
// for plain text errors.
Reply to_reply(const zavo_core::Result<void>& result) {
  if (!result) return reject(error_text(result.error()));
  return nlohmann::ordered_json(nullptr);
}

Reply to_reply(const tl::expected<void, std::string>& result) {
  if (!result) return reject(result.error());
  return nlohmann::ordered_json(nullptr);
}

std::string path_text(const std::filesystem::path& path) {
  return zavo_core::text::lossy_utf8(path.native());
}

// Names a value's type for error messages, with its content for scalars only. Arrays and objects
// give just a word, so a large argument does not end up in the message.
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + dump(value) + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + dump(value) + "`";
    case nlohmann::json::value_t::string:
      // The dump already puts quotes around a string and escapes it, so none are added here.
      return "string " + dump(value);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string Arguments::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
         "`: " + std::string(reason);
}

// Null means there is no such key; a key whose value is null still gives a pointer, and each
// reader decides what that means. Arguments that are not an object count as having no keys. The
// pointer refers into object_ and must not outlive it.
const nlohmann::json* Arguments::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

// Goes through invalid(), so the text names key and command twice: once in the common prefix and
// once in the reason.
std::string Arguments::missing(std::string_view key) const {
  return invalid(key,
                 "command " + std::string(command_) + " missing required key " + std::string(key));
}

// Null is not a missing key here but a wrong type: the message ends in "invalid type: null,
// expected a string".
Arg<std::string> Arguments::text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  if (!value->is_string()) return tl::unexpected(invalid(key, invalid_type(*value, "a string")));
  return value->get<std::string>();
}

Arg<bool> Arguments::flag(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  if (!value->is_boolean()) return tl::unexpected(invalid(key, invalid_type(*value, "a boolean")));
  return value->get<bool>();
}

Arg<std::int64_t> Arguments::integer(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return tl::unexpected(missing(key));
  // Must come before the general integer test, which is also true for unsigned values and would
  // let a too large one turn negative in the conversion.
  if (value->is_number_unsigned()) {
    // The reader keeps every non-negative integer as unsigned; one beyond
    // the signed range is a value error, not a type error.
    const auto unsigned_value = value->get<std::uint64_t>();
    // 9223372036854775807 is the largest value that passes; 9223372036854775808 is refused.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(
          invalid(key, "invalid value: " + describe_json(*value) + ", expected i64"));
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  // Only negative numbers or integers stored as signed get this far; a floating point number such
  // as 1.0 is refused even though it is whole.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return tl::unexpected(invalid(key, invalid_type(*value, "i64")));
}

// Accepts any type but treats null as missing, unlike text(), flag() and integer(), which report
// null as a wrong type.
Arg<nlohmann::json> Arguments::value(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return tl::unexpected(missing(key));
  return *value;
}

Arg<std::optional<std::string>> Arguments::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  // Looks the key up again through text(), so a wrong type gives the same message as for a
  // required argument.
  auto read = text(key);
  if (!read) return tl::unexpected(std::move(read).error());
  return std::optional<std::string>(std::move(*read));
}

Arg<std::optional<bool>> Arguments::optional_flag(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  const auto read = flag(key);
  if (!read) return tl::unexpected(read.error());
  return std::optional<bool>(*read);
}

Arg<std::optional<std::int64_t>> Arguments::optional_integer(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  const auto read = integer(key);
  if (!read) return tl::unexpected(read.error());
  return std::optional<std::int64_t>(*read);
}

// An empty array gives an empty list, which differs from the empty optional for an absent key or
// null.
Arg<std::optional<std::vector<std::string>>> Arguments::optional_text_list(
    std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return tl::unexpected(invalid(key, invalid_type(*value, "a sequence")));
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const auto& entry : *value) {
    // One entry that is not a string refuses the whole list; the message describes that entry but
    // not its position.
    if (!entry.is_string()) return tl::unexpected(invalid(key, invalid_type(entry, "a string")));
    texts.push_back(entry.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

}  // namespace QuiloRuzorur::commands
