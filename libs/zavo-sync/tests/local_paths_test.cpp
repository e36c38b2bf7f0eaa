/*
 * Pins down when a name may become part of a local path and when a path counts as inside a root.
 * The sample paths are judged by their text, so none of them has to exist on disk. The last test
 * covers the text form of a path, which comes out as valid UTF-8 even where its bytes are not.
 */
#include "zavo_sync/local_paths.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::local_paths {
namespace {

namespace fs = std::filesystem;

TEST(LocalPaths, OnlyASingleRealNameBecomesAComponent) {
  // Dots are refused only when they are the whole name; "..a", "a.." and ".hidden" are ordinary
  // names.
  for (const std::string_view name : {"a.txt", "..a", "a..", ".hidden", "Bericht 2024.pdf", "…"}) {
    EXPECT_TRUE(is_single_component(name)) << name;
    const auto path = child_path("/r", name);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path("/r") / std::string(name));
  }
  // The last name carries its length because a view built from the bare literal would end at the
  // NUL and test the valid name "a".
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("a/b"), std::string_view("/etc"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_single_component(name)) << name;
    const auto path = child_path("/r", name);
    ASSERT_FALSE(path);
    EXPECT_NE(path.error().text().find("refusing the name"), std::string::npos);
  }
}

TEST(LocalPaths, ContainmentIsDecidedOnTheNormalisedText) {
  struct Case {
    fs::path path;
    bool root_or_below;
    bool strictly_below;
  };
  // "/sync/root/a/../.." normalises to "/sync" and is outside, while "/sync/root/../root/x" comes
  // back in. "/sync/rootx" shares the root's leading characters but not its last component, so a
  // plain prefix comparison would get it wrong.
  const Case cases[] = {
      {"/sync/root", true, false},
      {"/sync/root/", true, false},
      {"/sync/root/a/b.txt", true, true},
      {"/sync/root/a/../b.txt", true, true},
      {"/sync/root/a/../..", false, false},
      {"/sync/root/../root/x", true, true},
      {"/sync/root/../rootx/y", false, false},
      {"/sync/rootx", false, false},
      {"/sync", false, false},
      {"/etc/passwd", false, false},
      {"root/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_inside("/sync/root", c.path, Reach::RootOrBelow), c.root_or_below) << c.path;
    EXPECT_EQ(is_inside("/sync/root", c.path, Reach::StrictlyBelow), c.strictly_below) << c.path;
  }
  // An empty root contains nothing, rather than everything.
  EXPECT_FALSE(is_inside("", "/a", Reach::RootOrBelow));
}

TEST(LocalPaths, TheSyncRootAndEveryMappingRootAreAllowed) {
  engine::EngineSettings settings;
  settings.sync_root = "/sync/root";
  engine::EngineMapping mapping;
  mapping.local_path = "/elsewhere/docs";
  settings.mappings.push_back(mapping);
  const auto roots = allowed_roots(settings);
  EXPECT_TRUE(check_inside(roots, "/sync/root/a", Reach::StrictlyBelow, "write"));
  EXPECT_TRUE(check_inside(roots, "/elsewhere/docs/b", Reach::StrictlyBelow, "write"));
  // The verb passed in becomes part of the error text.
  const auto refused = check_inside(roots, "/elsewhere/x", Reach::StrictlyBelow, "delete");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to delete /elsewhere/x: outside the sync root");
}

TEST(LocalPaths, StoredTextReplacesWhatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"/r/Müller €.txt", "/r/Müller €.txt"},
      {"/r/\xff.txt", "/r/" + r + ".txt"},
      {"/r/\xc3", "/r/" + r},                  // cut short at the end
      {"/r/\xe2\x82x", "/r/" + r + "x"},       // one mark for the incomplete sequence
      {"/r/\xc0\xaf", "/r/" + r + r},          // overlong forms are refused byte by byte
      {"/r/\xed\xa0\x80", "/r/" + r + r + r},  // so are surrogates
      {"/r/\xf0\x9f\x98\x80", "/r/\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    EXPECT_EQ(path_text(fs::path(c.bytes)), c.text);
  }
}

}  // namespace
}  // namespace zavo_sync::local_paths
