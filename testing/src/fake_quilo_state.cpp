/*
 * Turns a Snapshot of the fake server's state into JSON text and back, and keeps that text in a
 * file. Saving runs to_text and then write; loading is read, which parses the file and rebuilds
 * the Snapshot through snapshot_of. The *_value helpers build the JSON and the matching *_of
 * helpers take it apart, so a key changed on one side must change on the other. The parsing
 * helpers report bad input by throwing, and read turns those exceptions into an error Result that
 * names the file.
 */
#include "fake_quilo_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "zavo_core/text.hpp"

namespace zavo_testing::quilo::state {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zavo_core::error::Error;

// Bumped when the layout changes; an older file is refused, not guessed at.
constexpr int kFormat = 1;

// The raw tick count is stored with no conversion, so the round trip through from_nanos needs
// Timestamp to tick in nanoseconds.
std::int64_t nanos(Timestamp t) { return t.time_since_epoch().count(); }
Timestamp from_nanos(std::int64_t n) { return Timestamp(std::chrono::nanoseconds{n}); }

// An empty optional is written as an explicit null instead of leaving the key out, because
// optional_member looks the key up with at().
template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}
template <class T>
std::optional<T> optional_member(const json& object, const char* key) {
  // at() throws when the key is absent, so a null means "no value" while a lost key makes the
  // whole load fail.
  const json& value = object.at(key);
  return value.is_null() ? std::nullopt : std::optional<T>(value.get<T>());
}

json actor_value(const Actor& actor) { return {{"id", actor.id}, {"name", actor.name}}; }
Actor actor_of(const json& value) {
  return Actor{value.at("id").get<std::int64_t>(), value.at("name").get<std::string>()};
}

// Two digits make one byte: "4a6f" gives two bytes, and i = 1 reads the digits at offset 2, "6f",
// which is 111. An empty string gives empty content. std::stoi throws when a pair does not start
// with a number, which read reports like other parse failures.
std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

json content_value(const Content& content) {
  // Generated content is stored as its size and seed, so a huge generated body takes two numbers
  // in the file. Other content is written out in full as hex, since JSON strings must be valid
  // UTF-8 and content can be any bytes.
  if (auto seed = content.generated_seed()) {
    return {{"generated_size", content.size()}, {"seed", *seed}};
  }
  return {{"hex", zavo_core::text::to_hex(content.all())}};
}
Content content_of(const json& value) {
  // The presence of "hex" picks the form, so content_value must not use that key for generated
  // content.
  if (value.contains("hex")) return Content::bytes(from_hex(value.at("hex").get<std::string>()));
  return Content::generated(value.at("generated_size").get<std::uint64_t>(),
                            value.at("seed").get<std::uint64_t>());
}

json item_value(const Item& item) {
  json versions = json::array();
  for (const auto& version : item.versions) {
    versions.push_back({{"number", version.number},
                        {"content", content_value(version.content)},
                        {"comment", optional_value(version.comment)},
                        {"created_by", actor_value(version.created_by)},
                        {"created_at", nanos(version.created_at)}});
  }
  // Stays null for an unlocked item; the key is written either way because item_of requires it.
  json lock = nullptr;
  if (item.lock) {
    lock = {{"locked_by", actor_value(item.lock->locked_by)},
            {"locked_at", nanos(item.lock->locked_at)},
            {"expires_at", nanos(item.lock->expires_at)}};
  }
  return {{"ulid", item.ulid},
          {"name", item.name},
          {"mime_type", optional_value(item.mime_type)},
          {"folder_ulid", optional_value(item.folder_ulid)},
          {"created_by", actor_value(item.created_by)},
          {"created_at", nanos(item.created_at)},
          {"updated_at", nanos(item.updated_at)},
          {"versions", std::move(versions)},
          {"lock", std::move(lock)}};
}
Item item_of(const json& value) {
  Item item;
  item.ulid = value.at("ulid").get<std::string>();
  item.name = value.at("name").get<std::string>();
  item.mime_type = optional_member<std::string>(value, "mime_type");
  item.folder_ulid = optional_member<std::string>(value, "folder_ulid");
  item.created_by = actor_of(value.at("created_by"));
  item.created_at = from_nanos(value.at("created_at").get<std::int64_t>());
  item.updated_at = from_nanos(value.at("updated_at").get<std::int64_t>());
  // Versions keep the order of the array, which is the order item_value wrote them in; they are
  // not sorted by number.
  for (const auto& version : value.at("versions")) {
    item.versions.push_back(Version{
        version.at("number").get<std::int64_t>(), content_of(version.at("content")),
        optional_member<std::string>(version, "comment"), actor_of(version.at("created_by")),
        from_nanos(version.at("created_at").get<std::int64_t>())});
  }
  // An item must have at least one version, so a file that breaks this is refused at load.
  // item_value does not check it when saving.
  if (item.versions.empty()) throw std::invalid_argument("an item without versions");
  if (const json& lock = value.at("lock"); !lock.is_null()) {
    item.lock =
        Lock{actor_of(lock.at("locked_by")), from_nanos(lock.at("locked_at").get<std::int64_t>()),
             from_nanos(lock.at("expires_at").get<std::int64_t>())};
  }
  return item;
}

json folder_value(const Folder& folder) {
  return {{"ulid", folder.ulid},
          {"name", folder.name},
          {"parent_ulid", optional_value(folder.parent_ulid)},
          {"system_generated", folder.system_generated},
          {"private", folder.is_private}};
}
Folder folder_of(const json& value) {
  return Folder{value.at("ulid").get<std::string>(), value.at("name").get<std::string>(),
                optional_member<std::string>(value, "parent_ulid"),
                value.at("system_generated").get<bool>(), value.at("private").get<bool>()};
}

json change_value(const ChangeEvent& change) {
  return {{"id", change.id},
          {"type", change.type},
          {"item_ulid", optional_value(change.item_ulid)},
          {"folder_ulid", optional_value(change.folder_ulid)},
          {"actor", actor_value(change.actor)},
          {"payload", change.payload},
          {"occurred_at", nanos(change.occurred_at)}};
}
ChangeEvent change_of(const json& value) {
  // The values are matched to the struct by position, so this order must follow the member order
  // of ChangeEvent. The payload is taken over as raw JSON without a look inside; it may be null,
  // but its key must exist.
  return ChangeEvent{value.at("id").get<std::int64_t>(),
                     value.at("type").get<std::string>(),
                     optional_member<std::string>(value, "item_ulid"),
                     optional_member<std::string>(value, "folder_ulid"),
                     actor_of(value.at("actor")),
                     value.at("payload"),
                     from_nanos(value.at("occurred_at").get<std::int64_t>())};
}

json device_value(const Device& device) {
  return {{"id", device.id},
          {"name", device.name},
          {"device_os", device.device_os},
          {"device_hostname", device.device_hostname},
          {"app_version", device.app_version},
          {"token", device.token}};
}
Device device_of(const json& value) {
  // All six values are strings matched by position, so two swapped lines would still compile and
  // silently mix up the fields.
  return Device{
      value.at("id").get<std::string>(),          value.at("name").get<std::string>(),
      value.at("device_os").get<std::string>(),   value.at("device_hostname").get<std::string>(),
      value.at("app_version").get<std::string>(), value.at("token").get<std::string>()};
}

json tokens_value(const std::map<std::string, Actor>& tokens) {
  json out = json::array();
  for (const auto& [token, user] : tokens)
    out.push_back({{"token", token}, {"user", actor_value(user)}});
  return out;
}

Snapshot snapshot_of(const json& document) {
  // The object check comes first because value() throws a less helpful error on other JSON types.
  // A document without "format" reads as 0, which differs from kFormat and is refused.
  if (!document.is_object() || document.value("format", 0) != kFormat) {
    throw std::invalid_argument("not a fake-quilo state file of format " + std::to_string(kFormat));
  }
  Snapshot s;
  // From here on the keys are read with at(), so adding one makes files written earlier unreadable
  // unless it gets a default or kFormat is raised.
  s.ulid_counter = document.at("ulid_counter").get<std::uint64_t>();
  s.next_change_id = document.at("next_change_id").get<std::int64_t>();
  s.forgotten_through = document.at("forgotten_through").get<std::int64_t>();
  for (const auto& folder : document.at("folders")) s.folders.push_back(folder_of(folder));
  for (const auto& item : document.at("items")) s.items.push_back(item_of(item));
  for (const auto& change : document.at("changes")) s.changes.push_back(change_of(change));
  for (const auto& entry : document.at("tokens")) {
    // A token listed twice keeps the user of the later entry, as assignment overwrites the earlier
    // one. Sessions below behave the same way.
    s.tokens[entry.at("token").get<std::string>()] = actor_of(entry.at("user"));
  }
  for (const auto& device : document.at("devices")) s.devices.push_back(device_of(device));
  for (const auto& entry : document.at("subscriptions")) {
    s.subscriptions.push_back(Subscription{optional_member<std::string>(entry, "folder_ulid"),
                                           entry.at("include_subfolders").get<bool>()});
  }
  for (const auto& entry : document.at("web_sessions")) {
    s.web_sessions[entry.at("session").get<std::string>()] = entry.at("csrf").get<std::string>();
  }
  // Read straight into sets, so repeated entries collapse into one.
  s.open_web_logins = document.at("open_web_logins").get<std::set<std::string>>();
  s.pairing_codes = document.at("pairing_codes").get<std::set<std::string>>();
  return s;
}

zavo_core::ErrorChain in_file(Error error, const fs::path& file) {
  return zavo_core::ErrorChain(std::move(error)).context("state file " + file.string());
}

}  // namespace

// Does no file access, so the text can be made first and handed to write later. dump() throws if a
// string is not valid UTF-8, and as this function returns a plain string, that exception reaches
// the caller.
std::string to_text(const Snapshot& s) {
  json folders = json::array();
  for (const auto& folder : s.folders) folders.push_back(folder_value(folder));
  json items = json::array();
  for (const auto& item : s.items) items.push_back(item_value(item));
  json changes = json::array();
  for (const auto& change : s.changes) changes.push_back(change_value(change));
  json devices = json::array();
  for (const auto& device : s.devices) devices.push_back(device_value(device));
  json subscriptions = json::array();
  for (const auto& entry : s.subscriptions) {
    subscriptions.push_back({{"folder_ulid", optional_value(entry.folder_ulid)},
                             {"include_subfolders", entry.include_subfolders}});
  }
  json sessions = json::array();
  for (const auto& [session, csrf] : s.web_sessions) {
    sessions.push_back({{"session", session}, {"csrf", csrf}});
  }
  const json document{{"format", kFormat},
                      {"ulid_counter", s.ulid_counter},
                      {"next_change_id", s.next_change_id},
                      {"forgotten_through", s.forgotten_through},
                      {"folders", std::move(folders)},
                      {"items", std::move(items)},
                      {"changes", std::move(changes)},
                      {"tokens", tokens_value(s.tokens)},
                      {"devices", std::move(devices)},
                      {"subscriptions", std::move(subscriptions)},
                      {"web_sessions", std::move(sessions)},
                      {"open_web_logins", s.open_web_logins},
                      {"pairing_codes", s.pairing_codes}};
  // Indents by one space per level and ends with a newline. Object keys come out sorted, not in
  // the order listed above, so equal snapshots give equal text.
  return document.dump(1) + "\n";
}

// Has three outcomes: a Snapshot, an empty optional when the file does not exist, and an error for
// anything else. An existing but empty file is an error, since empty text is not valid JSON.
zavo_core::Result<std::optional<Snapshot>> read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Copied at once, because later library calls may change errno.
    const int error = errno;
    if (error == ENOENT) return std::optional<Snapshot>();
    return zavo_core::fail(
        in_file(Error::io(std::error_code(error, std::system_category())), file));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return zavo_core::fail(in_file(Error::io(std::make_error_code(std::errc::io_error)), file));
  }
  try {
    return std::optional<Snapshot>(snapshot_of(json::parse(text.str())));
  } catch (const std::exception& e) {
    // Syntax errors, absent keys, wrong types and the checks in the helpers all end here as one
    // JSON error carrying the exception's text.
    return zavo_core::fail(in_file(Error::json(e.what()), file));
  }
}

// Writes a temporary file, syncs it and renames it over the target, so a reader sees either the
// old text or the new one, not a half-written file. The temporary name is fixed, so calls for the
// same file must not overlap.
zavo_core::Result<void> write(const fs::path& file, std::string_view text) {
  // Reads errno at the moment it is called, so it must run right after the failed call, before
  // another one can overwrite the value.
  const auto os_error = [&] {
    return in_file(Error::io(std::error_code(errno, std::system_category())), file);
  };
  fs::path temporary = file;
  // Placed beside the target because rename() cannot move a file between file systems.
  temporary += ".tmp";
  // Mode 0600 keeps a newly created file private to its owner, as the text holds tokens, session
  // values and pairing codes. The rename carries this mode over to the target.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zavo_core::fail(os_error());
  std::size_t written = 0;
  while (written < text.size()) {
    // write() may take less than asked: if 6 of 10 bytes go out, the next round sends 4 from
    // offset 6. An interrupted call is repeated with nothing counted.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::optional<zavo_core::ErrorChain> error;
  // The sync has to come before the rename, or a crash could leave the final name pointing at data
  // that had not reached the disk. It is skipped when the text was cut short.
  if (written != text.size() || ::fsync(fd) != 0) error = os_error();
  // The descriptor is closed even after a failure, but a close error does not replace an earlier
  // one, which is nearer the cause.
  if (::close(fd) != 0 && !error) error = os_error();
  // Runs after a clean write, sync and close; until this point the old target is untouched, so a
  // failed save leaves the previous state readable.
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = os_error();
  if (!error) return {};
  ::unlink(temporary.c_str());
  // The error was built before unlink() ran, so the cleanup cannot change what is reported.
  return zavo_core::fail(std::move(*error));
}

}  // namespace zavo_testing::quilo::state
