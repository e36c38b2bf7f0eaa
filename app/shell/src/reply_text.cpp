/*
 * Writes a JSON reply as text and lets JSON that is already text through without parsing it.
 * raw_json wraps such text in a binary value marked by its subtype; reply_text copies those bytes
 * as they are and leaves the other values to the library. The bytes are not checked, so the caller
 * must pass valid JSON.
 */
#include "quilo_shell/commands.hpp"

namespace QuiloRuzorur::shell {

namespace {

bool is_raw(const nlohmann::ordered_json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawJsonSubtype;
}

// Whether any raw value sits in `value`; replies without one (nearly all)
// are written by the library in one go.
bool holds_raw(const nlohmann::ordered_json& value) {
  if (is_raw(value)) return true;
  if (!value.is_structured()) return false;
  for (const auto& element : value) {
    if (holds_raw(element)) return true;
  }
  return false;
}

// Compact output; invalid UTF-8 is replaced, where the default handler would throw.
std::string plain_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to `out`, recursing through containers: a member "a" holding the raw text [1] comes out
// as {"a":[1]}.
void write(const nlohmann::ordered_json& value, std::string& out) {
  if (is_raw(value)) {
    const auto& bytes = value.get_binary();
    out.append(bytes.begin(), bytes.end());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      // Written as a JSON string, so the key is quoted and escaped.
      out += plain_text(nlohmann::ordered_json(key));
      out += ':';
      write(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write(element, out);
    }
    out += ']';
  } else {
    out += plain_text(value);
  }
}

}  // namespace

nlohmann::ordered_json raw_json(std::string_view text) {
  return nlohmann::ordered_json::binary(
      nlohmann::ordered_json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

std::string reply_text(const nlohmann::ordered_json& value) {
  if (!holds_raw(value)) return plain_text(value);
  std::string out;
  write(value, out);
  return out;
}

}  // namespace QuiloRuzorur::shell
