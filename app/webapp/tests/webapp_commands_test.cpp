// The web application's commands as the dispatcher runs them: arguments read
// by the frame, the recording desktop as the windows, dialogs and
// notifications, and the threads they are plugged in on.
#include "quilo_ruzorur/webapp_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo_ruzorur/commands/testing/recording_desktop.hpp"

namespace QuiloRuzorur::bridge {
namespace {

using commands::testing::RecordingDesktop;
using nlohmann::json;

// Drives the plugged commands by name and checks both what they answer and what they do to the
// desktop. A call is looked up in the registry, its JSON arguments are parsed, and the handler
// runs directly on the test's own thread, whichever thread it is registered for. The recording
// desktop logs the operations in order, so a missing entry shows that a command stopped before
// that step. Windows exist only once a test adds them, and each test starts with new objects.
class WebAppCommandsTest : public ::testing::Test {
 protected:
  WebAppCommandsTest() {
    WebAppFacilities facilities;
    // Answering false sends the notification commands to the desktop, where they are recorded.
    facilities.native_notifications = [] { return false; };
    // Stands in for the platform's passkey call and always fails, with a message built from what
    // it was given. The arguments thus become visible in the command's reply, for example "create
    // {} anchored".
    facilities.passkey.run = [](int registration, const char* options, void* anchor,
                                zavo_passkey_cb callback, void* context) {
      const std::string seen = std::string(registration ? "create " : "get ") + options +
                               (anchor != nullptr ? " anchored" : " free");
      // The message points into the local string, which is valid only until this lambda returns,
      // so the callback has to be called here and not later.
      callback(context, nullptr, "failed", seen.c_str());
    };
    plug_webapp_commands(registry_, std::move(facilities));
  }

  // The window argument is the label of the calling window, not of the window a command acts on.
  // Malformed JSON in args makes the parser throw, which fails the test.
  commands::Reply call(const std::string& name, const std::string& args,
                       const std::string& window = "main") {
    const commands::CommandRegistry::Entry* entry = registry_.find(name);
    // A misspelt or unplugged name becomes an ordinary rejection, so it shows up as a text
    // mismatch instead of a null dereference.
    if (entry == nullptr) return commands::reject("not plugged");
    const json parsed = json::parse(args);
    const shell::CommandCall shell_call{name, parsed, window, "https://quilo.example/"};
    return entry->handler(
        commands::Invocation{name, parsed, context_, desktop_, shell_call, keychain_});
  }
  // Turns either outcome into one comparable string. A JSON string keeps its quotes in the dump,
  // so "granted" is expected with them, while a rejection starts with "error: ".
  std::string text(const commands::Reply& reply) {
    return reply ? reply->dump() : "error: " + reply.error();
  }

  commands::CommandRegistry registry_;
  context::AppContext context_{settings::Settings::defaults()};
  RecordingDesktop desktop_;
  settings::MemoryKeychain keychain_;
};

TEST_F(WebAppCommandsTest, AllFourteenArePluggedOnTheirThreads) {
  const std::vector<std::pair<std::string, shell::HandlerThread>> expected = {
      {"bridge_get_env", shell::HandlerThread::Main},
      {"bridge_get_domain", shell::HandlerThread::Main},
      {"bridge_save_domain", shell::HandlerThread::Main},
      {"bridge_clear_domain", shell::HandlerThread::Main},
      {"bridge_navigate_to", shell::HandlerThread::Main},
      {"bridge_set_badge", shell::HandlerThread::Main},
      {"bridge_show_notification", shell::HandlerThread::Blocking},
      {"bridge_notification_permission", shell::HandlerThread::Blocking},
      {"bridge_request_notification_permission", shell::HandlerThread::Blocking},
      {"bridge_share", shell::HandlerThread::Blocking},
      {"bridge_open_external", shell::HandlerThread::Blocking},
      {"bridge_pick_image", shell::HandlerThread::Blocking},
      {"bridge_passkey_create", shell::HandlerThread::Blocking},
      {"bridge_passkey_get", shell::HandlerThread::Blocking},
  };
  for (const auto& [name, thread] : expected) {
    const auto* entry = registry_.find(name);
    // Has to be an ASSERT, because the next line dereferences the entry.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->thread, thread) << name;
  }
}

// The value 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is
// refused as an invalid value; 1.5 is refused by its type.
TEST_F(WebAppCommandsTest, BadgeCountsMustBeSigned64BitIntegers) {
  desktop_.add_window("main");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"count":1})", "true"},
      {R"({"count":12345})", "true"},
      {R"({"count":0})", "true"},
      {R"({"count":-3})", "true"},
      {R"({"count":1.5})",
       "error: invalid args `count` for command `bridge_set_badge`: invalid type: floating point "
       "`1.5`, expected i64"},
      {R"({"count":9223372036854775808})",
       "error: invalid args `count` for command `bridge_set_badge`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
  };
  for (const auto& [args, reply] : cases) {
    EXPECT_EQ(text(call("bridge_set_badge", args)), reply) << args;
  }
  // Six calls leave only four pairs of entries: the two refused counts never got as far as asking
  // for the window. Zero and -3 both clear the badge.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"has_window main", "set_main_badge 1",
                                                        "has_window main", "set_main_badge 12345",
                                                        "has_window main", "set_main_badge none",
                                                        "has_window main", "set_main_badge none"}));
}

TEST_F(WebAppCommandsTest, NavigationAndBadgeGoToMainOnlyWhenItExists) {
  // Although "login" is calling, the command asks for "main". Without that window it answers true
  // and does nothing more.
  EXPECT_EQ(text(call("bridge_navigate_to", R"({"url":"https://quilo.example/x"})", "login")),
            "true");
  EXPECT_EQ(text(call("bridge_set_badge", R"({"count":3})", "settings")), "true");
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"has_window main", "has_window main"}));

  desktop_.add_window("main");
  desktop_.clear_calls();
  // The address is loaded in its normalised form, with scheme and host in lower case and the path
  // unchanged.
  EXPECT_EQ(text(call("bridge_navigate_to", R"({"url":"HTTPS://Quilo.Example/x"})", "settings")),
            "true");
  // The window is looked up before the scheme is judged, which accounts for the second "has_window
  // main" in the log with no navigation after it.
  EXPECT_EQ(text(call("bridge_navigate_to", R"({"url":"file:///etc/passwd"})")),
            "error: refusing to open 'file' URL");
  // An argument of the wrong type is rejected before the handler looks for the window, so this
  // call leaves no entry.
  EXPECT_EQ(text(call("bridge_navigate_to", R"({"url":7})")),
            "error: invalid args `url` for command `bridge_navigate_to`: invalid type: integer "
            "`7`, expected a string");
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"has_window main", "navigate_main https://quilo.example/x",
                                      "has_window main"}));
}

TEST_F(WebAppCommandsTest, WithoutNativeNotificationsTheDesktopShowsThem) {
  EXPECT_EQ(text(call("bridge_show_notification",
                      R"({"title":"T","body":"B","url":"https://q.example/"})")),
            "true");
  // A required key that is absent gets a different text from one with a wrong type, and nothing is
  // shown.
  EXPECT_EQ(text(call("bridge_show_notification", R"({"title":"T"})")),
            "error: invalid args `body` for command `bridge_show_notification`: command "
            "bridge_show_notification missing required key body");
  // The desktop logs the attempt even though it fails, so the log ends up with two notifications,
  // one from the first call and one from this one.
  desktop_.fail_notifications("no session bus");
  EXPECT_EQ(text(call("bridge_show_notification", R"({"title":"T","body":"B","url":null})")),
            "error: no session bus");
  // Both permission commands answer without touching the desktop.
  EXPECT_EQ(text(call("bridge_notification_permission", "{}")), R"("granted")");
  EXPECT_EQ(text(call("bridge_request_notification_permission", "{}")), R"("granted")");
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"show_notification T|B", "show_notification T|B"}));
}

TEST_F(WebAppCommandsTest, ShareAndOpenExternalUseClipboardOpenerAndDesktop) {
  // The text comes before the address, separated by a line break. With title null, the
  // application's name heads the confirmation.
  EXPECT_EQ(
      text(call("bridge_share", R"({"url":"https://q.example/","text":"Sieh","title":null})")),
      R"({"success":true,"method":"clipboard"})");
  EXPECT_EQ(desktop_.clipboard(), "Sieh\nhttps://q.example/");
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"write_clipboard Sieh\nhttps://q.example/",
                                      "show_notification Quilo Ruzorur|Link in die Zwischenablage "
                                      "kopiert"}));
  // From here the log has to stay empty until an address is opened, which also shows that sharing
  // only a title touches neither clipboard nor notifications.
  desktop_.clear_calls();
  EXPECT_EQ(text(call("bridge_share", R"({"title":"x"})")),
            R"({"success":false,"error":"No content"})");

  EXPECT_EQ(text(call("bridge_open_external", R"({"url":"HTTPS://Q.example"})")), "true");
  EXPECT_EQ(text(call("bridge_open_external", R"({"url":"javascript:x"})")),
            "error: refusing to open 'javascript' URL");
  // The refused scheme never reaches the opener.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{"open_url https://q.example/"}));
}

TEST_F(WebAppCommandsTest, PickImageAsksForImagesAndReadsThePick) {
  char pattern[] = "/tmp/zpick-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path picked = std::filesystem::path(pattern) / "Photo.JPG";
  std::ofstream(picked) << "hi";

  // One path stands for a pick, an empty list for a cancelled dialog and an error for a dialog
  // that broke off. The answer is set before each call that opens one.
  desktop_.answer_dialog(std::vector<std::string>{picked.string()});
  EXPECT_EQ(text(call("bridge_pick_image", R"({"source":"camera"})")),
            R"({"success":true,"base64":"aGk=","mimeType":"image/jpeg"})");
  desktop_.answer_dialog(std::vector<std::string>{});
  EXPECT_EQ(text(call("bridge_pick_image", R"({"source":null})")),
            R"({"success":false,"error":"cancelled"})");
  // The desktop's own text, "no display", does not reach the reply; the page gets a fixed message.
  desktop_.answer_dialog(zavo_core::fail(zavo_core::error::Error::other("no display")));
  EXPECT_EQ(text(call("bridge_pick_image", "{}")),
            R"({"success":false,"error":"dialog closed unexpectedly"})");
  // The source may be a string, null or absent, but not a number. This call is rejected before a
  // dialog opens.
  EXPECT_EQ(text(call("bridge_pick_image", R"({"source":1})")),
            "error: invalid args `source` for command `bridge_pick_image`: invalid type: integer "
            "`1`, expected a string");
  const std::string asked =
      "show_open_dialog Bild auswählen [Bilder png jpg jpeg gif webp bmp tif tiff heic heif avif "
      "svg]";
  // Four calls, three dialogs, all the same: the source "camera" changes nothing about the
  // request.
  EXPECT_EQ(desktop_.calls(), (std::vector<std::string>{asked, asked, asked}));
  std::filesystem::remove_all(pattern);
}

// Only "login" is added as a window. A passkey call from there receives a native anchor, while one
// from "main" still runs, but without an anchor.
TEST_F(WebAppCommandsTest, PasskeysRunOverTheCallingWindow) {
  desktop_.add_window("login");
  EXPECT_EQ(text(call("bridge_passkey_create", R"({"options":"{}"})", "login")),
            R"({"success":false,"error":"failed","message":"create {} anchored"})");
  EXPECT_EQ(text(call("bridge_passkey_get", R"({"options":"[]"})", "main")),
            R"({"success":false,"error":"failed","message":"get [] free"})");
  // The options have to arrive as a JSON text inside a string. An object is rejected before the
  // native window is looked up, so the log has only two entries.
  EXPECT_EQ(text(call("bridge_passkey_get", R"({"options":{}})", "main")),
            "error: invalid args `options` for command `bridge_passkey_get`: invalid type: map, "
            "expected a string");
  EXPECT_EQ(desktop_.calls(),
            (std::vector<std::string>{"native_toplevel login", "native_toplevel main"}));
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
