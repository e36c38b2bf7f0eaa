// The domain operations over the C functions of the bridge.
#include "quilo_ruzorur/fileprovider.hpp"

#include <cstdlib>

#include "zavo_bridge/fileprovider.h"
#include "zavo_core/log.hpp"
#include "zavo_core/text.hpp"
#include "zavo_core/white_space.hpp"

namespace QuiloRuzorur::fileprovider {

namespace {

// Looked up at each use and not kept, since the tests drop and register the logger of this name
// for each case.
auto log() { return zavo_core::log::logger("QuiloRuzorur::fileprovider"); }

// The text as a C string, or the refusal of a text holding NUL.
Outcome<std::string> c_text(std::string_view text) {
  // A C function would stop at the first NUL and act on a shorter identifier, "a" for "a\0b". The
  // position counts bytes of the whole text given: for a domain identifier that includes the 37
  // bytes of the prefix, so a NUL at index 3 of the account id is reported as 40.
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return tl::unexpected("nul byte found in provided data at position: " + std::to_string(at));
  }
  return std::string(text);
}

// Takes ownership: the pointer must not be used afterwards. Callers rule out null first.
std::string take_text(char* text) {
  std::string owned = zavo_core::text::lossy_utf8(text);
  std::free(text);
  return owned;
}

}  // namespace

std::string domain_id(std::string_view account_id) {
  return std::string(kDomainPrefix) + std::string(account_id);
}

std::string take_c_error(char* text) {
  if (text == nullptr) return "(no error message)";
  return take_text(text);
}

Outcome<void> register_domain(std::string_view account_id, std::string_view display_name) {
  // Both texts are checked before the platform is called, so a refused text registers nothing.
  auto identifier = c_text(domain_id(account_id));
  if (!identifier) return tl::unexpected(identifier.error());
  auto name = c_text(display_name);
  if (!name) return tl::unexpected(name.error());
  // Starts as null so that a failure that sets no text can be told apart and gets the fixed
  // message.
  char* error = nullptr;
  if (zavo_fp_register(identifier->c_str(), name->c_str(), &error) != 0) {
    return tl::unexpected(take_c_error(error));
  }
  // A text may be set on success too; it is not reported but still has to be freed.
  if (error != nullptr) std::free(error);
  return {};
}

// Takes the full identifier, whereas register_domain and root_path add the prefix themselves. This
// lets the orphan removal reach domains whose identifier has another prefix.
Outcome<std::optional<std::string>> remove_domain(std::string_view identifier) {
  auto id = c_text(identifier);
  if (!id) return tl::unexpected(id.error());
  char* preserved = nullptr;
  char* error = nullptr;
  const int32_t result = zavo_fp_remove(id->c_str(), &preserved, &error);
  std::optional<std::string> path;
  // Taken before the result is looked at, so that the native text is freed after a failed removal
  // as well, where just the error is returned.
  if (preserved != nullptr) path = take_text(preserved);
  if (result != 0) return tl::unexpected(take_c_error(error));
  if (error != nullptr) std::free(error);
  if (path) log()->info("un-uploaded edits preserved during domain removal path={}", *path);
  return path;
}

Outcome<std::string> root_path(std::string_view account_id) {
  auto identifier = c_text(domain_id(account_id));
  if (!identifier) return tl::unexpected(identifier.error());
  char* error = nullptr;
  char* path = zavo_fp_root_path(identifier->c_str(), &error);
  // There is no result code here: a null path is the failure.
  if (path == nullptr) return tl::unexpected(take_c_error(error));
  if (error != nullptr) std::free(error);
  return take_text(path);
}

void remove_orphan_domains(const std::vector<std::string>& known_account_ids) {
  char* error = nullptr;
  char* listed = zavo_fp_list(&error);
  // Without a listing nothing is removed. An empty listing is different: it is one empty line,
  // which the loop skips.
  if (listed == nullptr) {
    log()->warn("could not list FileProvider domains: {}", take_c_error(error));
    return;
  }
  if (error != nullptr) std::free(error);
  const std::string list = take_text(listed);

  // With "a" as the one known id, the prefix followed by "a" is known, while the prefix followed
  // by "A" and an identifier without the prefix are orphans.
  const auto known = [&](std::string_view identifier) {
    if (known_account_ids.empty() || identifier.size() < kDomainPrefix.size() ||
        identifier.substr(0, kDomainPrefix.size()) != kDomainPrefix) {
      return false;
    }
    const auto account = identifier.substr(kDomainPrefix.size());
    for (const auto& id : known_account_ids) {
      if (id == account) return true;
    }
    return false;
  };

  // A view into the list, which stays unchanged while the loop cuts lines off its front.
  std::string_view rest = list;
  while (true) {
    const auto end = rest.find('\n');
    // Without a further newline, end is npos and substr takes all that is left, so "x\ny" gives
    // "x" and then "y" before the loop breaks.
    const auto line = zavo_core::text::trim_white_space(rest.substr(0, end));
    if (!line.empty() && !known(line)) {
      const std::string identifier(line);
      if (auto removed = remove_domain(identifier)) {
        log()->info("removed orphaned FileProvider domain domain={}", identifier);
      } else {
        // A failed removal does not end the loop; the remaining lines are still handled.
        log()->warn("orphan removal failed: {} domain={}", removed.error(), identifier);
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

context::PortResult<void> NativeFileProvider::register_domain(const std::string& account_id,
                                                              const std::string& display_name) {
  // The namespace is needed: inside the class the bare name finds this method and not the free
  // function. The same holds for the other methods that forward.
  return fileprovider::register_domain(account_id, display_name);
}

context::PortResult<context::DomainRemoval> NativeFileProvider::remove_domain(
    const std::string& identifier) {
  auto removed = fileprovider::remove_domain(identifier);
  if (!removed) return tl::unexpected(removed.error());
  // An empty path stays empty, which tells the caller that no edits were kept.
  return context::DomainRemoval{std::move(*removed)};
}

void NativeFileProvider::remove_orphan_domains(const std::vector<std::string>& known_account_ids) {
  fileprovider::remove_orphan_domains(known_account_ids);
}

context::PortResult<std::string> NativeFileProvider::root_path(const std::string& account_id) {
  return fileprovider::root_path(account_id);
}

context::PortResult<void> NativeFileProvider::signal_domain(const std::string& identifier) {
  // Signalling has no free function to forward to, so the NUL check and the freeing of the error
  // text are done here.
  auto id = c_text(identifier);
  if (!id) return tl::unexpected(id.error());
  char* error = nullptr;
  if (zavo_fp_signal(id->c_str(), &error) != 0) return tl::unexpected(take_c_error(error));
  if (error != nullptr) std::free(error);
  return {};
}

}  // namespace QuiloRuzorur::fileprovider
