/*
 * Turns the JSON arguments of a call into typed values or an error text. The readers fetch through
 * `value`, so a missing key and an explicit null look the same to them, and word their errors
 * through `needs`. The required text, flag and whole-number readers sit on the optional ones and
 * only add the refusal of an empty result.
 */
#include "core_arguments.hpp"

namespace QuiloRuzorur::shell::detail {

// Unsigned is tested first because the signed branch would read 2^63 or more as negative. A 7
// passes in either form; -1 and 7.0 do not, the latter being stored as floating point.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json& CoreArguments::value(std::string_view key) const {
  // Static, so the reference handed out for a missing argument stays valid after the return.
  static const nlohmann::json null;
  if (!args_.is_object()) return null;
  const auto found = args_.find(key);
  return found == args_.end() ? null : *found;
}

std::string CoreArguments::needs(std::string_view key, std::string_view what) const {
  return std::string(operation_) + " needs `" + std::string(key) + "` as " + std::string(what);
}

Answer<std::optional<std::string>> CoreArguments::optional_text(std::string_view key) const {
  const nlohmann::json& given = value(key);
  if (given.is_null()) return std::nullopt;
  if (!given.is_string()) return tl::unexpected(needs(key, "a text"));
  return given.get<std::string>();
}

Answer<std::string> CoreArguments::text(std::string_view key) const {
  CORE_TRY(given, optional_text(key));
  // A wrong type has already returned above; this catches absent or null, with the same wording.
  if (!given) return tl::unexpected(needs(key, "a text"));
  return std::move(*given);
}

Answer<double> CoreArguments::number(std::string_view key) const {
  const nlohmann::json& given = value(key);
  // Null is no number either, so this one test also refuses a missing argument.
  if (!given.is_number()) return tl::unexpected(needs(key, "a number"));
  return given.get<double>();
}

Answer<std::optional<bool>> CoreArguments::optional_flag(std::string_view key) const {
  const nlohmann::json& given = value(key);
  if (given.is_null()) return std::nullopt;
  if (!given.is_boolean()) return tl::unexpected(needs(key, "true or false"));
  return given.get<bool>();
}

Answer<bool> CoreArguments::flag(std::string_view key) const {
  CORE_TRY(given, optional_flag(key));
  if (!given) return tl::unexpected(needs(key, "true or false"));
  return *given;
}

// `what` goes only into the error text, letting ids, resource ids and counts share one check.
Answer<std::optional<std::uint64_t>> CoreArguments::optional_whole(std::string_view key,
                                                                   std::string_view what) const {
  const nlohmann::json& given = value(key);
  if (given.is_null()) return std::nullopt;
  const auto number = whole_number(given);
  if (!number) return tl::unexpected(needs(key, what));
  return *number;
}

Answer<std::uint64_t> CoreArguments::whole(std::string_view key, std::string_view what) const {
  CORE_TRY(given, optional_whole(key, what));
  if (!given) return tl::unexpected(needs(key, what));
  return *given;
}

Answer<std::uint64_t> CoreArguments::id(std::string_view key) const {
  return whole(key, "an unsigned integer");
}

Answer<std::uint64_t> CoreArguments::rid(std::string_view key) const {
  return whole(key, "a resource id");
}

Answer<std::optional<std::uint64_t>> CoreArguments::optional_rid(std::string_view key) const {
  return optional_whole(key, "a resource id");
}

Answer<std::uint64_t> CoreArguments::count(std::string_view key) const {
  return whole(key, "a whole number from 0");
}

// An empty array gives an empty list, while one item that is not a string refuses the whole
// argument.
Answer<std::vector<std::string>> CoreArguments::text_list(std::string_view key) const {
  const nlohmann::json& given = value(key);
  if (!given.is_array()) return tl::unexpected(needs(key, "a list of texts"));
  std::vector<std::string> texts;
  texts.reserve(given.size());
  for (const nlohmann::json& item : given) {
    if (!item.is_string()) return tl::unexpected(needs(key, "a list of texts"));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace QuiloRuzorur::shell::detail
