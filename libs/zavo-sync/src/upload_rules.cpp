/*
 * Turns a local path, a destination and measured timings into the values an upload works with;
 * nothing here does I/O or keeps state. The name and type lookups both start from the path's last
 * real component, so they agree on what the file is called. The sizing functions form a feedback
 * loop: the request limits give a target duration, and the time each chunk took moves the stored
 * chunk size towards it. The session key ties a kept session to its path and destination, and so
 * decides whether a later attempt finds it.
 */
#include "zavo_sync/upload_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_sync/local_paths.hpp"

namespace zavo_sync::engine {

namespace fs = std::filesystem;

namespace {

// Common types by extension (lower case), sorted by extension for a binary
// search; where a format has several registered types, the one listed first
// in the usual system tables is kept.
constexpr std::array<std::pair<std::string_view, std::string_view>, 96> kMimeTypes{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-csrc"},
    {"cpp", "text/x-c++src"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"eml", "message/rfc822"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-chdr"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msg", "application/vnd.ms-outlook"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"pot", "application/vnd.ms-powerpoint"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tex", "text/x-tex"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

// The final name of a path, or nothing for a root or a path ending in "..";
// trailing "/" and "." steps are not names.
std::optional<std::string> final_name(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const auto text = part.native();
    // Skipping these parts makes "docs/a.txt/" and "docs/a.txt/." both yield "a.txt".
    if (text.empty() || text == "." || text == "/") continue;
    last = text;
  }
  // Checked after the loop because only a final ".." leaves the name unknown: "a/../b" still
  // yields "b", while "a/b/.." yields nothing.
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

// Falls back to a fixed name when the path has none, so the result is not empty for a root.
// read_upload_source still runs its name check on what this yields.
std::string upload_name(const fs::path& path) {
  const auto name = final_name(path);
  if (!name) return "upload.bin";
  return local_paths::lossy_utf8(*name);
}

// Looks at the last extension only, ignoring ASCII case: "Photo.JPG" gives "image/jpeg" and
// "x.tar.gz" gives "application/gzip". Nothing is returned for an unknown extension, and the
// session request then carries no type.
std::optional<std::string> mime_type_for(const fs::path& path) {
  const auto name = final_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".html" has no type.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string extension =
      zavo_core::text::ascii_lower(std::string_view(*name).substr(dot + 1));
  // The binary search relies on the table's order; an entry added out of place can go unfound. It
  // stops at the first extension not below the key, so equality must be tested afterwards. A name
  // ending in a dot gives an empty key, which lands on the first entry and fails that test.
  const auto it =
      std::lower_bound(kMimeTypes.begin(), kMimeTypes.end(), std::string_view(extension),
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == kMimeTypes.end() || it->first != extension) return std::nullopt;
  return std::string(it->second);
}

// Takes a third of the shorter limit, which leaves room for an exchange to run slower than planned
// before it times out. Limits of 60 s and 30 s give 10 s; a shorter limit of 2 s is raised to the
// 1 s floor.
std::chrono::nanoseconds chunk_exchange_target(std::chrono::nanoseconds total_limit,
                                               std::chrono::nanoseconds stall_limit) {
  const auto shortest = std::min(total_limit, stall_limit);
  return std::max(shortest / 3, std::chrono::nanoseconds(std::chrono::seconds(1)));
}

// Averages the current size with the size that would have taken exactly `target` at the measured
// rate, so one odd exchange moves it only halfway. With 8 MiB current and 8 MiB sent in 5 s
// against a 10 s target, 16 MiB is wanted and 12 MiB results, before the clamp.
std::int64_t next_chunk_size(std::int64_t current, std::int64_t chunk_bytes,
                             std::chrono::nanoseconds elapsed, std::chrono::nanoseconds target) {
  // A short chunk, such as a file's last one, says little about throughput, so the size stays as
  // it was.
  if (chunk_bytes < kMinChunkSize) return current;
  const double target_seconds = std::chrono::duration<double>(target).count();
  const double seconds =
      std::max(std::chrono::duration<double>(elapsed).count(), 0.001);  // negative: 1 ms
  const double wanted = static_cast<double>(chunk_bytes) * (target_seconds / seconds);
  const double blended = 0.5 * static_cast<double>(current) + 0.5 * wanted;
  std::int64_t next = 0;
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // are settled before the cast. The upper bound is 2^63, since the largest 64-bit integer has no
  // exact double.
  if (std::isnan(blended)) {
    next = 0;
  } else if (blended >= 9.2233720368547758e18) {
    next = std::numeric_limits<std::int64_t>::max();
  } else if (blended <= -9.2233720368547758e18) {
    next = std::numeric_limits<std::int64_t>::min();
  } else {
    next = static_cast<std::int64_t>(blended);
  }
  return std::clamp(next, kMinChunkSize, kMaxChunkSize);
}

// For path "/s/a.txt", folder "F1" and no target the key is "/s/a.txt", a newline, then
// "folder=F1;target=;parent=". Changing this format would keep stored sessions from being found
// again.
std::string upload_session_key(std::string_view path_text, const UploadDestination& destination) {
  std::string key(path_text);
  key += "\n";
  key += "folder=" + destination.folder_ulid.value_or("") + ";";
  key += "target=" + destination.target_item_ulid.value_or("") + ";";
  // With the parent version in the key, a session begun against an older server version is not
  // resumed once the item has moved on.
  key +=
      "parent=" + (destination.parent_version ? std::to_string(*destination.parent_version) : "");
  return key;
}

// Keeps an absent text distinguishable from an empty one in log lines and error messages.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  // The log module's quoting, so that a text reads alike in every field.
  return "Some(" + zavo_core::log::quoted(*text) + ")";
}

}  // namespace zavo_sync::engine
