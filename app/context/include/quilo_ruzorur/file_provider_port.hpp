// The file-provider domain calls that the account tasks make, behind one
// small interface: register an account's domain, remove a domain, remove the
// domains of no known account, signal that a domain's data changed, and look
// up a domain's root folder.
//
//   auto answer = file_provider()->remove_domain(domain_identifier("primary"));
//   if (!answer) log(answer.error());                       // an error text
//   else if (answer->preserved_path) ...                    // kept unsent edits
//
// The platform calls behind it wait up to 30 s for the system's answer and
// hold the calling thread meanwhile: call them on the blocking pool.
//
// Like the runtime, the port is process-wide and reachable from any thread.
// Until the platform integration is plugged in, the installed port is
// UnbuiltFileProvider, which answers every call with an error text, so the
// callers' own failure logs report it. Tests install a recording fake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace QuiloRuzorur::context {

// The identifier of an account's domain: the fixed prefix and the account id.
[[nodiscard]] std::string domain_identifier(std::string_view account_id);

// A failure comes back as the text to log.
template <class T>
using PortResult = tl::expected<T, std::string>;

// A domain was removed (or none had the identifier).
struct DomainRemoval {
  // The folder in which the system kept the domain's edits not yet uploaded,
  // when it kept any.
  std::optional<std::string> preserved_path;
};

class FileProviderPort {
 public:
  virtual ~FileProviderPort() = default;

  // Adds or updates the domain of `account_id` with `display_name`.
  [[nodiscard]] virtual PortResult<void> register_domain(const std::string& account_id,
                                                         const std::string& display_name) = 0;
  // Removes the domain with the full `identifier`, keeping its unsent edits.
  [[nodiscard]] virtual PortResult<DomainRemoval> remove_domain(const std::string& identifier) = 0;
  // Removes every domain that belongs to none of `known_account_ids`; logs
  // each outcome itself.
  virtual void remove_orphan_domains(const std::vector<std::string>& known_account_ids) = 0;
  // Tells the side that serves the domain `identifier` to read it again.
  [[nodiscard]] virtual PortResult<void> signal_domain(const std::string& identifier) = 0;
  // The user-visible path of the root folder of `account_id`'s domain, as
  // text (bytes that are not UTF-8 replaced by U+FFFD). Waits up to 15 s.
  [[nodiscard]] virtual PortResult<std::string> root_path(const std::string& account_id) = 0;
};

// The port of a build without the platform integration.
class UnbuiltFileProvider final : public FileProviderPort {
 public:
  static constexpr std::string_view kNotBuilt = "file-provider integration not built yet";

  [[nodiscard]] PortResult<void> register_domain(const std::string& account_id,
                                                 const std::string& display_name) override;
  [[nodiscard]] PortResult<DomainRemoval> remove_domain(const std::string& identifier) override;
  // Logs that the domains could not be listed, as the platform's listing
  // failure would be logged.
  void remove_orphan_domains(const std::vector<std::string>& known_account_ids) override;
  [[nodiscard]] PortResult<void> signal_domain(const std::string& identifier) override;
  [[nodiscard]] PortResult<std::string> root_path(const std::string& account_id) override;
};

// Makes `port` the process's port; null goes back to UnbuiltFileProvider.
void install_file_provider(std::shared_ptr<FileProviderPort> port);

// The process's port. Never null.
[[nodiscard]] std::shared_ptr<FileProviderPort> file_provider();

}  // namespace QuiloRuzorur::context
