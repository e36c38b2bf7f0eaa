#include "feed.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace QuiloRuzorur::updater::detail {
namespace {

using zavo_core::Result;
using zavo_core::error::Error;

[[nodiscard]] auto refuse(std::string text) {
  return zavo_core::fail(Error::other(std::move(text)));
}

bool numeric(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = numeric(a);
  const bool nb = numeric(b);
  if (na && nb) {
    // No leading zeros (the parser refuses them), so length orders first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort lower
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::string> text_member(const nlohmann::json& object, const char* name, bool required) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return refuse(std::string("update feed: missing \"") + name + "\"");
    return std::string();
  }
  if (!it->is_string()) return refuse(std::string("update feed: \"") + name + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release sorts before its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() != b.pre_release.size()) {
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  }
  return 0;
}

Result<std::optional<Update>> read_feed(std::string_view body, std::string_view target,
                                        std::string_view running) {
  nlohmann::json feed;
  try {
    feed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return refuse("update feed: not JSON");
  }
  if (!feed.is_object()) return refuse("update feed: not a JSON object");
  ZAVO_TRY(version, text_member(feed, "version", true));
  ZAVO_TRY(notes, text_member(feed, "notes", false));
  std::optional<std::string> published_at;
  if (feed.contains("published_at")) {
    ZAVO_TRY(published, text_member(feed, "published_at", true));
    published_at = std::move(published);
  }
  const auto downloads = feed.find("downloads");
  if (downloads == feed.end() || !downloads->is_object()) {
    return refuse("update feed: \"downloads\" is missing or not an object");
  }
  auto offered = parse_semantic_version(version);
  if (!offered) return refuse("update feed: \"version\" is not a semantic version: " + version);
  auto current = parse_semantic_version(running);
  if (!current) return refuse("running version is not a semantic version");

  const auto entry = downloads->find(std::string(target));
  if (entry == downloads->end()) return std::optional<Update>();
  if (!entry->is_object()) return refuse("update feed: the download entry is not an object");
  ZAVO_TRY(url, text_member(*entry, "url", true));
  ZAVO_TRY(minisig, text_member(*entry, "minisig", true));
  if (compare_precedence(*offered, *current) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{std::move(version), std::string(running), std::move(notes),
                                      std::move(published_at), std::move(url), std::move(minisig)});
}

}  // namespace QuiloRuzorur::updater::detail
