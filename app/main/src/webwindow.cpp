/*
 * Opens the sign-in and main web windows and handles their closing and reopening. The main window
 * is prepared in a blocking pool task, which trades the active account's token for a one-time
 * sign-in address and otherwise uses the plain web app address; the sign-in window is opened
 * directly on the calling thread. Both openers reuse a window that already exists under their
 * label. A close request only hides the main window, so a later reopen event can show the same
 * page again and then check whether it is out of date.
 */
#include "quilo_ruzorur/webwindow.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <utility>

#include "log.hpp"
#include "quilo_app_config/build_constants.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "zavo_api/client.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {

namespace {

using zavo_core::url::Url;

// A bare nanosecond count in an atomic, so that the setter and the pool tasks reading it need no
// lock. It starts at five seconds.
std::atomic<std::chrono::nanoseconds::rep> handoff_bound_ns{
    std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// Length of the Unicode white-space character at the start of `text`, 0 when
// there is none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Entries are two or three bytes long. A longer one would also need the suffix limit in
  // trim_unicode_space raised.
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const auto wide : kWide) {
    if (text.starts_with(wide)) return wide.size();
  }
  return 0;
}

// The result is a view into the caller's buffer and is empty when the text holds nothing but white
// space.
std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  // Trailing: try every suffix length a white-space character can have.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // The match has to fill the whole suffix. For "a\xc2\xa0", n = 1 sees a lone "\xa0" and finds
    // nothing, then n = 2 matches with length 2 and both bytes go. For "x a", the suffix " a"
    // starts with a space of length 1, not 2, so it stays.
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (leading_space(text.substr(text.size() - n)) == n) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// The bridge script both windows register, when the bridge is plugged in.
std::optional<std::string> bridge_script() {
  // desktop_slots() returns a copy, so the script is built after the slots' lock has been
  // released.
  if (const auto script = desktop_slots().bridge_init_script) return script();
  return std::nullopt;
}

// The one-time sign-in address for `account`, or nothing (the plain address
// is then used). Only a failed or timed-out request is logged.
std::optional<std::string> sign_in_handoff(const settings::AccountSettings& account) {
  const auto log = detail::app_log();
  const auto token = load_token(account.id);
  // An unreadable token and an absent one end the same way here: no request is made and nothing is
  // logged.
  if (!token || !token->has_value()) return std::nullopt;
  auto client = zavo_api::client::ApiClient::create(account.api_base_url, **token);
  if (!client) return std::nullopt;

  // The bound is signalled from the runtime's timer thread, so it holds
  // however many handoffs (or other calls) are waiting meanwhile.
  std::stop_source stop;
  context::runtime()->stop_after(std::chrono::nanoseconds(handoff_bound_ns.load()), stop);
  const auto reply = client->web_login(std::nullopt, stop.get_token());
  if (!reply) {
    // The stop state tells the two causes apart. A request that fails for another reason just as
    // the bound passes is therefore logged as timed out.
    if (stop.stop_requested()) {
      log->warn("web-login handoff timed out, entering with the plain URL");
    } else {
      log->warn("web-login handoff failed, entering with the plain URL: {}",
                reply.error().full_text());
    }
    return std::nullopt;
  }
  // An address that opens anything but a web page (javascript:, file:, ...)
  // is never loaded into the window.
  if (const auto parsed = Url::parse(reply->login_url);
      parsed && parsed->scheme() != "http" && parsed->scheme() != "https") {
    log->warn(
        "web-login handoff failed, entering with the plain URL: one-time address is not http or "
        "https");
    return std::nullopt;
  }
  return reply->login_url;
}

}  // namespace

// ZAVO_WEB_URL takes precedence over the built-in domain. A blank value counts as unset, but one
// that does not parse as a URL is returned as an error instead of falling back.
zavo_core::Result<std::string> signin_address() {
  const char* raw = std::getenv("ZAVO_WEB_URL");
  std::string_view value = raw != nullptr ? std::string_view(raw) : std::string_view();
  // Text that the UTF-8 conversion would alter is treated as if the variable were not set.
  if (zavo_core::text::lossy_utf8(value) != value) value = {};
  value = trim_unicode_space(value);
  if (value.empty()) {
    return "https://" + std::string(build::kServiceWebDomain) + "/signin";
  }
  ZAVO_TRY(url, Url::parse(value));
  std::string text = url.str();
  if (url.path().empty() || url.path() == "/") {
    // The serialised URL has its path right after the authority: put
    // "signin" after its "/" (or add "/signin" where there is none).
    const std::size_t authority = text.find("://");
    const std::size_t start = authority == std::string::npos ? 0 : authority + 3;
    const std::size_t path = text.find_first_of("/?#", start);
    if (path == std::string::npos) {
      text += "/signin";
    } else if (text[path] == '/') {
      text.insert(path + 1, "signin");
    } else {
      text.insert(path, "/signin");
    }
  }
  // An address that came with a path of its own is returned with that path unchanged.
  return text;
}

// Fails when no app context is managed, when the address is invalid, or when the window cannot be
// navigated or created. A failure to clear the browsing data is ignored.
zavo_core::Result<void> open_signin_window(const shell::AppHandle& app, bool clear_browsing_data) {
  if (app.state<context::AppContext>() == nullptr) {
    return zavo_core::fail(zavo_core::error::Error::Other{"app context missing"});
  }
  ZAVO_TRY(address, signin_address());
  // Checks the finished text, after "/signin" may have been spliced in; only the success of the
  // parse matters.
  ZAVO_TRY(parsed, Url::parse(address));
  (void)parsed;

  if (const auto existing = app.get_window("login")) {
    // Cleared before navigating, so that the sign-in page is requested after the old data was told
    // to go.
    if (clear_browsing_data) (void)existing->clear_all_browsing_data();
    ZAVO_TRY_VOID(existing->navigate(address));
    (void)existing->show();
    (void)existing->set_focus();
    return {};
  }
  shell::WindowBuilder builder("login", address);
  // Unlike the main window, this one names a data store of its own.
  builder.with_title("Bei Quilo Ruzorur anmelden")
      .with_inner_size(520, 720)
      .with_min_inner_size(420, 560)
      .centered()
      .with_resizable(true)
      .with_data_store(kSigninDataStore);
  if (auto script = bridge_script()) builder.with_initialization_script(std::move(*script));
  ZAVO_TRY(window, app.create_window(builder));
  if (clear_browsing_data) (void)window.clear_all_browsing_data();
  return {};
}

// Affects handoffs that start afterwards; one already waiting keeps the bound it loaded.
void set_handoff_bound(std::chrono::nanoseconds bound) { handoff_bound_ns = bound.count(); }

// Returns before the window exists, and does nothing when no app context is managed. Failures
// further on are only logged, since no result reaches the caller.
void open_main_window(const shell::AppHandle& app) {
  auto context = app.state<context::AppContext>();
  if (context == nullptr) return;
  // The handoff waits on the service (up to its bound), and the keychain read
  // before it may wait too.
  context::runtime()->spawn_blocking([app, context = std::move(context)]() mutable {
    open_main_window_task(std::move(app), std::move(context));
  });
}

void open_main_window_task(shell::AppHandle app, ContextHandle context) {
  const auto log = detail::app_log();
  // Copied out inside the settings callback, so that the keychain read and the web request below
  // run after it has returned. An active id that matches no account leaves this empty.
  std::optional<settings::AccountSettings> active;
  std::string address;
  context->settings.with([&](const settings::Settings& settings) {
    if (settings.active_account) {
      for (const auto& account : settings.accounts) {
        if (account.id == *settings.active_account) {
          active = account;
          break;
        }
      }
    }
    address = settings.web_app_url();
  });

  // Without an active account or a one-time address, the plain address read above stays in use.
  if (active) {
    if (auto one_time = sign_in_handoff(*active)) address = std::move(*one_time);
  }

  if (!Url::parse(address)) {
    log->warn("web app URL did not parse — not opening the window");
    return;
  }

  if (const auto existing = app.get_window("main")) {
    // Shown and focused, never un-minimised: the user minimised it.
    (void)existing->navigate(address);
    (void)existing->show();
    (void)existing->set_focus();
  } else {
    shell::WindowBuilder builder("main", address);
    builder.with_title("Quilo Ruzorur")
        .with_inner_size(1200, 820)
        .with_min_inner_size(900, 600)
        .centered();
    if (auto script = bridge_script()) builder.with_initialization_script(std::move(*script));
    if (auto created = app.create_window(builder); !created) {
      log->warn("failed to open main web window: {}", created.error().full_text());
    }
  }

  if (const auto login = app.get_window("login")) (void)login->close();
}

// Hiding instead of closing keeps the window and its page alive, so that on_run_event can still
// find "main" by its label. Without a close_request there is nothing to hold back, and the event
// is left alone.
void hide_on_close(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested || event.close_request == nullptr) {
    return;
  }
  // Other labels, such as "login", go on to close normally.
  if (window.label() != "main" && window.label() != "settings") return;
  (void)window.hide();
  event.close_request->prevent_close();
}

// Acts only on a reopen while no window is visible. If "main" is gone, it is opened anew with a
// fresh handoff; otherwise the hidden window returns with its page as it was, and is un-minimised
// too, which open_main_window_task avoids.
void on_run_event(const shell::AppHandle& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::Reopen || event.has_visible_windows) return;
  const auto main_window = app.get_window("main");
  if (!main_window) {
    open_main_window(app);
    return;
  }
  (void)main_window->show();
  (void)main_window->unminimize();
  (void)main_window->set_focus();
  webwindow::run_version_check(*main_window);
}

namespace webwindow {

// Reloads at once if the page has set its pending-update flag. Otherwise it compares the page's
// app-version meta tag with the version the server reports: "1.4.0" against "1.4.1" reloads, equal
// versions do nothing. A missing tag or "dev" ends the check, and a failed request leaves the page
// as it is. The no-store option keeps a cached reply from hiding a new version.
const std::string_view kVersionCheckScript =
    "(function(){try{if(window.__quiloUpdatePending){location.reload();return;}"
    "var m=document.querySelector('meta[name=\"app-version\"]');"
    "var v=m?m.getAttribute('content'):'';if(!v||v==='dev')return;"
    "fetch('/app-version',{headers:{'Accept':'application/json'},cache:'no-store'})"
    ".then(function(r){return r.ok?r.json():null;})"
    ".then(function(d){if(d&&typeof d==='object'&&d.version&&d.version!==v)location.reload();})"
    ".catch(function(){});}catch(e){}})();";

// The warning covers a script that could not be run; errors inside it are swallowed by its own
// catch handlers.
void run_version_check(const shell::Window& main_window) {
  if (auto ran = main_window.eval(std::string(kVersionCheckScript)); !ran) {
    detail::webwindow_log()->warn("version check in main web window failed to run: {}",
                                  ran.error().full_text());
  }
}

}  // namespace webwindow

}  // namespace QuiloRuzorur
