#include "quilo_ruzorur/file_provider_port.hpp"

#include <mutex>
#include <utility>

#include "log.hpp"

namespace QuiloRuzorur::context {

std::string domain_identifier(std::string_view account_id) {
  std::string identifier = "de.ferrix.quilo-connect-desktop.acct.";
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

namespace {

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<FileProviderPort>& installed() {
  static auto* slot = new std::shared_ptr<FileProviderPort>();
  return *slot;
}

}  // namespace

void install_file_provider(std::shared_ptr<FileProviderPort> port) {
  std::shared_ptr<FileProviderPort> previous;
  std::lock_guard lock(installed_mutex());
  previous = std::exchange(installed(), std::move(port));
}

std::shared_ptr<FileProviderPort> file_provider() {
  std::lock_guard lock(installed_mutex());
  auto& slot = installed();
  if (!slot) slot = std::make_shared<UnbuiltFileProvider>();
  return slot;
}

}  // namespace QuiloRuzorur::context
