/*
 * Checks which local paths are left out of syncing by the exclusion patterns of the mappings. A
 * pattern counts below the root of its own enabled mapping, and one match in any mapping is enough
 * to exclude a path.
 */
#include "zavo_sync/local_changes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavo_sync::engine {
namespace {

EngineMapping mapping(std::filesystem::path root, std::vector<std::string> excluded,
                      bool enabled = true) {
  EngineMapping m;
  m.id = "m";
  m.local_path = std::move(root);
  m.enabled = enabled;
  m.excluded_local_paths = std::move(excluded);
  return m;
}

TEST(LocalExclusion, PatternsMatchWholeComponentsOrRelativePathsBelowAnEnabledRoot) {
  // Outer slashes are ignored, so "/build/" acts as "build". A single name matches at any depth,
  // but "a/b" starts at the root, so /m/x/a/b stays in. "///" has no name left and must match
  // nothing.
  const std::vector<EngineMapping> mappings{mapping("/m", {"/build/", "cache", "a/b", "///"})};
  struct Case {
    const char* path;
    bool excluded;
  };
  for (const Case& c : {
           Case{"/m/build", true},
           Case{"/m/build/x", true},
           Case{"/m/builder", false},
           Case{"/m/a/cache/x", true},
           Case{"/m/cache", true},
           Case{"/m/a/cachex", false},
           Case{"/m/Cache", false},
           Case{"/m/a/b", true},
           Case{"/m/a/b/c", true},
           Case{"/m/x/a/b", false},
           Case{"/m/a/bc", false},
           Case{"/mx/build", false},
           Case{"/m", false},
           Case{"/other/build", false},
       }) {
    EXPECT_EQ(is_locally_excluded(c.path, mappings), c.excluded) << c.path;
  }
}

TEST(LocalExclusion, ADisabledMappingExcludesNothingAndTheFirstCoveringMatchWins) {
  EXPECT_FALSE(is_locally_excluded("/m/build", {mapping("/m", {"build"}, false)}));
  // Both mappings cover the path. The first has no matching pattern, which must not end the search
  // before the second is tried.
  EXPECT_TRUE(
      is_locally_excluded("/m/sub/tmp/x", {mapping("/m", {"other"}), mapping("/m/sub", {"tmp"})}));
  EXPECT_TRUE(is_locally_excluded("/m/build/", {mapping("/m/", {"build"})}));
  EXPECT_FALSE(is_locally_excluded("/m/build", {}));
}

TEST(LocalExclusion, InvalidUtf8ComparesAsItsReplacement) {
  // A lone E9 byte is not valid UTF-8, so the name compares as "caf" followed by U+FFFD, the form
  // a pattern has to use.
  const std::string bad_name = "caf\xe9";
  EXPECT_TRUE(is_locally_excluded("/m/" + bad_name + "/x", {mapping("/m", {"caf\xef\xbf\xbd"})}));
}

}  // namespace
}  // namespace zavo_sync::engine
