#include "zavo_api/json_tree.hpp"

#include <optional>

namespace zavo_api::json {
namespace {

using zavo_core::error::Error;

// Builds the tree from nlohmann's SAX events. Children are appended to their
// parent's vector and entered at once; the parent's vector does not change
// while a child is open, so the pointers on the stack stay valid.
class TreeBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return leaf(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::Boolean;
    node.boolean = value;
    return leaf(std::move(node));
  }
  bool number_integer(Json::number_integer_t value) {
    Node node;
    node.kind = Node::Kind::Integer;
    node.integer = value;
    return leaf(std::move(node));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    Node node;
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      node.kind = Node::Kind::Integer;
      node.integer = static_cast<std::int64_t>(value);
    } else {
      node.kind = Node::Kind::Unsigned;
      node.unsigned_integer = value;
    }
    return leaf(std::move(node));
  }
  bool number_float(Json::number_float_t value, const Json::string_t& raw) {
    Node node;
    node.kind = Node::Kind::Float;
    node.floating = value;
    node.text = raw;
    return leaf(std::move(node));
  }
  bool string(Json::string_t& value) {
    Node node;
    node.kind = Node::Kind::String;
    node.text = std::move(value);
    return leaf(std::move(node));
  }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(Json::string_t& key) {
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(error.what());
  }

  std::optional<std::string> error;
  Node root;

 private:
  Node* place(Node node) {
    if (stack_.empty()) {
      root = std::move(node);
      have_root_ = true;
      return &root;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(node)});
    return &parent.members.back().value;
  }
  bool leaf(Node node) {
    if (!count_value()) return false;
    place(std::move(node));
    return true;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 512 levels");
    if (!count_value()) return false;
    Node node;
    node.kind = kind;
    stack_.push_back(place(std::move(node)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }
  // Each value costs a node of about a hundred bytes, many times its text:
  // a body of nothing but tiny values must not turn into gigabytes.
  bool count_value() {
    if (++values_ <= kMaxValues) return true;
    return fail("more than " + std::to_string(kMaxValues) + " values");
  }

  std::vector<Node*> stack_;
  std::size_t values_ = 0;
  std::string pending_key_;
  bool have_root_ = false;
};

}  // namespace

zavo_core::Result<Node> parse(std::string_view text) {
  // nlohmann skips a byte-order mark and stops at a NUL byte as if the text
  // ended there; a reply may hold neither, only blanks around one value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return zavo_core::fail(Error::json("byte-order mark before the value"));
  }
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return zavo_core::fail(Error::json("NUL byte at offset " + std::to_string(nul)));
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    // strict: nothing but blanks may follow the value.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return zavo_core::fail(Error::json(e.what()));
  }
  if (!ok) return zavo_core::fail(Error::json(builder.error.value_or("invalid JSON")));
  return std::move(builder.root);
}

nlohmann::json Node::to_json() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return boolean;
    case Kind::Integer:
      return integer;
    case Kind::Unsigned:
      return unsigned_integer;
    case Kind::Float:
      return floating;
    case Kind::String:
      return text;
    case Kind::Array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Node& item : items) array.push_back(item.to_json());
      return array;
    }
    case Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : members) object[key] = value.to_json();
      return object;
    }
  }
  return nullptr;
}

namespace {

// Scanning text already known to be valid JSON: only where values begin and
// end is worked out, nothing is checked again.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Just past the string that opens at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// Just past the value that begins at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() &&
           std::string_view(",]} \t\n\r").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return text.size();
}

std::vector<std::string> array_element_texts(std::string_view text, std::size_t at) {
  std::vector<std::string> elements;
  at = skip_blanks(text, at + 1);
  while (at < text.size() && text[at] != ']') {
    const std::size_t end = value_end(text, at);
    elements.emplace_back(text.substr(at, end - at));
    at = skip_blanks(text, end);
    if (at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
  }
  return elements;
}

}  // namespace

std::vector<std::string> member_element_texts(std::string_view text, std::string_view key) {
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return {};
  at = skip_blanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t name_end = string_end(text, at);
    // A name may be written with escapes; it is compared decoded.
    const auto name = nlohmann::json::parse(text.substr(at, name_end - at), nullptr, false);
    at = skip_blanks(text, skip_blanks(text, name_end) + 1);  // past the ":"
    const std::size_t end = value_end(text, at);
    if (name.is_string() && name.get_ref<const std::string&>() == key) {
      if (text[at] != '[') return {};
      return array_element_texts(text, at);
    }
    at = skip_blanks(text, end);
    if (at < text.size() && text[at] == ',') at = skip_blanks(text, at + 1);
  }
  return {};
}

std::string_view kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return "boolean";
    case Node::Kind::Integer:
    case Node::Kind::Unsigned:
      return "integer";
    case Node::Kind::Float:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

}  // namespace zavo_api::json
