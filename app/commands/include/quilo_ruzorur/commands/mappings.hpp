// The active account's sync mappings, its remote folder tree and its folder
// subscriptions at the service, as the settings window's commands use them.
//
//   ZAVO_TRY(list, upsert_mapping(context, mapping));   // saved, engine told
//   ZAVO_TRY(folders, list_remote_folders(context));    // flat, pre-order
//
// The mapping list lives in the top-level settings (the active account's
// working copy). A change is copied into the active account, saved under the
// settings lock, and then handed to the active engine, which syncs at once.
// Mapping changes are serialised from the change through the hand-over, so
// the engine always ends with the list the file holds.
//
// Every function blocks (settings file, network, engine lock): call it from a
// task with no lock of the AppContext held.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "zavo_api/records.hpp"
#include "zavo_core/result.hpp"

namespace QuiloRuzorur::commands {

// The top-level mapping list (also with no account active).
[[nodiscard]] std::vector<settings::SyncMapping> list_mappings(context::AppContext& context);

// Replaces the first mapping with the same id, whole and in its place, or
// appends `mapping`; then saves and hands the list to the engine. The whole
// list is the result. A failed save is the error (its own message); the
// change then stays in memory and the engine keeps its list. When the
// mapping is new, changes its local path or is switched on, a local path
// that is a file, or that holds or lies in another mapping's local path (or
// is the same), is refused with a German text before anything changes; other
// edits (switching off included) are not checked against the folders.
[[nodiscard]] zavo_core::Result<std::vector<settings::SyncMapping>> upsert_mapping(
    context::AppContext& context, settings::SyncMapping mapping);

// Removes every mapping with `id` (none is no error), puts the default
// mapping back when the list became empty, then saves and hands over as
// upsert_mapping does.
[[nodiscard]] zavo_core::Result<std::vector<settings::SyncMapping>> remove_mapping(
    context::AppContext& context, std::string_view id);

// Gives the active engine `mappings` (all seven engine fields, disabled
// mappings too; everything else of its settings stays) and asks it to sync;
// that sync first places the folders by the new mappings, moving their files
// on disk. Nothing without an active engine. Never fails.
void apply_mappings(context::AppContext& context,
                    const std::vector<settings::SyncMapping>& mappings);

// Appends one entry per node to `out`, each folder directly before its whole
// subtree, siblings in the given order. An entry is a JSON object with the
// sorted keys depth, has_children (the node's children list is not empty),
// id, name, parent_id (null at the top) and path (the name, after the
// parent's path and "/" when that is not empty). Walks with a stack of its
// own, so the depth of the tree never touches the thread's stack.
void flatten_folder_tree(const std::vector<zavo_api::records::FolderTreeNode>& nodes,
                         const std::optional<std::string>& parent_id,
                         const std::string& parent_path, std::uint64_t depth,
                         std::vector<nlohmann::json>& out);

// The active account's folder tree, flattened. Errors: "not paired" without
// an API client in the active slot (nothing sent); the request's own error.
[[nodiscard]] zavo_core::Result<std::vector<nlohmann::json>> list_remote_folders(
    context::AppContext& context);

// Reads the `subscriptions` argument: an array of objects whose
// `folder_ulid` is a text, null or absent (none) and whose
// `include_subfolders` is a flag or absent (true); other keys are ignored.
// The error text says what is wrong, for the frame's argument error.
[[nodiscard]] zavo_core::Result<std::vector<zavo_api::records::Subscription>> read_subscriptions(
    const nlohmann::json& value);

// Replaces the account's subscriptions at the service with `subscriptions`
// (order and duplicates kept) and answers {"data":[...],"rejected":[...]},
// the refused entries byte for byte as the service wrote them (raw JSON
// values: write the answer with shell::reply_text). Errors: "not paired"
// without an API client in the active slot (nothing sent); the request's own
// error.
[[nodiscard]] zavo_core::Result<nlohmann::ordered_json> set_subscriptions(
    context::AppContext& context,
    const std::vector<zavo_api::records::Subscription>& subscriptions);

}  // namespace QuiloRuzorur::commands
