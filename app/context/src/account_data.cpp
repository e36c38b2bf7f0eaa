// The purge of an account's data, and the tasks that register and remove
// its file-provider domain.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "log.hpp"
#include "quilo_ruzorur/accounts.hpp"
#include "quilo_ruzorur/file_provider_port.hpp"
#include "quilo_ruzorur/task_runtime.hpp"
#include "zavo_core/account_id.hpp"

namespace QuiloRuzorur::context {

void purge_account_data(std::string account_id) {
  const auto log = detail::app_log();
  // Checked before anything starts: an id that cannot name a database names
  // no domain of ours either, since only opened accounts register one.
  if (!zavo_core::is_valid_account_id(account_id)) {
    log->warn("account data not purged: invalid account id account={}",
              zavo_core::log::quoted(account_id));
    return;
  }

  runtime()->spawn_blocking_in_order([id = account_id] { remove_domain_task(id); });

  auto path = QuiloRuzorur::settings::state_db_path(account_id);
  if (!path) {
    log->warn("account data not purged: {} account={}", path.error().text(), account_id);
    return;
  }
  // The companions are named by appending to the path's bytes, so that they
  // are found whatever encoding the home folder's name has.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path->native() + suffix;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    if (::unlink(file.c_str()) != 0) {
      const std::error_code error(errno, std::system_category());
      log->warn("could not delete index: {} path={}", error.message(),
                zavo_core::log::quoted(file));
    }
  }
}

void remove_domain_task(const std::string& account_id) {
  const auto log = detail::app_log();
  auto removal = file_provider()->remove_domain(domain_identifier(account_id));
  if (!removal) {
    log->warn("FileProvider removal failed: {} account={}", removal.error(), account_id);
  } else if (removal->preserved_path) {
    log->warn("FileProvider domain removed; un-uploaded edits preserved account={} path={}",
              account_id, *removal->preserved_path);
  } else {
    log->info("FileProvider domain removed account={}", account_id);
  }
}

void spawn_domain_register(std::string account_id, std::string label) {
  runtime()->spawn_blocking_in_order(
      [id = std::move(account_id), label = std::move(label)] { register_domain_task(id, label); });
}

void register_domain_task(const std::string& account_id, const std::string& label) {
  const auto log = detail::app_log();
  if (auto registered = file_provider()->register_domain(account_id, label); !registered) {
    log->warn("FileProvider auto-register skipped: {} account={}", registered.error(), account_id);
  } else {
    log->info("FileProvider domain registered account={}", account_id);
  }
}

}  // namespace QuiloRuzorur::context
