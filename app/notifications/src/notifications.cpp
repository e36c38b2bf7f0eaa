#include "quilo_ruzorur/notifications.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "quilo_shell/main_thread.hpp"
#include "quilo_shell/window.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur::notifications {
namespace {

std::mutex native_mutex;
NativeFunctions native_functions;

NativeFunctions native() {
  std::lock_guard lock(native_mutex);
  return native_functions;
}

// Set at most once and never cleared, so a click may read it without a lock.
std::atomic<const ClickTarget*> click_target{nullptr};

// The one-shot answer channels: the sending end lives in a heap box whose
// address is the native context pointer. A box freed unsent breaks the
// promise, which the receiving side reads as a closed channel.
struct PermissionBox {
  std::promise<int32_t> sender;
};
struct ShowBox {
  std::promise<std::optional<std::string>> sender;
};

std::optional<std::size_t> nul_position(std::string_view text) {
  const auto found = text.find('\0');
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

std::future<ShowResult> ready(ShowResult result) {
  std::promise<ShowResult> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace

void install_native_functions(const NativeFunctions& functions) {
  std::lock_guard lock(native_mutex);
  native_functions = functions;
}

void init(const shell::AppHandle& app, OpenMainWindow open_main_window) {
  const NativeFunctions functions = native();
  if (functions.supported() != 1) {
    zavo_core::log::logger("QuiloRuzorur::notifications")
        ->info(
            "UNUserNotificationCenter unavailable (unbundled build) — notification clicks "
            "disabled, plugin fallback active");
    return;
  }
  // The target is in place before the click callback, so a click never finds
  // it empty while notifications are usable.
  auto target = std::make_unique<ClickTarget>(ClickTarget{app, std::move(open_main_window)});
  const ClickTarget* expected = nullptr;
  if (click_target.compare_exchange_strong(expected, target.get())) target.release();
  functions.init(on_click);
}

const ClickTarget* app_handle() { return click_target.load(); }

void on_click(const char* url) noexcept {
  try {
    std::optional<std::string> text;
    if (url != nullptr) text = zavo_core::text::lossy_utf8(url);
    const ClickTarget* target = click_target.load();
    if (target == nullptr) return;
    // The platform's click handling does not wait for the window work; a
    // failed post (the shell has stopped) is dropped.
    (void)shell::run_on_main(
        [target = *target, text = std::move(text)]() mutable { open_clicked_url(target, text); });
  } catch (...) {
    // Nothing may cross into the native caller.
  }
}

void open_clicked_url(const ClickTarget& target, std::optional<std::string> url) {
  std::optional<std::string> usable;
  if (url) {
    // The parser drops surrounding controls and spaces and inner tabs and
    // line breaks, as the web engine does, and lower-cases the scheme.
    auto parsed = zavo_core::url::Url::parse(*url);
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
      usable = parsed->str();
    }
  }
  if (const auto window = target.app.get_window("main")) {
    if (usable) (void)window->navigate(*usable);
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  // The window opens later, at its usual address: the clicked URL does not
  // reach it.
  if (target.open_main_window) target.open_main_window(target.app);
}

bool usable() { return native().supported() == 1; }

std::string_view permission_word(int32_t state) {
  switch (state) {
    case 1:
      return "granted";
    case 2:
      return "denied";
    default:
      return "default";
  }
}

std::future<std::string> permission_name(PermissionFunction ask) {
  auto box = std::make_unique<PermissionBox>();
  std::future<int32_t> answer = box->sender.get_future();
  ask(on_permission_result, box.release());
  return std::async(std::launch::deferred, [answer = std::move(answer)]() mutable {
    try {
      return std::string(permission_word(answer.get()));
    } catch (const std::future_error&) {
      return std::string("default");
    }
  });
}

std::future<std::string> permission_state() { return permission_name(native().permission_state); }

std::future<std::string> request_permission() {
  return permission_name(native().request_permission);
}

std::future<ShowResult> show(std::string_view title, std::string_view body,
                             std::optional<std::string_view> url) {
  for (const std::string_view text : {title, body, url.value_or(std::string_view())}) {
    if (const auto position = nul_position(text)) {
      return ready(tl::unexpected("nul byte found in provided data at position: " +
                                  std::to_string(*position)));
    }
  }
  const std::string title_text(title);
  const std::string body_text(body);
  const std::optional<std::string> url_text =
      url ? std::optional<std::string>(std::string(*url)) : std::nullopt;

  auto box = std::make_unique<ShowBox>();
  std::future<std::optional<std::string>> answer = box->sender.get_future();
  // The native side copies the texts before it returns.
  native().show(title_text.c_str(), body_text.c_str(), url_text ? url_text->c_str() : nullptr,
                on_show_result, box.release());
  return std::async(std::launch::deferred, [answer = std::move(answer)]() mutable -> ShowResult {
    try {
      auto error = answer.get();
      if (error) return tl::unexpected(std::move(*error));
      return {};
    } catch (const std::future_error&) {
      return tl::unexpected(std::string("notification callback dropped"));
    }
  });
}

void on_permission_result(void* context, int32_t state) noexcept {
  std::unique_ptr<PermissionBox> box(static_cast<PermissionBox*>(context));
  if (!box) return;
  try {
    box->sender.set_value(state);
  } catch (...) {
    // The waiting side is gone or the value was sent already: drop it.
  }
}

void on_show_result(void* context, const char* error) noexcept {
  std::unique_ptr<ShowBox> box(static_cast<ShowBox*>(context));
  if (!box) return;
  try {
    if (error == nullptr) {
      box->sender.set_value(std::nullopt);
    } else {
      box->sender.set_value(zavo_core::text::lossy_utf8(error));
    }
  } catch (...) {
    // As above.
  }
}

void discard_permission_context(void* context) noexcept {
  delete static_cast<PermissionBox*>(context);
}

void discard_show_context(void* context) noexcept { delete static_cast<ShowBox*>(context); }

}  // namespace QuiloRuzorur::notifications
