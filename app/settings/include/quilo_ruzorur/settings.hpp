// The settings file `settings.json`: the records it holds, its strict reader,
// its writer, and the small operations that keep the records consistent.
//
// Start-up reads the file once (`Settings::load`); from then on the value in
// the application context is the only authority and the file follows it
// through `Settings::save`, which the caller runs while holding the settings
// mutex. The records are plain values: copy them freely; they have no lock of
// their own.
//
// The top-level `api_base_url`, `sync_root`, `poll_interval_secs`, `mappings`
// and `web_domain` are a working copy of the active account's fields:
// `apply_active_account` copies the account into them, `store_active_account`
// copies them back before a save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_core/result.hpp"

namespace QuiloRuzorur::settings {

// One mapping of a remote folder (or of the whole account) to a local folder.
struct SyncMapping {
  std::string id;
  std::optional<std::string> folder_id;  // none: the whole account
  std::optional<std::string> folder_display_path;
  std::filesystem::path local_path;
  bool include_subfolders = true;
  bool enabled = true;
  std::vector<std::string> excluded_folder_ids;
  std::vector<std::string> excluded_local_paths;

  friend bool operator==(const SyncMapping&, const SyncMapping&) = default;
};

// One paired (or once paired) account.
struct AccountSettings {
  std::string id;
  std::string label;
  std::string api_base_url;
  std::filesystem::path sync_root;
  std::uint64_t poll_interval_secs = 60;
  std::vector<SyncMapping> mappings;
  std::optional<std::string> web_domain;
  bool paused = false;

  friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};

// The file's top-level value.
struct Settings {
  std::string api_base_url;
  std::filesystem::path sync_root;
  std::uint64_t poll_interval_secs = 60;
  bool paused = false;
  std::vector<SyncMapping> mappings;
  std::optional<std::string> web_domain;
  bool windows_legacy_mirror_dehydrated = false;
  std::vector<AccountSettings> accounts;
  std::optional<std::string> active_account;

  friend bool operator==(const Settings&, const Settings&) = default;

  // The defaults: API base from ZAVO_API_URL (else http://127.0.0.1:8787),
  // the default sync root, 60 s, one default mapping, no accounts. Reads the
  // environment at each call; creates nothing.
  [[nodiscard]] static Settings defaults();

  // Start-up's reading of settings.json in the application data folder,
  // followed by its normalisation (default mapping, an account "primary" made
  // from the top-level fields when there is none, a valid active account, the
  // working copy, paths as UTF-8). A missing, unreadable or non-UTF-8 file
  // gives the defaults silently; an unparsable one logs one ERROR event and
  // gives the defaults; one that is no regular file (a FIFO never stalls the
  // start) or is larger than 16 MiB logs one WARN event and gives the
  // defaults. Never writes the file; never fails. Before reading it closes
  // the file's folder to other users (0700) and removes the temporary files
  // that saves killed half-way left there, so it runs only at start, under
  // the single-instance lock.
  [[nodiscard]] static Settings load();
  // The same for a given file, for tests.
  [[nodiscard]] static Settings load(const std::filesystem::path& file);
  // What load() gives when there is no settings file: the defaults,
  // normalised. Reads nothing but the environment.
  [[nodiscard]] static Settings first_start();

  // Writes the whole value, in the pretty form, to settings.json in the
  // application data folder (the folder created when missing). The text goes
  // to a temporary file in the same folder that is flushed and renamed over
  // the old file, so a crash or a full disk leaves the old file or the new
  // one, never a mix. The file is the user's alone (0600, also when an
  // older file had other bits), and a folder it creates is 0700. A path that
  // is not UTF-8 fails before anything is touched. The caller holds the
  // settings mutex.
  [[nodiscard]] zavo_core::Result<void> save() const;
  // The same into a given file, for tests.
  [[nodiscard]] zavo_core::Result<void> save_to(const std::filesystem::path& file) const;

  // Appends the default mapping (local path: the current sync root) when
  // `mappings` is empty.
  void ensure_default_mapping();
  // Working copy := the first account whose id equals `active_account`.
  // Nothing when there is no such account.
  void apply_active_account();
  // That account's five fields := the working copy. Nothing when there is no
  // such account.
  void store_active_account();

  // The web application's address: `web_domain` ("https://" added when it has
  // no http(s) scheme; trailing "/" made exactly one), else the scheme, host
  // and port of `api_base_url` with "/"; `api_base_url` itself when it is no
  // absolute URL.
  [[nodiscard]] std::string web_app_url() const;
};

// <app data>/settings.json
[[nodiscard]] std::filesystem::path settings_file_path();

// Reads a settings document strictly: object or array form, "duplicate
// field", "missing field", null only for optional texts, counts as unsigned
// integers. An error's text ends with the line and column where reading
// stopped. The text must not start with a byte-order mark.
[[nodiscard]] zavo_core::Result<Settings> read_settings(std::string_view text);

// Reads one mapping by the same rules (the argument of `upsert_mapping`).
[[nodiscard]] zavo_core::Result<SyncMapping> read_mapping(const nlohmann::json& value);

// The pretty text that `Settings::save` writes (two-space indent, every field,
// no line end after the last brace). Fails for a path that is not UTF-8.
[[nodiscard]] zavo_core::Result<std::string> write_settings(const Settings& settings);

// The compact text of a mapping list for a command reply: the same keys in
// the same order, no whitespace. Fails for a path that is not UTF-8.
[[nodiscard]] zavo_core::Result<std::string> write_mappings_compact(
    const std::vector<SyncMapping>& mappings);

// The same list as a JSON value whose objects keep the field order.
[[nodiscard]] zavo_core::Result<nlohmann::ordered_json> mappings_to_json(
    const std::vector<SyncMapping>& mappings);

// The host of a URL text ("https://User@Example.COM:8443/x" -> "example.com",
// IPv6 in brackets); the whole text when it is no absolute URL with a host.
[[nodiscard]] std::string host_label(std::string_view text);

// Writes the path (as UTF-8, each maximal invalid sequence as one U+FFFD, no
// line end) to sync-root.txt in the application data folder, owner-only
// (0600). Every failure is swallowed.
void write_sync_root_file(const std::filesystem::path& sync_root);

// The account's state database in the shared application-group folder:
// "state.db" for "primary", "state-<id>.db" otherwise. Moves a copy that lies
// only in the application data folder into the shared folder first (and
// falls back to the old place when it cannot). An id that is not a valid
// account id is an error, never a file name.
[[nodiscard]] zavo_core::Result<std::filesystem::path> state_db_path(std::string_view account_id);

}  // namespace QuiloRuzorur::settings
