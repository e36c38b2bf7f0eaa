// The clipboard facility on a real display (Xvfb). The display's clipboard is
// shared by every test that runs on it at the same time, so the tests that
// write it hold the CTest resource lock "x_clipboard".
#include "quilo_shell/clipboard.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/main_thread.hpp"

namespace QuiloRuzorur {
BuiltInAssets shell_test_assets();  // the test page, embedded by the build
}

namespace QuiloRuzorur::shell {
namespace {

TEST(Clipboard, TextWrittenFromAWorkerIsWhatTheDisplayHolds) {
  auto context = generate_context(shell_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(context) << context.error().text();
  context->configuration.app.windows.clear();
  const std::filesystem::path web_data =
      std::filesystem::temp_directory_path() / ("quilo-clipboard-" + std::to_string(::getpid()));

  const std::string text = "Quilo Ruzorur \u2014 Diagnose\nZeile 2: \u00e4\u00f6\n";
  std::thread worker;
  std::string held;
  bool written = false;
  AppBuilder builder;
  builder.web_data_folder(web_data).setup([&](const AppHandle& app) {
    worker = std::thread([&, app] {
      written = static_cast<bool>(write_clipboard_text(text));
      (void)run_on_main_wait([&] {
        gchar* now = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        held = now != nullptr ? now : "<none>";
        g_free(now);
      });
      app.exit(0);
    });
    return zavo_core::Result<void>{};
  });
  auto app = std::move(builder).build(std::move(*context));
  ASSERT_TRUE(app) << app.error().text();
  const auto code = app->run();
  worker.join();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(held, text);
  // With the shell gone the write fails instead of blocking.
  std::thread late([] { EXPECT_FALSE(write_clipboard_text("x")); });
  late.join();
  std::filesystem::remove_all(web_data);
}

}  // namespace
}  // namespace QuiloRuzorur::shell
