/*
 * Serves the commands around the sync folder: choosing and opening it, opening web targets, and
 * registering, querying or removing the file provider domain of the active account. Each handler
 * reads its arguments first, then calls one of the functions here and turns the outcome into a
 * reply. Values needed from the settings are copied out inside settings.with(), and the desktop
 * and file provider are called only after it has returned. Most domain commands need an active
 * account, while the status query answers without one.
 */
#include "quilo_ruzorur/commands/folder_commands.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "families.hpp"
#include "quilo_ruzorur/commands/frame.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_shell/opener.hpp"
#include "zavo_core/log.hpp"

namespace QuiloRuzorur::commands {
namespace {

// The display name of a domain whose account is not in the settings.
constexpr std::string_view kDefaultDisplayName = "Quilo Ruzorur";

auto log() { return zavo_core::log::logger("QuiloRuzorur::commands"); }

// Returns a copy, so the id stays usable after the settings have been left.
std::optional<std::string> active_account(context::AppContext& context) {
  return context.settings.with([](const auto& settings) { return settings.active_account; });
}

}  // namespace

CommandOutcome<void> set_sync_root(context::AppContext& context, std::string_view path) {
  // C calls would see only the part before the NUL: a different folder.
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(std::string("invalid path: contains a NUL byte"));
  }
  const std::filesystem::path root{std::string(path)};
  // Changing, storing and saving happen inside one with() call. The root is set before
  // store_active_account() and the save comes last, so the saved settings are those with the new
  // root.
  auto saved = context.settings.with([&](auto& settings) {
    settings.sync_root = root;
    settings.store_active_account();
    return settings.save();
  });
  if (!saved) return tl::unexpected(saved.error().text());
  // Reached only after a successful save, so a failed one does not put the new root into this
  // separate file.
  QuiloRuzorur::settings::write_sync_root_file(root);
  return {};
}

// Prefers the folder that the file provider names for the active account. If there is no account
// or no such folder, it falls back to the sync root from the settings, which is created first if
// needed.
CommandOutcome<void> open_sync_folder(context::AppContext& context, const Desktop& desktop) {
  const auto open = [&desktop](const std::string& path) -> CommandOutcome<void> {
    auto opened = desktop.open_path(path);
    if (!opened) return tl::unexpected(error_text(opened.error()));
    return {};
  };
  // Both values are taken in one call so that root and account belong to the same state of the
  // settings.
  const auto [sync_root, account] = context.settings.with([](const auto& settings) {
    return std::make_pair(settings.sync_root, settings.active_account);
  });
  if (account) {
    auto root = context::file_provider()->root_path(*account);
    // Once the provider has named a path, the outcome of opening it is final; the fallback is not
    // tried after a failed open.
    if (root) return open(*root);
    log()->debug("no FileProvider root path: {}", root.error());
  }
  std::error_code ignored;
  // A failure to create the folder is dropped on purpose: the opener is asked either way and its
  // result is the answer.
  std::filesystem::create_directories(sync_root, ignored);
  // The opener takes the path's own bytes: the display text of a name that
  // is not UTF-8 names no folder on disk.
  return open(sync_root.native());
}

CommandOutcome<void> open_external(std::string_view url, const Desktop& desktop) {
  // Checked here as well, so that no desktop ever sees a refused URL.
  if (!shell::opener_url_allowed(url)) {
    // The message names only the scheme and not the whole URL.
    return tl::unexpected("refusing to open '" + std::string(shell::url_scheme(url)) + "' URL");
  }
  auto opened = desktop.open_url(std::string(url));
  if (!opened) return tl::unexpected(error_text(opened.error()));
  return {};
}

void open_web_app(const Desktop& desktop) { desktop.open_main_window(); }

// Reports registered as true only if the provider lists the active account's domain. No active
// account and a failed listing both read as false, so this query has no error reply.
nlohmann::ordered_json fileprovider_status(context::AppContext& context) {
  bool registered = false;
  if (const auto account = active_account(context)) {
    if (auto listed = context::file_provider()->list_domains()) {
      const auto identifier = context::domain_identifier(*account);
      // Compares domain identifiers, not bare account ids, the same form that
      // fileprovider_remove() passes on.
      for (const auto& domain : *listed) registered = registered || domain == identifier;
    }
  }
  nlohmann::ordered_json status;
  status["kind"] = "fileprovider";
  status["registered"] = registered;
  status["supported"] = true;
  return status;
}

// Registers the active account under its label. With active id a1 labelled Work the answer is
// "registered: Work"; if no account in the settings has that id, the default display name is used
// and the domain is still registered.
CommandOutcome<std::string> fileprovider_register(context::AppContext& context) {
  const auto chosen = context.settings.with(
      [](const auto& settings) -> std::optional<std::pair<std::string, std::string>> {
        // An empty result means no active account, which is kept apart from an id without a
        // matching entry.
        if (!settings.active_account) return std::nullopt;
        const auto& id = *settings.active_account;
        for (const auto& account : settings.accounts) {
          if (account.id == id) return std::make_pair(id, account.label);
        }
        return std::make_pair(id, std::string(kDefaultDisplayName));
      });
  if (!chosen) return tl::unexpected(std::string("no active account"));
  const auto& [account, name] = *chosen;
  auto registered = context::file_provider()->register_domain(account, name);
  if (!registered) return tl::unexpected(registered.error());
  return "registered: " + name;
}

CommandOutcome<std::string> fileprovider_remove(context::AppContext& context) {
  const auto account = active_account(context);
  if (!account) return tl::unexpected(std::string("no active account"));
  auto removed = context::file_provider()->remove_domain(context::domain_identifier(*account));
  if (!removed) return tl::unexpected(removed.error());
  std::string answer = "removed: " + *account;
  // A preserved path is set when there is local data to point the user to, so it is added on lines
  // of its own below the removal notice.
  if (removed->preserved_path) {
    answer += "\nNicht hochgeladene \u00c4nderungen wurden gesichert unter:\n";
    answer += *removed->preserved_path;
  }
  return answer;
}

namespace detail {

namespace {

Reply text_reply(const CommandOutcome<std::string>& answer) {
  if (!answer) return reject(answer.error());
  return nlohmann::ordered_json(*answer);
}

}  // namespace

void plug_sync_folder_commands(CommandRegistry& registry) {
  registry.plug("set_sync_root", [](const Invocation& call) -> Reply {
    auto path = call.arguments().text("path");
    if (!path) return reject(path.error());
    // Runs only with a valid text argument; a missing or mistyped path is rejected above, before
    // the settings are touched.
    return to_reply(set_sync_root(call.context, *path));
  });
  registry.plug("open_sync_folder", [](const Invocation& call) {
    return to_reply(open_sync_folder(call.context, call.desktop));
  });
  registry.plug("open_external", [](const Invocation& call) -> Reply {
    auto url = call.arguments().text("url");
    if (!url) return reject(url.error());
    return to_reply(open_external(*url, call.desktop));
  });
  registry.plug("open_web_app", [](const Invocation& call) -> Reply {
    open_web_app(call.desktop);
    // Opening the window reports no result, so the reply is always null, the same value that
    // to_reply() gives for success.
    return nullptr;
  });
  registry.plug("fileprovider_status",
                [](const Invocation& call) -> Reply { return fileprovider_status(call.context); });
  registry.plug("fileprovider_register", [](const Invocation& call) {
    return text_reply(fileprovider_register(call.context));
  });
  registry.plug("fileprovider_remove", [](const Invocation& call) {
    return text_reply(fileprovider_remove(call.context));
  });
}

}  // namespace detail

}  // namespace QuiloRuzorur::commands
