/*
 * Reads, checks and rewrites the JSON registry file. read works without a lock and relies on the
 * file being replaced as a whole; update holds the lock while it reads through the same checks,
 * lets the caller's edit change the "domains" array inside the parsed document, and stores that
 * document. Because entries are checked on reading, the entry helpers can fetch fields without
 * testing their types. Both entry points turn standard exceptions into Error values.
 */
#include "registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zavo_core/unique_fd.hpp"

namespace zavo_platform::fileprovider::registry {

namespace fs = std::filesystem;
using zavo_core::UniqueFd;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

Error unreadable(const fs::path& file, const std::string& why) {
  return Error{ErrorCode::RegistryUnreadable,
               "could not read the domain registry " + file.string() + ": " + why};
}

Error unwritable(const fs::path& file, const std::string& why) {
  return Error{ErrorCode::RegistryUnwritable,
               "could not write the domain registry " + file.string() + ": " + why};
}

// write may take only part of the bytes, so the loop drops what was taken and goes on: of 10000
// bytes, a first write of 4096 leaves 5904. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_optional_string(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() || it->is_string();
}

// Why a registry entry is unusable, or nothing when it is fine.
std::optional<std::string> entry_fault(const Json& entry) {
  if (!entry.is_object()) return "an entry is not an object";
  for (const char* key : {"identifier", "display_name"}) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
      return "an entry has no text \"" + std::string(key) + "\"";
  }
  const auto hidden = entry.find("hidden");
  if (hidden == entry.end() || !hidden->is_boolean()) return "an entry has no flag \"hidden\"";
  for (const char* key : {"user_visible_root", "unsent_items"}) {
    if (!is_optional_string(entry, key))
      return "an entry's \"" + std::string(key) + "\" is not a text";
  }
  if (const auto signals = entry.find("signals"); signals != entry.end()) {
    if (!signals->is_object()) return "an entry's \"signals\" is not an object";
    for (const auto& [name, count] : signals->items()) {
      // The parser stores non-negative integers as unsigned, so 2 passes while -1 and 2.5 are
      // refused.
      if (!count.is_number_unsigned()) return "an entry's signal count is not a count";
    }
  }
  return std::nullopt;
}

// The whole registry document, checked. No file yet gives an empty list.
tl::expected<Json, Error> read_document(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing folder gives ENOENT as well, so listing works before anything was ever added.
    // Other errors, such as a denied permission, must not pass for an empty list.
    if (errno == ENOENT) return Json{{"domains", Json::array()}};
    return tl::unexpected(unreadable(file, errno_text(errno)));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory in the registry's place ends up here: it can be opened for reading, but read
      // fails on it.
      return tl::unexpected(unreadable(file, errno_text(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Malformed text gives a discarded value instead of an exception. Empty text is malformed too,
  // so a zero-length file is an error and not an empty list.
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return tl::unexpected(unreadable(file, "not valid JSON"));
  if (!document.is_object()) return tl::unexpected(unreadable(file, "not a JSON object"));
  const auto domains = document.find("domains");
  if (domains == document.end() || !domains->is_array()) {
    return tl::unexpected(unreadable(file, "no \"domains\" list"));
  }
  for (const Json& entry : *domains) {
    if (auto fault = entry_fault(entry)) return tl::unexpected(unreadable(file, *fault));
  }
  // The caller gets the whole document, not just the list, so that update can write back top-level
  // keys it does not know.
  return document;
}

// Replaces `file` with `text`: temporary file in the same folder, flush,
// rename, then flush the folder so the rename itself is durable.
std::optional<Error> replace_file(const fs::path& file, const std::string& text) {
  const fs::path folder = file.parent_path();
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the X's inside temp, so temp then holds the real name that unlink and rename
  // need.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return unwritable(file, errno_text(errno));
  // The error arrives as an argument because unlink may change errno before the message is built.
  const auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return unwritable(file, errno_text(error));
  };
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // registry's name on an incomplete file.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(errno);
  // Closing can report a write error that came late, so it is checked while the old list is still
  // in place.
  if (const int error = fd.close(); error != 0) return fail(error);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // best effort: the new list is in place either way
  return std::nullopt;
}

std::optional<Error> locked_update(const fs::path& file, const Edit& edit) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return unwritable(file, ec.message());

  // The lock lives in a file of its own: the registry's inode changes with
  // every rename, so a lock on the registry itself would not exclude anyone.
  const fs::path lock_file = file.string() + ".lock";
  UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return unwritable(file, errno_text(errno));
  // The lock belongs to this one opening of the file, so two managers in the same process exclude
  // each other just as two processes do. The call blocks until the holder is done; a signal merely
  // restarts it.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unwritable(file, errno_text(errno));
  }

  // Reading has to come after locking, or the edit could start from a list that another process is
  // about to replace.
  auto document = read_document(file);
  // Leaving here, before replace_file, is what keeps an unreadable registry from being
  // overwritten.
  if (!document) return document.error();
  if (auto refused = edit((*document)["domains"])) return refused;
  // Texts that are not valid UTF-8 are stored with U+FFFD in their place
  // rather than failing the request.
  const std::string text = document->dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return replace_file(file, text);
}  // the lock is released when `lock` closes

}  // namespace

tl::expected<Entries, Error> read(const fs::path& file) {
  try {
    auto document = read_document(file);
    if (!document) return tl::unexpected(document.error());
    return std::move((*document)["domains"]);
  } catch (const std::exception& e) {
    return tl::unexpected(unreadable(file, e.what()));
  }
}

std::optional<Error> update(const fs::path& file, const Edit& edit) {
  try {
    return locked_update(file, edit);
  } catch (const std::exception& e) {
    return unwritable(file, e.what());
  }
}

// The reference points into the entry and is valid only while the entry exists and its identifier
// is unchanged.
const std::string& identifier_of(const Json& entry) {
  return entry.at("identifier").get_ref<const std::string&>();
}

Domain domain_of(const Json& entry) {
  return Domain{identifier_of(entry), entry.at("display_name").get<std::string>(),
                entry.at("hidden").get<bool>()};
}

Json entry_of(const Domain& domain) {
  Json entry = Json::object();
  entry["identifier"] = domain.identifier;
  entry["display_name"] = domain.display_name;
  entry["hidden"] = domain.hidden;
  return entry;
}

Json* find(Entries& entries, std::string_view identifier) {
  for (Json& entry : entries) {
    if (identifier_of(entry) == identifier) return &entry;
  }
  return nullptr;
}

const Json* find(const Entries& entries, std::string_view identifier) {
  // The cast only reuses the search above, which modifies nothing, and the result is const again.
  return find(const_cast<Entries&>(entries), identifier);
}

std::optional<fs::path> path_field(const Json& entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

Error no_such_domain(std::string_view identifier) {
  return Error{ErrorCode::NoSuchDomain, "no domain has the identifier " + std::string(identifier)};
}

}  // namespace zavo_platform::fileprovider::registry
