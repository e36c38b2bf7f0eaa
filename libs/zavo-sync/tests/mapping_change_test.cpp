// Mapping changes while the engine runs: each one is handed to the running
// loop the way the settings window hands it (the mappings replaced, then a
// sync-now), and after that one sync the files are where the new mappings
// say, with no restart.
#include <gtest/gtest.h>

#include <map>

#include "run_loop_fixture.hpp"

namespace zavo_sync::engine::testing {
namespace {

class MappingChangeTest : public RunLoopTest {
 protected:
  MappingChangeTest() {
    photos_ = quilo().add_folder("Photos", std::nullopt);
    year_ = quilo().add_folder("2024", photos_);
    docs_ = quilo().add_folder("Docs", std::nullopt);
    quilo().add_item("a.jpg", photos_, Content::bytes("alpha"));
    quilo().add_item("b.jpg", year_, Content::bytes("beta"));
    quilo().add_item("d.txt", docs_, Content::bytes("delta"));
    whole_.id = "default";
    whole_.local_path = root_;
    photos_mapping_.id = "photos";
    photos_mapping_.folder_id = photos_;
    photos_mapping_.local_path = folder_ / "Bilder";
    engine().update_settings([&](EngineSettings& s) {
      s.mirror_contents = true;
      s.mappings = {whole_};
    });
  }

  // What the settings window does: the new list, then one sync.
  void hand_over(std::vector<EngineMapping> mappings) {
    engine().update_settings([&](EngineSettings& s) { s.mappings = std::move(mappings); });
    engine().sync_now();
    settle();
  }

  // Every regular file below the test's folder (database aside), relative
  // path -> content.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
      const auto relative = fs::relative(entry.path(), folder_.path()).string();
      if (entry.is_regular_file() && !relative.starts_with("state.db")) {
        found[relative] = read_file(entry.path());
      }
    }
    return found;
  }

  std::string photos_;
  std::string year_;
  std::string docs_;
  EngineMapping whole_;
  EngineMapping photos_mapping_;
};

TEST_F(MappingChangeTest, AddedMovedDisabledExcludedAndRemovedMappingsPlaceFilesAtOnce) {
  start();
  engine().sync_now();  // the reconcile's downloads
  settle();
  using Files = std::map<std::string, std::string>;
  const Files at_start{{"Quilo Ruzorur/Photos/a.jpg", "alpha"},
                       {"Quilo Ruzorur/Photos/2024/b.jpg", "beta"},
                       {"Quilo Ruzorur/Docs/d.txt", "delta"}};
  ASSERT_EQ(files(), at_start);

  // Added: Photos moves out of the sync root, and its old folder goes.
  hand_over({whole_, photos_mapping_});
  EXPECT_EQ(files(), (Files{{"Bilder/a.jpg", "alpha"},
                            {"Bilder/2024/b.jpg", "beta"},
                            {"Quilo Ruzorur/Docs/d.txt", "delta"}}));
  EXPECT_FALSE(fs::exists(root_ / "Photos"));
  EXPECT_EQ(store().get_folder(year_).value()->local_path, (folder_ / "Bilder/2024").string());

  // Moved: from one local folder to another; the emptied one goes.
  auto moved = photos_mapping_;
  moved.local_path = folder_ / "Fotos";
  hand_over({whole_, moved});
  EXPECT_EQ(files(), (Files{{"Fotos/a.jpg", "alpha"},
                            {"Fotos/2024/b.jpg", "beta"},
                            {"Quilo Ruzorur/Docs/d.txt", "delta"}}));
  EXPECT_FALSE(fs::exists(folder_ / "Bilder"));

  // Disabled: the whole-account mapping places Photos again; a file of the
  // user's in the old folder keeps it there.
  write_file(folder_ / "Fotos/mine.txt", "kept");
  auto disabled = moved;
  disabled.enabled = false;
  hand_over({whole_, disabled});
  EXPECT_EQ(files(), (Files{{"Fotos/mine.txt", "kept"},
                            {"Quilo Ruzorur/Photos/a.jpg", "alpha"},
                            {"Quilo Ruzorur/Photos/2024/b.jpg", "beta"},
                            {"Quilo Ruzorur/Docs/d.txt", "delta"}}));
  EXPECT_FALSE(fs::exists(folder_ / "Fotos/2024"));

  // Enabled again, then removed: back into the sync root.
  hand_over({whole_, photos_mapping_});
  EXPECT_TRUE(fs::exists(folder_ / "Bilder/2024/b.jpg"));
  hand_over({whole_});
  EXPECT_EQ(files(), (Files{{"Fotos/mine.txt", "kept"},
                            {"Quilo Ruzorur/Photos/a.jpg", "alpha"},
                            {"Quilo Ruzorur/Photos/2024/b.jpg", "beta"},
                            {"Quilo Ruzorur/Docs/d.txt", "delta"}}));
  EXPECT_FALSE(fs::exists(folder_ / "Bilder"));

  // Excluded: the folder leaves the sync, its files stay on disk.
  auto without_docs = whole_;
  without_docs.excluded_folder_ids = {docs_};
  hand_over({without_docs});
  EXPECT_EQ(files().count("Quilo Ruzorur/Docs/d.txt"), 1U);

  // Only one sync each: no restart, and the loop is still running.
  EXPECT_FALSE(loop_ended_);
  EXPECT_EQ(log().find("folder not placed"), std::string::npos) << log();
  EXPECT_EQ(log().find("file not moved"), std::string::npos) << log();
}

TEST_F(MappingChangeTest, AFolderReachedForTheFirstTimeHasItsItemsFetched) {
  auto without_docs = whole_;
  without_docs.excluded_folder_ids = {docs_};
  engine().update_settings([&](EngineSettings& s) { s.mappings = {without_docs}; });
  start();
  engine().sync_now();
  settle();
  EXPECT_EQ(files().count("Quilo Ruzorur/Docs/d.txt"), 0U);

  hand_over({whole_});
  EXPECT_EQ(files(),
            (std::map<std::string, std::string>{{"Quilo Ruzorur/Photos/a.jpg", "alpha"},
                                                {"Quilo Ruzorur/Photos/2024/b.jpg", "beta"},
                                                {"Quilo Ruzorur/Docs/d.txt", "delta"}}));
}

}  // namespace
}  // namespace zavo_sync::engine::testing
