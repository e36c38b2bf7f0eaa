/*
 * Checks three decisions about folders on plain values, without a disk or a service: which mapping
 * governs a folder, which local directory it gets, and whether its children are walked. The
 * mapping chosen by the first is what the other two take as their argument. Mappings are passed
 * and compared by address, so each vector has to stay alive and unchanged while its elements are
 * in use.
 */
#include "zavo_sync/folder_paths.hpp"

#include <gtest/gtest.h>

namespace zavo_sync::engine {
namespace {

namespace fs = std::filesystem;

// Leaves folder_id unset, which is what makes a mapping cover the whole account.
EngineMapping whole_account(fs::path root, bool subfolders = true) {
  EngineMapping mapping;
  mapping.id = "all";
  mapping.local_path = std::move(root);
  mapping.include_subfolders = subfolders;
  return mapping;
}

EngineMapping folder_mapping(std::string folder, fs::path root, bool subfolders = true) {
  auto mapping = whole_account(std::move(root), subfolders);
  mapping.id = "m-" + folder;
  mapping.folder_id = std::move(folder);
  return mapping;
}

TEST(FolderPaths, TheNearestMappedAncestorWinsOverTheWholeAccount) {
  const std::vector<EngineMapping> enabled{whole_account("/root"), folder_mapping("F", "/r/f"),
                                           folder_mapping("G", "/r/g")};
  // A chain starts at the folder itself and climbs. G comes before F in it, so G's mapping wins
  // although F's and the whole account's stand earlier in the vector.
  const std::vector<std::string> below_g{"X", "G", "F"};
  EXPECT_EQ(mapping_for_chain(enabled, below_g), &enabled[2]);
  const std::vector<std::string> below_f{"X", "F"};
  EXPECT_EQ(mapping_for_chain(enabled, below_f), &enabled[1]);
  const std::vector<std::string> elsewhere{"H"};
  EXPECT_EQ(mapping_for_chain(enabled, elsewhere), &enabled[0]);
  // Without a mapping for the whole account there is nothing to fall back on, so a folder outside
  // F has no mapping at all.
  const std::vector<EngineMapping> only_f{folder_mapping("F", "/r/f")};
  EXPECT_EQ(mapping_for_chain(only_f, elsewhere), nullptr);
}

TEST(FolderPaths, LocalDirectoryByMappingCase) {
  const auto all = whole_account("/acct");
  const auto f = folder_mapping("F", "/mapped");
  const std::vector<EngineMapping> none;
  const std::vector<EngineMapping> with_all{all};
  const std::vector<EngineMapping> with_f{f};
  struct Case {
    const char* what;
    const std::vector<EngineMapping>* enabled;
    const EngineMapping* mapping;
    std::string ulid;
    std::string remote_path;
    std::optional<fs::path> expected;
  };
  // Under a folder mapping the first level of the remote path is the mapped folder itself and
  // gives way to the mapping's root: "F/G/H" becomes /mapped/G/H. Under the whole account all
  // levels are kept. A nullopt refuses the folder: "a/../../etc" below /acct would end at /etc,
  // and "F/." would share the directory of the mapped folder.
  const Case cases[] = {
      {"no mappings", &none, nullptr, "B", "A/B", fs::path("/sync/A/B")},
      {"no mapping of its own", &with_f, nullptr, "H", "H", fs::path("/sync/H")},
      {"whole account", &with_all, &with_all[0], "B", "A/B", fs::path("/acct/A/B")},
      {"the mapped folder", &with_f, &with_f[0], "F", "F", fs::path("/mapped")},
      {"below the mapped folder", &with_f, &with_f[0], "G", "F/G/H", fs::path("/mapped/G/H")},
      {"colon becomes underscore", &none, nullptr, "A", "a:b", fs::path("/sync/a_b")},
      {"slash in a name splits it", &none, nullptr, "A", "x/y", fs::path("/sync/x/y")},
      {"empty levels are dropped", &none, nullptr, "A", "x//y/", fs::path("/sync/x/y")},
      {"a folder named ..", &none, nullptr, "A", "..", std::nullopt},
      {"a name leading upwards", &with_all, &with_all[0], "A", "a/../../etc", std::nullopt},
      {"a folder named . below a mapping", &with_f, &with_f[0], "G", "F/.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_local_path_for_folder("/sync", *c.enabled, c.mapping, c.ulid, c.remote_path),
              c.expected)
        << c.what;
  }
}

TEST(FolderPaths, ChildrenAreWalkedOnlyUnderAMappingThatIncludesThem) {
  const std::vector<EngineMapping> none;
  EXPECT_TRUE(walks_children(none, nullptr));
  const std::vector<EngineMapping> flat{whole_account("/a", false)};
  EXPECT_FALSE(walks_children(flat, &flat[0]));
  const std::vector<EngineMapping> deep{folder_mapping("F", "/f")};
  EXPECT_TRUE(walks_children(deep, &deep[0]));
  // A null mapping has two meanings. With no mappings at all everything is walked; once some
  // exist, it marks a folder outside all of them, which is not.
  EXPECT_FALSE(walks_children(deep, nullptr));
}

}  // namespace
}  // namespace zavo_sync::engine
