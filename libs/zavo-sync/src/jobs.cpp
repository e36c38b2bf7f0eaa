/*
 * Converts a job between its typed form and the JSON text held as a record's payload. Writing puts
 * the name from tag() under "kind" and then the fields of that kind; reading parses the text,
 * notes which top-level keys were repeated, and takes each field through PayloadReader, which
 * turns a bad one into an error. The names in tag() and those compared in from_json must stay the
 * same, or a written payload would not be read back. Keys a kind does not use are ignored.
 */
#include "zavo_sync/jobs.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace zavo_sync::engine {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zavo_core::Result;
using zavo_core::error::Error;

// An absent value is written as an explicit null rather than left out, and PayloadReader::optional
// reads that null back as absent.
ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// A payload object read with its repeated top-level keys remembered, since
// the JSON value itself keeps only one of them.
class PayloadReader {
 public:
  PayloadReader(const json& object, std::set<std::string> repeated)
      : object_(object), repeated_(std::move(repeated)) {}

  // Built on optional(), so a null counts as missing here too, while an empty string is accepted
  // as a value.
  Result<std::string> required(const std::string& key) const {
    auto value = optional(key);
    if (!value) return zavo_core::fail(std::move(value).error());
    if (!*value) return zavo_core::fail(Error::json("missing field `" + key + "`"));
    return std::move(**value);
  }

  // Missing and null both read as absent.
  Result<std::optional<std::string>> optional(const std::string& key) const {
    // Checked before the lookup because the parsed object no longer shows the repetition. Two
    // equal values are refused as well.
    if (repeated_.contains(key))
      return zavo_core::fail(Error::json("duplicate field `" + key + "`"));
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::optional<std::string>{};
    // Nothing is converted: a number under "item_ulid" fails with "invalid type: number, expected
    // a string".
    if (!it->is_string()) {
      return zavo_core::fail(Error::json("invalid type: " + std::string(it->type_name()) +
                                         ", expected a string for field `" + key + "`"));
    }
    return std::optional<std::string>{it->get<std::string>()};
  }

 private:
  // Only a reference, so the parsed object must outlive the reader; in from_json both are locals
  // and the object is declared first.
  const json& object_;
  std::set<std::string> repeated_;
};

}  // namespace

std::string_view JobKind::tag() const {
  return std::visit(
      [](const auto& job) -> std::string_view {
        using T = std::decay_t<decltype(job)>;
        // The last branch depends on T, so it stops the build only when a kind has no name here.
        // from_json has no such guard, and a new kind needs its branch there added by hand.
        if constexpr (std::is_same_v<T, Download>)
          return "download";
        else if constexpr (std::is_same_v<T, Upload>)
          return "upload";
        else if constexpr (std::is_same_v<T, ApplyMove>)
          return "apply_move";
        else if constexpr (std::is_same_v<T, ApplyDelete>)
          return "apply_delete";
        else if constexpr (std::is_same_v<T, RefreshFolder>)
          return "refresh_folder";
        else
          static_assert(sizeof(T) == 0, "every job kind has a name");
      },
      variant_);
}

// Keeps the keys in the order they are set, "kind" first. An upload of "/a/b.txt" with neither
// ULID gives {"kind":"upload","local_path":"/a/b.txt","target_item_ulid":null,"folder_ulid":null}.
std::string JobKind::to_json() const {
  ordered_json out = ordered_json::object();
  out["kind"] = std::string(tag());
  std::visit(
      [&out](const auto& job) {
        using T = std::decay_t<decltype(job)>;
        if constexpr (std::is_same_v<T, Upload>) {
          out["local_path"] = job.local_path;
          out["target_item_ulid"] = text_or_null(job.target_item_ulid);
          out["folder_ulid"] = text_or_null(job.folder_ulid);
        } else if constexpr (std::is_same_v<T, RefreshFolder>) {
          out["folder_ulid"] = text_or_null(job.folder_ulid);
        } else {
          // Shared by the kinds that carry just an item. A new kind with an item_ulid and further
          // fields would also land here, and those fields would be dropped without an error.
          out["item_ulid"] = job.item_ulid;
        }
      },
      variant_);
  // Local paths may hold bytes that are not UTF-8; they are replaced rather
  // than failing the whole payload.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A refusal here also shapes batching: leading_batch ends its batch at the first payload that does
// not parse.
Result<JobKind> JobKind::from_json(std::string_view text) {
  std::set<std::string> seen;
  std::set<std::string> repeated;
  json value;
  try {
    value = json::parse(text.begin(), text.end(),
                        [&](int depth, json::parse_event_t event, json& parsed) {
                          // Depth 1 is the keys of the outermost object. In
                          // {"kind":"download","x":{"kind":"y"}} the inner "kind" has depth 2 and
                          // does not count as a repeat.
                          if (depth == 1 && event == json::parse_event_t::key) {
                            auto key = parsed.get<std::string>();
                            if (!seen.insert(key).second) repeated.insert(std::move(key));
                          }
                          // The callback only observes; returning false would drop the key from
                          // the result.
                          return true;
                        });
  } catch (const json::exception& e) {
    // Empty text ends up here too, as a parse error.
    return zavo_core::fail(Error::json(e.what()));
  }
  if (!value.is_object()) {
    return zavo_core::fail(Error::json("invalid type: " + std::string(value.type_name()) +
                                       ", expected a job payload object"));
  }
  const PayloadReader reader(value, std::move(repeated));
  ZAVO_TRY(kind, reader.required("kind"));

  if (kind == "download") {
    ZAVO_TRY(item_ulid, reader.required("item_ulid"));
    return JobKind(Download{std::move(item_ulid)});
  }
  if (kind == "upload") {
    ZAVO_TRY(local_path, reader.required("local_path"));
    ZAVO_TRY(target_item_ulid, reader.optional("target_item_ulid"));
    ZAVO_TRY(folder_ulid, reader.optional("folder_ulid"));
    return JobKind(
        Upload{std::move(local_path), std::move(target_item_ulid), std::move(folder_ulid)});
  }
  if (kind == "apply_move") {
    ZAVO_TRY(item_ulid, reader.required("item_ulid"));
    return JobKind(ApplyMove{std::move(item_ulid)});
  }
  if (kind == "apply_delete") {
    ZAVO_TRY(item_ulid, reader.required("item_ulid"));
    return JobKind(ApplyDelete{std::move(item_ulid)});
  }
  if (kind == "refresh_folder") {
    ZAVO_TRY(folder_ulid, reader.optional("folder_ulid"));
    return JobKind(RefreshFolder{std::move(folder_ulid)});
  }
  // The list of names in this message is written by hand and has to follow the branches above.
  return zavo_core::fail(Error::json(
      "unknown variant `" + kind +
      "`, expected one of `download`, `upload`, `apply_move`, `apply_delete`, `refresh_folder`"));
}

}  // namespace zavo_sync::engine
