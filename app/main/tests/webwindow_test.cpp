// The web windows with real WebKitGTK windows under Xvfb: the sign-in
// address, reusing the sign-in window, the sign-in handoff of the main window,
// closing, and the reopen event with its version check against the fake.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop_fixture.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_shell/main_thread.hpp"
#include "zavo_testing/http_server.hpp"

namespace QuiloRuzorur::testing {
namespace {

using zavo_testing::quilo::Fault;

// Runs `signin_address()` against values of the environment variable. An unset, blank or non-UTF-8
// value gives the built-in address, while other text that does not parse is an error and not a
// reason to fall back.
TEST(SigninAddress, FromZavoWebUrl) {
  struct Case {
    const char* value;  // null: unset
    std::string address;
  };
  const std::string own = "https://" + std::string(build::kServiceWebDomain) + "/signin";
  const Case cases[] = {
      {nullptr, own},
      {"", own},
      {" \t\n", own},
      {"\xff\xfe", own},  // not UTF-8: counts as unset
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/signin"},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787/signin"},
      {"  https://Web.Example/  ", "https://web.example/signin"},
      {"\xc2\xa0https://web.example/login\xe2\x80\x83", "https://web.example/login"},
      {"https://web.example/?next=1#top", "https://web.example/signin?next=1#top"},
      {"https://web.example/a/b?c", "https://web.example/a/b?c"},
  };
  // The variable belongs to the whole process, so each case sets or clears it instead of
  // inheriting the value of the case before.
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      ::setenv("ZAVO_WEB_URL", c.value, 1);
    } else {
      ::unsetenv("ZAVO_WEB_URL");
    }
    const auto address = signin_address();
    // Stops the test here, since the value must not be read from a failed result.
    ASSERT_TRUE(address) << (c.value ? c.value : "(unset)") << ": " << address.error().full_text();
    EXPECT_EQ(*address, c.address) << (c.value ? c.value : "(unset)");
  }
  ::setenv("ZAVO_WEB_URL", "not a url", 1);
  const auto refused = signin_address();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_text().find("bad url"), std::string::npos);
  ::unsetenv("ZAVO_WEB_URL");
}

// Checks where the web app's address comes from: the web domain if there is one, otherwise the
// origin of the API address. An empty domain counts as none.
TEST(WebAppUrl, FromWebDomainOrApiBase) {
  struct Case {
    std::optional<std::string> web_domain;
    std::string api_base_url;
    std::string expected;
  };
  const Case cases[] = {
      {"web.example", "http://unused/", "https://web.example/"},
      {"https://web.example", "", "https://web.example/"},
      {"http://web.example:8080///", "", "http://web.example:8080/"},
      {"", "https://api.example:8443/api/v2?x=1#f", "https://api.example:8443/"},
      {std::nullopt, "https://api.example:443/api", "https://api.example/"},
      {std::nullopt, "http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {std::nullopt, "not a url", "not a url"},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.web_domain = c.web_domain;
    s.api_base_url = c.api_base_url;
    EXPECT_EQ(s.web_app_url(), c.expected)
        << c.web_domain.value_or("(none)") << " " << c.api_base_url;
  }
}

// Shared base of the window tests: it sets up a paired account and counts the requests that
// reached the fake service, which is how the tests see what a web page did.
class WebWindowTest : public DesktopTest {
 protected:
  // One paired, active account "primary" on the fake; the sign-in page is the fake's.
  void paired_account() {
    // The settings and the token file must exist before `load_context()` at the end. The token in
    // the fallback file is what makes the account paired.
    settings::Settings file = settings::Settings::defaults();
    settings::AccountSettings account;
    account.id = "primary";
    account.label = "Konto";
    account.api_base_url = quilo_->base_url();
    account.sync_root = home_ / "sync";
    file.accounts.push_back(account);
    file.active_account = "primary";
    write_file(settings::settings_file_path(), settings::write_settings(file).value());
    write_file(settings::token_fallback_path("primary").value(), quilo_->token());
    ::setenv("ZAVO_WEB_URL", quilo_->base_url().c_str(), 1);
    load_context();
  }

  // Counts exact matches since the fake started, so a test interested in later requests must
  // subtract an earlier count.
  [[nodiscard]] std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : quilo_->requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  // For addresses whose last part is not known beforehand, such as the one-time link.
  [[nodiscard]] std::size_t requests_under(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& request : quilo_->requests()) n += request.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // A setup hook that opens the sign-in window before the test's own steps, without clearing its
  // data. A failure to open it is handed back to the shell's setup.
  static shell::SetupHook open_login() {
    return [](const shell::AppHandle& app) { return open_signin_window(app, false); };
  }
};

// One way the sign-in handoff can end. The defaults describe a handoff after which the main window
// is open and the sign-in window is closed.
struct Handoff {
  std::string name;
  // Without a fault the fake answers the request itself, which is the successful case.
  std::optional<Fault> fault{};
  std::string warning{};   // "" for none
  bool main_opens = true;  // on the plain address (or through the one-time link)
  bool login_stays = false;
};

void PrintTo(const Handoff& h, std::ostream* out) { *out << h.name; }

// Adds nothing but the parameter; the row type gets a suite of its own while the helpers come from
// the base.
class HandoffTest : public WebWindowTest, public ::testing::WithParamInterface<Handoff> {};

// Makes the fake answer the request for a one-time link with this status and JSON body, so a row
// can choose both a refused request and an accepted one with an unusable address.
Fault web_login_reply(unsigned status, std::string body) {
  return Fault{.method = "POST",
               .path_prefix = "/api/v2/devices/web-login",
               .status = status,
               .body = std::move(body),
               .headers = {{"content-type", "application/json"}}};
}

TEST_P(HandoffTest, EndsWithItsWarningAndTheLoginWindowClosedOrKept) {
  const Handoff& h = GetParam();
  paired_account();
  if (h.fault) quilo_->inject(*h.fault);
  // Must be set before the task starts. The row that hangs ends through this bound, so it also
  // decides how long that row takes.
  set_handoff_bound(std::chrono::milliseconds(300));
  std::atomic<bool> started{false};
  // Set by the task on a runtime thread and read by the end condition, hence atomic.
  std::atomic<bool> finished{false};
  bool main_exists = false;
  std::string main_url;
  bool login_exists = false;

  auto code = run_app(
      [&](const shell::AppHandle& app) {
        // `exchange` returns the old value, so only the first call starts the task, however often
        // the condition is asked.
        if (!started.exchange(true)) {
          // The shell handle and the context are copied, but `finished` is a local of the test
          // taken by reference. Setting it is the task's last step, and the run is not reported as
          // done before that.
          runtime_->spawn([&, app, context = context_] {
            open_main_window_task(app, context);
            finished = true;
          });
        }
        if (!finished) return false;
        const auto main = app.get_window("main");
        // After a success the window first loads the one-time link and reaches the plain address
        // only through it, so the existence of the window alone would end the run too early.
        if (h.main_opens && (!main || main->url() != quilo_->base_url())) return false;
        // The sign-in window may close a little after the task has ended. Where it is to stay
        // there is nothing to wait for, and the check after the run decides.
        return h.login_stays || !app.get_window("login");
      },
      [&](const shell::AppHandle& app) {
        const auto main = app.get_window("main");
        main_exists = main.has_value();
        if (main) main_url = main->url();
        login_exists = app.get_window("login").has_value();
      },
      open_login());
  ASSERT_TRUE(code) << code.error().full_text();

  EXPECT_EQ(main_exists, h.main_opens);
  EXPECT_EQ(login_exists, h.login_stays);
  const std::string text = log();
  // Without a warning the one-time link must have been visited exactly once. Every row with a
  // warning must not have visited it at all.
  if (h.warning.empty()) {
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    EXPECT_EQ(requests_under("/auth/web-login/"), 1u) << "entered through the one-time link";
  } else {
    EXPECT_NE(text.find("warning QuiloRuzorur: " + h.warning), std::string::npos) << text;
    EXPECT_EQ(requests_under("/auth/web-login/"), 0u);
  }
}

// The last two rows differ in one point: "::nope" does not parse and leaves the main window
// closed, whereas a "javascript:" address parses but is refused, and the plain address is used
// instead. That last body needs the raw-string delimiter "j" because it contains a closing
// parenthesis followed by a quote, which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandoffTest,
    ::testing::Values(
        Handoff{.name = "Success", .fault = std::nullopt, .warning = ""},
        Handoff{.name = "ServerError",
                .fault = web_login_reply(500, R"({"message":"Server Error"})"),
                .warning = "web-login handoff failed, entering with the plain URL: "},
        Handoff{.name = "Hang",
                .fault = Fault{.method = "POST",
                               .path_prefix = "/api/v2/devices/web-login",
                               .hang = true},
                .warning = "web-login handoff timed out, entering with the plain URL\n"},
        Handoff{.name = "UnparsableLoginUrl",
                .fault = web_login_reply(200, R"({"data":{"login_url":"::nope"}})"),
                .warning = "web app URL did not parse — not opening the window",
                .main_opens = false,
                .login_stays = true},
        Handoff{.name = "JavascriptLoginUrl",
                .fault = web_login_reply(200, R"j({"data":{"login_url":"javascript:alert(1)"}})j"),
                .warning = "web-login handoff failed, entering with the plain URL: one-time "
                           "address is not http or https"}),
    [](const ::testing::TestParamInfo<Handoff>& info) { return info.param.name; });

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Eight main-window tasks (twice the task pool's threads) wait on a service
// that never answers: each handoff still ends at its bound, not at the HTTP
// client's one-minute limit.
TEST_F(WebWindowTest, EveryStalledHandoffEndsAtItsBound) {
  constexpr std::size_t kHandoffs = 8;
  paired_account();
  // `times = -1` keeps the fault in force for all eight requests instead of using it up on the
  // first.
  quilo_->inject(Fault{
      .method = "POST", .path_prefix = "/api/v2/devices/web-login", .times = -1, .hang = true});
  set_handoff_bound(std::chrono::milliseconds(300));
  std::atomic<bool> started{false};
  auto code = run_app(
      [&](const shell::AppHandle& app) {
        if (!started.exchange(true)) {
          for (std::size_t i = 0; i < kHandoffs; ++i) open_main_window(app);
        }
        // Waits for any handoff message and not just for time-outs. A handoff that ends
        // differently therefore ends the run too, and the exact check below reports it with the
        // log.
        return occurrences(log(), "web-login handoff") >= kHandoffs;
      },
      {}, open_login());
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(occurrences(log(), "web-login handoff timed out, entering with the plain URL"),
            kHandoffs)
      << log();
}

TEST_F(WebWindowTest, ReusingTheLoginWindowClearsItsDataBeforeNavigating) {
  // The sign-in page sets a cookie; a reuse with clearing must ask for the
  // page without it, a reuse without clearing still sends it.
  std::mutex mutex;
  std::vector<std::string> cookies;  // of each "/signin" request, "" for none
  // The handler runs on the server's side while the test reads the list, so both take the mutex.
  // The cookie is recorded before the reply is made, so the first reply sets "s1", the second
  // "s2".
  auto server = zavo_testing::HttpServer::start([&](const zavo_testing::Request& request) {
    std::lock_guard lock(mutex);
    cookies.push_back(request.header("cookie").value_or(""));
    return zavo_testing::Response::text(200, "<!doctype html><p>anmelden</p>", "text/html")
        .with_header("set-cookie",
                     "session=s" + std::to_string(cookies.size()) + "; Path=/; Max-Age=3600");
  });
  ASSERT_TRUE(server);
  ::setenv("ZAVO_WEB_URL", (*server)->base_url().c_str(), 1);
  load_context();
  // Returns a copy, so the lock is not held while the caller looks at the list.
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return cookies;
  };
  int step = 0;
  auto code = run_app(
      [&](const shell::AppHandle& app) {
        const std::size_t n = seen().size();
        // Each reuse waits until the previous load has reached the server. The setup's load is
        // request 1, the reuse without clearing is request 2, and the reuse with clearing is
        // request 3.
        if (step == 0 && n == 1) {
          EXPECT_TRUE(open_signin_window(app, /*clear_browsing_data=*/false));
          step = 1;
        } else if (step == 1 && n == 2) {
          EXPECT_TRUE(open_signin_window(app, /*clear_browsing_data=*/true));
          step = 2;
        }
        return step == 2 && n == 3;
      },
      {}, open_login());
  ASSERT_TRUE(code) << code.error().full_text();
  // Request 2 sends the cookie set by reply 1. Had the data been cleared only after navigating,
  // request 3 would have carried "session=s2".
  EXPECT_EQ(seen(), (std::vector<std::string>{"", "session=s1", ""}));
}

TEST_F(WebWindowTest, CloseHidesMainAndSettingsButDestroysLogin) {
  paired_account();
  bool closed = false;
  std::vector<std::string> left;
  auto code = run_app(
      [&](const shell::AppHandle& app) {
        // Closes the windows once only. On a later call the sign-in window may be gone, and its
        // empty result must not be dereferenced.
        if (!closed) {
          for (const char* label : {"main", "settings", "login"}) {
            (void)app.get_window(label)->close();
          }
          closed = true;
        }
        return !app.get_window("login");
      },
      [&](const shell::AppHandle& app) {
        for (const char* label : {"main", "settings"}) {
          const auto window = app.get_window(label);
          // A visibility that cannot be read counts as visible, so the label is left out and the
          // comparison below fails instead of passing by accident.
          if (window && !window->is_visible().value_or(true)) left.push_back(label);
        }
      },
      [&](const shell::AppHandle& app) -> zavo_core::Result<void> {
        ZAVO_TRY_VOID(open_signin_window(app, false));
        // The settings window already exists at this point and is only shown, so that finding it
        // hidden later is the effect of the close.
        ZAVO_TRY_VOID(app.get_window("settings")->show());
        ZAVO_TRY(main, app.create_window(shell::WindowBuilder("main", quilo_->base_url())));
        (void)main;
        return {};
      });
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_EQ(left, (std::vector<std::string>{"main", "settings"})) << "hidden, still alive";
}

// One case of the version check at a reopen. The page keeps the version it was loaded with, while
// the service reports another one afterwards.
struct VersionCheck {
  std::string name;
  std::string page_version;  // the meta element's content when the page loads
  std::string reported;      // what "/app-version" reports at the reopen
  std::optional<Fault> fault{};
  bool reloads = false;
};

void PrintTo(const VersionCheck& v, std::ostream* out) { *out << v.name; }

class VersionCheckTest : public WebWindowTest,
                         public ::testing::WithParamInterface<VersionCheck> {};

// Works in phases: wait for the loaded page, hide the window and send the reopen event, then wait
// either for a second load or for proof that there was none.
TEST_P(VersionCheckTest, ReopenShowsMainAndReloadsOnlyOnANewVersion) {
  const VersionCheck& v = GetParam();
  paired_account();
  quilo_->set_app_version(v.page_version);
  // A page with an empty version or "dev" does not ask for the current one, so waiting for that
  // request would never end.
  const bool fetches = !v.page_version.empty() && v.page_version != "dev";
  int phase = 0;
  std::size_t loads = 0;
  bool shown = false;
  auto code = run_app(
      [&](const shell::AppHandle& app) {
        const auto main = app.get_window("main");
        if (!main) return false;
        if (phase == 0) {
          // The check must run in the loaded page, not in the one before it:
          // go on once the page itself has reported that its meta is there.
          if (requests_to("/loaded") < 1) {
            (void)main->eval(
                "if (document.querySelector('meta[name=\"app-version\"]')) fetch('/loaded');");
            return false;
          }
          // Changed only after the page has loaded, so the old version stays in its meta element.
          // The fault is also set this late, so that it meets the check and nothing before it.
          quilo_->set_app_version(v.reported);
          if (v.fault) quilo_->inject(*v.fault);
          (void)main->hide();
          // The baseline for counting reloads, taken before the event so that a quick reload is
          // not missed.
          loads = requests_to("/");
          on_run_event(app, shell::RunEvent{shell::RunEventKind::Reopen, false, 0});
          // Read straight after the event: showing the window must not wait for the version check.
          shown = main->is_visible().value_or(false);
          phase = 1;
          return false;
        }
        if (v.reloads) return requests_to("/") > loads;
        if (phase == 1) {
          if (fetches && requests_to("/app-version") < 1) return false;
          // Anything the check would do has been started by now; a later
          // request shows that the page lived on without a reload.
          (void)main->eval("setTimeout(function(){fetch('/settled')}, 500);");
          // Keeps the script above from being run again at each call, so one timer is set.
          phase = 2;
        }
        return requests_to("/settled") >= 1;
      },
      {},
      [&](const shell::AppHandle& app) -> zavo_core::Result<void> {
        ZAVO_TRY(main, app.create_window(shell::WindowBuilder("main", quilo_->base_url())));
        (void)main;
        return {};
      });
  ASSERT_TRUE(code) << code.error().full_text();
  EXPECT_TRUE(shown) << "the reopen shows the hidden main window";
  // Exactly one further load is expected for a new version, so a page that kept reloading would
  // fail here if the extra request arrived in time.
  EXPECT_EQ(requests_to("/") - loads, v.reloads ? 1u : 0u);
}

// The error reply carries a newer version in a valid body, so that case passes only if the status
// is looked at as well. The "dev" page stays although "2.0.0" is reported, and an empty or
// non-JSON answer is no reason to reload either.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCheckTest,
    ::testing::Values(
        VersionCheck{.name = "NewVersion",
                     .page_version = "1.0.0",
                     .reported = "1.1.0",
                     .fault = std::nullopt,
                     .reloads = true},
        VersionCheck{.name = "SameVersion", .page_version = "1.0.0", .reported = "1.0.0"},
        VersionCheck{.name = "EmptyReported", .page_version = "1.0.0", .reported = ""},
        VersionCheck{.name = "DevPage", .page_version = "dev", .reported = "2.0.0"},
        VersionCheck{.name = "ErrorStatus",
                     .page_version = "1.0.0",
                     .reported = "2.0.0",
                     .fault = Fault{.method = "GET",
                                    .path_prefix = "/app-version",
                                    .status = 503u,
                                    .body = R"({"version":"2.0.0"})"}},
        VersionCheck{.name = "NotJson",
                     .page_version = "1.0.0",
                     .reported = "2.0.0",
                     .fault = Fault{.method = "GET",
                                    .path_prefix = "/app-version",
                                    .status = 200u,
                                    .body = "version 2.0.0"}}),
    [](const ::testing::TestParamInfo<VersionCheck>& info) { return info.param.name; });

}  // namespace
}  // namespace QuiloRuzorur::testing
