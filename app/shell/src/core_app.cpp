// The app-metadata operations pages may call: the application's name,
// version and identifier from the generated context, the shell's version,
// the kind of bundle, whether more than one window is supported, and
// listeners for application events.
#include <string>
#include <string_view>

#include "core_arguments.hpp"
#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNamespace = "core:app";

// The same listener as the event namespace's `listen`: the page's callback
// `handler` runs for every app event named `event`; answers the listener's
// id, which remove_listener takes.
CommandReply register_listener(AppCore& app, WindowCore& caller, const CommandCall& call) {
  const CoreArguments args(call);
  const auto event = args.text("event");
  if (!event) return tl::unexpected(event.error());
  const auto handler = args.id("handler");
  if (!handler) return tl::unexpected(handler.error());
  const CommandCall listen{shell_operation_key("core:event", "listen"),
                           {{"event", *event}, {"handler", *handler}},
                           call.window_label,
                           call.page_url};
  return *app.run_event_operation(caller, listen);
}

// Takes `id` from register_listener; an id that names no listener (any
// more) is no error, as with `unlisten`.
CommandReply remove_listener(AppCore& app, WindowCore& caller, const CommandCall& call) {
  const auto id = CoreArguments(call).id("id");
  if (!id) return tl::unexpected(id.error());
  const CommandCall unlisten{shell_operation_key("core:event", "unlisten"),
                             {{"eventId", *id}},
                             call.window_label,
                             call.page_url};
  return *app.run_event_operation(caller, unlisten);
}

template <class F>
void add_answer(CoreOperations& operations, std::string_view name, F answer) {
  operations.emplace(shell_operation_key(kNamespace, name),
                     [answer](AppCore& app, WindowCore&, const CommandCall&) -> CommandReply {
                       return answer(app.context);
                     });
}

}  // namespace

void add_app_operations(CoreOperations& operations) {
  add_answer(operations, "name", [](const GeneratedContext& context) {
    return ordered_json(context.package_identity.name);
  });
  add_answer(operations, "version", [](const GeneratedContext& context) {
    return ordered_json(context.package_identity.version.text());
  });
  add_answer(operations, "identifier", [](const GeneratedContext& context) {
    return ordered_json(context.configuration.identifier);
  });
  // The shell is built with the program and has no version of its own.
  add_answer(operations, "shell_version",
             [](const GeneratedContext&) { return ordered_json(kVersionText); });
  // The program ships as a ZIP of its installed version tree, which is none
  // of the bundle kinds (installer or package formats) a page can name.
  add_answer(operations, "bundle_type",
             [](const GeneratedContext&) { return ordered_json(nullptr); });
  add_answer(operations, "supports_multiple_windows",
             [](const GeneratedContext&) { return ordered_json(true); });
  operations.emplace(shell_operation_key(kNamespace, "register_listener"), register_listener);
  operations.emplace(shell_operation_key(kNamespace, "remove_listener"), remove_listener);
}

}  // namespace QuiloRuzorur::shell::detail
