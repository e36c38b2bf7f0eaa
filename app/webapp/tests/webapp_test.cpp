// The web application's command bodies against recording stand-ins of the
// desktop: environment, the stored domain in a real settings file, navigation
// and badge, both notification paths, share, external links and passkeys.
#include "quilo_ruzorur/webapp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo_app_config/build_constants.hpp"
#include "quilo_ruzorur/notifications.hpp"
#include "zavo_core/version.hpp"

namespace QuiloRuzorur::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using zavo_core::Result;

std::string reply_text(const Reply& reply) {
  return reply ? reply->dump() : "error: " + reply.error();
}

// Comparing the dumped text fixes the order of the keys too. The development flag and the version
// come from the build's constants, so the test holds for either kind of build.
TEST(BridgeEnv, FixedValuesInOrder) {
  EXPECT_EQ(get_env().dump(), std::string(R"({"is_dev":)") +
                                  (build::kDevelopmentBuild ? "true" : "false") +
                                  R"(,"platform":"macos","version":")" +
                                  std::string(zavo_core::version::kVersionText) + "\"}");
}

// A settings file in a fresh home folder with two accounts, "b" active.
class DomainTest : public ::testing::Test {
 protected:
  DomainTest() {
    char pattern[] = "/tmp/zdom-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // HOME is pointed at this folder on the next line, before any settings are saved or loaded, so
    // that the tests work on a file of their own.
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    settings::Settings initial = settings::Settings::defaults();
    // Account "a" has a domain and "b" has none. A save that went to the wrong account would
    // therefore show in the file.
    settings::AccountSettings a;
    a.id = "a";
    a.web_domain = "a.example";
    settings::AccountSettings b;
    b.id = "b";
    initial.accounts = {a, b};
    initial.active_account = "b";
    initial.apply_active_account();
    // Built only after the accounts are in place, because the context takes its starting settings
    // from here; hence the pointer instead of a plain member.
    context_ = std::make_unique<context::AppContext>(initial);
  }
  ~DomainTest() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The file as the next start reads it: top level, then account "b".
  std::pair<std::optional<std::string>, std::optional<std::string>> reloaded() {
    // Loads afresh from the file and does not consult context_, so a change that was made only in
    // memory would be missed here.
    const settings::Settings loaded = settings::Settings::load();
    // Stays empty when "b" has no domain, and also when the file has no such account.
    std::optional<std::string> account;
    for (const auto& entry : loaded.accounts) {
      if (entry.id == "b") account = entry.web_domain;
    }
    return {loaded.web_domain, account};
  }

  fs::path home_;
  std::unique_ptr<context::AppContext> context_;
};

TEST_F(DomainTest, SavedAndClearedDomainsOutlastARestart) {
  EXPECT_EQ(get_domain(*context_).dump(), "null");

  // The domain is kept exactly as given, with its blanks and capitals, and written both at the top
  // level and to the active account.
  EXPECT_EQ(reply_text(save_domain(*context_, " Quilo.Example ")), "true");
  EXPECT_EQ(get_domain(*context_).dump(), R"(" Quilo.Example ")");
  EXPECT_EQ(reloaded(),
            std::make_pair(std::optional(" Quilo.Example "s), std::optional(" Quilo.Example "s)));

  // An empty domain is a stored value of its own: it reads back as "" and not as null. Only
  // clearing gives null.
  EXPECT_EQ(reply_text(save_domain(*context_, "")), "true");
  EXPECT_EQ(get_domain(*context_).dump(), R"("")");
  EXPECT_EQ(reloaded(), std::make_pair(std::optional(""s), std::optional(""s)));

  EXPECT_EQ(reply_text(clear_domain(*context_)), "true");
  EXPECT_EQ(get_domain(*context_).dump(), "null");
  EXPECT_EQ(reloaded(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  // The other account keeps its own domain.
  for (const auto& entry : settings::Settings::load().accounts) {
    if (entry.id == "a") {
      EXPECT_EQ(entry.web_domain, "a.example");
    }
  }
}

TEST_F(DomainTest, AFailedSaveRejectsAndKeepsTheChangeInMemory) {
  // A file where the settings folder's parent should be: the folder cannot be made.
  fs::create_directories(home_ / "Library");
  std::ofstream(home_ / "Library" / "Application Support") << "x";
  const Reply reply = save_domain(*context_, "quilo.example");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  // The rejection reports the failed write but does not undo the change, so the running
  // application goes on with the new domain.
  EXPECT_EQ(get_domain(*context_).dump(), R"("quilo.example")");
}

TEST(Navigation, OnlyWebAddressesLoadInMain) {
  struct Case {
    std::string url;
    std::string reply;
    // The address the loader should receive, or nothing when the loader must not be called.
    std::optional<std::string> loaded;
  };
  const std::vector<Case> cases = {
      {"HTTPS://Quilo.Example/a?b", "true", "https://quilo.example/a?b"},
      {"http://127.0.0.1:8787/x", "true", "http://127.0.0.1:8787/x"},
      {"javascript:alert(1)", "error: refusing to open 'javascript' URL", std::nullopt},
      {"file:///etc/passwd", "error: refusing to open 'file' URL", std::nullopt},
      {"data:text/html,<b>x</b>", "error: refusing to open 'data' URL", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> loads;
    // The second argument says whether the window "main" exists. The lambda takes the place of
    // loading and records the address it gets.
    const Reply reply = navigate_to(c.url, true, [&](const std::string& url) -> Result<void> {
      loads.push_back(url);
      return {};
    });
    EXPECT_EQ(reply_text(reply), c.reply) << c.url;
    EXPECT_EQ(loads, c.loaded ? std::vector{*c.loaded} : std::vector<std::string>{}) << c.url;
  }

  // A bare host is no absolute URL: the parser's text.
  const Reply bare = navigate_to("quilo.example", true, [](const std::string&) -> Result<void> {
    ADD_FAILURE() << "loaded";
    return {};
  });
  ASSERT_FALSE(bare);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the parser's message is left open.
  EXPECT_EQ(bare.error().rfind("bad url", 0), 0u) << bare.error();

  // Without a window "main" nothing happens, whatever the address.
  EXPECT_EQ(reply_text(navigate_to("javascript:x", false, nullptr)), "true");
  // An error from the loader itself rejects the command with its text.
  EXPECT_EQ(reply_text(navigate_to("https://x.example/", true,
                                   [](const std::string&) {
                                     return Result<void>(zavo_core::fail(
                                         zavo_core::error::Error::other("window main is closed")));
                                   })),
            "error: window main is closed");
}

// Counts above zero are passed on unchanged, up to the largest 64-bit value. Zero and below become
// an empty value, which stands for no badge.
TEST(Badge, PositiveCountsShowAndTheRestClear) {
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> cases = {
      {1, 1},
      {12345, 12345},
      {0, std::nullopt},
      {-3, std::nullopt},
      {INT64_MAX, INT64_MAX},
      {INT64_MIN, std::nullopt}};
  for (const auto& [count, shown] : cases) {
    // Holds optionals, so that one call with an empty value differs from no call at all: a count
    // of 0 has to give one empty entry.
    std::vector<std::optional<std::int64_t>> set;
    EXPECT_EQ(reply_text(set_badge(count, true,
                                   [&](std::optional<std::int64_t> value) {
                                     set.push_back(value);
                                     return Result<void>{};
                                   })),
              "true");
    EXPECT_EQ(set, std::vector{shown}) << count;
  }
  // Without the window the setter is not called, so a null one does no harm.
  EXPECT_EQ(reply_text(set_badge(3, false, nullptr)), "true");
}

TEST(Share, BlankIsUnicodeWhiteSpace) {
  // Among the blank cases are the ideographic space U+3000, the next-line control U+0085 and the
  // line separator U+2028. The zero-width space U+200B lacks Unicode's white space property
  // despite its name. The byte c2 alone is the first half of characters such as U+0085, which is
  // written c2 85.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},       {" \t\r\n", true},      {"\u3000", true},  {"\u0085", true},
      {"\u000b", true}, {"\u00a0\u2028", true}, {"\u200b", false}, {" a ", false},
      {"\xc2", false},  // a broken sequence is content, not white space
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << text;
}

// Plays both the clipboard and the notification service. A clipboard error leaves nothing
// recorded, whereas a notification is recorded even when it then reports an error.
struct Desk {
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::optional<std::string> clipboard_error;
  std::optional<std::string> notification_error;

  // The lambdas hold a pointer to this object, so it has to outlive the call to share.
  ShareFacilities facilities() {
    return {[this](const std::string& text) -> Result<void> {
              if (clipboard_error) {
                return zavo_core::fail(zavo_core::error::Error::other(*clipboard_error));
              }
              clipboard.push_back(text);
              return {};
            },
            [this](const std::string& title, const std::string& body) {
              notifications.emplace_back(title, body);
              // An empty value means that the notification was shown.
              return notification_error;
            }};
  }
};

TEST(Share, ClipboardTextAndConfirmation) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt url, text, title;
    std::string reply;
    std::vector<std::string> clipboard;
    std::vector<std::pair<std::string, std::string>> notifications;
  };
  const std::string ok = R"({"success":true,"method":"clipboard"})";
  // Blank parts are left out, but a part that is used keeps its own blanks, as the address with a
  // space at each end shows. The confirmation speaks of a link as soon as an address was copied.
  // An empty title is used as it is; only an absent one is replaced by the application's name.
  const std::vector<Case> cases = {
      {"  \u3000",
       "word",
       std::nullopt,
       ok,
       {"word"},
       {{"Quilo Ruzorur", "In die Zwischenablage kopiert"}}},
      {" https://q.example/x ",
       std::nullopt,
       "T",
       ok,
       {" https://q.example/x "},
       {{"T", "Link in die Zwischenablage kopiert"}}},
      {"https://q.example/",
       "Schau mal",
       "",
       ok,
       {"Schau mal\nhttps://q.example/"},
       {{"", "Link in die Zwischenablage kopiert"}}},
      {std::nullopt,
       std::nullopt,
       "only a title",
       R"({"success":false,"error":"No content"})",
       {},
       {}},
      {"\u0085", "\u2029 ", std::nullopt, R"({"success":false,"error":"No content"})", {}, {}},
      {"\u200b",
       std::nullopt,
       std::nullopt,
       ok,
       {"\u200b"},
       {{"Quilo Ruzorur", "Link in die Zwischenablage kopiert"}}},
  };
  for (const Case& c : cases) {
    // A new one for each case, because the expected lists hold only that case's entries.
    Desk desk;
    EXPECT_EQ(share(c.url, c.text, c.title, desk.facilities()).dump(), c.reply);
    EXPECT_EQ(desk.clipboard, c.clipboard);
    EXPECT_EQ(desk.notifications, c.notifications);
  }
}

// The order matters here: the text is copied first, and the confirmation follows only if that
// worked. Once the text is on the clipboard the share counts as done, so a failed confirmation
// does not change the reply.
TEST(Share, ClipboardFailureSkipsTheNotificationAndANotificationFailureIsIgnored) {
  Desk broken;
  broken.clipboard_error = "no clipboard";
  EXPECT_EQ(share("https://q.example/", std::nullopt, std::nullopt, broken.facilities()).dump(),
            R"({"success":false,"error":"no clipboard"})");
  EXPECT_TRUE(broken.notifications.empty());

  Desk quiet;
  quiet.notification_error = "no service";
  EXPECT_EQ(share(std::nullopt, "t", std::nullopt, quiet.facilities()).dump(),
            R"({"success":true,"method":"clipboard"})");
  EXPECT_EQ(quiet.clipboard, std::vector{"t"s});
}

TEST(OpenExternal, OnlyHttpAndHttpsReachTheOpener) {
  struct Case {
    std::string url;
    std::string reply;
    // The address handed to the opener, or nothing when the scheme is refused before that.
    std::optional<std::string> opened;
  };
  // The first address arrives in lower case and with the "/" that an empty path becomes. The query
  // and fragment of the second one stay as they are, and even mailto is refused.
  const std::vector<Case> cases = {
      {"HTTPS://Quilo.Example", "true", "https://quilo.example/"},
      {"http://q.example/a?b#c", "true", "http://q.example/a?b#c"},
      {"mailto:a@b.example", "error: refusing to open 'mailto' URL", std::nullopt},
      {"file:///etc/passwd", "error: refusing to open 'file' URL", std::nullopt},
      {"javascript:alert(1)", "error: refusing to open 'javascript' URL", std::nullopt},
      {"data:,x", "error: refusing to open 'data' URL", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> opened;
    const Reply reply = open_external(c.url, [&](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return {};
    });
    EXPECT_EQ(reply_text(reply), c.reply) << c.url;
    EXPECT_EQ(opened, c.opened ? std::vector{*c.opened} : std::vector<std::string>{});
  }
  // A bare host fails in the parser, so the opener must not be reached; the failure inside the
  // lambda would show it.
  const Reply bare = open_external("quilo.example", [](const std::string&) -> Result<void> {
    ADD_FAILURE() << "opened";
    return {};
  });
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().rfind("bad url", 0), 0u) << bare.error();
  // For an accepted address the opener's own error becomes the rejection.
  EXPECT_EQ(reply_text(open_external("https://q.example/",
                                     [](const std::string&) {
                                       return Result<void>(zavo_core::fail(
                                           zavo_core::error::Error::other("xdg-open failed")));
                                     })),
            "error: xdg-open failed");
}

// --- notifications: the native functions stand in for the service ---

struct NativeShow {
  std::string title, body;
  // Empty for a null pointer, which is not the same as an address that is an empty string.
  std::optional<std::string> url;
};
std::vector<NativeShow> native_shows;
// When set, the text that fake_show reports as the failure; when empty, the notification counts as
// posted.
std::optional<std::string> native_error;
int32_t native_state = 0;
int native_permission_calls = 0;
// Makes fake_show give up its context without ever calling back.
bool native_drops = false;

// Posts nothing and answers at once, before it returns. The context is handed over with the call,
// and each path ends it in one way only: through the callback or by discarding it.
void fake_show(const char* title, const char* body, const char* url, zavo_notif_show_cb callback,
               void* context) {
  // Copies the strings, since the pointers belong to the caller and the tests read these entries
  // after the call is over.
  native_shows.push_back({title, body, url ? std::optional<std::string>(url) : std::nullopt});
  if (native_drops) {
    // Releases the context without an answer, which show_notification reports as "notification
    // callback dropped".
    notifications::discard_show_context(context);
    return;
  }
  callback(context, native_error ? native_error->c_str() : nullptr);
}
// Serves both for reading and for requesting the permission. The counter lets a test show that
// neither was called.
void fake_permission(zavo_notif_permission_cb callback, void* context) {
  ++native_permission_calls;
  callback(context, native_state);
}

class NotificationTest : public ::testing::Test {
 protected:
  NotificationTest() {
    // The fakes' state is global and would otherwise carry over from the test before.
    native_shows.clear();
    native_error.reset();
    native_state = 0;
    native_permission_calls = 0;
    native_drops = false;
    notifications::NativeFunctions functions;
    // Reports native notifications as supported; which path a test takes is decided by the
    // argument of paths().
    functions.supported = [] { return int32_t{1}; };
    functions.show = fake_show;
    functions.permission_state = fake_permission;
    functions.request_permission = fake_permission;
    notifications::install_native_functions(functions);
  }
  // Puts an empty set of functions in place, so that the fakes are not left installed for later
  // tests.
  ~NotificationTest() override { notifications::install_native_functions({}); }

  // Selects the native path or the plain one. The second lambda records what the plain path shows
  // in this fixture, so the result must not be used after the test has ended.
  NotificationPaths paths(bool native) {
    return {[native] { return native; },
            [this](const std::string& title, const std::string& body) {
              plain.emplace_back(title, body);
              return plain_error;
            }};
  }

  std::vector<std::pair<std::string, std::string>> plain;
  // When set, the plain path fails with this text, although the notification is still recorded.
  std::optional<std::string> plain_error;
};

TEST_F(NotificationTest, NativePathPostsTitleBodyAndUrl) {
  EXPECT_EQ(reply_text(show_notification("T", "B", "https://q.example/", paths(true))), "true");
  EXPECT_EQ(reply_text(show_notification("T", "B", std::nullopt, paths(true))), "true");
  // An empty address is passed on as an empty string and not turned into a null pointer.
  EXPECT_EQ(reply_text(show_notification("T", "B", "", paths(true))), "true");
  ASSERT_EQ(native_shows.size(), 3u);
  EXPECT_EQ(native_shows[0].url, "https://q.example/");
  EXPECT_EQ(native_shows[1].url, std::nullopt);
  EXPECT_EQ(native_shows[2].url, "");
  EXPECT_TRUE(plain.empty());
}

TEST_F(NotificationTest, NativePathNulBytesAreFoundTitleFirst) {
  struct Case {
    std::string title, body;
    std::optional<std::string> url;
    std::string index;
  };
  const std::vector<Case> cases = {
      {"abc\0d"s, "b", std::nullopt, "3"},
      {"ok", "\0"s, std::nullopt, "0"},
      {"ab\0"s, "\0\0"s, "\0"s, "2"},
      {"t", "b", "https://x/\0"s, "10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_text(show_notification(c.title, c.body, c.url, paths(true))),
              "error: nul byte found in provided data at position: " + c.index);
  }
  EXPECT_TRUE(native_shows.empty());
}

TEST_F(NotificationTest, NativeFailuresRejectWithTheirText) {
  native_error = "Notifications are not allowed for this application";
  EXPECT_EQ(reply_text(show_notification("T", "B", std::nullopt, paths(true))),
            "error: Notifications are not allowed for this application");
  // The error is cleared first, so that the next rejection can come only from the dropped
  // callback.
  native_error.reset();
  native_drops = true;
  EXPECT_EQ(reply_text(show_notification("T", "B", std::nullopt, paths(true))),
            "error: notification callback dropped");
}

TEST_F(NotificationTest, NativePermissionWords) {
  // State 5 is none of the known ones and falls back to "default". The expected words include
  // quotes because they are dumped JSON strings.
  for (const auto& [state, word] : std::vector<std::pair<int32_t, std::string>>{
           {0, "\"default\""}, {1, "\"granted\""}, {2, "\"denied\""}, {5, "\"default\""}}) {
    native_state = state;
    EXPECT_EQ(notification_permission(PermissionQuery::Read, paths(true)).dump(), word);
    EXPECT_EQ(notification_permission(PermissionQuery::Request, paths(true)).dump(), word);
  }
}

TEST_F(NotificationTest, WithoutNativeNotificationsTheShellShowsThemAndAllIsGranted) {
  // The plain path takes the title with its NUL, which the native path would reject, and has no
  // place for the address.
  EXPECT_EQ(reply_text(show_notification("T\0x"s, "B", "https://q.example/", paths(false))),
            "true");
  EXPECT_EQ(plain, (std::vector<std::pair<std::string, std::string>>{{"T\0x"s, "B"}}));
  plain_error = "no session bus";
  EXPECT_EQ(reply_text(show_notification("T", "B", std::nullopt, paths(false))),
            "error: no session bus");
  // Without the native path the answer is always "granted", and the native functions are not
  // asked, as the counter shows.
  EXPECT_EQ(notification_permission(PermissionQuery::Read, paths(false)).dump(), "\"granted\"");
  EXPECT_EQ(notification_permission(PermissionQuery::Request, paths(false)).dump(), "\"granted\"");
  EXPECT_EQ(native_permission_calls, 0);
  EXPECT_TRUE(native_shows.empty());
}

// --- passkeys ---

void* seen_anchor = nullptr;
// Answers every ceremony at once with the same credential and no error, and keeps the anchor for
// the test to compare.
void report_credential(int, const char*, void* anchor, zavo_passkey_cb callback, void* context) {
  seen_anchor = anchor;
  callback(context, R"({"id":"YQ","type":"public-key"})", nullptr, nullptr);
}

TEST(Passkey, TheReplyCarriesTheCredentialAsAJsonString) {
  int window = 0;
  // The deleter does nothing, because the anchor points at a local variable that must not be
  // freed.
  const std::shared_ptr<void> anchor(&window, [](void*) {});
  passkey::CeremonyDeps deps;
  deps.run = report_credential;
  const Json reply = run_passkey(passkey::CeremonyKind::Registration, "{}", anchor, deps);
  EXPECT_EQ(seen_anchor, &window);
  // The credential stays JSON text inside a string, hence the escaped quotes. The caller has to
  // parse it a second time, as the next check does.
  EXPECT_EQ(reply.dump(),
            R"({"success":true,"response":"{\"id\":\"YQ\",\"type\":\"public-key\"}"})");
  EXPECT_EQ(Json::parse(reply.at("response").get<std::string>()).at("type"), "public-key");
  // The fake only ever reports success, so this failure shows that the NUL in the options was
  // caught and the credential not used.
  EXPECT_EQ(run_passkey(passkey::CeremonyKind::Assertion, "\0"s, nullptr, deps).dump(),
            R"({"success":false,"error":"failed","message":"Options contain a NUL byte"})");
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
