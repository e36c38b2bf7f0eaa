/*
 * Connects command names with the bodies that carry them out. A handler reads its arguments one by
 * one, rejects the call with the reader's error at the first that fails, and otherwise hands the
 * body lambdas around the calling desktop's methods. Those lambdas hold the desktop by reference,
 * so they are good only within the call that made them. What does not come from the desktop sits
 * in one constant shared object, which the handlers that need it capture and thereby keep alive.
 */
#include "quilo_ruzorur/webapp_commands.hpp"

#include <memory>
#include <utility>

#include "quilo_ruzorur/webapp.hpp"
#include "zavo_bridge/notifications.h"

namespace QuiloRuzorur::bridge {
namespace {

using commands::Invocation;
using commands::reject;
using commands::Reply;

// The result refers to the call's desktop and must not outlive the call; the native check is
// copied in.
NotificationPaths notification_paths(const Invocation& call,
                                     const std::function<bool()>& native_notifications) {
  const commands::Desktop& desktop = call.desktop;
  return {native_notifications, [&desktop](const std::string& title, const std::string& body) {
            return desktop.show_notification(title, body);
          }};
}

// The dialog's answer as the picker sees it: an error means no dialog came up.
DialogOutcome pick_with(const commands::Desktop& desktop, const OpenFileDialog& dialog) {
  shell::OpenDialogRequest request;
  request.title = dialog.title;
  request.filters.push_back({dialog.filter_name, dialog.extensions});
  const auto picked = desktop.show_open_dialog(request);
  if (!picked) return DialogClosed{};
  // An empty list is the user's cancel, unlike the error above, and must be caught before front()
  // is used.
  if (picked->empty()) return DialogCancelled{};
  return std::filesystem::path(picked->front());
}

}  // namespace

WebAppFacilities default_webapp_facilities() {
  WebAppFacilities facilities;
  // Wrapped in a function so that support is asked when a command runs, not once at plugging.
  // `passkey` stays default-constructed, the same value run_passkey takes when no deps are given.
  facilities.native_notifications = [] { return zavo_notif_supported() != 0; };
  return facilities;
}

namespace {

using Facilities = std::shared_ptr<const WebAppFacilities>;

// The stored web domain, navigation and badge of `main`: on the main thread.
void plug_state_commands(commands::CommandRegistry& registry) {
  // The spelled-out return type turns the plain Json of get_env into a successful Reply; several
  // handlers below rely on this too.
  registry.plug("bridge_get_env", [](const Invocation&) -> Reply { return get_env(); });
  registry.plug("bridge_get_domain",
                [](const Invocation& call) -> Reply { return get_domain(call.context); });
  registry.plug("bridge_save_domain", [](const Invocation& call) -> Reply {
    auto domain = call.arguments().text("domain");
    if (!domain) return reject(domain.error());
    return save_domain(call.context, std::move(*domain));
  });
  registry.plug("bridge_clear_domain",
                [](const Invocation& call) -> Reply { return clear_domain(call.context); });
  registry.plug("bridge_navigate_to", [](const Invocation& call) -> Reply {
    auto url = call.arguments().text("url");
    if (!url) return reject(url.error());
    const commands::Desktop& desktop = call.desktop;
    // The window is looked up on every call, as it may have come or gone since the last one.
    // Capturing the desktop by reference works because navigate_to calls the loader before it
    // returns.
    return navigate_to(*url, desktop.has_window("main"), [&desktop](const std::string& address) {
      return desktop.navigate_main(address);
    });
  });
  registry.plug("bridge_set_badge", [](const Invocation& call) -> Reply {
    auto count = call.arguments().integer("count");
    if (!count) return reject(count.error());
    const commands::Desktop& desktop = call.desktop;
    return set_badge(
        *count, desktop.has_window("main"),
        [&desktop](std::optional<std::int64_t> value) { return desktop.set_main_badge(value); });
  });
}

void plug_notification_commands(commands::CommandRegistry& registry, const Facilities& shared) {
  // Showing waits for the notification service's answer (both paths), so it
  // runs where waiting is allowed; so does share, whose confirmation is one.
  registry.plug("bridge_show_notification", [shared](const Invocation& call) -> Reply {
    // The reading order decides which error the page sees when several arguments are bad: title,
    // then body, then url.
    const commands::Arguments args = call.arguments();
    auto title = args.text("title");
    if (!title) return reject(title.error());
    auto body = args.text("body");
    if (!body) return reject(body.error());
    // Two layers: the outer one says whether the argument could be read, the inner one whether it
    // was given. `*url` below removes only the outer one.
    auto url = args.optional_text("url");
    if (!url) return reject(url.error());
    return show_notification(*title, *body, *url,
                             notification_paths(call, shared->native_notifications));
  });
  registry.plug("bridge_notification_permission", [shared](const Invocation& call) -> Reply {
    // The body looks only at the native check here; the plain path is filled in but not called.
    return notification_permission(PermissionQuery::Read,
                                   notification_paths(call, shared->native_notifications));
  });
  registry.plug(
      "bridge_request_notification_permission", [shared](const Invocation& call) -> Reply {
        return notification_permission(PermissionQuery::Request,
                                       notification_paths(call, shared->native_notifications));
      });
}

void plug_link_commands(commands::CommandRegistry& registry) {
  registry.plug("bridge_share", [](const Invocation& call) -> Reply {
    const commands::Arguments args = call.arguments();
    auto url = args.optional_text("url");
    if (!url) return reject(url.error());
    auto text = args.optional_text("text");
    if (!text) return reject(text.error());
    auto title = args.optional_text("title");
    if (!title) return reject(title.error());
    const commands::Desktop& desktop = call.desktop;
    // An absent title has to arrive as nullopt, because share then uses its own heading; an empty
    // string would be shown as it is. The braces fill ShareFacilities in field order.
    return share(*url, *text, *title,
                 {[&desktop](const std::string& copied) { return desktop.write_clipboard(copied); },
                  [&desktop](const std::string& heading, const std::string& body) {
                    return desktop.show_notification(heading, body);
                  }});
  });
  registry.plug("bridge_open_external", [](const Invocation& call) -> Reply {
    auto url = call.arguments().text("url");
    if (!url) return reject(url.error());
    const commands::Desktop& desktop = call.desktop;
    return open_external(
        *url, [&desktop](const std::string& normalised) { return desktop.open_url(normalised); });
  });
}

void plug_image_and_passkey_commands(commands::CommandRegistry& registry,
                                     const Facilities& shared) {
  registry.plug("bridge_pick_image", [](const Invocation& call) -> Reply {
    // A hint of the page; every call opens the dialog, but the type is checked.
    if (auto source = call.arguments().optional_text("source"); !source) {
      return reject(source.error());
    }
    const commands::Desktop& desktop = call.desktop;
    // pick_with only translates between the body's dialog and the desktop's; the chosen file is
    // opened and read by pick_image.
    return pick_image(
        [&desktop](const OpenFileDialog& dialog) { return pick_with(desktop, dialog); });
  });

  // std::pair deduces const char* for both names, so the two literals of different length fit into
  // one list.
  for (const auto& [name, kind] :
       {std::pair{"bridge_passkey_create", passkey::CeremonyKind::Registration},
        std::pair{"bridge_passkey_get", passkey::CeremonyKind::Assertion}}) {
    // `kind` is copied under its own name: C++17 does not allow a structured binding to be
    // captured directly, and the loop's variable is gone when the handler runs.
    registry.plug(name, [shared, kind = kind](const Invocation& call) -> Reply {
      auto options = call.arguments().text("options");
      if (!options) return reject(options.error());
      // The anchor belongs to the window that made the call, which need not be "main". The local
      // variable holds it for the whole ceremony.
      const auto anchor = call.desktop.native_toplevel(call.call.window_label);
      return run_passkey(kind, *options, anchor, shared->passkey);
    });
  }
}

}  // namespace

void plug_webapp_commands(commands::CommandRegistry& registry, WebAppFacilities facilities) {
  // The handlers outlive this function, so they share ownership instead of referring to the
  // parameter. It is const because handlers on the pool may read it at the same time.
  const auto shared = std::make_shared<const WebAppFacilities>(std::move(facilities));
  plug_state_commands(registry);
  plug_notification_commands(registry, shared);
  plug_link_commands(registry);
  plug_image_and_passkey_commands(registry, shared);
}

}  // namespace QuiloRuzorur::bridge
