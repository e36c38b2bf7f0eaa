// The application's file-provider domains, one per paired account: the
// identifier scheme and the domain operations over the zavo_fp_* functions.
//
//   auto done = QuiloRuzorur::fileprovider::register_domain("primary", "Work");
//   if (!done) log(done.error());                       // an owned error text
//
// Every operation blocks while the platform answers (register, remove, list
// up to 30 s each, the root folder up to 15 s): call them on the blocking
// pool. Failures come back as texts; nothing throws. Logs with the target
// "QuiloRuzorur::fileprovider".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "quilo_ruzorur/file_provider_port.hpp"

namespace QuiloRuzorur::fileprovider {

// "de.ferrix.quilo-connect-desktop.acct." (37 bytes), then the id unchanged.
inline constexpr std::string_view kDomainPrefix = "de.ferrix.quilo-connect-desktop.acct.";

template <class T>
using Outcome = tl::expected<T, std::string>;

[[nodiscard]] std::string domain_id(std::string_view account_id);

// The native text as an owned text (invalid UTF-8 replaced by U+FFFD), freed
// with free; null gives "(no error message)".
[[nodiscard]] std::string take_c_error(char* text);

[[nodiscard]] Outcome<void> register_domain(std::string_view account_id,
                                            std::string_view display_name);

// Removes the domain with the full identifier, keeping unsent edits; the
// folder that holds them when the system kept any. No such domain: success
// without a path.
[[nodiscard]] Outcome<std::optional<std::string>> remove_domain(std::string_view identifier);

// The path of the account's domain's user-visible root folder.
[[nodiscard]] Outcome<std::string> root_path(std::string_view account_id);

// Removes every domain of the application that is not the domain of one of
// `known_account_ids` (exact bytes after the prefix); an empty list removes
// them all. Each outcome is logged; nothing is returned.
void remove_orphan_domains(const std::vector<std::string>& known_account_ids);

// The program's file-provider port over these operations and zavo_fp_signal.
class NativeFileProvider final : public context::FileProviderPort {
 public:
  [[nodiscard]] context::PortResult<void> register_domain(const std::string& account_id,
                                                          const std::string& display_name) override;
  [[nodiscard]] context::PortResult<context::DomainRemoval> remove_domain(
      const std::string& identifier) override;
  void remove_orphan_domains(const std::vector<std::string>& known_account_ids) override;
  [[nodiscard]] context::PortResult<void> signal_domain(const std::string& identifier) override;
  [[nodiscard]] context::PortResult<std::string> root_path(const std::string& account_id) override;
};

}  // namespace QuiloRuzorur::fileprovider
