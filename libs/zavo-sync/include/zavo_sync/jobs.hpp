// Job payloads: what one row of the account's job queue asks the engine to
// do. The payload is stored as compact JSON in the row's `payload` column
// and its tag in the `kind` column:
//   {"kind":"upload","local_path":"/r/a.txt","target_item_ulid":null,"folder_ulid":null}
// The writer puts "kind" first and every field of the variant after it in a
// fixed order, writing absent optional fields as null. The reader is more
// lenient (any key order, unknown keys ignored, optional fields missing or
// null) but refuses a repeated key, a missing or unknown "kind" and a
// missing required field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zavo_core/result.hpp"

namespace zavo_sync::engine {

class JobKind {
 public:
  // Fetch an item's current content into the sync root.
  struct Download {
    std::string item_ulid;
    friend bool operator==(const Download&, const Download&) = default;
  };
  // Send a local file to the server, as a new version of `target_item_ulid`
  // or as a new item in `folder_ulid`.
  struct Upload {
    std::string local_path;
    std::optional<std::string> target_item_ulid;
    std::optional<std::string> folder_ulid;
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  // Carry a rename or move made on the server over to the local file.
  struct ApplyMove {
    std::string item_ulid;
    friend bool operator==(const ApplyMove&, const ApplyMove&) = default;
  };
  // Remove the local file of an item deleted on the server.
  struct ApplyDelete {
    std::string item_ulid;
    friend bool operator==(const ApplyDelete&, const ApplyDelete&) = default;
  };
  // Bring the folders table in line with the server's folder tree.
  struct RefreshFolder {
    std::optional<std::string> folder_ulid;
    friend bool operator==(const RefreshFolder&, const RefreshFolder&) = default;
  };

  using Variant = std::variant<Download, Upload, ApplyMove, ApplyDelete, RefreshFolder>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> JobKind(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  [[nodiscard]] const Variant& variant() const { return variant_; }

  // "download", "upload", "apply_move", "apply_delete" or "refresh_folder".
  [[nodiscard]] std::string_view tag() const;

  // The compact JSON text stored in the jobs table.
  [[nodiscard]] std::string to_json() const;

  // Reads a stored payload; the error is a Json error with the reader's text.
  [[nodiscard]] static zavo_core::Result<JobKind> from_json(std::string_view text);

  friend bool operator==(const JobKind&, const JobKind&) = default;

 private:
  Variant variant_;
};

}  // namespace zavo_sync::engine
