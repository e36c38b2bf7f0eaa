/*
 * Builds domain identifiers, answers for the missing platform integration and keeps the process's
 * current port in a shared slot. With none installed, the first file_provider call stores an
 * UnbuiltFileProvider there, and later calls share it until another is installed.
 */
#include "quilo_ruzorur/file_provider_port.hpp"

#include <utility>

#include "log.hpp"
#include "process_slot.hpp"

namespace QuiloRuzorur::context {

std::string domain_identifier(std::string_view account_id) {
  std::string identifier = "de.ferrix.quilo-connect-desktop.acct.";
  // Appended as given: "primary" directly follows the final dot, and an empty id leaves the bare
  // prefix.
  identifier += account_id;
  return identifier;
}

PortResult<void> UnbuiltFileProvider::register_domain(const std::string&, const std::string&) {
  return tl::unexpected(std::string(kNotBuilt));
}

PortResult<DomainRemoval> UnbuiltFileProvider::remove_domain(const std::string&) {
  return tl::unexpected(std::string(kNotBuilt));
}

void UnbuiltFileProvider::remove_orphan_domains(const std::vector<std::string>&) {
  detail::fileprovider_log()->warn("could not list FileProvider domains: {}", kNotBuilt);
}

PortResult<void> UnbuiltFileProvider::signal_domain(const std::string&) {
  return tl::unexpected(std::string(kNotBuilt));
}

PortResult<std::string> UnbuiltFileProvider::root_path(const std::string&) {
  return tl::unexpected(std::string(kNotBuilt));
}

void install_file_provider(std::shared_ptr<FileProviderPort> port) {
  // Handles already copied out keep the previous port alive until they are released.
  detail::ProcessSlot<FileProviderPort>::instance().install(std::move(port));
}

std::shared_ptr<FileProviderPort> file_provider() {
  return detail::ProcessSlot<FileProviderPort>::instance().get(
      [] { return std::make_shared<UnbuiltFileProvider>(); });
}

}  // namespace QuiloRuzorur::context
