// The desktop's status-notifier trays on a private session bus, with the
// icon files in a runtime folder of the test's own (set before GLib reads
// it): trays that change icons or go take their files along.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/tray.hpp"
#include "zavo_testing/private_session_bus.hpp"

namespace QuiloRuzorur {
BuiltInAssets shell_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::shell {
namespace {

namespace fs = std::filesystem;

std::size_t file_count(const fs::path& folder) {
  std::error_code ignored;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    count += entry.is_regular_file();
  return count;
}

RgbaImage pixel(std::uint8_t red) { return RgbaImage{1, 1, {red, 0, 0, 255}}; }

Menu menu_of(std::string label) { return Menu{{MenuItem{MenuItemKind::Item, "open", label}}}; }

void count_critical(const gchar*, GLogLevelFlags, const gchar* message, gpointer count) {
  ADD_FAILURE() << "GTK: " << message;
  ++*static_cast<int*>(count);
}

TEST(StatusNotifierTrayTest, TraysThatChangeTheirIconOrGoTakeTheirIconFilesAlong) {
  const fs::path folder =
      fs::temp_directory_path() / ("quilo-status-notifier-" + std::to_string(::getpid()));
  fs::create_directories(folder / "run");
  fs::permissions(folder / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
  const zavo_testing::PrivateSessionBus bus("", {}, folder / "address");
  ASSERT_TRUE(bus.started()) << bus.failure();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const fs::path icons = folder / "run" / "quilo-ruzorur-tray";

  auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().text();
  context->configuration.app.windows.clear();
  AppBuilder builder;
  builder.web_data_folder(folder / "webkit").setup([&](const AppHandle& app) {
    auto trays = status_notifier_trays();
    auto first = trays->build(app, TrayBuilder{"first", "Erster", pixel(1), false, {}, {}, {}});
    auto second = trays->build(app, TrayBuilder{"second", "Zweiter", pixel(1), false, {}, {}, {}});
    EXPECT_TRUE(first && second);
    EXPECT_EQ(file_count(icons), 1u);  // one image, one file
    if (first && second) {
      EXPECT_TRUE((*first)->set_icon(pixel(2)));
      EXPECT_EQ(file_count(icons), 2u);  // the old image is still the second's
      EXPECT_TRUE(trays->remove("second"));
      EXPECT_EQ(file_count(icons), 1u);
      EXPECT_EQ(trays->tray_by_id("second"), nullptr);
      // A handle of a removed tray changes nothing and fails nothing.
      EXPECT_TRUE((*second)->set_icon(pixel(3)));
      EXPECT_TRUE((*second)->set_title("weg"));
      EXPECT_EQ(file_count(icons), 1u);
      EXPECT_TRUE((*first)->set_title("3 Dateien"));
      // The indicator drops the menu it held when it gets a new one, so the
      // tray must not destroy the old menu through a pointer of its own.
      int criticals = 0;
      const guint handler =
          g_log_set_handler("Gtk", G_LOG_LEVEL_CRITICAL, count_critical, &criticals);
      for (const char* label : {"Eins", "Zwei", "Drei"}) {
        EXPECT_TRUE((*first)->set_menu(menu_of(label)));
        // What the menu's export does later, on the loop, happens in between.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
      }
      g_log_remove_handler("Gtk", handler);
      EXPECT_EQ(criticals, 0);
      EXPECT_TRUE((*first)->set_visible(false));
      EXPECT_TRUE(trays->remove("first"));
      EXPECT_EQ(file_count(icons), 0u);
      // The id is free again.
      EXPECT_TRUE(trays->build(app, TrayBuilder{"first", "", pixel(4), false, {}, {}, {}}));
      EXPECT_TRUE(trays->remove("first"));
    }
    app.exit(0);
    return zavo_core::Result<void>{};
  });
  auto app = std::move(builder).build(std::move(*context));
  ASSERT_TRUE(app) << app.error().text();
  auto code = app->run();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace QuiloRuzorur::shell
