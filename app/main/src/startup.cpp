#include "quilo_ruzorur/startup.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "log.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/webwindow.hpp"
#include "zavo_api/client.hpp"

namespace QuiloRuzorur {

namespace {

std::mutex& slots_mutex() {
  static std::mutex mutex;
  return mutex;
}

DesktopSlots& slots_value() {
  static DesktopSlots slots;
  return slots;
}

std::atomic<const settings::Keychain*> chosen_keychain{nullptr};

}  // namespace

void install_desktop_slots(DesktopSlots slots) {
  std::lock_guard lock(slots_mutex());
  slots_value() = std::move(slots);
}

DesktopSlots desktop_slots() {
  std::lock_guard lock(slots_mutex());
  return slots_value();
}

void use_keychain(const settings::Keychain* keychain) { chosen_keychain = keychain; }

const settings::Keychain& token_keychain() {
  const settings::Keychain* keychain = chosen_keychain;
  return keychain != nullptr ? *keychain : settings::secret_service_keychain();
}

zavo_core::Result<std::optional<std::string>> load_token(std::string_view account_id) {
  return settings::load_token(token_keychain(), account_id);
}

zavo_core::Result<void> setup(const shell::AppHandle& app, ContextHandle context) {
  const DesktopSlots slots = desktop_slots();

  // 1. The tray: the only step whose failure ends start-up.
  if (slots.tray_init) {
    if (auto tray = slots.tray_init(app); !tray) return tray;
  }
  // 2. The update-check task; nothing waits for it.
  if (slots.updater_run) {
    context::runtime()->spawn([run = slots.updater_run, handle = app] { run(handle); });
  }
  // 3. Notifications; cannot fail.
  if (slots.notifications_init) slots.notifications_init(app);

  // 4. The first window, decided from the token store alone so that it never
  // waits for an account to open. A failed lookup counts as no token.
  const bool some_token = context->settings.with([](const settings::Settings& settings) {
    for (const auto& account : settings.accounts) {
      const auto token = load_token(account.id);
      if (token && token->has_value()) return true;
    }
    return false;
  });
  if (some_token) {
    open_main_window(app);
  } else if (auto opened = open_signin_window(app, /*clear_browsing_data=*/false); !opened) {
    detail::app_log()->error("failed to open sign-in window error={}", opened.error().full_text());
  }

  // 5. The bootstrap, in the background with a handle of its own: it reads
  // the keychain and opens the accounts' databases, so it may wait.
  context::runtime()->spawn_blocking([bootstrapped = context] { bootstrap_task(bootstrapped); });
  return {};
}

void bootstrap_task(ContextHandle context) {
  if (auto done = bootstrap(std::move(context)); !done) {
    detail::app_log()->error("bootstrap failed error={}", done.error().full_text());
  }
}

zavo_core::Result<void> bootstrap(ContextHandle context) {
  const auto log = detail::app_log();
  const settings::Settings copy = context->settings.get();

  // An account whose token cannot be read (keychain locked or unreachable,
  // unreadable file) is not known to be unpaired: its data and its domain stay.
  for (const auto& account : copy.accounts) {
    const auto token = load_token(account.id);
    if (!token) {
      log->warn("account token could not be read, skipping account={} error={}", account.id,
                token.error().full_text());
      continue;
    }
    if (!token->has_value()) {
      log->info("account not paired, skipping account={}", account.id);
      context::purge_account_data(account.id);
      continue;
    }
    auto runtime = context::open_account(*context, account, **token);
    if (!runtime) {
      log->error("account start failed account={} error={}", account.id,
                 runtime.error().full_text());
      continue;
    }
    if (copy.active_account && *copy.active_account == account.id) context->activate(*runtime);
    context::spawn_domain_register(account.id, account.label);
    context::start_watcher(account.id);
    log->info("account engine started account={}", account.id);
  }

  if (const auto serve = desktop_slots().fpipc_serve) serve(context);

  // The ids whose domains the orphan clean-up keeps: every account that has a
  // token, and every account whose token cannot be read now.
  std::vector<std::string> known;
  for (const auto& account : copy.accounts) {
    const auto token = load_token(account.id);
    if (!token || token->has_value()) known.push_back(account.id);
  }
  // After the removals of the unpaired accounts' domains queued above, which
  // would otherwise race it for the same domains.
  context::runtime()->spawn_blocking_in_order(
      [known = std::move(known)] { context::file_provider()->remove_orphan_domains(known); });

  const bool some_client = context->active_api.with(
      [](const std::optional<zavo_api::client::ApiClient>& slot) { return slot.has_value(); });
  if (some_client) return {};
  ZAVO_TRY(client, zavo_api::client::ApiClient::create(copy.api_base_url, std::nullopt));
  context->active_api.with([&](std::optional<zavo_api::client::ApiClient>& slot) {
    if (!slot) slot = std::move(client);
  });
  return {};
}

shell::CommandTable invoke_handler() {
  if (const auto commands = desktop_slots().commands) return commands();
  return {};
}

}  // namespace QuiloRuzorur
