// The shell's image, menu, tray and resource operations on real windows
// under Xvfb, called as the shell calls them for a page (on the main thread,
// with the calling window), and a recording tray facility in place of the
// desktop's.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app_core.hpp"
#include "core_operations.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/testing/recording_tray.hpp"
#include "quilo_shell/testing/window_run.hpp"

namespace QuiloRuzorur {
// Drives the image, menu, tray and resource operations through resource ids, the way a page would,
// and checks both the answers and the effects on GTK and on the tray recorder. Most tests run
// their body in the setup hook, with a "main" and a "settings" window, and then end the run; the
// last one lets a real page make the calls and report back. Operations that create something
// answer with an id that later calls pass on, so the steps of a test build on one another. Ids
// belong to the window whose page made them, which is why the helpers take a window label.
BuiltInAssets shell_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A PNG image of 2 by 1 pixels: opaque red, then blue at half alpha.
const std::vector<std::uint8_t> kTinyPng = {
    137, 80,  78,  71,  13,  10,  26,  10, 0,   0,   0,   13,  73, 72,  68,  82, 0,   0,
    0,   2,   0,   0,   0,   1,   8,   6,  0,   0,   0,   244, 34, 127, 138, 0,  0,   0,
    14,  73,  68,  65,  84,  120, 156, 99, 248, 207, 192, 0,   66, 13,  0,   15, 122, 3,
    126, 119, 233, 127, 151, 0,   0,   0,  0,   73,  69,  78,  68, 174, 66,  96, 130};
// The same image's header claiming 5000 by 5000 pixels (100 MB of RGBA),
// with a few bytes of image data.
const std::vector<std::uint8_t> kHugePng = {
    137, 80, 78, 71, 13, 10, 26, 10,  0,   0,   0, 13, 73, 72, 68, 82, 0,  0,  19,  136, 0,  0,  19,
    136, 8,  6,  0,  0,  0,  93, 152, 135, 203, 0, 0,  0,  11, 73, 68, 65, 84, 120, 156, 99, 96, 64,
    5,   0,  0,  16, 0,  1,  57, 189, 143, 101, 0, 0,  0,  0,  73, 69, 78, 68, 174, 66,  96, 130};

// Gives each test its own folder, context and tray recorder. `run` consumes the context, so a test
// runs the application once, either directly or through run_in_setup.
class CoreResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("quilo-core-resources-" + std::to_string(::getpid()));
    // Created up front because a test writes its image file here before the application starts.
    fs::create_directories(folder_);
    auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
    ASSERT_TRUE(context) << context.error().text();
    context_.emplace(std::move(*context));
    // The facility is installed for the process, not for one application, so it has to be in place
    // before the run and is taken out again in TearDown.
    install_tray_facility(trays_);
  }
  void TearDown() override {
    install_tray_facility(nullptr);
    // The overload with an error code does not throw, so leftovers that cannot be deleted do not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Runs the application; `setup` runs on the main thread once the windows
  // exist and ends the run itself (or leaves that to the page).
  void run(AppBuilder builder) {
    // A subfolder of folder_, so TearDown removes the web data together with the test's own files.
    builder.web_data_folder(folder_ / "webkit");
    auto app = std::move(builder).build(std::move(*context_));
    ASSERT_TRUE(app) << app.error().text();
    // A run that nobody ends is stopped by the watchdog with 99, which fails the check for 0
    // below.
    const auto code = testing::run_with_watchdog(*app);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 0);
  }

  // Runs `body` in the setup hook, with a visible `main` window beside the
  // hidden `settings` window, then ends the run.
  void run_in_setup(std::function<void(const AppHandle&)> body) {
    AppBuilder builder;
    // Capturing `body` by reference works because `run` returns before run_in_setup does, so the
    // parameter outlives the hook.
    builder.setup([&](const AppHandle& app) -> zavo_core::Result<void> {
      auto main = app.create_window(WindowBuilder("main", app_page_url("index.html")));
      EXPECT_TRUE(main) << main.error().text();
      // A fatal assertion inside `body` returns from `body` alone. The exit below still follows,
      // so a failed test ends at once and does not wait for the watchdog.
      body(app);
      app.exit(0);
      return {};
    });
    run(std::move(builder));
  }

  // The call `key` with `args`, as the page in window `label` makes it.
  static CommandReply call(const AppHandle& app, const std::string& label, const std::string& key,
                           json args, const std::string& page_url = app_page_url("index.html")) {
    auto& core = *app.core();
    // Takes shared ownership under the lock and releases the lock before the operation runs. The
    // window stays alive during the call, and an operation that locks windows_mutex itself does
    // not deadlock.
    std::shared_ptr<detail::WindowCore> window;
    {
      std::lock_guard lock(core.windows_mutex);
      // An unknown label throws here, as an unknown key does below. Both would be mistakes in the
      // test, not answers to compare.
      window = core.windows.at(label);
    }
    const CommandCall checked{key, std::move(args), label, page_url};
    return detail::core_operations().at(key)(core, *window, checked);
  }

  // The same, expecting success: the answer's value.
  static json ok(const AppHandle& app, const std::string& label, const std::string& key,
                 json args) {
    // On a failure this records the key and the error and returns null instead of reading a value
    // that is not there, so the body carries on with null.
    const CommandReply reply = call(app, label, key, std::move(args));
    EXPECT_TRUE(reply) << key << ": " << reply.error();
    return reply ? json(*reply) : json();
  }

  std::optional<GeneratedContext> context_;
  fs::path folder_;
  // Shared with the installed facility, so a test can ask the recorder what the operations did to
  // the trays. GoogleTest makes a new fixture object for each test, so the record starts empty.
  std::shared_ptr<testing::RecordingTrays> trays_ = std::make_shared<testing::RecordingTrays>();
};

// Complete keys of the operation table, in the form "plugin:" + namespace + "|" + operation. Error
// texts about arguments begin with the same key.
constexpr const char* kImageNew = "plugin:core:image|new";
constexpr const char* kImageBytes = "plugin:core:image|from_bytes";
constexpr const char* kImagePath = "plugin:core:image|from_path";
constexpr const char* kImageRgba = "plugin:core:image|rgba";
constexpr const char* kImageSize = "plugin:core:image|size";
constexpr const char* kMenuNew = "plugin:core:menu|new";
constexpr const char* kMenuItems = "plugin:core:menu|items";
constexpr const char* kTrayNew = "plugin:core:tray|new";
constexpr const char* kClose = "plugin:core:resources|close";

std::string menu_key(const std::string& operation) { return "plugin:core:menu|" + operation; }
std::string tray_key(const std::string& operation) { return "plugin:core:tray|" + operation; }

TEST_F(CoreResourcesTest, ImagesRoundTripAndWhatDoesNotFitIsRefusedWithItsReason) {
  {
    // The inner block closes the file, which writes out its buffer, before from_path reads it.
    std::ofstream file(folder_ / "icon.png", std::ios::binary);
    file.write(reinterpret_cast<const char*>(kTinyPng.data()),
               static_cast<std::streamsize>(kTinyPng.size()));
  }
  // Two pixels of four bytes each. The blue stays at 255 beside an alpha of 128, so the colours
  // are expected as stored, not multiplied by alpha.
  const json tiny_rgba = {255, 0, 0, 255, 0, 0, 255, 128};
  run_in_setup([&](const AppHandle& app) {
    // 1 by 2 pixels at 4 bytes make the 8 bytes given. Unequal sides would reveal swapped width
    // and height. An image operation answers with the bare id, while the menu and tray ones answer
    // with an object holding `rid` and `id`.
    const json raw = ok(app, "settings", kImageNew,
                        {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 1}, {"height", 2}});
    EXPECT_EQ(ok(app, "settings", kImageRgba, {{"rid", raw}}), json({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ok(app, "settings", kImageSize, {{"rid", raw}}), json({{"width", 1}, {"height", 2}}));

    const json decoded = ok(app, "settings", kImageBytes, {{"bytes", kTinyPng}});
    EXPECT_EQ(ok(app, "settings", kImageRgba, {{"rid", decoded}}), tiny_rgba);
    const json read = ok(app, "settings", kImagePath, {{"path", (folder_ / "icon.png").string()}});
    EXPECT_EQ(ok(app, "settings", kImageSize, {{"rid", read}}),
              json({{"width", 2}, {"height", 1}}));

    // Supplies an id that exists but belongs to no image, for the "is no image" row below.
    const json menu = ok(app, "settings", kMenuNew, {{"kind", "Menu"}});
    struct Case {
      const char* key;
      json args;
      std::string error;
    };
    // The limit of 16777216 bytes is 4194304 pixels, such as 2048 by 2048. The 4096 by 4096 row
    // would need 67108864 bytes and is refused for its size although its pixel list is empty, so
    // the limit is tested before the length. kHugePng claims 5000 * 5000 * 4 = 100000000 bytes and
    // must fail on that claim, not on its short image data. The row with the text "1" as width has
    // no `rgba` at all, yet the complaint names `width`.
    const std::vector<Case> refused = {
        {kImageNew,
         {{"rgba", {1, 2, 3, 4}}, {"width", 2}, {"height", 1}},
         "an image of 2 by 1 needs 8 bytes of RGBA, not 4"},
        {kImageNew,
         {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
         "plugin:core:image|new needs `rgba` as a list of bytes (numbers from 0 to 255)"},
        {kImageNew,
         {{"rgba", json::array()}, {"width", 0}, {"height", 1}},
         "an image is at least 1 by 1 and holds at most 16777216 bytes of pixels"},
        {kImageNew,
         {{"rgba", json::array()}, {"width", 4096}, {"height", 4096}},
         "an image is at least 1 by 1 and holds at most 16777216 bytes of pixels"},
        {kImageNew,
         {{"width", "1"}, {"height", 1}},
         "plugin:core:image|new needs `width` as a whole number from 0"},
        {kImageBytes, {{"bytes", {1, 2, 3}}}, "not a PNG or JPEG image"},
        {kImageBytes, {{"bytes", kHugePng}}, "image too large: more than 16777216 bytes of pixels"},
        {kImagePath,
         {{"path", (folder_ / "fehlt.png").string()}},
         "cannot read " + (folder_ / "fehlt.png").string() + ": No such file or directory"},
        {kImagePath, {{"path", folder_.string()}}, folder_.string() + " is no regular file"},
        {kImagePath, {{"path", "icon.png"}}, "not an absolute path: icon.png"},
        {kImageRgba, {{"rid", 999'999}}, "no resource 999999 in this window's page"},
        {kImageSize, {{"rid", menu["rid"]}}, "resource " + menu["rid"].dump() + " is no image"},
        {kClose, {}, "plugin:core:resources|close needs `rid` as a resource id"},
    };
    for (const Case& c : refused) {
      // "resolved" stands for a success, so a call that should have been refused shows up as a
      // readable mismatch.
      const CommandReply reply = call(app, "settings", c.key, c.args);
      EXPECT_EQ(reply ? std::string("resolved") : reply.error(), c.error) << c.args.dump();
    }

    // A remote page may not read files; a closed image is gone.
    const CommandReply remote =
        call(app, "main", kImagePath, {{"path", (folder_ / "icon.png").string()}},
             "https://elsewhere.example/");
    // The same file was read successfully above from a built-in page, so the refusal can only come
    // from the page address passed here.
    EXPECT_EQ(remote ? "resolved" : remote.error(),
              "images are read from files only for the built-in pages");
    ok(app, "settings", kClose, {{"rid", raw}});
    // The id stops working as soon as the page closes it.
    EXPECT_FALSE(call(app, "settings", kImageRgba, {{"rid", raw}}));
  });
}

TEST_F(CoreResourcesTest, PageHoldsABoundedNumberOfResourcesAndEachWindowItsOwn) {
  run_in_setup([&](const AppHandle& app) {
    const json pixel = {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}};
    json first;
    // Fills the page exactly to its limit, and each of the 10000 calls must succeed. The first id
    // is kept so that one place can be freed later.
    for (int i = 0; i < 10'000; ++i) {
      const CommandReply made = call(app, "settings", kImageNew, pixel);
      ASSERT_TRUE(made) << i << ": " << made.error();
      if (i == 0) first = *made;
    }
    // A menu is refused although the page holds nothing but images, so the kinds share one count.
    const CommandReply more = call(app, "settings", kMenuNew, {{"kind", "Menu"}});
    EXPECT_EQ(more ? "resolved" : more.error(),
              "the page holds 10000 resources already; close some first");
    // The full "settings" page does not use up the places of "main".
    ok(app, "main", kImageNew, pixel);
    // Closing one resource brings the count to 9999, so the menu refused above now fits.
    ok(app, "settings", kClose, {{"rid", first}});
    ok(app, "settings", kMenuNew, {{"kind", "Menu"}});
  });
}

TEST_F(CoreResourcesTest, MenuIsBuiltChangedAndListedAndCannotHoldItself) {
  run_in_setup([&](const AppHandle& app) {
    // Answers the new entry as an object with `rid`, which later calls use, and `id`, which a
    // chosen entry is reported by.
    const auto make = [&](const char* kind, json options) {
      return ok(app, "settings", kMenuNew, {{"kind", kind}, {"options", std::move(options)}});
    };
    const json check = make("Check", {{"id", "sync"}, {"text", "Abgleich"}, {"checked", true}});
    const json open = make("MenuItem", {{"id", "open"}, {"text", "Öffnen"}});
    const json inner = make("MenuItem", {{"id", "inner"}, {"text", "Innen"}});
    // Made without an `id`, as is the separator below. The operation supplies one, and the
    // expected list reads it from the answer.
    const json sub = make("Submenu", {{"text", "Mehr"}, {"items", {inner["rid"]}}});
    const json menu = make("Menu", {{"items", {check["rid"], open["rid"]}}});
    const json separator = make("Separator", json::object());
    EXPECT_EQ(check["id"], "sync");

    // The menu starts as check, open. Appending gives check, open, separator, and inserting at 1
    // then gives check, sub, open, separator.
    ok(app, "settings", menu_key("append"), {{"rid", menu["rid"]}, {"items", {separator["rid"]}}});
    ok(app, "settings", menu_key("insert"),
       {{"rid", menu["rid"]}, {"items", {sub["rid"]}}, {"position", 1}});
    ok(app, "settings", menu_key("set_text"), {{"rid", open["rid"]}, {"text", "Ordner öffnen"}});
    ok(app, "settings", menu_key("set_enabled"), {{"rid", open["rid"]}, {"enabled", false}});
    ok(app, "settings", menu_key("set_checked"), {{"rid", check["rid"]}, {"checked", false}});

    // Lists a menu's direct entries as "kind id", in menu order. Entries inside a submenu do not
    // appear.
    const auto ids = [&](const json& of) {
      std::vector<std::string> listed;
      for (const json& entry : ok(app, "settings", kMenuItems, {{"rid", of["rid"]}})) {
        listed.push_back(entry["kind"].get<std::string>() + " " + entry["id"].get<std::string>());
      }
      return listed;
    };
    EXPECT_EQ(ids(menu), (std::vector<std::string>{
                             "Check sync", "Submenu " + sub["id"].get<std::string>(),
                             "MenuItem open", "Separator " + separator["id"].get<std::string>()}));
    EXPECT_EQ(ok(app, "settings", menu_key("text"), {{"rid", open["rid"]}}), "Ordner öffnen");
    EXPECT_EQ(ok(app, "settings", menu_key("is_enabled"), {{"rid", open["rid"]}}), false);
    EXPECT_EQ(ok(app, "settings", menu_key("is_checked"), {{"rid", check["rid"]}}), false);
    // Found inside the submenu, under the rid the page holds for it.
    EXPECT_EQ(ok(app, "settings", menu_key("get"), {{"rid", menu["rid"]}, {"id", "inner"}})["rid"],
              inner["rid"]);
    // An id that is not found is answered with null and is no error.
    EXPECT_EQ(ok(app, "settings", menu_key("get"), {{"rid", menu["rid"]}, {"id", "fehlt"}}),
              nullptr);

    // Removing: by entry, and by position with the removed entry answered.
    ok(app, "settings", menu_key("remove"), {{"rid", menu["rid"]}, {"item", check["rid"]}});
    // With the check entry gone the menu is sub, open, separator, so position 1 is "open". Two
    // entries remain, which the range in the refused insert below relies on.
    EXPECT_EQ(
        ok(app, "settings", menu_key("remove_at"), {{"rid", menu["rid"]}, {"position", 1}})["id"],
        "open");
    EXPECT_EQ(ids(menu).size(), 2u);

    // An entry closed by the page lives on in its menu and gets a new rid.
    ok(app, "settings", kClose, {{"rid", inner["rid"]}});
    // The menu keeps the entry itself, not the page's id for it. Listing therefore has to hand out
    // a new id, as the old one was closed.
    const json relisted = ok(app, "settings", kMenuItems, {{"rid", sub["rid"]}});
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted[0]["id"], "inner");
    EXPECT_NE(relisted[0]["rid"], inner["rid"]);

    // The first app menu has none before it; the second answers the first.
    EXPECT_EQ(ok(app, "settings", menu_key("set_as_app_menu"), {{"rid", menu["rid"]}}), nullptr);
    const json other = make("Menu", json::object());
    // Answers the app menu that was replaced, under the id the page already holds for it.
    EXPECT_EQ(ok(app, "settings", menu_key("set_as_app_menu"), {{"rid", other["rid"]}})["rid"],
              menu["rid"]);

    // Puts `deeper` inside `sub`, so that adding `sub` to `deeper` would close a loop over two
    // levels.
    const json deeper = make("Submenu", {{"text", "Tiefer"}});
    ok(app, "settings", menu_key("append"), {{"rid", sub["rid"]}, {"items", {deeper["rid"]}}});
    struct Case {
      std::string key;
      json args;
      std::string error;
    };
    // Both the direct and the indirect loop are refused. The menu holds two entries, so positions
    // 0 to 2 are allowed, where 2 is the end. That range also shows that the refused append just
    // before it added nothing. The position is checked even though the list of items is empty.
    const std::vector<Case> refused = {
        {menu_key("append"),
         {{"rid", deeper["rid"]}, {"items", {sub["rid"]}}},
         "a submenu cannot hold itself or a menu that holds it"},
        {menu_key("append"),
         {{"rid", sub["rid"]}, {"items", {sub["rid"]}}},
         "a submenu cannot hold itself or a menu that holds it"},
        {menu_key("append"),
         {{"rid", menu["rid"]}, {"items", {other["rid"]}}},
         "a Menu cannot be an entry"},
        {menu_key("append"),
         {{"rid", open["rid"]}, {"items", {separator["rid"]}}},
         "a MenuItem holds no entries"},
        {menu_key("insert"),
         {{"rid", menu["rid"]}, {"items", json::array()}, {"position", 9}},
         "plugin:core:menu|insert needs `position` as a whole number from 0 to 2"},
        {menu_key("is_checked"), {{"rid", open["rid"]}}, "a MenuItem has no check mark"},
        {menu_key("set_text"), {{"rid", menu["rid"]}, {"text", "x"}}, "a Menu has no text"},
        {menu_key("set_as_help_menu_for_app"),
         {{"rid", menu["rid"]}},
         "only a Submenu can take this role"},
        {menu_key("set_as_window_menu"),
         {{"rid", menu["rid"]}, {"window", "main"}},
         "a page sets only its own window's menu"},
        {kMenuNew,
         {{"kind", "Radio"}},
         "plugin:core:menu|new needs `kind` as one of \"Menu\", \"MenuItem\", \"Check\", "
         "\"Icon\", \"Submenu\", \"Separator\""},
        // The options are read as the call's own arguments.
        {kMenuNew,
         {{"kind", "Check"}, {"options", {{"checked", 1}}}},
         "plugin:core:menu|new needs `checked` as true or false"},
        {kMenuNew,
         {{"kind", "Icon"}, {"options", {{"icon", -1}}}},
         "plugin:core:menu|new needs `icon` as a resource id"},
        {kMenuNew,
         {{"kind", "Menu"}, {"options", 5}},
         "plugin:core:menu|new needs `options` as an object"},
    };
    for (const Case& c : refused) {
      const CommandReply reply = call(app, "settings", c.key, c.args);
      EXPECT_EQ(reply ? std::string("resolved") : reply.error(), c.error)
          << c.key << " " << c.args.dump();
    }
  });
}

// The facility's id of the newest tray a page built.
std::string last_built_tray(const testing::RecordingTrays& trays) {
  // The recorder notes a build as "build " followed by the tray's id, and the 6 skipped characters
  // are that prefix: "build page-tray-x" gives "page-tray-x". Trays the program builds under other
  // ids are passed over, later matches replace earlier ones, and the result is empty when no page
  // has built a tray.
  std::string id;
  for (const std::string& call : trays.calls()) {
    if (call.starts_with("build page-tray-")) id = call.substr(6);
  }
  return id;
}

TEST_F(CoreResourcesTest, PageTraysAreThePagesOwnAndTheProgramsTrayIsOutOfReach) {
  run_in_setup([&](const AppHandle& app) {
    // Built straight through the facility, as the program does, so no page has a resource id for
    // it.
    TrayBuilder own;
    own.id = "main-tray";
    own.tooltip = "Quilo Ruzorur";
    own.icon = RgbaImage{1, 1, {0, 0, 0, 255}};
    ASSERT_TRUE(trays_->build(app, std::move(own)));

    const json pause = ok(app, "settings", kMenuNew,
                          {{"kind", "Check"}, {"options", {{"id", "pause"}, {"text", "Pause"}}}});
    const json icon = ok(app, "settings", kMenuNew,
                         {{"kind", "Icon"}, {"options", {{"id", "quit"}, {"text", "Ende"}}}});
    // Has no id of its own; the expected tray menu below takes the supplied one from this answer.
    const json line = ok(app, "settings", kMenuNew, {{"kind", "Separator"}});
    const json menu =
        ok(app, "settings", kMenuNew,
           {{"kind", "Menu"}, {"options", {{"items", {pause["rid"], line["rid"], icon["rid"]}}}}});
    const json tray = ok(app, "settings", kTrayNew,
                         {{"id", "sync"}, {"tooltip", "Abgleich"}, {"menu", menu["rid"]}});
    EXPECT_EQ(tray["id"], "sync");
    // The page knows its tray as "sync", while the facility knows it under a separate id. The
    // recorder has to be asked with the latter.
    const std::string facility_id = last_built_tray(*trays_);
    ASSERT_FALSE(facility_id.empty());
    ok(app, "settings", tray_key("set_title"), {{"rid", tray["rid"]}, {"title", "3 Dateien"}});
    ok(app, "settings", tray_key("set_visible"), {{"rid", tray["rid"]}, {"visible", false}});
    // Null when the tray is not on the bar, hence the fatal check before it is read.
    const auto shown = trays_->shown(facility_id);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->tooltip, "Abgleich");
    EXPECT_EQ(shown->title, "3 Dateien");
    EXPECT_FALSE(shown->visible);
    // The page's menu reaches the facility as a flat list in the same order. The entry made as
    // "Icon" arrives as a plain Item, and the separator has an empty text.
    EXPECT_EQ(shown->menu, (Menu{{{MenuItemKind::CheckItem, "pause", "Pause", true, false},
                                  {MenuItemKind::Separator, line["id"], "", true, false},
                                  {MenuItemKind::Item, "quit", "Ende", true, false}}}));
    // Without an icon of its own the tray shows the window icon.
    EXPECT_EQ(shown->icon.width, 32u);

    // The program's tray and another window's trays are not the page's.
    EXPECT_EQ(ok(app, "settings", tray_key("get_by_id"), {{"id", "main-tray"}}), nullptr);
    // Looking up a foreign id gives null, but removing it is an error, worded as if no such tray
    // existed.
    const CommandReply removed =
        call(app, "settings", tray_key("remove_by_id"), {{"id", "main-tray"}});
    EXPECT_EQ(removed ? "resolved" : removed.error(), "the page has no tray main-tray");
    EXPECT_EQ(ok(app, "main", tray_key("get_by_id"), {{"id", "sync"}}), nullptr);
    // Uses an id that is valid in "settings". In "main" it names nothing, so a page cannot reach
    // another window's tray by passing on or trying ids.
    const CommandReply foreign =
        call(app, "main", tray_key("set_tooltip"), {{"rid", tray["rid"]}, {"tooltip", "gekapert"}});
    EXPECT_EQ(foreign ? "resolved" : foreign.error(),
              "no resource " + tray["rid"].dump() + " in this window's page");
    // The refused calls must also have left both trays as they were.
    EXPECT_EQ(trays_->shown("main-tray")->tooltip, "Quilo Ruzorur");
    EXPECT_EQ(trays_->shown(facility_id)->tooltip, "Abgleich");

    // A submenu has no place in a tray's menu.
    const json sub =
        ok(app, "settings", kMenuNew, {{"kind", "Submenu"}, {"options", {{"text", "Mehr"}}}});
    // The append itself succeeds, because a menu may hold submenus. The refusal comes when that
    // menu is given to a tray.
    ok(app, "settings", menu_key("append"), {{"rid", menu["rid"]}, {"items", {sub["rid"]}}});
    const CommandReply nested =
        call(app, "settings", tray_key("set_menu"), {{"rid", tray["rid"]}, {"menu", menu["rid"]}});
    EXPECT_EQ(nested ? "resolved" : nested.error(), "a tray's menu cannot hold submenus");

    // Closing takes the tray off the bar, and so does the window going.
    ok(app, "settings", kClose, {{"rid", tray["rid"]}});
    EXPECT_EQ(trays_->shown(facility_id), nullptr);
    ok(app, "main", kTrayNew, {{"id", "sync"}});
    // Noted before the window goes, since the recorder is asked for this tray again afterwards.
    const std::string main_page_tray = last_built_tray(*trays_);
    ASSERT_NE(trays_->shown(main_page_tray), nullptr);
    // GTK runs the destroy handlers inside this call, so the tray must be gone by the next line,
    // with no turn of the main loop in between.
    gtk_widget_destroy(app.core()->windows.at("main")->window);
    EXPECT_EQ(trays_->shown(main_page_tray), nullptr);
    // The program's tray belongs to no page and stays when a window goes.
    EXPECT_NE(trays_->shown("main-tray"), nullptr);
  });
}

TEST_F(CoreResourcesTest, ChosenEntriesReachThePageAsMenuEvents) {
  // Points the first configured window at the page's "menus" scenario. This has to happen before
  // `run` moves the context away.
  context_->configuration.app.windows.at(0).page = AppPage{"index.html?scenario=menus"};
  context_->configuration.app.windows.at(0).visible = true;
  // Filled by a handler that captures it by reference. It is read after `run` has returned, when
  // no handler can still be writing.
  std::vector<json> chosen;
  CommandTable commands;
  // The page listens: pop a menu up and choose its entry, and choose the
  // entry of the page's tray.
  commands.add("get_status", HandlerThread::Main, [&](const AppHandle& app, const CommandCall&) {
    const json open = ok(app, "settings", kMenuNew,
                         {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Öffnen"}}}});
    const json menu =
        ok(app, "settings", kMenuNew, {{"kind", "Menu"}, {"options", {{"items", {open["rid"]}}}}});
    // Has to answer while the menu is still open, because the lines below look the menu up and
    // choose from it.
    ok(app, "settings", menu_key("popup"), {{"rid", menu["rid"]}, {"at", {{"x", 10}, {"y", 10}}}});
    GtkWidget* window = app.core()->windows.at("settings")->window;
    // GTK owns this list, so it is not freed here. The list of children below is a new one that
    // the caller frees, though not the widgets in it.
    GList* menus = gtk_menu_get_for_attach_widget(window);
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded and the condition is tested again below.
    EXPECT_NE(menus, nullptr);
    if (menus != nullptr) {
      GList* entries = gtk_container_get_children(GTK_CONTAINER(menus->data));
      // Activates the first and sole entry, which emits the same signal as a user's choice.
      gtk_menu_item_activate(GTK_MENU_ITEM(entries->data));
      g_list_free(entries);
    }
    const json pause =
        ok(app, "settings", kMenuNew, {{"kind", "MenuItem"}, {"options", {{"id", "pause"}}}});
    const json tray_menu =
        ok(app, "settings", kMenuNew, {{"kind", "Menu"}, {"options", {{"items", {pause["rid"]}}}}});
    // Neither an id nor an icon is given, so the tray is found again through the recorder's list
    // of builds.
    ok(app, "settings", kTrayNew, {{"menu", tray_menu["rid"]}});
    trays_->choose(last_built_tray(*trays_), "pause");
    return CommandReply(json(nullptr));
  });
  // Serves as the page's way back to the test: the page calls it with the id of the entry it was
  // told about.
  commands.add("get_settings", HandlerThread::Main,
               [&](const AppHandle& app, const CommandCall& call) {
                 // A report without "chosen" is stored as null, which makes the final comparison
                 // fail visibly.
                 chosen.push_back(call.args.value("chosen", json()));
                 // The second report ends the run. Should a menu event get lost, the watchdog ends
                 // it instead.
                 if (chosen.size() == 2) app.exit(0);
                 return CommandReply(json(nullptr));
               });
  AppBuilder builder;
  builder.invoke_handler(std::move(commands));
  run(std::move(builder));
  // The order counts as well: the window's menu is chosen from first, the tray's second.
  EXPECT_EQ(chosen, (std::vector<json>{"open", "pause"}));
}

}  // namespace
}  // namespace QuiloRuzorur::shell
