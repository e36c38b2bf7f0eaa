/*
 * Turns each DomainManager call into a closure that a private worker thread runs, so the caller
 * does not wait for the registry file. The registry path is settled on the calling thread; the
 * worker then either reads the list or hands an edit to registry::update, which does the locking,
 * checking and storing. Results travel only through the completion, on that same worker thread.
 * The manager caches no domains, so a request sees what other processes have stored by the time it
 * runs.
 */
#include "zavo_platform/fileprovider.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "registry.hpp"
#include "zavo_core/home.hpp"

namespace zavo_platform::fileprovider {

namespace fs = std::filesystem;

std::string Error::description() const {
  return "Error Domain=" + std::string(kErrorDomain) +
         " Code=" + std::to_string(static_cast<int>(code)) + " \"" + message + "\"";
}

fs::path app_group_folder() {
  const auto home = zavo_core::home::home_dir();
  // This path is relative, so it follows the working directory of the process.
  if (!home) return fs::path(".") / "QuiloRuzorur";
  return *home / "Library/Group Containers" / "R3XK8PLM2Q.de.ferrix.quilo-connect-desktop";
}

fs::path registry_file(const fs::path& group_folder) { return group_folder / "fp-domains.json"; }

// Runs the requests of one manager, in order, on a thread of its own.
class DomainManager::Worker {
 public:
  Worker() : thread_([this] { run(); }) {}

  // Finishes every request posted so far, including the ones that
  // completions post while it drains, then stops.
  ~Worker() {
    {
      // The flag is set under the mutex so the worker cannot miss it between testing its wait
      // condition and going to sleep; otherwise join could wait forever.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void post(std::function<void()> request) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(request));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends only when stopping or when there is work, so an empty queue here means
        // stopping. While requests remain, the loop goes on despite stopping_, which is how
        // requests posted by completions during destruction still get served.
        if (queue_.empty()) return;
        // Moving the request out lets the lock go before it runs. Its captures, the completion
        // among them, are destroyed on this thread at the end of the iteration.
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      request();  // never under the lock: completions post further requests
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

DomainManager::DomainManager() : worker_(std::make_unique<Worker>()) {}

DomainManager::DomainManager(fs::path group_folder)
    : group_folder_(std::move(group_folder)), worker_(std::make_unique<Worker>()) {}

DomainManager::~DomainManager() = default;

// Called while a request is being posted, so a change of HOME affects later requests but not those
// already queued.
fs::path DomainManager::folder() const {
  return group_folder_ ? *group_folder_ : app_group_folder();
}

namespace {

// These names are the keys stored under an entry's "signals"; renaming one would start a new count
// beside the old one.
const char* signal_key(Container container) {
  switch (container) {
    case Container::WorkingSet:
      return "working_set";
    case Container::Root:
      return "root";
  }
  return "root";
}

// A folder of unsent items is worth handing back unless it is missing or
// is an empty folder; when in doubt it is handed back.
bool holds_something(const fs::path& folder) {
  std::error_code ec;
  // Any failure other than a missing path gives a type that is neither not_found nor directory, so
  // it falls through to the second test and counts as holding something.
  const auto type = fs::status(folder, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (type != fs::file_type::directory) return true;
  const bool empty = fs::is_empty(folder, ec);
  // A folder that cannot be listed sets ec and is handed back too.
  return ec || !empty;
}

}  // namespace

void DomainManager::add_domain(Domain domain, Completion completion) {
  worker_->post([file = registry_file(folder()), domain = std::move(domain),
                 completion = std::move(completion)] {
    // The edit runs inside update, before it returns, so its references to the captured values
    // stay valid.
    auto error = registry::update(file, [&](registry::Entries& entries) -> std::optional<Error> {
      // Only these two fields are touched, so an entry's reported paths, signal counts and unknown
      // keys survive a repeated add.
      if (registry::Json* entry = registry::find(entries, domain.identifier)) {
        (*entry)["display_name"] = domain.display_name;
        (*entry)["hidden"] = domain.hidden;
      } else {
        entries.push_back(registry::entry_of(domain));
      }
      return std::nullopt;
    });
    if (completion) completion(std::move(error));
  });
}

void DomainManager::get_domains(ListCompletion completion) {
  worker_->post([file = registry_file(folder()), completion = std::move(completion)] {
    auto entries = registry::read(file);
    if (!completion) return;
    if (!entries) return completion({}, std::move(entries.error()));
    std::vector<Domain> domains;
    domains.reserve(entries->size());
    for (const auto& entry : *entries) domains.push_back(registry::domain_of(entry));
    completion(std::move(domains), std::nullopt);
  });
}

void DomainManager::remove_domain(Domain domain, RemovalMode mode, RemovalCompletion completion) {
  worker_->post([file = registry_file(folder()), identifier = std::move(domain.identifier), mode,
                 completion = std::move(completion)] {
    std::optional<fs::path> preserved;
    auto error = registry::update(file, [&](registry::Entries& entries) -> std::optional<Error> {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (registry::identifier_of(*it) != identifier) continue;
        if (mode == RemovalMode::PreserveUnsentUserData) {
          // The path has to be taken out before the entry is erased below.
          auto unsent = registry::path_field(*it, "unsent_items");
          if (unsent && holds_something(*unsent)) preserved = std::move(unsent);
        }
        // Erasing invalidates the iterator, so the edit returns at once, which also limits the
        // removal to the first match.
        entries.erase(it);
        return std::nullopt;
      }
      return registry::no_such_domain(identifier);
    });
    if (error) preserved.reset();  // nothing was removed, so nothing was kept either
    if (completion) completion(std::move(preserved), std::move(error));
  });
}

void DomainManager::signal_enumerator(std::string identifier, Container container,
                                      Completion completion) {
  worker_->post([file = registry_file(folder()), identifier = std::move(identifier), container,
                 completion = std::move(completion)] {
    auto error = registry::update(file, [&](registry::Entries& entries) -> std::optional<Error> {
      registry::Json* entry = registry::find(entries, identifier);
      if (entry == nullptr) return registry::no_such_domain(identifier);
      registry::Json& signals = (*entry)["signals"];
      // Indexing creates a missing "signals" as null; it must become an object before a count can
      // be stored in it.
      if (!signals.is_object()) signals = registry::Json::object();
      registry::Json& count = signals[signal_key(container)];
      // A container signalled for the first time has a null count, which is taken as 0 and stored
      // as 1.
      const std::uint64_t before = count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
      // At the largest value the count stays put, because wrapping to 0 would look like a
      // container that was never signalled.
      count = before == std::numeric_limits<std::uint64_t>::max() ? before : before + 1;
      return std::nullopt;
    });
    if (completion) completion(std::move(error));
  });
}

void DomainManager::get_user_visible_root(std::string identifier, RootCompletion completion) {
  worker_->post([file = registry_file(folder()), identifier = std::move(identifier),
                 completion = std::move(completion)] {
    auto entries = registry::read(file);
    if (!completion) return;
    if (!entries) return completion(std::nullopt, std::move(entries.error()));
    const registry::Json* entry = registry::find(*entries, identifier);
    if (entry == nullptr) return completion(std::nullopt, registry::no_such_domain(identifier));
    completion(registry::path_field(*entry, "user_visible_root"), std::nullopt);
  });
}

void DomainManager::report_storage(std::string identifier, DomainStorage storage,
                                   Completion completion) {
  worker_->post([file = registry_file(folder()), identifier = std::move(identifier),
                 storage = std::move(storage), completion = std::move(completion)] {
    auto error = registry::update(file, [&](registry::Entries& entries) -> std::optional<Error> {
      registry::Json* entry = registry::find(entries, identifier);
      if (entry == nullptr) return registry::no_such_domain(identifier);
      const auto set = [entry](const char* key, const std::optional<fs::path>& path) {
        if (path) {
          (*entry)[key] = path->string();
        } else {
          // The key is erased, not set to null: the registry check accepts these paths only as
          // text or absent, so a null would make the whole registry unreadable for later requests.
          entry->erase(key);
        }
      };
      set("user_visible_root", storage.user_visible_root);
      set("unsent_items", storage.unsent_items);
      return std::nullopt;
    });
    if (completion) completion(std::move(error));
  });
}

}  // namespace zavo_platform::fileprovider
