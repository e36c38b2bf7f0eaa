/*
 * Turns the text of an update feed into an offer, or into nothing when there is none to make, and
 * ranks versions by semantic-version precedence. read_feed takes its fields through the small
 * member helpers, which between them tell an absent key from a repeated one or one of the wrong
 * kind. The feed's general shape is checked first, then the entry for the target, and
 * compare_precedence has the last word. No state is kept between calls.
 */
#include "feed.hpp"

#include <algorithm>
#include <string>

#include "refuse.hpp"
#include "zavo_api/json_tree.hpp"
#include "zavo_core/time.hpp"

namespace QuiloRuzorur::updater::detail {
namespace {

using zavo_core::Result;

bool numeric(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

// Compares digits as text, so an identifier too long for an integer cannot overflow. "9" against
// "10" gives -1 by length, "15" against "12" gives 1 by characters, and "7" against "rc" gives -1
// because only one side is numeric.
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

using zavo_api::json::Node;

// The member `name` of an object; nothing when absent; a repeated key fails.
Result<const Node*> member(const Node& object, std::string_view name) {
  // The scan goes on after a match, since stopping there would let a repeated key pass unseen. The
  // pointer returned leads into `object` and is valid only while that tree lives.
  const Node* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key != name) continue;
    if (found != nullptr) return refuse("update feed: repeated \"" + std::string(name) + "\"");
    found = &m.value;
  }
  return found;
}

// An absent key gives an empty optional, while a key that is present with another kind, such as a
// number, is an error.
Result<std::optional<std::string>> text_member(const Node& object, std::string_view name) {
  ZAVO_TRY(value, member(object, name));
  if (value == nullptr) return std::optional<std::string>();
  if (value->kind != Node::Kind::String) {
    return refuse("update feed: \"" + std::string(name) + "\" is not a text");
  }
  return std::optional<std::string>(value->text);
}

Result<std::string> required_text(const Node& object, std::string_view name) {
  ZAVO_TRY(value, text_member(object, name));
  if (!value) return refuse("update feed: missing \"" + std::string(name) + "\"");
  return std::move(*value);
}

}  // namespace

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release sorts before its release.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // The shared identifiers decide first and the count only breaks a tie: for "rc" against "rc.1",
  // n is 1, the first pair is equal, and the shorter list sorts lower.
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
  auto feed = zavo_api::json::parse(body);
  if (!feed) return refuse("update feed: not JSON");
  if (feed->kind != Node::Kind::Object) return refuse("update feed: not a JSON object");
  ZAVO_TRY(version, required_text(*feed, "version"));
  ZAVO_TRY(notes, text_member(*feed, "notes"));
  ZAVO_TRY(published_at, text_member(*feed, "published_at"));
  if (published_at && !zavo_core::time::parse_rfc3339(*published_at)) {
    return refuse("update feed: \"published_at\" is not an RFC 3339 time");
  }
  ZAVO_TRY(downloads, member(*feed, "downloads"));
  if (downloads == nullptr || downloads->kind != Node::Kind::Object) {
    return refuse("update feed: \"downloads\" is missing or not an object");
  }
  auto offered = parse_semantic_version(version);
  if (!offered) return refuse("update feed: \"version\" is not a semantic version: " + version);
  auto current = parse_semantic_version(running);
  if (!current) return refuse("running version is not a semantic version");

  ZAVO_TRY(entry, member(*downloads, target));
  // A feed that leaves this target out is valid and simply offers nothing, so this is not a
  // failure.
  if (entry == nullptr) return std::optional<Update>();
  if (entry->kind != Node::Kind::Object) {
    return refuse("update feed: the download entry is not an object");
  }
  ZAVO_TRY(url, required_text(*entry, "url"));
  ZAVO_TRY(minisig, required_text(*entry, "minisig"));
  // Compared after the entry has been read, so a malformed entry is reported even when its version
  // is not newer. With 1.4.0 running, an offered 1.4.0 or 1.4.0-rc.1 gives nothing and 1.4.1 is
  // offered, so a feed cannot cause a downgrade.
  if (compare_precedence(*offered, *current) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{std::move(version), std::string(running),
                                      notes.value_or(std::string()), std::move(published_at),
                                      std::move(url), std::move(minisig)});
}

}  // namespace QuiloRuzorur::updater::detail
