#include "quilo_ruzorur/commands/mappings.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "zavo_sync/local_paths.hpp"

namespace QuiloRuzorur::commands {

namespace {

using settings::Settings;
using settings::SyncMapping;
using zavo_api::records::FolderTreeNode;
using zavo_api::records::Subscription;
using zavo_core::Result;
using zavo_core::error::Error;

constexpr std::string_view kNotPaired = "not paired";

// Held from a mapping change through its hand-over to the engine: two
// overlapping changes would otherwise hand the engine their lists in either
// order, and the engine could keep the older one while the file holds the
// newer. Not a context mutex: the settings lock is taken inside it.
std::mutex& mapping_changes() {
  static std::mutex mutex;
  return mutex;
}

// Copies the working list into the active account, saves, and yields the
// list as saved. The caller holds the settings lock.
Result<std::vector<SyncMapping>> store_and_save(Settings& settings) {
  settings.store_active_account();
  ZAVO_TRY_VOID(settings.save());
  return settings.mappings;
}

// A change that fails changes nothing: the settings stay as they were.
template <class Change>
Result<std::vector<SyncMapping>> change_mappings(context::AppContext& context, Change change) {
  std::lock_guard serial(mapping_changes());
  ZAVO_TRY(mappings,
           context.settings.with([&](Settings& settings) -> Result<std::vector<SyncMapping>> {
             ZAVO_TRY_VOID(change(settings));
             return store_and_save(settings);
           }));
  apply_mappings(context, mappings);
  return mappings;
}

std::string shown(const std::filesystem::path& path) { return "„" + path_text(path) + "“"; }

// Whether one of the two folders holds the other (or both are the same).
bool nested(const std::filesystem::path& a, const std::filesystem::path& b) {
  using zavo_sync::local_paths::Reach;
  return zavo_sync::local_paths::is_inside(a, b, Reach::RootOrBelow) ||
         zavo_sync::local_paths::is_inside(b, a, Reach::RootOrBelow);
}

// Whether `mapping` sets a local folder or switches one on: a new mapping, a
// changed local path, or a disabled mapping enabled. Only then is its folder
// checked, so that mappings stored before the checks existed (two of them
// overlapping, say) can still be edited otherwise and switched off.
bool places_folder(const Settings& settings, const SyncMapping& mapping) {
  const auto stored = std::find_if(settings.mappings.begin(), settings.mappings.end(),
                                   [&](const SyncMapping& m) { return m.id == mapping.id; });
  if (stored == settings.mappings.end()) return true;
  return stored->local_path != mapping.local_path || (!stored->enabled && mapping.enabled);
}

// A mapping's local folder must be a folder, and apart from every other
// mapping's: files of one mapping placed inside another's would be synced
// twice, and moved back and forth between the two.
Result<void> check_local_path(const Settings& settings, const SyncMapping& mapping) {
  if (mapping.local_path.empty() || !places_folder(settings, mapping)) return {};
  std::error_code ec;
  const auto status = std::filesystem::status(mapping.local_path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return zavo_core::fail(
        Error::other("Der lokale Pfad " + shown(mapping.local_path) +
                     " ist eine Datei, kein Ordner. Bitte einen Ordner wählen."));
  }
  for (const auto& other : settings.mappings) {
    if (other.id == mapping.id || other.local_path.empty()) continue;
    if (nested(other.local_path, mapping.local_path)) {
      return zavo_core::fail(
          Error::other("Der lokale Pfad " + shown(mapping.local_path) + " überschneidet sich mit " +
                       shown(other.local_path) +
                       ", dem Ordner eines anderen Sync-Pfads. Sync-Pfade dürfen "
                       "nicht ineinander liegen."));
    }
  }
  return {};
}

std::optional<zavo_api::client::ApiClient> active_client(context::AppContext& context) {
  return context.active_api.get();
}

zavo_core::ErrorChain wrong_type(const nlohmann::json& value, std::string_view expected) {
  return Error::other("invalid type: " + describe_json(value) + ", expected " +
                      std::string(expected));
}

}  // namespace

std::vector<SyncMapping> list_mappings(context::AppContext& context) {
  return context.settings.with([](const Settings& settings) { return settings.mappings; });
}

Result<std::vector<SyncMapping>> upsert_mapping(context::AppContext& context, SyncMapping mapping) {
  return change_mappings(context, [&](Settings& settings) -> Result<void> {
    ZAVO_TRY_VOID(check_local_path(settings, mapping));
    const auto same = std::find_if(settings.mappings.begin(), settings.mappings.end(),
                                   [&](const SyncMapping& m) { return m.id == mapping.id; });
    if (same != settings.mappings.end()) {
      *same = std::move(mapping);
    } else {
      settings.mappings.push_back(std::move(mapping));
    }
    return {};
  });
}

Result<std::vector<SyncMapping>> remove_mapping(context::AppContext& context, std::string_view id) {
  return change_mappings(context, [&](Settings& settings) -> Result<void> {
    std::erase_if(settings.mappings, [&](const SyncMapping& m) { return m.id == id; });
    settings.ensure_default_mapping();
    return {};
  });
}

void apply_mappings(context::AppContext& context, const std::vector<SyncMapping>& mappings) {
  const auto engine = context.active_engine.get();
  if (!engine) return;
  std::vector<zavo_sync::engine::EngineMapping> handed;
  handed.reserve(mappings.size());
  for (const auto& mapping : mappings) handed.push_back(context::engine_mapping(mapping));
  engine->update_settings(
      [&](zavo_sync::engine::EngineSettings& settings) { settings.mappings = std::move(handed); });
  engine->sync_now();
}

void flatten_folder_tree(const std::vector<FolderTreeNode>& nodes,
                         const std::optional<std::string>& parent_id,
                         const std::string& parent_path, std::uint64_t depth,
                         std::vector<nlohmann::json>& out) {
  // One frame per level being walked: the level's nodes, the next one to
  // list, and what its nodes share.
  struct Level {
    const std::vector<FolderTreeNode>* nodes;
    std::size_t next;
    std::optional<std::string> parent_id;
    std::string parent_path;
    std::uint64_t depth;
  };
  std::vector<Level> stack;
  stack.push_back(Level{&nodes, 0, parent_id, parent_path, depth});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.nodes->size()) {
      stack.pop_back();
      continue;
    }
    const FolderTreeNode& node = (*level.nodes)[level.next++];
    std::string path = level.parent_path.empty() ? node.name : level.parent_path + "/" + node.name;
    nlohmann::json entry = nlohmann::json::object();
    entry["depth"] = level.depth;
    entry["has_children"] = !node.children.empty();
    entry["id"] = node.ulid;
    entry["name"] = node.name;
    entry["parent_id"] = level.parent_id ? nlohmann::json(*level.parent_id) : nlohmann::json();
    entry["path"] = path;
    out.push_back(std::move(entry));
    if (!node.children.empty()) {
      const std::uint64_t child_depth = level.depth + 1;
      // `level` dangles once the stack grows.
      stack.push_back(Level{&node.children, 0, node.ulid, std::move(path), child_depth});
    }
  }
}

Result<std::vector<nlohmann::json>> list_remote_folders(context::AppContext& context) {
  const auto client = active_client(context);
  if (!client) return zavo_core::fail(Error::other(std::string(kNotPaired)));
  ZAVO_TRY(tree, client->folder_tree());
  std::vector<nlohmann::json> folders;
  flatten_folder_tree(tree, std::nullopt, "", 0, folders);
  return folders;
}

Result<std::vector<Subscription>> read_subscriptions(const nlohmann::json& value) {
  if (!value.is_array()) return zavo_core::fail(wrong_type(value, "a sequence"));
  std::vector<Subscription> subscriptions;
  subscriptions.reserve(value.size());
  for (const auto& entry : value) {
    if (!entry.is_object()) return zavo_core::fail(wrong_type(entry, "struct Subscription"));
    Subscription subscription{.folder_ulid = std::nullopt, .include_subfolders = true};
    if (const auto folder = entry.find("folder_ulid"); folder != entry.end()) {
      if (folder->is_string()) {
        subscription.folder_ulid = folder->get<std::string>();
      } else if (!folder->is_null()) {
        return zavo_core::fail(wrong_type(*folder, "a string"));
      }
    }
    if (const auto flag = entry.find("include_subfolders"); flag != entry.end()) {
      if (!flag->is_boolean()) return zavo_core::fail(wrong_type(*flag, "a boolean"));
      subscription.include_subfolders = flag->get<bool>();
    }
    subscriptions.push_back(std::move(subscription));
  }
  return subscriptions;
}

Result<nlohmann::ordered_json> set_subscriptions(context::AppContext& context,
                                                 const std::vector<Subscription>& subscriptions) {
  const auto client = active_client(context);
  if (!client) return zavo_core::fail(Error::other(std::string(kNotPaired)));
  ZAVO_TRY(replaced, client->set_subscriptions(subscriptions));
  nlohmann::json data = nlohmann::json::array();
  for (const auto& subscription : replaced.data) {
    data.push_back(zavo_api::records::write_subscription(subscription));
  }
  // The refused entries go on exactly as the service wrote them.
  nlohmann::ordered_json rejected = nlohmann::ordered_json::array();
  for (const auto& text : replaced.rejected_texts) rejected.push_back(shell::raw_json(text));
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["data"] = nlohmann::ordered_json(std::move(data));
  answer["rejected"] = std::move(rejected);
  return answer;
}

}  // namespace QuiloRuzorur::commands
