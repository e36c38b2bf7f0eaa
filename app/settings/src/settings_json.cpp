// The strict reader and the writers of the settings records.
//
// nlohmann's DOM keeps the last of two equal keys and its SAX events carry no
// position, so the reader is a SAX handler over an input iterator that counts
// lines and columns: every error can then say where it was met. The handler
// keeps an explicit stack of frames and never recurses, and it stops at a
// fixed nesting depth.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <variant>

#include "files.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "zavo_core/counting_input.hpp"
#include "zavo_core/text.hpp"

namespace QuiloRuzorur::settings {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Known records nest at most six deep (settings, accounts, account, mappings, mapping, excluded
// list), so in practice this limit is met inside the values of unknown keys.
constexpr std::size_t kMaxDepth = 128;

using Position = zavo_core::InputPosition;

// What a value in a given place must be.
enum class Kind {
  Text,
  Path,
  // Takes a string or null; null clears the optional. Every other kind refuses null.
  OptText,
  Count,
  Flag,
  Texts,
  Mappings,
  Accounts,
  Settings,
  Account,
  Mapping
};

// One row per key. A row's index is the field number that the assign functions and list_target()
// test for, and its bit in Frame::seen, so reordering rows means changing those numbers, and a
// table may have at most 32 rows.
struct Field {
  const char* key;
  Kind kind;
  bool required;
};

// The order is also the element order of the array form. Fields 5 and 8 are the optional texts and
// 3 and 6 the flags that the assign functions tell apart by number.
constexpr Field kSettingsFields[] = {
    {"api_base_url", Kind::Text, true},
    {"sync_root", Kind::Path, false},
    {"poll_interval_secs", Kind::Count, true},
    {"paused", Kind::Flag, true},
    {"mappings", Kind::Mappings, false},
    {"web_domain", Kind::OptText, false},
    {"windows_legacy_mirror_dehydrated", Kind::Flag, false},
    {"accounts", Kind::Accounts, false},
    {"active_account", Kind::OptText, false},
};
constexpr Field kAccountFields[] = {
    {"id", Kind::Text, true},
    {"label", Kind::Text, true},
    {"api_base_url", Kind::Text, true},
    {"sync_root", Kind::Path, true},
    {"poll_interval_secs", Kind::Count, false},
    {"mappings", Kind::Mappings, false},
    {"web_domain", Kind::OptText, false},
    {"paused", Kind::Flag, false},
};
// Numbers used elsewhere: 1 and 2 for the optional texts, 4 and 5 for the flags, 6 and 7 for the
// two excluded lists.
constexpr Field kMappingFields[] = {
    {"id", Kind::Text, true},
    {"folder_id", Kind::OptText, false},
    {"folder_display_path", Kind::OptText, false},
    {"local_path", Kind::Path, true},
    {"include_subfolders", Kind::Flag, false},
    {"enabled", Kind::Flag, false},
    {"excluded_folder_ids", Kind::Texts, false},
    {"excluded_local_paths", Kind::Texts, false},
};

struct RecordInfo {
  const char* name;
  const Field* fields;
  std::size_t count;
  std::size_t required_in_array;  // fewest elements of the array form
};

RecordInfo info(Kind record) {
  switch (record) {
    case Kind::Settings:
      // The array form cannot leave gaps, so the minimum reaches up to the last required row. Here
      // that is paused at index 3, hence 4, although sync_root at index 1 is optional in the
      // object form.
      return {"Settings", kSettingsFields, std::size(kSettingsFields), 4};
    case Kind::Account:
      return {"AccountSettings", kAccountFields, std::size(kAccountFields), 4};
    // Also catches kinds that are no record, so callers must pass record kinds only.
    default:
      return {"SyncMapping", kMappingFields, std::size(kMappingFields), 4};
  }
}

bool is_record(Kind k) { return k == Kind::Settings || k == Kind::Account || k == Kind::Mapping; }
bool is_list(Kind k) { return k == Kind::Texts || k == Kind::Mappings || k == Kind::Accounts; }

std::string expectation(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText:
      return "a string";
    case Kind::Path:
      return "path string";
    case Kind::Count:
      return "u64";
    case Kind::Flag:
      return "a boolean";
    case Kind::Texts:
    case Kind::Mappings:
    case Kind::Accounts:
      return "a sequence";
    default:
      return std::string("struct ") + info(k).name;
  }
}

// A place that receives a value: a record field, or the next list element.
using Target = std::variant<Settings*, AccountSettings*, SyncMapping*, std::vector<std::string>*,
                            std::vector<SyncMapping>*, std::vector<AccountSettings>*>;

// One open container. Object and Array are the two spellings of a record, List is a list of texts
// or records, and Skip stands for an ignored value with everything nested in it.
struct Frame {
  enum class Type { Object, Array, List, Skip } type;
  Kind kind;      // the record or list kind
  Target target;  // the record or list being filled
  std::size_t field =
      0;  // object: the current key's field (count = unknown key); array: elements so far
  std::uint32_t seen = 0;  // object: fields given
  // Containers open inside the ignored value, counting its outermost one; nested ones raise this
  // number instead of pushing frames.
  std::size_t skip_depth = 0;
};

// Fills the root record directly while the parser reports events. Each value first asks place()
// what is expected and where it goes; primitive() then stores a scalar, and open() pushes a frame
// for a container that the matching end event pops. Any handler returning false stops the parse,
// with the reason in error(). One instance reads one document.
class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(Kind root, Target root_target, const Position* position)
      : root_(root), root_target_(root_target), position_(position) {}

  [[nodiscard]] const std::string& error() const { return error_; }

  bool null() override { return primitive(Primitive::Null, "null"); }
  bool boolean(bool value) override {
    flag_ = value;
    return primitive(Primitive::Flag, std::string("boolean `") + (value ? "true" : "false") + "`");
  }
  bool number_integer(number_integer_t value) override {
    // The lexer reports "-0" as a signed integer, but it is the integer 0.
    if (value == 0) return number_unsigned(0);
    NumberEnd end(*this);
    return primitive(Primitive::Negative, "integer `" + std::to_string(value) + "`");
  }
  bool number_unsigned(number_unsigned_t value) override {
    count_ = value;
    NumberEnd end(*this);
    return primitive(Primitive::Count, "integer `" + std::to_string(value) + "`");
  }
  // Integers too large for 64 bits also arrive here, so 18446744073709551616 is refused for a
  // count as a floating point value, as are 5.0 and 1e3.
  bool number_float(number_float_t, const string_t& text) override {
    NumberEnd end(*this);
    return primitive(Primitive::Float, "floating point `" + text + "`");
  }
  bool string(string_t& value) override {
    text_ = std::move(value);
    // Dumping the text as JSON quotes and escapes it for a possible error message.
    return primitive(Primitive::String, "string " + json(text_).dump());
  }
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) override { return open(Frame::Type::Object, "map"); }
  bool start_array(std::size_t) override { return open(Frame::Type::Array, "sequence"); }

  bool key(string_t& key) override {
    Frame& frame = stack_.back();
    if (frame.type == Frame::Type::Skip) return true;
    const RecordInfo record = info(frame.kind);
    // Assume an unknown key: an index equal to the count makes place() skip the value that
    // follows. A match below replaces it.
    frame.field = record.count;
    for (std::size_t i = 0; i < record.count; ++i) {
      if (key == record.fields[i].key) {
        // Bit i stands for row i; paused in the settings table is row 3, so its bit is 8. Only
        // known keys are tracked, so a repeated unknown key passes.
        if (frame.seen & (1u << i)) return fail("duplicate field `" + key + "`");
        frame.seen |= 1u << i;
        frame.field = i;
        break;
      }
    }
    return true;
  }

  bool end_object() override {
    Frame frame = stack_.back();
    if (frame.type == Frame::Type::Skip) return close_skip();
    const RecordInfo record = info(frame.kind);
    // Reports the first missing row in table order. For settings holding only api_base_url, seen
    // is 1, row 1 is optional, and row 2 gives "missing field `poll_interval_secs`".
    for (std::size_t i = 0; i < record.count; ++i) {
      if (record.fields[i].required && !(frame.seen & (1u << i))) {
        return fail(std::string("missing field `") + record.fields[i].key + "`");
      }
    }
    stack_.pop_back();
    return true;
  }

  bool end_array() override {
    Frame frame = stack_.back();
    if (frame.type == Frame::Type::Skip) return close_skip();
    if (frame.type == Frame::Type::Array) {
      const RecordInfo record = info(frame.kind);
      // In the array form field has counted the elements. A mapping given as two elements fails
      // with "invalid length 2, expected struct SyncMapping with 8 elements"; with four or more,
      // the rest keep their initial values.
      if (frame.field < record.required_in_array) {
        return fail("invalid length " + std::to_string(frame.field) + ", expected struct " +
                    record.name + " with " + std::to_string(record.count) + " elements");
      }
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string message = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto colon = message.find(": "); colon != std::string::npos) {
      // Cuts the library's prefix along with its position, since fail() adds the position counted
      // here.
      message = message.substr(colon + 2);
    }
    if (message.find("; expected end of input") != std::string::npos) {
      return fail("trailing characters");
    }
    // No value has begun, so the input was empty or only whitespace. Input that ends inside a
    // value keeps the library's message.
    if (!started_ && message.find("unexpected end of input") != std::string::npos) {
      return fail("EOF while parsing a value");
    }
    return fail(message);
  }

 private:
  enum class Primitive { Null, Flag, Negative, Count, Float, String };

  // The parser reads the character after a number before it reports the
  // number; an error about the number points at its last digit instead.
  struct NumberEnd {
    explicit NumberEnd(Reader& reader) : reader_(reader) {
      const char* last = reader.position_->last;
      const bool past = last != nullptr &&
                        std::string_view("0123456789.eE+-").find(*last) == std::string_view::npos;
      // If the last character read could belong to a number, the input ended with the number and
      // nothing needs to be taken off the column.
      reader.lookahead_ = past ? 1 : 0;
    }
    // Reset once the number is handled, so that errors about other values use the plain column.
    ~NumberEnd() { reader_.lookahead_ = 0; }
    Reader& reader_;
  };

  bool fail(std::string message) {
    // Keeps the first error only. Returning false always lets handlers write "return fail(...)",
    // which stops the parser.
    if (error_.empty()) {
      error_ = message + " at line " + std::to_string(position_->line) + " column " +
               std::to_string(position_->column - lookahead_);
    }
    return false;
  }

  // The kind of the value that starts now, and where it goes. Advances the
  // parent's element count for arrays. Returns false (with the error set)
  // for an element beyond the record's fields.
  bool place(Kind& kind, Target& target, bool& skip) {
    skip = false;
    if (stack_.empty()) {
      // A second value at the top level; the root is taken once.
      if (started_) return fail("trailing characters");
      started_ = true;
      kind = root_;
      target = root_target_;
      return true;
    }
    Frame& frame = stack_.back();
    switch (frame.type) {
      case Frame::Type::Skip:
        skip = true;
        return true;
      case Frame::Type::List:
        // The element kind follows from the list kind. The target stays the list itself, and the
        // caller appends to it.
        kind = frame.kind == Kind::Texts      ? Kind::Text
               : frame.kind == Kind::Mappings ? Kind::Mapping
                                              : Kind::Account;
        target = frame.target;
        return true;
      case Frame::Type::Object: {
        const RecordInfo record = info(frame.kind);
        // The value of an unknown key: the caller drops it, whatever its type.
        if (frame.field >= record.count) {
          skip = true;
          return true;
        }
        kind = record.fields[frame.field].kind;
        target = frame.target;
        current_field_ = frame.field;
        return true;
      }
      case Frame::Type::Array: {
        const RecordInfo record = info(frame.kind);
        // A record's array may not have more elements than it has fields: a ninth element of a
        // mapping gives "invalid length 9".
        if (frame.field >= record.count) {
          return fail("invalid length " + std::to_string(frame.field + 1) +
                      ", expected fewer elements in array");
        }
        kind = record.fields[frame.field].kind;
        target = frame.target;
        // Saved before the count moves on, because the assign functions and list_target() need
        // this element's index, not the next one.
        current_field_ = frame.field;
        ++frame.field;
        return true;
      }
    }
    return true;
  }

  bool primitive(Primitive what, const std::string& described) {
    Kind kind{};
    Target target{};
    bool skip = false;
    if (!place(kind, target, skip)) return false;
    if (skip) return true;
    auto wrong = [&] {
      return fail("invalid type: " + described + ", expected " + expectation(kind));
    };
    // place() gives Kind::Text both for a text field and for an element of a text list; the parent
    // frame tells them apart.
    const bool in_list = !stack_.empty() && stack_.back().type == Frame::Type::List;
    switch (kind) {
      case Kind::Text:
      case Kind::Path:
        if (what != Primitive::String) return wrong();
        if (in_list) {
          std::get<std::vector<std::string>*>(target)->push_back(std::move(text_));
          return true;
        }
        assign_text(target, current_field_, std::move(text_));
        return true;
      case Kind::OptText:
        if (what == Primitive::Null) {
          assign_optional(target, current_field_, std::nullopt);
        } else if (what == Primitive::String) {
          assign_optional(target, current_field_, std::move(text_));
        } else {
          return wrong();
        }
        return true;
      case Kind::Count:
        // A negative integer has the right type but not the range, so it is worded as an invalid
        // value, not an invalid type.
        if (what == Primitive::Negative) {
          return fail("invalid value: " + described + ", expected u64");
        }
        if (what != Primitive::Count) return wrong();
        assign_count(target, count_);
        return true;
      case Kind::Flag:
        if (what != Primitive::Flag) return wrong();
        assign_flag(target, current_field_, flag_);
        return true;
      // A scalar where a record or a list is expected, null included.
      default:
        return wrong();
    }
  }

  bool open(Frame::Type type, const char* described) {
    // Checked before place(), which may advance the parent's element count.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Kind kind{};
    Target target{};
    bool skip = false;
    if (!place(kind, target, skip)) return false;
    if (skip) {
      if (!stack_.empty() && stack_.back().type == Frame::Type::Skip) {
        ++stack_.back().skip_depth;
        // The Skip frame is itself on the stack. For an unknown key of the root object the stack
        // holds 2 frames, so the value is refused when skip_depth reaches 126.
        if (stack_.size() + stack_.back().skip_depth >= kMaxDepth) {
          return fail("recursion limit exceeded");
        }
      } else {
        // Starts at 1 for the container that opens now, so its own end event brings the count to
        // 0.
        stack_.push_back(Frame{Frame::Type::Skip, kind, target, 0, 0, 1});
      }
      return true;
    }
    const bool in_list = !stack_.empty() && stack_.back().type == Frame::Type::List;
    // A record may come as an object or as an array; type is kept in the frame so that place()
    // knows whether keys or positions choose the field.
    if (is_record(kind)) {
      Target record = in_list ? new_element(target) : record_target(kind, target);
      stack_.push_back(Frame{type, kind, record, 0, 0, 0});
      return true;
    }
    // Lists come as arrays only; an object here falls through to the type error.
    if (is_list(kind) && type == Frame::Type::Array) {
      stack_.push_back(Frame{Frame::Type::List, kind, list_target(kind, target), 0, 0, 0});
      return true;
    }
    return fail(std::string("invalid type: ") + described + ", expected " + expectation(kind));
  }

  bool close_skip() {
    // For [[1],{}] under an unknown key the count runs 1, 2, 1, 2, 1, 0, and only the last step
    // pops the frame, back to the record that held the key.
    if (--stack_.back().skip_depth == 0) stack_.pop_back();
    return true;
  }

  // The record that a record-kind field of `parent` holds (only the root is
  // a record that is not in a list).
  Target record_target(Kind, Target parent) { return parent; }

  // Appends a record to the list and yields it.
  static Target new_element(Target list) {
    // The pointer lasts only until the list grows again. That suffices, as the next element is
    // appended only after this one's frame has been popped.
    if (auto* mappings = std::get_if<std::vector<SyncMapping>*>(&list)) {
      return &(*mappings)->emplace_back();
    }
    return &std::get<std::vector<AccountSettings>*>(list)->emplace_back();
  }

  // The list that the current field of `parent` is.
  Target list_target(Kind kind, Target parent) {
    // Set by place() just before, for the key or position whose value is opening.
    const std::size_t f = current_field_;
    if (auto* s = std::get_if<Settings*>(&parent)) {
      if (kind == Kind::Mappings) return &(*s)->mappings;
      return &(*s)->accounts;
    }
    if (auto* a = std::get_if<AccountSettings*>(&parent)) return &(*a)->mappings;
    auto* m = std::get<SyncMapping*>(parent);
    // Row 6 of kMappingFields; the only other list there is row 7.
    return f == 6 ? &m->excluded_folder_ids : &m->excluded_local_paths;
  }

  // Numbers are rows of the record's table. A row missing here would be accepted by the reader and
  // its value dropped without an error.
  static void assign_text(Target target, std::size_t field, std::string value) {
    if (auto* s = std::get_if<Settings*>(&target)) {
      if (field == 0) (*s)->api_base_url = std::move(value);
      if (field == 1) (*s)->sync_root = std::move(value);
    } else if (auto* a = std::get_if<AccountSettings*>(&target)) {
      if (field == 0) (*a)->id = std::move(value);
      if (field == 1) (*a)->label = std::move(value);
      if (field == 2) (*a)->api_base_url = std::move(value);
      if (field == 3) (*a)->sync_root = std::move(value);
    } else if (auto* m = std::get_if<SyncMapping*>(&target)) {
      if (field == 0) (*m)->id = std::move(value);
      if (field == 3) (*m)->local_path = std::move(value);
    }
  }

  // Settings has rows 5 and 8 of this kind, a mapping rows 1 and 2, and an account only
  // web_domain, so there the number is not looked at.
  static void assign_optional(Target target, std::size_t field, std::optional<std::string> value) {
    if (auto* s = std::get_if<Settings*>(&target)) {
      (field == 5 ? (*s)->web_domain : (*s)->active_account) = std::move(value);
    } else if (auto* a = std::get_if<AccountSettings*>(&target)) {
      (*a)->web_domain = std::move(value);
    } else if (auto* m = std::get_if<SyncMapping*>(&target)) {
      (field == 1 ? (*m)->folder_id : (*m)->folder_display_path) = std::move(value);
    }
  }

  // Needs no field number because each record has at most one count; a second one would need it.
  static void assign_count(Target target, std::uint64_t value) {
    if (auto* s = std::get_if<Settings*>(&target)) (*s)->poll_interval_secs = value;
    if (auto* a = std::get_if<AccountSettings*>(&target)) (*a)->poll_interval_secs = value;
  }

  // Settings rows 3 and 6, mapping rows 4 and 5; an account has paused alone.
  static void assign_flag(Target target, std::size_t field, bool value) {
    if (auto* s = std::get_if<Settings*>(&target)) {
      (field == 3 ? (*s)->paused : (*s)->windows_legacy_mirror_dehydrated) = value;
    } else if (auto* a = std::get_if<AccountSettings*>(&target)) {
      (*a)->paused = value;
    } else if (auto* m = std::get_if<SyncMapping*>(&target)) {
      (field == 4 ? (*m)->include_subfolders : (*m)->enabled) = value;
    }
  }

  Kind root_;
  Target root_target_;
  // Owned by the caller and moved on by the input iterator during the parse, so it must outlive
  // the reader.
  const Position* position_;
  // Open containers, outermost first; empty before the root opens and again after it closes.
  std::vector<Frame> stack_;
  bool started_ = false;
  std::size_t current_field_ = 0;
  // The latest scalar is held in this and the next two members between its event and its storing,
  // while primitive() is told only its type.
  std::string text_;
  std::uint64_t count_ = 0;
  bool flag_ = false;
  std::string error_;
  // Characters read past the value being reported: 1 during a number event that has read ahead,
  // otherwise 0.
  std::size_t lookahead_ = 0;
};

// Shared by whole settings files and single mappings; kind must be the record kind that matches
// Record. On failure the partly filled record is dropped and only the error is returned.
template <class Record>
zavo_core::Result<Record> read_record(std::string_view text, Kind kind) {
  // The parser takes a NUL byte for the end of the input; JSON allows it
  // nowhere, neither raw in a string nor between tokens.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return zavo_core::fail(zavo_core::error::Error::json("unexpected NUL byte at line " +
                                                         std::to_string(line) + " column " +
                                                         std::to_string(column)));
  }
  // Optional fields that the text leaves out keep the values this initialisation gives them.
  Record record;
  Position position;
  Reader reader(kind, Target(&record), &position);
  zavo_core::CountingInput first(text.data(), &position);
  // The end marker is only compared against, so it gets no position to count.
  zavo_core::CountingInput last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    // The final true asks for strict parsing: text after the root value is an error, which the
    // reader words as "trailing characters".
    ok = json::sax_parse(first, last, &reader, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return zavo_core::fail(zavo_core::error::Error::json(e.what()));
  }
  if (!ok) {
    return zavo_core::fail(zavo_core::error::Error::json(
        reader.error().empty() ? "unreadable document" : reader.error()));
  }
  return record;
}

// JSON writing -------------------------------------------------------------

// A path as JSON text; paths that are not UTF-8 cannot be written.
zavo_core::Result<std::string> path_text(const std::filesystem::path& path) {
  if (!zavo_core::text::is_utf8(path.native())) {
    return zavo_core::fail(zavo_core::error::Error::json("path contains invalid UTF-8 characters"));
  }
  return path.native();
}

// An unset value is written as null instead of being left out, and the reader takes null back as
// unset.
ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so the keys come out in the order of kMappingFields. A new
// field needs a line here, a row in the table and a case in an assign function.
zavo_core::Result<ordered_json> mapping_json(const SyncMapping& m) {
  ZAVO_TRY(local_path, path_text(m.local_path));
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["folder_id"] = optional_json(m.folder_id);
  j["folder_display_path"] = optional_json(m.folder_display_path);
  j["local_path"] = std::move(local_path);
  j["include_subfolders"] = m.include_subfolders;
  j["enabled"] = m.enabled;
  j["excluded_folder_ids"] = m.excluded_folder_ids;
  j["excluded_local_paths"] = m.excluded_local_paths;
  return j;
}

zavo_core::Result<ordered_json> mappings_json(const std::vector<SyncMapping>& mappings) {
  ordered_json list = ordered_json::array();
  for (const auto& m : mappings) {
    // One mapping that cannot be written fails the whole list; none is left out silently.
    ZAVO_TRY(j, mapping_json(m));
    list.push_back(std::move(j));
  }
  return list;
}

zavo_core::Result<ordered_json> account_json(const AccountSettings& a) {
  ZAVO_TRY(sync_root, path_text(a.sync_root));
  ZAVO_TRY(mappings, mappings_json(a.mappings));
  ordered_json j = ordered_json::object();
  j["id"] = a.id;
  j["label"] = a.label;
  j["api_base_url"] = a.api_base_url;
  j["sync_root"] = std::move(sync_root);
  j["poll_interval_secs"] = a.poll_interval_secs;
  j["mappings"] = std::move(mappings);
  j["web_domain"] = optional_json(a.web_domain);
  j["paused"] = a.paused;
  return j;
}

zavo_core::Result<ordered_json> settings_json(const Settings& s) {
  // Paths are checked while the tree is built, because their error has its own wording; other text
  // that is not UTF-8 is found later, in dump().
  ZAVO_TRY(sync_root, path_text(s.sync_root));
  ZAVO_TRY(mappings, mappings_json(s.mappings));
  ordered_json accounts = ordered_json::array();
  for (const auto& a : s.accounts) {
    ZAVO_TRY(j, account_json(a));
    accounts.push_back(std::move(j));
  }
  ordered_json j = ordered_json::object();
  j["api_base_url"] = s.api_base_url;
  j["sync_root"] = std::move(sync_root);
  j["poll_interval_secs"] = s.poll_interval_secs;
  j["paused"] = s.paused;
  j["mappings"] = std::move(mappings);
  j["web_domain"] = optional_json(s.web_domain);
  j["windows_legacy_mirror_dehydrated"] = s.windows_legacy_mirror_dehydrated;
  j["accounts"] = std::move(accounts);
  j["active_account"] = optional_json(s.active_account);
  return j;
}

// nlohmann refuses text that is not UTF-8 with an exception; its message
// without the "[json.exception...] " prefix becomes the error.
zavo_core::Result<std::string> dump(const ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const json::exception& e) {
    std::string message = e.what();
    // If the marker is not found, the message stays whole.
    if (auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    return zavo_core::fail(zavo_core::error::Error::json(std::move(message)));
  }
}

}  // namespace

zavo_core::Result<Settings> read_settings(std::string_view text) {
  // The parser would skip a byte-order mark by itself; start-up has dropped
  // the one it allows already.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return zavo_core::fail(zavo_core::error::Error::json("expected value at line 1 column 1"));
  }
  return read_record<Settings>(text, Kind::Settings);
}

zavo_core::Result<SyncMapping> read_mapping(const json& value) {
  std::string text;
  try {
    // Goes through text so that a single mapping meets the same rules as the settings file.
    // Positions in errors therefore refer to this compact text, not to where the value came from,
    // and duplicate keys were already merged when the DOM was built.
    text = value.dump();
  } catch (const json::exception& e) {
    return zavo_core::fail(zavo_core::error::Error::json(e.what()));
  }
  return read_record<SyncMapping>(text, Kind::Mapping);
}

zavo_core::Result<std::string> write_settings(const Settings& settings) {
  ZAVO_TRY(j, settings_json(settings));
  // Indented by two spaces, as the settings file is stored.
  return dump(j, 2);
}

zavo_core::Result<std::string> write_mappings_compact(const std::vector<SyncMapping>& mappings) {
  ZAVO_TRY(j, mappings_json(mappings));
  // With -1 nlohmann writes everything on one line without added spaces.
  return dump(j, -1);
}

zavo_core::Result<ordered_json> mappings_to_json(const std::vector<SyncMapping>& mappings) {
  ZAVO_TRY(j, mappings_json(mappings));
  // Fail here, not in the caller's dump, for text that is not UTF-8.
  ZAVO_TRY_VOID(dump(j, -1).map([](const std::string&) {}));
  return j;
}

}  // namespace QuiloRuzorur::settings
