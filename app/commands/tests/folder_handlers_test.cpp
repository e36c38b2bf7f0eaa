// The diagnostics, folder, file-provider and link commands as the dispatcher
// runs them: arguments read by the frame, bodies answered as JSON or as the
// rejection text, the desktop recorded.
#include <nlohmann/json.hpp>

#include "diagnostics_fixture.hpp"
#include "quilo_ruzorur/commands/table.hpp"
#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"
#include "quilo_ruzorur/testing/recording_file_provider.hpp"

namespace QuiloRuzorur::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Looks commands up by name in the registry and runs their handlers with JSON arguments, so the
// argument checks are tested along with the command bodies.
class HandlersTest : public testing::CommandsTest {
 protected:
  // The members below are already initialised when this body runs, so port_ can be installed here.
  // The default settings have no active account, which the file-provider tests rely on.
  HandlersTest() {
    make_context(settings::Settings::defaults());
    context::install_file_provider(port_);
  }

  // The arguments go in twice, in the invocation and in the shell call it carries. A name missing
  // from the registry is answered as a rejection, so a test sees a text and not a crash.
  Reply call(const std::string& name, json args = json::object()) {
    const CommandRegistry::Entry* entry = registry_.find(name);
    if (entry == nullptr) return reject("not plugged");
    const shell::CommandCall shell_call{name, args, "settings", "quilo://localhost/index.html"};
    return entry->handler(Invocation{name, args, *context_, desktop_, shell_call, keychain_});
  }

  CommandRegistry registry_ = settings_commands();
  testing::RecordingDesktop desktop_;
  settings::MemoryKeychain keychain_;
  std::shared_ptr<context::testing::RecordingFileProvider> port_ =
      std::make_shared<context::testing::RecordingFileProvider>();
};

TEST_F(HandlersTest, ArgumentsAndRefusalsReachThePageAsText) {
  EXPECT_EQ(
      call("set_sync_root").error(),
      "invalid args `path` for command `set_sync_root`: command set_sync_root missing required key "
      "path");
  // A value of the wrong type is told apart from a missing key: the text names the type and value
  // found.
  EXPECT_EQ(call("set_sync_root", {{"path", 7}}).error(),
            "invalid args `path` for command `set_sync_root`: invalid type: integer `7`, "
            "expected a string");
  EXPECT_EQ(call("set_sync_root", {{"path", std::string("/a\0b", 4)}}).error(),
            "invalid path: contains a NUL byte");
  // Commands without a result answer JSON null, which the page can tell from a rejection.
  EXPECT_EQ(call("set_sync_root", {{"path", (home_ / "Neu").string()}}),
            nlohmann::ordered_json(nullptr));
  EXPECT_EQ(context_->settings.get().sync_root, home_ / "Neu");

  EXPECT_EQ(
      call("open_external", {{"url", nullptr}}).error(),
      "invalid args `url` for command `open_external`: invalid type: null, expected a string");
  EXPECT_EQ(call("open_external", {{"url", "file:///etc/passwd"}}).error(),
            "refusing to open 'file' URL");
  EXPECT_EQ(call("open_external", {{"url", "https://quilo.example/"}}),
            nlohmann::ordered_json(nullptr));
  EXPECT_EQ(call("open_web_app"), nlohmann::ordered_json(nullptr));
  // The refused URL and the rejected arguments leave no entry; the two accepted calls appear in
  // their order.
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"open_url https://quilo.example/", "open_main_window"}));

  EXPECT_EQ(call("fileprovider_register").error(), "no active account");
  EXPECT_EQ(call("fileprovider_remove").error(), "no active account");
  // Status answers normally where register and remove refuse for want of an active account.
  EXPECT_EQ(call("fileprovider_status")->dump(),
            R"({"kind":"fileprovider","registered":false,"supported":true})");
}

TEST_F(HandlersTest, DiagnosticsGoToTheClipboardAndIntoTheArchive) {
  const auto text = call("diagnostics_text");
  ASSERT_TRUE(text && text->is_string());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text->get<std::string>().rfind("Quilo Ruzorur \u2014 Diagnose\n", 0), 0u);

  const auto copied = call("copy_diagnostics");
  ASSERT_TRUE(copied && copied->is_string());
  // The page gets the same text that was put on the clipboard, but a clipboard failure turns the
  // whole answer into an error.
  EXPECT_EQ(desktop_.clipboard(), copied->get<std::string>());
  desktop_.fail_clipboard("no clipboard: no display");
  EXPECT_EQ(call("copy_diagnostics").error(), "no clipboard: no display");

  fs::create_directories(home_ / "Downloads");
  desktop_.clear_calls();
  // Showing the finished archive is an extra step: its failure must not hide the path of a file
  // that was already written.
  desktop_.fail_opener("file manager gone");
  const auto archive = call("create_debug_archive");
  ASSERT_TRUE(archive && archive->is_string()) << (archive ? archive->dump() : archive.error());
  const std::string path = archive->get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), home_ / "Downloads");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(desktop_.calls(), std::vector<std::string>{"reveal_item " + path});

  fs::remove_all(home_ / "Downloads");
  // The missing folder is not created; the system's reason is appended to the German text.
  EXPECT_EQ(call("create_debug_archive").error(),
            "Archiv konnte nicht erstellt werden: No such file or directory");
}

TEST_F(HandlersTest, PlatformWaitsRunOnTheBlockingPool) {
  // These commands may wait for the platform, so their entries must name the blocking pool.
  for (const char* name : {"open_sync_folder", "fileprovider_status", "fileprovider_register",
                           "fileprovider_remove"}) {
    ASSERT_NE(registry_.find(name), nullptr) << name;
    EXPECT_EQ(registry_.find(name)->thread, shell::HandlerThread::Blocking) << name;
  }
  // For these the test asks just that they are in the table; their thread is left open.
  for (const char* name : {"diagnostics_text", "copy_diagnostics", "create_debug_archive",
                           "set_sync_root", "open_external", "open_web_app"}) {
    ASSERT_NE(registry_.find(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace QuiloRuzorur::commands
