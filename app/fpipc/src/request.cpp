// The request reader: nlohmann's SAX parser over an input that counts the
// bytes it hands out, so that every fault can say where the reader stopped.
// The members of the request are kept (with their JSON type) until the value
// ends and then matched against the op's fields, as the extension's own
// writer expects: `op` at any position, unknown keys ignored, faults worded
// the way the extension logs them.
#include "quilo_ruzorur/fpipc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zavo_core/counting_input.hpp"

namespace QuiloRuzorur::fpipc {

namespace {

using nlohmann::json;

// The order is shared: op_name() indexes this array by the variant's index, and record_name()
// pairs it entry by entry with kRecords. Moving or inserting a name here means changing both to
// match.
constexpr std::array<std::string_view, 6> kOps = {"fetch",  "create",    "modify",
                                                  "delete", "thumbnail", "rebuild"};

// One member of the request object (or one element of the positional form)
// as far as the matching needs it.
struct Value {
  // Integer and Unsigned are separate because the parser reports negative and non-negative
  // integers through different callbacks; describe() words them alike.
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
};

Value of_type(Value::Type type, std::string text = {}) {
  Value value;
  value.type = type;
  value.text = std::move(text);
  return value;
}

// The value stays Null from the moment the key is read until place() fills it in.
struct Member {
  std::string key;
  Value value;
};

// Words a value for the "invalid type" faults. Scalars show their content, so 7 becomes integer
// `7`, while arrays and objects are named by kind alone because their contents are not kept.
std::string describe(const Value& value) {
  switch (value.type) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Boolean:
      return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Value::Type::Integer:
    case Value::Type::Unsigned:
      return "integer `" + value.text + "`";
    case Value::Type::Float:
      return "floating point `" + value.text + "`";
    case Value::Type::String:
      // Going through json adds the quotes and escapes; the replace handler keeps dump() from
      // throwing on bytes that are not valid UTF-8.
      return "string " + json(value.text).dump(-1, ' ', false, json::error_handler_t::replace);
    case Value::Type::Array:
      return "sequence";
    case Value::Type::Object:
      return "map";
  }
  return "value";
}

std::string position(std::string_view line, std::size_t consumed) {
  // The loop below indexes the line up to this count, so it must not pass the end.
  if (consumed > line.size()) consumed = line.size();
  std::size_t line_number = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (line[i] == '\n') {
      ++line_number;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line_number) + " column " +
         std::to_string(consumed - line_start);
}

std::string grave(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view op) {
  std::string text = "unknown variant " + grave(op) + ", expected one of ";
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    if (i > 0) text += ", ";
    text += grave(kOps[i]);
  }
  return text;
}

// Collects the top-level value. Returns false (ending the parse) at the first
// syntax or `op` fault, which it records with its position.
class Collector {
 public:
  // The count is held by pointer because it moves on while the parser reads; each fault takes the
  // value of that moment. Both the line's bytes and the counter must outlive the collector.
  Collector(std::string_view line, const std::size_t* consumed)
      : line_(line), consumed_(consumed) {}

  enum class Shape { None, Object, Array };

  Shape shape = Shape::None;
  // Set by take_op() alone, and to nothing but a name found in kOps.
  std::optional<std::string> op;
  std::vector<Member> members;  // object form, `op` left out
  std::vector<Value> elements;  // positional form, the op left out
  std::optional<std::string> fault;

  // ---- SAX interface ----
  bool null() { return scalar(of_type(Value::Type::Null), false); }
  bool boolean(bool v) {
    Value value = of_type(Value::Type::Boolean);
    value.boolean = v;
    return scalar(std::move(value), false);
  }
  bool number_integer(json::number_integer_t v) {
    return scalar(of_type(Value::Type::Integer, std::to_string(v)), true);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(of_type(Value::Type::Unsigned, std::to_string(v)), true);
  }
  // Keeps the source text instead of the parsed number, so that 1.50 is reported as 1.50.
  bool number_float(json::number_float_t, const std::string& written) {
    return scalar(of_type(Value::Type::Float, written), true);
  }
  bool string(std::string& v) { return scalar(of_type(Value::Type::String, v), false); }
  // Part of the SAX interface; JSON text has no binary values.
  bool binary(json::binary_t&) { return scalar(of_type(Value::Type::Array), false); }

  bool start_object(std::size_t) { return open(Value::Type::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Type::Array); }
  bool end_array() { return close(); }

  // Keys inside nested containers are skipped. A repeated op is refused here at once, whereas
  // other repeated keys are all kept, and match_object() refuses them if they name a field of the
  // op.
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    if (k == "op") {
      if (op || awaiting_op_) return stop("duplicate field " + grave("op"), false);
      awaiting_op_ = true;
      return true;
    }
    members.push_back(Member{k, Value{}});
    return true;
  }

  // Cuts the library's own prefix, up to the first colon and space, and adds the position in this
  // reader's form. A message without that separator is kept whole.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& error) {
    std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    if (const auto colon = message.find(": "); colon != std::string::npos) {
      message.erase(0, colon + 2);
    }
    fault = message + position(line_, at);
    return false;
  }

  // Where the reader stopped after the last token. A number is only known to
  // have ended when the byte after it has been read; that byte is not part
  // of it.
  [[nodiscard]] std::size_t stopped_at(bool after_number) const {
    // In {"op":7} the parser has read 8 bytes when it reports the 7, the last being the closing
    // brace, so the position becomes 7. Strings and literals end on their own last byte and need
    // no step back.
    std::size_t at = std::min(*consumed_, line_.size());
    // The byte that ended the number was read ahead (unless the input ended
    // with the number); it is not part of the number.
    if (after_number && at > 0 && !is_number_byte(line_[at - 1])) --at;
    return at;
  }

 private:
  static bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  }

  // Records the fault and returns false, which the callbacks hand on to the parser to end the
  // parse.
  bool stop(std::string description, bool after_number) {
    fault = std::move(description) + position(line_, stopped_at(after_number));
    return false;
  }

  // A value at depth 1 is a member's value (or the op's); deeper ones belong
  // to a member that is kept only by its type.
  bool scalar(Value value, bool is_number) {
    // Nothing has been opened yet, so the whole request is a bare scalar and cannot carry an op.
    if (depth_ == 0) {
      return stop("invalid type: " + describe(value) + ", expected internally tagged enum Request",
                  is_number);
    }
    if (depth_ == 1) return place(std::move(value), is_number);
    return true;
  }

  // Stores a depth 1 value where it belongs. In object form key() has run just before, and has
  // either set awaiting_op_ or pushed a member, so members.back() exists.
  bool place(Value value, bool is_number) {
    if (shape == Shape::Object) {
      if (awaiting_op_) {
        awaiting_op_ = false;
        return take_op(value, is_number);
      }
      members.back().value = std::move(value);
      return true;
    }
    // Positional form: the first element is the op.
    if (!op) return take_op(value, is_number);
    elements.push_back(std::move(value));
    return true;
  }

  // The match is exact and case-sensitive. A value that is not a string, null included, is a type
  // fault rather than an unknown variant.
  bool take_op(const Value& value, bool is_number) {
    if (value.type != Value::Type::String) {
      return stop("invalid type: " + describe(value) + ", expected variant identifier", is_number);
    }
    for (const auto known : kOps) {
      if (value.text == known) {
        op = value.text;
        return true;
      }
    }
    return stop(unknown_variant(value.text), false);
  }

  bool open(Value::Type type) {
    ++depth_;
    // The depth is counted before the test, so the container that reaches kMaxDepth is itself
    // refused, and the deepest accepted nesting is one less.
    if (depth_ >= kMaxDepth) return stop("recursion limit exceeded", false);
    if (depth_ == 1) {
      shape = type == Value::Type::Object ? Shape::Object : Shape::Array;
      return true;
    }
    // A container as a member's value is recorded by its type here, and scalar() then ignores what
    // it holds. As the op's value it ends the parse through take_op().
    if (depth_ == 2) return place(of_type(type), false);
    return true;
  }

  bool close() {
    --depth_;
    // An empty {} or [] ends up here. Since the outermost close demands an op, a successful parse
    // implies that op is set, and parse_request() relies on that.
    if (depth_ == 0 && !op) return stop("missing field " + grave("op"), false);
    return true;
  }

  std::string_view line_;
  const std::size_t* consumed_;
  // 0 outside the request, 1 directly inside it, 2 and more in nested values.
  std::size_t depth_ = 0;
  // True between the key op and its value.
  bool awaiting_op_ = false;
};

// ---- matching the kept members against the op's fields ----

enum class FieldType { String, OptionalString, Boolean };

struct Field {
  std::string_view name;
  FieldType type;
};

// given tells a field that was left out from one sent as null, whose value also has type Null.
struct FieldValue {
  bool given = false;
  Value value;
};

std::string record_name(std::string_view op) {
  static constexpr std::array<std::string_view, 6> kRecords = {
      "Request::Fetch",  "Request::Create",    "Request::Modify",
      "Request::Delete", "Request::Thumbnail", "Request::Rebuild"};
  for (std::size_t i = 0; i < kOps.size(); ++i) {
    if (kOps[i] == op) return std::string(kRecords[i]);
  }
  return std::string(op);
}

// The order is a contract: match_array() assigns elements by it, build() reads values by index in
// it, and match_object() reports the first missing field in it. The final return serves rebuild,
// the one op left, since take_op() lets no other name through.
std::vector<Field> fields_of(std::string_view op) {
  using enum FieldType;
  if (op == "fetch" || op == "thumbnail") return {{"account", String}, {"ulid", String}};
  if (op == "create") {
    return {{"account", String},
            {"parent", OptionalString},
            {"name", String},
            {"path", OptionalString}};
  }
  if (op == "modify") {
    return {{"account", String},      {"ulid", String},         {"is_folder", Boolean},
            {"path", OptionalString}, {"name", OptionalString}, {"parent", OptionalString}};
  }
  if (op == "delete") return {{"account", String}, {"ulid", String}, {"is_folder", Boolean}};
  return {{"account", String}};
}

// Null passes for an optional string but not for a required one. The fault carries no position, as
// matching starts after the parse is over.
std::optional<std::string> check_type(const Field& field, const Value& value) {
  switch (field.type) {
    case FieldType::String:
      if (value.type == Value::Type::String) return std::nullopt;
      return "invalid type: " + describe(value) + ", expected a string";
    case FieldType::OptionalString:
      if (value.type == Value::Type::String || value.type == Value::Type::Null) return std::nullopt;
      return "invalid type: " + describe(value) + ", expected a string";
    case FieldType::Boolean:
      if (value.type == Value::Type::Boolean) return std::nullopt;
      return "invalid type: " + describe(value) + ", expected a boolean";
  }
  return std::nullopt;
}

// The fields' values, or the first field fault.
tl::expected<std::vector<FieldValue>, std::string> match_object(
    const std::vector<Field>& fields, const std::vector<Member>& members) {
  std::vector<FieldValue> values(fields.size());
  for (const auto& member : members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != member.key) continue;
      // Tested before the type, so a second name holding a number is reported as a duplicate, not
      // as an invalid type.
      if (values[i].given) return tl::unexpected("duplicate field " + grave(fields[i].name));
      if (auto fault = check_type(fields[i], member.value)) return tl::unexpected(*fault);
      values[i] = FieldValue{true, member.value};
      break;
    }
  }
  // Runs after all members were looked at, so a wrong type or a duplicate is reported ahead of a
  // missing field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i].given && fields[i].type != FieldType::OptionalString) {
      return tl::unexpected("missing field " + grave(fields[i].name));
    }
  }
  return values;
}

tl::expected<std::vector<FieldValue>, std::string> match_array(std::string_view op,
                                                               const std::vector<Field>& fields,
                                                               const std::vector<Value>& elements) {
  std::vector<FieldValue> values(fields.size());
  // Positional modify may omit its final parent: five elements after the op are enough, four are a
  // length fault. Other optional fields need an explicit null, so create takes exactly four.
  const bool last_may_be_left_off = op == "modify";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size()) {
      if (last_may_be_left_off && i + 1 == fields.size()) break;
      const auto count = fields.size();
      return tl::unexpected("invalid length " + std::to_string(elements.size()) +
                            ", expected struct variant " + record_name(op) + " with " +
                            std::to_string(count) + (count == 1 ? " element" : " elements"));
    }
    if (auto fault = check_type(fields[i], elements[i])) return tl::unexpected(*fault);
    values[i] = FieldValue{true, elements[i]};
  }
  // Checked last, so a wrong type among the expected elements is reported first. A fetch with
  // three gives "invalid length 3, expected 2 elements in sequence".
  if (elements.size() > fields.size()) {
    const auto count = fields.size();
    return tl::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                          std::to_string(count) +
                          (count == 1 ? " element in sequence" : " elements in sequence"));
  }
  return values;
}

std::string text_of(const FieldValue& value) { return value.value.text; }

// Merges a field left out and one sent as null into nullopt.
std::optional<std::string> optional_text(const FieldValue& value) {
  if (!value.given || value.value.type == Value::Type::Null) return std::nullopt;
  return value.value.text;
}

// The indices follow fields_of(). Matching has already ensured that required fields are present
// and typed, so text_of() and the booleans are read without a test.
Request build(std::string_view op, const std::vector<FieldValue>& v) {
  if (op == "fetch") return Request{Request::Fetch{text_of(v[0]), text_of(v[1])}};
  if (op == "thumbnail") return Request{Request::Thumbnail{text_of(v[0]), text_of(v[1])}};
  if (op == "create") {
    return Request{
        Request::Create{text_of(v[0]), optional_text(v[1]), text_of(v[2]), optional_text(v[3])}};
  }
  if (op == "modify") {
    Request::Modify modify{text_of(v[0]),       text_of(v[1]),       v[2].value.boolean,
                           optional_text(v[3]), optional_text(v[4]), std::nullopt};
    // A parent left out keeps the nullopt set above, while one sent as null is assigned from
    // optional_text(); for the other optional fields both cases take one path.
    if (v[5].given) modify.parent = optional_text(v[5]);
    return Request{std::move(modify)};
  }
  if (op == "delete")
    return Request{Request::Delete{text_of(v[0]), text_of(v[1]), v[2].value.boolean}};
  return Request{Request::Rebuild{text_of(v[0])}};
}

// The four whitespace bytes of JSON, fewer than isspace() accepts.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Holds as long as the variant lists its alternatives in the order of kOps.
std::string_view Request::op_name() const { return kOps[op.index()]; }

// Faults come in stages: syntax and op faults while parsing, then field faults, then trailing
// characters. The first one found is returned.
tl::expected<Request, std::string> parse_request(std::string_view line) {
  zavo_core::InputPosition read;
  Collector collector(line, &read.consumed);
  zavo_core::CountingInput first(line.data(), &read);
  zavo_core::CountingInput last(line.data() + line.size(), nullptr);
  bool parsed = false;
  try {
    // The last argument turns off the parser's own check for trailing input, which is done below
    // once the fields have matched.
    parsed = json::sax_parse(first, last, &collector, json::input_format_t::json, false);
  } catch (const std::exception& error) {
    return tl::unexpected(std::string(error.what()));
  }
  if (!parsed) {
    if (collector.fault) return tl::unexpected(*collector.fault);
    // Covers a parse that failed without the collector recording a fault.
    return tl::unexpected("invalid request" + position(line, read.consumed));
  }

  const std::string op = *collector.op;
  const auto fields = fields_of(op);
  auto values = collector.shape == Collector::Shape::Object
                    ? match_object(fields, collector.members)
                    : match_array(op, fields, collector.elements);
  if (!values) return tl::unexpected(values.error());

  // Only whitespace may follow the value.
  for (std::size_t at = collector.stopped_at(false); at < line.size(); ++at) {
    if (!is_json_whitespace(line[at])) {
      // The offending byte counts as read: in ["rebuild","a"]x the value ends after 15 bytes and
      // the x is reported at column 16.
      return tl::unexpected("trailing characters" + position(line, at + 1));
    }
  }
  return build(op, *values);
}

}  // namespace QuiloRuzorur::fpipc
