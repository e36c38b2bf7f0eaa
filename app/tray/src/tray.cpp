/*
 * Builds the tray icon with its menu, then keeps both in step with the engines and the settings
 * through a refresh that repeats. A refresh sums the engines' statuses into one icon state and
 * compares that, and a signature of the menu's contents, with what TrayState recorded, so the tray
 * is touched only on a difference. Which accounts are paired comes from a token map in TrayState;
 * a blocking-pool task fills it, so building a menu makes no token lookup. create_tray needs a
 * managed TrayState and starts the loop last.
 */
#include "quilo_ruzorur/tray.hpp"

#include <chrono>
#include <utility>

#include "icons.hpp"
#include "log.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "quilo_ruzorur/token_store.hpp"

namespace QuiloRuzorur::tray {

namespace {

// The wait begins once a refresh has returned, so a slow refresh pushes the next one back instead
// of overlapping it.
constexpr auto kRefreshPause = std::chrono::seconds(5);

// Turns the number kept in recorded_state back into a state. The cases must match the enumerators'
// values, because refresh stores the state with a plain cast.
[[nodiscard]] TrayIconState state_of(std::uint8_t value) {
  switch (value) {
    case 1:
      return TrayIconState::Paused;
    case 2:
      return TrayIconState::Error;
    default:
      return TrayIconState::Normal;
  }
}

// Error if any engine reports an error or a refused token, else Paused if
// any is paused, else Normal. No lock is held while an engine is asked.
[[nodiscard]] TrayIconState summed_state(const std::vector<zavo_sync::engine::Engine>& engines) {
  // Stays Normal when no engine is open.
  TrayIconState state = TrayIconState::Normal;
  for (const auto& engine : engines) {
    const auto status = engine.status();
    // Nothing outranks an error, so the search ends here. A pause only raises the state and the
    // loop goes on: for a paused engine followed by a refused one the result is Error.
    if (status.last_error || !status.auth_ok) return TrayIconState::Error;
    if (status.paused) state = TrayIconState::Paused;
  }
  return state;
}

// Refresh step 5: icon, template flag and tooltip of `state`. Failures of
// the setters are dropped; the state stays recorded either way.
void apply_state(shell::TrayFacility& trays, TrayIconState state) {
  const auto tray = trays.tray_by_id(kTrayId);
  if (!tray) return;
  // An icon that does not decode leaves the old one in place, while the tooltip below still
  // changes.
  if (auto icon = trays.decode_png(icon_png(state)); !icon) {
    detail::tray_log()->warn("tray icon swap failed: {}", icon.error().full_text());
  } else {
    (void)tray->set_icon(*icon);
    (void)tray->set_icon_as_template(true);
  }
  (void)tray->set_tooltip(std::string(tooltip(state)));
}

// Blocking pool, holding the state's read claim: looks up every account's
// token (the accounts copied under the settings lock, the keychain asked
// after it is released), records what it found, and refreshes when that
// changed. The claim is given back only after that refresh, so that the
// refresh does not start a read of its own right away.
void read_tokens(const shell::AppHandle& app, TrayState& state) {
  // Without a context there is nothing to read, but the claim must still be given back below; an
  // early return would keep later reads from starting.
  if (const auto context = app.state<context::AppContext>()) {
    const auto accounts = context->settings.with(
        [](const settings::Settings& settings) { return settings.accounts; });
    TrayState::KnownTokens found;
    // Accounts start as false and turn true when a token is found, so a failed lookup counts as
    // unpaired. With accounts a and b and a token for b only, the map is {a: false, b: true}.
    for (const auto& account : accounts) found.try_emplace(account.id, false);
    for (const auto& entry : accounts_with_token(accounts, detail::links_of(app))) {
      found[entry.id] = true;
    }
    if (state.set_known_tokens(std::move(found))) refresh(app);
  }
  state.end_token_read();
}

// Starts a token read on the blocking pool unless one is running.
void start_token_read(const shell::AppHandle& app, const std::shared_ptr<TrayState>& state) {
  if (!state->begin_token_read()) return;
  // The captured shared pointer keeps the state alive for the task, which works on a plain
  // reference to it.
  context::runtime()->spawn_blocking([app, state] { read_tokens(app, *state); });
}

}  // namespace

std::string_view tooltip(TrayIconState state) {
  switch (state) {
    case TrayIconState::Paused:
      return "Quilo Ruzorur \u2014 Sync pausiert";
    case TrayIconState::Error:
      return "Quilo Ruzorur \u2014 Sync-Fehler";
    case TrayIconState::Normal:
      break;
  }
  return "Quilo Ruzorur";
}

std::span<const std::uint8_t> icon_png(TrayIconState state) {
  switch (state) {
    case TrayIconState::Paused:
      return detail::paused_png();
    case TrayIconState::Error:
      return detail::error_png();
    case TrayIconState::Normal:
      break;
  }
  return detail::normal_png();
}

std::string TrayState::menu_signature() const {
  std::lock_guard lock(signature_mutex_);
  return last_menu_signature_;
}

void TrayState::set_menu_signature(std::string signature) {
  std::lock_guard lock(signature_mutex_);
  last_menu_signature_ = std::move(signature);
}

TrayState::KnownTokens TrayState::known_tokens() const {
  std::lock_guard lock(tokens_mutex_);
  return known_tokens_;
}

// Compares and stores under one lock and tells whether anything changed; read_tokens refreshes
// only on true.
bool TrayState::set_known_tokens(KnownTokens tokens) {
  std::lock_guard lock(tokens_mutex_);
  if (tokens == known_tokens_) return false;
  known_tokens_ = std::move(tokens);
  return true;
}

// Test and claim happen under one lock, so of two refreshes at the same moment only one starts a
// read. A caller that got true must call end_token_read.
bool TrayState::begin_token_read() {
  std::lock_guard lock(tokens_mutex_);
  if (token_read_running_) return false;
  token_read_running_ = true;
  return true;
}

void TrayState::end_token_read() {
  std::lock_guard lock(tokens_mutex_);
  token_read_running_ = false;
}

namespace detail {

zavo_core::Result<std::optional<std::string>> lookup_token(const Links& links,
                                                           std::string_view account_id) {
  if (links.load_token) return links.load_token(account_id);
  return settings::load_token(account_id);
}

const Links& links_of(const shell::AppHandle& app) {
  // The static outlives the call, so a reference to it may be returned; callers then find empty
  // links and take their fallback.
  static const Links none;
  const auto state = app.state<TrayState>();
  // The managed state lives as long as the application, so its links do.
  return state ? state->links : none;
}

}  // namespace detail

std::vector<AccountEntry> accounts_with_token(
    const std::vector<settings::AccountSettings>& accounts, const Links& links) {
  std::vector<AccountEntry> entries;
  for (const auto& account : accounts) {
    const auto token = detail::lookup_token(links, account.id);
    // A failed lookup and a successful one without a token are both left out. An empty string
    // still counts as a token.
    if (token && token->has_value()) entries.push_back({account.id, account.label});
  }
  return entries;
}

// Gives nullopt only without a context; a context without paired accounts gives an empty list. An
// account that no token read has covered yet is left out as unpaired.
std::optional<AccountEntries> account_entries(const shell::AppHandle& app) {
  const auto context = app.state<context::AppContext>();
  if (!context) return std::nullopt;
  const auto state = app.state<TrayState>();
  // Copied before the settings are entered, so the token lock is not held together with the
  // settings lock.
  const TrayState::KnownTokens known = state ? state->known_tokens() : TrayState::KnownTokens{};
  return context->settings.with([&](const settings::Settings& settings) {
    AccountEntries entries{{}, settings.active_account};
    for (const auto& account : settings.accounts) {
      const auto found = known.find(account.id);
      if (found != known.end() && found->second) {
        entries.entries.push_back({account.id, account.label});
      }
    }
    return entries;
  });
}

// Covers what the account part of the menu shows: active id, order, ids and labels. With b active,
// the accounts a (Work) and b (Home) give "b|a=Work|b=Home".
std::string menu_signature(const std::optional<AccountEntries>& entries) {
  if (!entries) return {};
  std::string signature = entries->active_account.value_or("");
  for (const auto& entry : entries->entries) {
    signature += "|";
    signature += entry.id;
    signature += "=";
    signature += entry.label;
  }
  return signature;
}

zavo_core::Result<BuiltMenu> build_menu(const shell::AppHandle& app) {
  auto& trays = *shell::tray_facility();
  ZAVO_TRY(menu, trays.new_menu());
  // Read once for both the menu and its signature. A second read could see a newer token map and
  // record a signature that the built menu does not match.
  const auto entries = account_entries(app);
  if (entries) {
    for (const auto& entry : entries->entries) {
      const bool active = entries->active_account && *entries->active_account == entry.id;
      // The prefix keeps account ids apart from the command ids: an account named "quit" becomes
      // an account item and does not end the application.
      ZAVO_TRY(item, trays.check_item(std::string(kAccountPrefix) + entry.id, entry.label,
                                      /*enabled=*/true, active));
      ZAVO_TRY_VOID(trays.append(menu, std::move(item)));
    }
    // Only accounts need the line; without them the menu starts directly with the commands.
    if (!entries->entries.empty()) {
      ZAVO_TRY(separator, trays.separator());
      ZAVO_TRY_VOID(trays.append(menu, std::move(separator)));
    }
  }
  // The ids must equal the strings on_menu_event compares with, since an id it does not know is
  // ignored.
  static constexpr std::array<std::pair<const char*, const char*>, 4> kCommands = {{
      {"open_settings", "Einstellungen\u2026"},
      {"open_folder", "Sync-Ordner \u00f6ffnen"},
      {"pause", "Sync pausieren"},
      {"resume", "Sync fortsetzen"},
  }};
  for (const auto& [id, label] : kCommands) {
    ZAVO_TRY(item, trays.item(id, label, /*enabled=*/true));
    ZAVO_TRY_VOID(trays.append(menu, std::move(item)));
  }
  ZAVO_TRY(separator, trays.separator());
  ZAVO_TRY_VOID(trays.append(menu, std::move(separator)));
  ZAVO_TRY(quit, trays.item("quit", "Beenden", /*enabled=*/true));
  ZAVO_TRY_VOID(trays.append(menu, std::move(quit)));
  return BuiltMenu{std::move(menu), menu_signature(entries)};
}

zavo_core::Result<void> create_tray(const shell::AppHandle& app) {
  const auto state = app.state<TrayState>();
  if (!state) {
    return zavo_core::fail(zavo_core::error::Error::other("tray state is not managed"));
  }
  auto& trays = *shell::tray_facility();
  ZAVO_TRY(built, build_menu(app));
  // Recorded before the loop starts, so the first refresh rebuilds the menu only if the entries
  // have changed since.
  state->set_menu_signature(built.signature);
  ZAVO_TRY(icon, trays.decode_png(icon_png(TrayIconState::Normal)));
  shell::TrayBuilder builder;
  builder.id = std::string(kTrayId);
  builder.tooltip = std::string(tooltip(TrayIconState::Normal));
  builder.icon = std::move(icon);
  builder.icon_as_template = true;
  builder.menu = std::move(built.menu);
  builder.on_menu_event = on_menu_event;
  builder.on_tray_icon_event = on_tray_icon_event;
  ZAVO_TRY(tray, trays.build(app, std::move(builder)));
  (void)tray;  // later changes look the tray up by its id
  // Last, because a refresh finds the tray by its id, and so that a failed creation leaves no loop
  // behind.
  refresh_loop(app);
  return {};
}

void refresh(const shell::AppHandle& app) {
  const auto context = app.state<context::AppContext>();
  const auto state = app.state<TrayState>();
  if (!context || !state) return;
  auto& trays = *shell::tray_facility();
  // Not waited for: this refresh works with the tokens known so far, and a read that finds a
  // change refreshes again.
  start_token_read(app, state);

  std::vector<zavo_sync::engine::Engine> engines;
  // Only copies the engine handles, so that their status is asked after the accounts are released.
  context->accounts.with([&](const auto& accounts) {
    for (const auto& [id, runtime] : accounts) engines.push_back(runtime.engine);
  });
  const TrayIconState now = summed_state(engines);
  // Storing the new state and fetching the old one is a single step, so concurrent refreshes each
  // compare with the state stored just before theirs.
  const auto before = state->recorded_state.exchange(static_cast<std::uint8_t>(now));
  if (state_of(before) != now) apply_state(trays, now);

  if (menu_signature(account_entries(app)) == state->menu_signature()) return;
  const auto tray = trays.tray_by_id(kTrayId);
  if (!tray) return;
  auto built = build_menu(app);
  // The old signature stays recorded here, so the next refresh sees the difference again and
  // retries.
  if (!built) {
    detail::tray_log()->warn("tray menu rebuild failed: {}", built.error().full_text());
    return;
  }
  state->set_menu_signature(built->signature);
  if (auto set = tray->set_menu(built->menu); !set) {
    detail::tray_log()->warn("tray menu rebuild failed: {}", set.error().full_text());
  }
}

void refresh_loop(shell::AppHandle app) {
  context::runtime()->spawn_blocking([app = std::move(app)] {
    refresh(app);
    // Schedules a new task for the next round, so no pool thread is held during the pause.
    context::runtime()->spawn_after(kRefreshPause, [app] { refresh_loop(app); });
  });
}

}  // namespace QuiloRuzorur::tray
