/*
 * Turns dispatcher calls into runs of the web session's command bodies. A handler reads its
 * arguments, takes the window label and page address from the call, builds a fresh set of services
 * for that call and converts the body's answer into a reply. The services are lambdas over the
 * call's context, desktop and keychain, so they are used only while the handler runs. The hooks
 * are the one state the handlers share, and they are read-only once plugged in.
 */
#include "quilo_ruzorur/bridge_commands.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "quilo_ruzorur/commands/pairing.hpp"

namespace QuiloRuzorur::bridge {

namespace {

using commands::Invocation;
using commands::Reply;

Reply to_reply(commands::WebReply reply) {
  // Only an error text becomes a rejection. A plain false, such as the answer of a suppressed
  // heal, is a value and reaches the page as a normal result.
  if (!reply) return commands::reject(std::move(reply.error()));
  return std::move(*reply);
}

commands::WebCaller caller_of(const Invocation& call) {
  return commands::WebCaller{call.call.window_label, call.call.page_url};
}

}  // namespace

commands::WebSessionServices web_session_services(context::AppContext& context,
                                                  const commands::Desktop& desktop,
                                                  const settings::Keychain& chosen_keychain,
                                                  const BridgeHooks& hooks) {
  // The lambdas below copy this pointer, so they read through the caller's keychain and stay valid
  // only as long as it does.
  const settings::Keychain* keychain = &chosen_keychain;
  commands::WebSessionServices services;
  services.origin_policy = hooks.origin_policy;
  services.clock = hooks.clock;
  services.find_account_by_host = [keychain](const auto& accounts, std::string_view host) {
    std::vector<std::pair<std::string, bool>> found;
    for (const auto& account : commands::find_account_by_host(accounts, host, *keychain)) {
      found.emplace_back(account.id, account.has_token);
    }
    return found;
  };
  services.load_token = [keychain](std::string_view id) {
    return settings::load_token(*keychain, id);
  };
  services.device_hostname = [] { return commands::device_hostname(); };
  services.complete_pairing =
      [&context, &desktop, keychain, announce = hooks.announce_paired](
          const commands::PairingHandOver& hand_over) -> commands::WebReply {
    // The pairing services start out with their own announcement, which is replaced only when the
    // hook is set. The hook is copied into the lambda, so it does not depend on the lifetime of
    // `hooks`.
    commands::PairingServices pairing = commands::pairing_services(desktop, *keychain);
    if (announce) {
      pairing.announce_paired = [&desktop, announce](const std::string& device_id) {
        announce(desktop, device_id);
      };
    }
    auto result = commands::complete_pairing(
        context, pairing,
        commands::PairingInputs{hand_over.api_base_url, hand_over.token, hand_over.device_id,
                                hand_over.scopes, std::nullopt, hand_over.new_account});
    if (!result) return tl::unexpected(commands::error_text(result.error()));
    return commands::provision_result_json(*result);
  };
  return services;
}

void plug_web_session_commands(commands::CommandRegistry& registry, BridgeHooks hooks) {
  // Each handler holds a share of this one const copy, so the hooks outlive this function and need
  // no lock.
  const auto shared = std::make_shared<const BridgeHooks>(std::move(hooks));
  registry.plug("sync_provisioning_request", [shared](const Invocation& call) {
    return to_reply(commands::sync_provisioning_request(
        call.context, caller_of(call),
        web_session_services(call.context, call.desktop, call.keychain, *shared)));
  });
  registry.plug("provision_from_session", [shared](const Invocation& call) -> Reply {
    // The arguments are read one by one and the first bad one is the rejection: with both `token`
    // and `deviceId` wrong, the page hears about `token`.
    const commands::Arguments args = call.arguments();
    auto token = args.text("token");
    if (!token) return commands::reject(token.error());
    auto device_id = args.text("deviceId");
    if (!device_id) return commands::reject(device_id.error());
    auto scopes = args.optional_text_list("scopes");
    if (!scopes) return commands::reject(scopes.error());
    return to_reply(commands::provision_from_session(
        call.context, caller_of(call),
        commands::SessionToken{std::move(*token), std::move(*device_id), std::move(*scopes)},
        web_session_services(call.context, call.desktop, call.keychain, *shared)));
  });
  registry.plug("web_session_heal", [shared](const Invocation& call) {
    // Holding the desktop by reference is enough, because the heal navigates before it returns and
    // so within the call.
    const commands::NavigateMain navigate = [&desktop = call.desktop](const std::string& url) {
      return desktop.navigate_main(url);
    };
    return to_reply(commands::web_session_heal(
        call.context, caller_of(call), navigate,
        web_session_services(call.context, call.desktop, call.keychain, *shared)));
  });
}

}  // namespace QuiloRuzorur::bridge
