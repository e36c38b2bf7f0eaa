// The diagnostics commands in a real settings window under Xvfb, through the
// program's own command table and ShellDesktop: the page gets the report that
// the GTK clipboard then holds, and the path of the archive written into the
// temporary home. The file manager is missing on the test's private bus, so
// the reveal falls back to opening the folder, which a recording desktop
// entry (the default folder handler in the test's XDG folders) receives.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "quilo_app_config/generated_context.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/context.hpp"
#include "quilo_shell/app.hpp"

namespace QuiloRuzorur {
BuiltInAssets diagnostics_test_assets();  // the test page, embedded by the build
}

// GIO keeps process-lifetime allocations too in this test; the
// shared exemptions come with zavo_gui_test_env.
extern "C" const char* zavo_gui_test_extra_leaks();
extern "C" const char* zavo_gui_test_extra_leaks() { return "leak:libgio-2.0.so\n"; }

namespace QuiloRuzorur::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DiagnosticsWindow, ThePageGetsTheClipboardTextAndTheArchivePath) {
  char pattern[] = "/tmp/quilo-commands-gui-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path recorder = home / "record";
  const fs::path launched = home / "launched";
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + launched.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  write_file(home / "xdg-data/applications/zavo-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                 " %u\nMimeType=inode/directory;\n");
  write_file(home / "xdg-config/mimeapps.list",
             "[Default Applications]\ninode/directory=zavo-recorder.desktop\n");
  ::setenv("XDG_DATA_HOME", (home / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "xdg-config").c_str(), 1);
  fs::create_directories(home / "Downloads");
  write_file(home / "Library/Application Support/QuiloRuzorur/logs/quiloconnect.log", "log\n");
  // The private bus unsets DISPLAY (against X11 autolaunch): keep it.
  const char* display = std::getenv("DISPLAY");
  const std::string kept_display = display != nullptr ? display : "";
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  if (!kept_display.empty()) ::setenv("DISPLAY", kept_display.c_str(), 1);

  auto generated = generate_context(diagnostics_test_assets(), OriginPolicy::Development);
  ASSERT_TRUE(generated) << generated.error().text();
  auto& windows = generated->configuration.app.windows;
  ASSERT_FALSE(windows.empty());
  windows.resize(1);  // the settings window alone
  windows.at(0).page = AppPage{"index.html"};

  json seen;
  std::string clipboard;
  shell::CommandTable table = command_table(settings_commands(), shell_environment({}));
  table.add("get_status", shell::HandlerThread::Main,
            [&](const shell::AppHandle& app, const shell::CommandCall& call) {
              seen = call.args;
              gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
              clipboard = text != nullptr ? text : "<none>";
              g_free(text);
              app.exit(0);
              return shell::CommandReply(json(nullptr));
            });
  shell::AppBuilder builder;
  builder.manage(std::make_shared<context::AppContext>(settings::Settings::defaults()))
      .invoke_handler(std::move(table))
      .web_data_folder(home / "webkit");
  auto app = std::move(builder).build(std::move(*generated));
  ASSERT_TRUE(app) << app.error().text();
  const shell::AppHandle handle = app->handle();
  const guint watchdog = g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        ADD_FAILURE() << "the page did not report within 240 s";
        static_cast<shell::AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      const_cast<shell::AppHandle*>(&handle));
  const auto code = app->run();
  g_source_remove(watchdog);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0);

  ASSERT_TRUE(seen.contains("copied")) << seen.dump();
  const std::string report = seen["copied"].get<std::string>();
  EXPECT_EQ(report.rfind("Quilo Ruzorur \u2014 Diagnose\n", 0), 0u);
  EXPECT_EQ(clipboard, report);
  ASSERT_TRUE(seen.contains("archive")) << seen.dump();
  const fs::path archive = seen["archive"].get<std::string>();
  EXPECT_EQ(archive.parent_path(), home / "Downloads");
  EXPECT_EQ(archive.filename().string().rfind("quiloconnect-debug-", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(archive));
  // The reveal ended at the folder's default handler.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(launched).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(launched), (home / "Downloads").string() + "\n");

  g_test_dbus_down(bus);
  g_object_unref(bus);
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace QuiloRuzorur::commands
