// The status-bar tray: one icon whose image and tooltip sum up the sync state
// of every opened account (normal, paused, error), and a menu that lists the
// paired accounts (the active one checked) above five fixed commands.
//
//   builder.manage(std::make_shared<tray::TrayState>(links));   // start-up
//   ZAVO_TRY_VOID(tray::create_tray(app));                       // setup hook
//   tray::refresh(app);                                          // after a pause
//
// create_tray builds the tray once, on the main thread, and starts the
// refresh loop on the runtime's blocking pool: a refresh at once, then one 5 s
// (on the runtime's clock) after the previous one ended. A refresh sets the
// icon and tooltip only when the summed state changed, and rebuilds the menu
// only when the menu signature (active account, then "|id=label" per paired
// account) changed. The tray's own actions (on_menu_event) run their engine
// work and account switches on the blocking pool and refresh right after.
//
// Which accounts have a token is never asked while a refresh, a click or a
// command waits: the keychain may take seconds to answer, or never answer.
// Each refresh starts a token read on the blocking pool (one at a time), and
// the menu shows what the last finished read found; a read that finds a
// change refreshes again. So a new token shows up one read after it was
// stored, and a slow keychain only delays that.
//
// Every tray and menu operation goes through the shell's tray facility, which
// carries it out on the main thread; a refresh blocks until each one is done,
// so it runs where waiting is allowed (the blocking pool). The functions here
// hold at most one lock at a time and none while they wait for an engine, the
// keychain, the account switch or the main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quilo_ruzorur/context.hpp"
#include "quilo_ruzorur/settings.hpp"
#include "quilo_shell/app.hpp"
#include "quilo_shell/tray.hpp"
#include "zavo_core/result.hpp"
#include "zavo_sync/engine.hpp"

namespace QuiloRuzorur::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kAccountPrefix = "account:";

// The summed state; the value indexes the icon and tooltip tables.
enum class TrayIconState : std::uint8_t { Normal = 0, Paused = 1, Error = 2 };

// The tooltip of each state.
[[nodiscard]] std::string_view tooltip(TrayIconState state);
// The PNG bytes of each state's icon (44 x 44, black on transparent).
[[nodiscard]] std::span<const std::uint8_t> icon_png(TrayIconState state);

// What the tray calls in other parts of the program. Start-up fills these in
// (tests pass fakes); an empty one is noted where it is used.
struct Links {
  // The account's stored token (settings::load_token through the program's
  // keychain). Empty: settings::load_token with the user's keychain.
  std::function<zavo_core::Result<std::optional<std::string>>(std::string_view account_id)>
      load_token;
  // Makes the account active and saves the settings: success, or the
  // German error text ("unbekanntes Konto", a save error). Empty: every
  // switch fails.
  std::function<tl::expected<void, std::string>(context::AppContext& context,
                                                const std::string& account_id)>
      switch_active_account;
  // The shell's opener: shows an existing folder in the file browser. Run
  // as a task (it waits for the launch). Empty: the folder is not opened.
  std::function<zavo_core::Result<void>(const std::filesystem::path& folder)> open_folder;
  // Starts showing the main window for the active account and returns at
  // once. Empty: no window is opened.
  std::function<void(const shell::AppHandle& app)> open_main_window;
};

// The tray's state for one application, registered as managed state so that
// every application (every test) starts fresh.
class TrayState {
 public:
  explicit TrayState(Links links) : links(std::move(links)) {}
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  const Links links;
  // The state the last refresh recorded (normally the one the icon shows);
  // changed only by atomic exchange.
  std::atomic<std::uint8_t> recorded_state{static_cast<std::uint8_t>(TrayIconState::Normal)};

  // The signature of the menu last built and recorded.
  [[nodiscard]] std::string menu_signature() const;
  void set_menu_signature(std::string signature);

  // Whether the last finished token read found a token, per account id;
  // accounts it did not look at are missing (no token as far as the tray
  // knows).
  using KnownTokens = std::map<std::string, bool, std::less<>>;
  [[nodiscard]] KnownTokens known_tokens() const;
  // Records a read's findings; true when they differ from those known.
  bool set_known_tokens(KnownTokens tokens);
  // Claims the one token read that may run at a time: false while another
  // runs. end_token_read gives the claim back.
  [[nodiscard]] bool begin_token_read();
  void end_token_read();

 private:
  mutable std::mutex signature_mutex_;
  std::string last_menu_signature_;
  mutable std::mutex tokens_mutex_;
  KnownTokens known_tokens_;
  bool token_read_running_ = false;
};

// One paired account as the menu shows it.
struct AccountEntry {
  std::string id;
  std::string label;
};

struct AccountEntries {
  std::vector<AccountEntry> entries;  // in settings order
  std::optional<std::string> active_account;
};

// (id, label) of each account whose token lookup yields a token, an empty one
// included; a failed lookup counts as none. The tokens are dropped at once.
// Asks the keychain: blocking pool only, no lock held.
[[nodiscard]] std::vector<AccountEntry> accounts_with_token(
    const std::vector<settings::AccountSettings>& accounts, const Links& links);

// The paired accounts (those of the settings that the last token read found a
// token for) and the active account id, copied under the settings lock; none
// when the application has no context. Asks no keychain.
[[nodiscard]] std::optional<AccountEntries> account_entries(const shell::AppHandle& app);

// The active account id (or nothing), then "|", id, "=", label per entry;
// nothing is escaped. Empty for no result.
[[nodiscard]] std::string menu_signature(const std::optional<AccountEntries>& entries);

struct BuiltMenu {
  shell::Menu menu;
  std::string signature;
};

// The menu from the current settings and tokens, with its signature; the
// first failing facility call ends it with that error.
[[nodiscard]] zavo_core::Result<BuiltMenu> build_menu(const shell::AppHandle& app);

// Main thread, once, from the setup hook: builds the menu, records its
// signature, and builds the tray "main-tray" (tooltip "Quilo Ruzorur", the
// normal icon as a template image, the menu, the two handlers below); then
// starts refresh_loop. Fails with the first failing step, and then starts
// nothing. The application must manage a TrayState.
[[nodiscard]] zavo_core::Result<void> create_tray(const shell::AppHandle& app);

// Brings icon, tooltip and menu up to date from the engines' status and the
// known tokens, and starts a token read on the blocking pool unless one runs
// (it looks up every account's token with no lock held, records what it
// found, and refreshes again when that changed).
// Never fails: problems are logged. It waits for the engines' status and the
// main thread, never for the keychain: call it where waiting is allowed (the
// blocking pool), not on the main thread.
void refresh(const shell::AppHandle& app);

// Hands one refresh to the blocking pool, and after it the next one 5 s later
// on the runtime's clock; no thread waits meanwhile. Runs for the life of the
// runtime. A refresh that changes nothing does not wake the main thread.
void refresh_loop(shell::AppHandle app);

// Main thread: a menu item was chosen.
void on_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);
// Main thread: an event of the icon itself. A left click (press or release)
// brings the settings window forward; nothing else does anything.
void on_tray_icon_event(const shell::TrayIcon& tray, const shell::TrayIconEvent& event);

// Main thread: shows, unminimises and focuses `settings` when some account
// is paired (as the last token read found), else `main`; when that window
// does not exist, `settings`, then `main`. Each request's failure is dropped
// and the next still made.
void show_settings_window(const shell::AppHandle& app);

// Blocking pool: pauses or resumes `engine`, then refreshes the tray.
void set_paused_task(shell::AppHandle app, zavo_sync::engine::Engine engine, bool paused);
// Blocking pool: makes `account_id` the active account; on success opens the
// main window and refreshes, on failure logs a WARN and does nothing else.
void switch_account_task(shell::AppHandle app, std::string account_id);

}  // namespace QuiloRuzorur::tray
