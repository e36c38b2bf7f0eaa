// Values of the upload-session and thumbnail calls of ApiClient
// (zavo_api/client.hpp): the body of a session creation, the pacing of the
// merge wait, and the three outcomes of a thumbnail request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "zavo_core/time.hpp"

namespace zavo_api::client {

// The body of a session creation. Written as compact JSON with the keys in
// this order; an absent optional value is left out, key and all.
struct CreateUploadRequest {
  std::string filename{};
  std::int64_t size = 0;
  std::string sha256{};  // of the whole file, 64 lower-case hex digits
  std::optional<std::string> mime{};
  std::optional<std::string> folder_ulid{};
  std::optional<std::string> target_item_ulid{};  // a new version of this item
  std::optional<std::int64_t> parent_version_id{};
  std::int64_t chunk_size = 0;  // what the client asks for; the session decides

  // {"filename":"a.txt","size":3,"sha256":"…","chunk_size":8388608}
  [[nodiscard]] std::string to_json() const;
};

// How the merge wait passes time between two status reads: `clock` sets the
// deadline, `sleep` waits one interval. The real pacing sleeps on the steady
// clock; a test hands a sleep that advances a ManualClock and returns at once.
struct MergePacing {
  const zavo_core::time::Clock* clock = &zavo_core::time::system_clock();
  // Waits `interval`; returns false when `stop` was requested first.
  std::function<bool(std::chrono::nanoseconds interval, std::stop_token stop)> sleep =
      sleep_on_steady_clock;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);

  static bool sleep_on_steady_clock(std::chrono::nanoseconds interval, std::stop_token stop);
};

// The outcome of one thumbnail request.
struct ThumbnailFetch {
  // 304: the image named by the sent entity tag is still current.
  struct NotModified {
    friend bool operator==(const NotModified&, const NotModified&) = default;
  };
  // 202: the server is still rendering; ask again after this many seconds
  // ("retry-after", or 5 when it is missing or unreadable).
  struct NotReady {
    std::uint64_t retry_after_seconds = 5;
    friend bool operator==(const NotReady&, const NotReady&) = default;
  };
  // Any other status from 200 to 399: the whole image, with the "etag" and
  // "content-type" values when they are present and visible ASCII (tabs
  // allowed).
  struct Fresh {
    std::string bytes;
    std::optional<std::string> etag;
    std::optional<std::string> content_type;
    friend bool operator==(const Fresh&, const Fresh&) = default;
  };

  using Outcome = std::variant<NotModified, NotReady, Fresh>;
  Outcome outcome;
  friend bool operator==(const ThumbnailFetch&, const ThumbnailFetch&) = default;
};

}  // namespace zavo_api::client
