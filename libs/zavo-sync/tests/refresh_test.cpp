// The folder refresh against the fake service's folder tree.
#include <algorithm>

#include "engine_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

using zavo_state::store::FolderRecord;

std::vector<FolderRecord> sorted_folders(const zavo_state::store::Store& store) {
  auto folders = store.list_folders().value();
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return folders;
}

TEST_F(EngineTest, RefreshWritesNewFoldersParentFirstWithoutLocalPaths) {
  const auto a = quilo().add_folder("A", std::nullopt);
  const auto b = quilo().add_folder("B", a);
  ASSERT_TRUE(engine().do_refresh_folder(std::nullopt));
  EXPECT_EQ(sorted_folders(store()),
            (std::vector<FolderRecord>{{a, "A", std::nullopt, ""}, {b, "B", a, ""}}));
  EXPECT_NE(log().find("debug refreshing folder tree folder_ulid=None"), std::string::npos)
      << log();
  // Nothing on disk.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(EngineTest, RefreshFollowsRenamesAndMovesButKeepsStoredPaths) {
  const auto a = quilo().add_folder("A", std::nullopt);
  const auto b = quilo().add_folder("B", std::nullopt);
  ASSERT_TRUE(store().upsert_folder({a, "A", std::nullopt, (root_ / "A").string()}));
  ASSERT_TRUE(store().upsert_folder({b, "B", std::nullopt, (root_ / "B").string()}));
  quilo().rename_folder(a, "A2");
  quilo().move_folder(b, a);

  ASSERT_TRUE(engine().do_refresh_folder(a));
  EXPECT_EQ(sorted_folders(store()),
            (std::vector<FolderRecord>{{a, "A2", std::nullopt, (root_ / "A").string()},
                                       {b, "B", a, (root_ / "B").string()}}));
  // A second refresh changes nothing.
  ASSERT_TRUE(engine().do_refresh_folder(a));
  EXPECT_EQ(sorted_folders(store()).size(), 2u);
  EXPECT_EQ(sorted_folders(store())[0].name, "A2");
}

TEST_F(EngineTest, RefreshDropsVanishedFoldersWithTheirItemRowsButNoFiles) {
  const auto kept = quilo().add_folder("Kept", std::nullopt);
  ASSERT_TRUE(store().upsert_folder({kept, "Kept", std::nullopt, ""}));
  ASSERT_TRUE(store().upsert_folder({"01VANISHED", "Old", std::nullopt, (root_ / "Old").string()}));
  ASSERT_TRUE(store().upsert_item(item_row("01IN_OLD", "x", root_ / "Old" / "x", "01VANISHED")));
  ASSERT_TRUE(store().upsert_item(item_row("01IN_KEPT", "x", root_ / "Old" / "x", kept)));
  ASSERT_TRUE(store().upsert_item(item_row("01AT_ROOT", "x", root_ / "Old" / "x")));
  fs::create_directories(root_ / "Old");
  write_file(root_ / "Old" / "x", "x");

  ASSERT_TRUE(engine().do_refresh_folder(std::nullopt));
  EXPECT_EQ(sorted_folders(store()), (std::vector<FolderRecord>{{kept, "Kept", std::nullopt, ""}}));
  EXPECT_FALSE(store().get_item("01IN_OLD").value());
  EXPECT_TRUE(store().get_item("01IN_KEPT").value());
  EXPECT_TRUE(store().get_item("01AT_ROOT").value());
  EXPECT_TRUE(fs::exists(root_ / "Old" / "x"));
  EXPECT_NE(log().find("debug folder vanished server-side ulid=01VANISHED name=Old"),
            std::string::npos);

  // An empty tree empties the table.
  quilo().delete_folder(kept);
  ASSERT_TRUE(engine().do_refresh_folder(kept));
  EXPECT_TRUE(store().list_folders().value().empty());
  EXPECT_FALSE(store().get_item("01IN_KEPT").value());
  EXPECT_TRUE(store().get_item("01AT_ROOT").value());
}

TEST_F(EngineTest, AFailedTreeRequestWritesNothing) {
  quilo().add_folder("A", std::nullopt);
  quilo().inject(Fault{.method = "GET", .path_prefix = "/api/v2/files/folders", .status = 503});
  const auto failed = engine().do_refresh_folder(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "folder tree");
  EXPECT_TRUE(store().list_folders().value().empty());
}

}  // namespace
}  // namespace zavo_sync::engine::testing
