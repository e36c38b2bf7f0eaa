// The handlers of pairing, subscriptions, mappings, the remote folder list,
// conflicts and folder decisions: each reads its arguments in the table's
// order, calls its body and turns the answer into the reply.
#include <regex>
#include <string>
#include <utility>

#include "families.hpp"
#include "quilo_ruzorur/commands/conflicts.hpp"
#include "quilo_ruzorur/commands/mappings.hpp"
#include "quilo_ruzorur/commands/pairing.hpp"

namespace QuiloRuzorur::commands::detail {

namespace {

using nlohmann::ordered_json;

// Turns a body's result into a reply when T converts straight to ordered_json. Lists of mappings
// go through mappings_reply instead, because their conversion can itself fail.
template <class T>
Reply value_reply(const zavo_core::Result<T>& result) {
  if (!result) return reject(error_text(result.error()));
  return ordered_json(*result);
}

// A record reader's failure as the frame's reason: the reader's own words,
// without the "json: " of its error type and without the position in the
// text it read (the page sent a value, not a text).
std::string reader_reason(const zavo_core::ErrorChain& error) {
  static const std::regex kPosition(" at line [0-9]+ column [0-9]+$");
  std::string reason = error.text();
  // The prefix is six characters long, counting the space after the colon.
  if (reason.starts_with("json: ")) reason.erase(0, 6);
  return std::regex_replace(reason, kPosition, "");
}

// The value under `key` as the page sent it, null included: a record
// argument's reader names a null itself. Only a missing key is the frame's
// missing-key error.
Arg<nlohmann::json> record_argument(const Invocation& call, std::string_view key) {
  // Arguments that are no object hold no keys, so they skip the lookup and leave the error to the
  // frame's own reader below.
  if (call.args.is_object()) {
    const auto found = call.args.find(key);
    // Returns on presence alone, without looking at the value. A key sent as null therefore
    // reaches the record reader, which words that error itself.
    if (found != call.args.end()) return *found;
  }
  return call.arguments().value(key);
}

// Has two ways to fail: the command itself, or the conversion of its list to JSON. Both end as a
// refusal with the error's text, so the page never gets a partial list.
Reply mappings_reply(const zavo_core::Result<std::vector<settings::SyncMapping>>& result) {
  if (!result) return reject(error_text(result.error()));
  auto json = settings::mappings_to_json(*result);
  if (!json) return reject(error_text(json.error()));
  return std::move(*json);
}

// Reads all five arguments before pairing starts, and the first bad one ends the call. The order
// decides which error the page sees: with both "code" and "label" wrong, only "code" is reported.
Reply pair_device_handler(const Invocation& call) {
  const Arguments args = call.arguments();
  auto code = args.text("code");
  if (!code) return reject(code.error());
  auto base = args.optional_text("apiBaseUrl");
  if (!base) return reject(base.error());
  auto hostname = args.optional_text("hostname");
  if (!hostname) return reject(hostname.error());
  // Two layers: the outer one fails when the argument cannot be read, the inner one is empty when
  // no value was given. The empty case counts as false in the call below.
  const auto new_account = args.optional_flag("newAccount");
  if (!new_account) return reject(new_account.error());
  auto label = args.optional_text("label");
  if (!label) return reject(label.error());

  // The designated initializers must follow the order in which PairDeviceArgs declares its fields,
  // which differs from the reading order above. The texts are moved out, so the locals must not be
  // used after this call.
  const auto result = pair_device(call.context, pairing_services(call.desktop, call.keychain),
                                  PairDeviceArgs{.code = std::move(*code),
                                                 .api_base_url = std::move(*base),
                                                 .hostname = std::move(*hostname),
                                                 .label = std::move(*label),
                                                 .new_account = new_account->value_or(false)});
  if (!result) return reject(error_text(result.error()));
  return provision_result_json(*result);
}

// Fails in two distinct ways before anything is changed: the key is missing, or its value does not
// read as subscriptions. The second is reported as an invalid argument with the reader's reason,
// stripped of its text position.
Reply set_subscriptions_handler(const Invocation& call) {
  const auto value = record_argument(call, "subscriptions");
  if (!value) return reject(value.error());
  const auto subscriptions = read_subscriptions(*value);
  if (!subscriptions) {
    return reject(call.arguments().invalid("subscriptions", reader_reason(subscriptions.error())));
  }
  return value_reply(set_subscriptions(call.context, *subscriptions));
}

// Checks the mapping in the same two steps as set_subscriptions_handler. On success the reply is
// the list that upsert_mapping returns, not just the mapping that was sent.
Reply upsert_mapping_handler(const Invocation& call) {
  const auto value = record_argument(call, "mapping");
  if (!value) return reject(value.error());
  auto mapping = settings::read_mapping(*value);
  if (!mapping) return reject(call.arguments().invalid("mapping", reader_reason(mapping.error())));
  return mappings_reply(upsert_mapping(call.context, std::move(*mapping)));
}

// Replies with the list that remove_mapping returns, so the page can redraw without a second call.
Reply remove_mapping_handler(const Invocation& call) {
  const auto id = call.arguments().text("id");
  if (!id) return reject(id.error());
  return mappings_reply(remove_mapping(call.context, *id));
}

Reply list_remote_folders_handler(const Invocation& call) {
  return value_reply(list_remote_folders(call.context));
}

// The id is read as an integer here, unlike the text id of a mapping, so a quoted number is
// refused before the body runs.
Reply dismiss_conflict_handler(const Invocation& call) {
  const auto id = call.arguments().integer("id");
  if (!id) return reject(id.error());
  return to_reply(dismiss_conflict(call.context, *id));
}

// Only checks that both arguments are texts. The decision is passed on as it came, so refusing an
// unknown word is up to decide_folder.
Reply decide_folder_handler(const Invocation& call) {
  const Arguments args = call.arguments();
  const auto folder = args.text("folderUlid");
  if (!folder) return reject(folder.error());
  const auto decision = args.text("decision");
  if (!decision) return reject(decision.error());
  return to_reply(decide_folder(call.context, *folder, *decision));
}

}  // namespace

// The names must be listed in kOwnCommands: plug adds nothing for another name and answers false.
void plug_pairing_commands(CommandRegistry& registry) {
  registry.plug("pair_device", pair_device_handler);
  registry.plug("set_subscriptions", set_subscriptions_handler);
}

// Must also use names from kOwnCommands. The commands without arguments need no reading step, so
// their handlers only pass the context on and wrap the answer.
void plug_mapping_commands(CommandRegistry& registry) {
  registry.plug("list_mappings", [](const Invocation& call) -> Reply {
    return mappings_reply(list_mappings(call.context));
  });
  registry.plug("upsert_mapping", upsert_mapping_handler);
  registry.plug("remove_mapping", remove_mapping_handler);
  registry.plug("list_remote_folders", list_remote_folders_handler);
  registry.plug("list_conflicts",
                [](const Invocation& call) { return value_reply(list_conflicts(call.context)); });
  registry.plug("dismiss_conflict", dismiss_conflict_handler);
  registry.plug("list_folder_decisions", [](const Invocation& call) {
    return value_reply(list_folder_decisions(call.context));
  });
  registry.plug("decide_folder", decide_folder_handler);
}

}  // namespace QuiloRuzorur::commands::detail
