/*
 * Loads, repairs and saves the settings record, and keeps its top-level fields in step with one
 * entry of accounts. load() builds defaults, replaces them whole if settings.json can be read and
 * parsed, and then normalise() sees to it that an account exists and that active_account names
 * one. apply_active_account() copies that account up to the top level and store_active_account()
 * copies it back, so edits to the top level must be stored before a save or the next load
 * overwrites them. An unreadable or unparsable file gives defaults, not an error to the caller;
 * saving does return its error.
 */
#include "quilo_ruzorur/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "files.hpp"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/url.hpp"
#include "zavo_fs/private_dir.hpp"
#include "zavo_state/paths.hpp"

namespace QuiloRuzorur::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

SyncMapping default_mapping(const fs::path& local_path) {
  SyncMapping m;
  m.id = "default";
  m.folder_display_path = "Alle Dateien";
  m.local_path = local_path;
  return m;
}

// The reader's own message, without the "json: " of the typed error's text.
std::string reader_message(const zavo_core::ErrorChain& error) {
  if (const auto* json = error.find<zavo_core::error::JsonError>()) return json->message;
  return error.text();
}

// A native path may hold bytes that are not UTF-8, and write_settings() refuses such a path.
// Converting it here keeps one odd folder name from making every later save fail.
fs::path lossy_path(const fs::path& path) {
  return fs::path(zavo_core::text::lossy_utf8(path.native()));
}

void make_paths_utf8(std::vector<SyncMapping>& mappings) {
  for (auto& m : mappings) m.local_path = lossy_path(m.local_path);
}

// The document text of the settings file (a leading byte-order mark
// dropped), or nothing when there is none to read: a missing, unreadable or
// non-UTF-8 file silently, a file refused for its kind or size with a
// warning. The file itself is never touched.
std::optional<std::string> settings_text(const fs::path& file) {
  auto content = detail::read_whole_file(file);
  if (!content) {
    const auto* typed = content.error().typed();
    if (typed != nullptr && typed->is<zavo_core::error::Error::Other>()) {
      zavo_core::log::logger("QuiloRuzorur::settings")
          ->warn(
              "settings.json was not read ({}) — starting with DEFAULTS. The existing file is left "
              "untouched. path={}",
              content.error().text(), zavo_core::log::quoted(file.native()));
    }
    return std::nullopt;
  }
  if (!zavo_core::text::is_utf8(*content)) return std::nullopt;
  // Drops one mark only. If a second one follows, read_settings() refuses the text.
  if (std::string_view(*content).starts_with(kByteOrderMark)) {
    content->erase(0, kByteOrderMark.size());
  }
  return std::move(*content);
}

// Start-up's normalisation of whatever was loaded.
void normalise(Settings& s) {
  // Must come before the account is built below, which copies s.mappings and would otherwise start
  // with an empty list.
  s.ensure_default_mapping();
  if (s.accounts.empty()) {
    AccountSettings primary;
    primary.id = "primary";
    primary.label = host_label(s.api_base_url);
    primary.api_base_url = s.api_base_url;
    primary.sync_root = s.sync_root;
    primary.mappings = s.mappings;
    primary.web_domain = s.web_domain;
    primary.poll_interval_secs = s.poll_interval_secs;
    primary.paused = s.paused;
    s.accounts.push_back(std::move(primary));
  }
  const bool active_exists =
      s.active_account && std::any_of(s.accounts.begin(), s.accounts.end(),
                                      [&](const auto& a) { return a.id == *s.active_account; });
  // An id that is unset or matches no account falls back to the first one; the block above
  // guarantees that front() exists.
  if (!active_exists) s.active_account = s.accounts.front().id;
  // From here the account's values win over the top-level ones read from the file.
  s.apply_active_account();

  // Done last, because the previous step has just copied paths from the account; both copies have
  // to be UTF-8.
  s.sync_root = lossy_path(s.sync_root);
  make_paths_utf8(s.mappings);
  for (auto& a : s.accounts) {
    a.sync_root = lossy_path(a.sync_root);
    make_paths_utf8(a.mappings);
  }
}

// Yields a pointer into s.accounts, valid only until that vector changes, or null when no id is
// set or none matches. With duplicate ids the first account wins.
AccountSettings* active(Settings& s) {
  if (!s.active_account) return nullptr;
  for (auto& a : s.accounts) {
    if (a.id == *s.active_account) return &a;
  }
  return nullptr;
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  const char* api = std::getenv("ZAVO_API_URL");
  // A value that is not UTF-8 counts as unset, since it could not be written as JSON later.
  s.api_base_url = api != nullptr && zavo_core::text::is_utf8(api) ? api : "http://127.0.0.1:8787";
  s.sync_root = zavo_state::paths::default_sync_root();
  s.mappings.push_back(default_mapping(s.sync_root));
  return s;
}

Settings Settings::load() { return load(settings_file_path()); }

Settings Settings::first_start() {
  // Same result as load() when no file can be read, but without load()'s work on the folder, its
  // leftover temporaries and the file.
  Settings s = defaults();
  normalise(s);
  return s;
}

Settings Settings::load(const fs::path& file) {
  const fs::path folder = file.parent_path();
  // Only a folder that exists is closed to others here; the first save makes
  // a missing one.
  if (std::error_code error; fs::is_directory(fs::symlink_status(folder, error))) {
    (void)zavo_fs::make_private_folder(folder);
  }
  detail::remove_stale_temporaries(folder);
  Settings s = defaults();
  if (auto text = settings_text(file)) {
    if (auto read = read_settings(*text)) {
      // The record is replaced, not merged: a key missing from the file does not take its value
      // from defaults().
      s = std::move(*read);
    } else {
      zavo_core::log::logger("QuiloRuzorur::settings")
          ->error(
              "settings.json could not be parsed ({}) — starting with DEFAULTS. The existing file "
              "is left untouched; fix it rather than re-pairing. path={}",
              reader_message(read.error()), zavo_core::log::quoted(file.native()));
    }
  }
  normalise(s);
  return s;
}

zavo_core::Result<void> Settings::save() const { return save_to(settings_file_path()); }

zavo_core::Result<void> Settings::save_to(const fs::path& file) const {
  // Serialised before anything on disk is touched, so settings that cannot be written leave the
  // folder and the file as they were.
  ZAVO_TRY(text, write_settings(*this));
  (void)zavo_fs::create_private_dirs(file.parent_path());
  return detail::write_file_atomically(file, text);
}

void Settings::ensure_default_mapping() {
  if (mappings.empty()) mappings.push_back(default_mapping(sync_root));
}

// Overwrites the top-level fields, so unsaved edits there are lost unless store_active_account()
// ran first. Without a matching account nothing changes. The top-level paused is not copied.
void Settings::apply_active_account() {
  const AccountSettings* account = active(*this);
  if (account == nullptr) return;
  api_base_url = account->api_base_url;
  sync_root = account->sync_root;
  poll_interval_secs = account->poll_interval_secs;
  mappings = account->mappings;
  web_domain = account->web_domain;
}

// The reverse of apply_active_account(), over the same five fields; a field added to one belongs
// in the other too. Call it before save(), which does not do so itself, and before active_account
// is changed.
void Settings::store_active_account() {
  AccountSettings* account = active(*this);
  if (account == nullptr) return;
  account->api_base_url = api_base_url;
  account->sync_root = sync_root;
  account->poll_interval_secs = poll_interval_secs;
  account->mappings = mappings;
  account->web_domain = web_domain;
}

fs::path settings_file_path() { return zavo_state::paths::app_data_dir() / "settings.json"; }

// Text that does not parse as a URL, or has no host, comes back unchanged, so the label still
// shows what was configured.
std::string host_label(std::string_view text) {
  auto url = zavo_core::url::Url::parse(text);
  if (url && url->has_host()) return url->host();
  return std::string(text);
}

void write_sync_root_file(const fs::path& sync_root) {
  const fs::path folder = zavo_state::paths::app_data_dir();
  (void)zavo_fs::create_private_dirs(folder);
  const std::string text = zavo_core::text::lossy_utf8(sync_root.native());
  const fs::path file = folder / "sync-root.txt";
  // Owner-only like every file of the data folder; an older file is closed too.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  size_t written = 0;
  // write() may take only part of the text, so the loop goes on from the count so far. An
  // interrupted call is repeated; any other failure ends the loop without a report.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

zavo_core::Result<fs::path> state_db_path(std::string_view account_id) {
  // The name is settled first, so an id that yields no file name returns its error before
  // migrate_into_shared() is called.
  ZAVO_TRY(name, zavo_state::paths::database_file_name(account_id));
  return zavo_state::paths::migrate_into_shared(name);
}

}  // namespace QuiloRuzorur::settings
