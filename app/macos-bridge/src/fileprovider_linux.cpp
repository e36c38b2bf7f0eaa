// The zavo_fp_* functions over the platform's domain manager stand-in. Each
// call starts one request and waits on a condition, bounded; the result
// slots live in a shared block that the completion holds as well, so a
// completion that comes after the call gave up writes into memory that is
// still alive and that nobody reads any more.
#include "zavo_bridge/fileprovider.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo_bridge/fileprovider_seam.hpp"
#include "zavo_core/log.hpp"

namespace zavo_bridge::fileprovider {
namespace {

constexpr const char* kNoManager = "no manager for domain";
constexpr const char* kNoVisibleUrl = "no visible URL";

// Holds no state of its own: each instance forwards to the one manager below, so a service created
// anew after a test has restored the default still reaches the same manager.
class ManagerService final : public DomainService {
 public:
  void add_domain(platform::Domain domain, platform::Completion completion) override {
    manager().add_domain(std::move(domain), std::move(completion));
  }
  void get_domains(platform::ListCompletion completion) override {
    manager().get_domains(std::move(completion));
  }
  void remove_domain(platform::Domain domain, platform::RemovalMode mode,
                     platform::RemovalCompletion completion) override {
    manager().remove_domain(std::move(domain), mode, std::move(completion));
  }
  void signal_enumerator(std::string identifier, platform::Container container,
                         platform::Completion completion) override {
    manager().signal_enumerator(std::move(identifier), container, std::move(completion));
  }
  void get_user_visible_root(std::string identifier, platform::RootCompletion completion) override {
    manager().get_user_visible_root(std::move(identifier), std::move(completion));
  }

 private:
  // Never destroyed: its destructor would wait for requests at exit.
  static platform::DomainManager& manager() {
    static auto* const instance = new platform::DomainManager();
    return *instance;
  }
};

// The service and its bounds share one mutex so that a call picks up a matching pair, never a new
// service with the old bounds.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<DomainService> service;
  Bounds bounds;
};

// Allocated once and never deleted, so a worker thread still in a call while the process exits
// finds a live mutex.
Installed& installed() {
  static auto* const state = new Installed{};
  return *state;
}

// Returns copies taken under the lock. The copied shared_ptr keeps the service alive for the whole
// call even when install_service replaces it meanwhile. The default service is made here on first
// use, and again after a null was installed.
std::pair<std::shared_ptr<DomainService>, Bounds> current() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.service) state.service = std::make_shared<ManagerService>();
  return {state.service, state.bounds};
}

// What a completion delivers, and whether it has.
struct Slots {
  std::mutex mutex;
  std::condition_variable arrived;
  // Tells a request that succeeded from one still pending, as `error` is empty in both cases. It
  // is also the wait's predicate, so a completion that runs before the wait begins is not missed.
  bool done = false;
  std::optional<platform::Error> error;
  std::optional<std::filesystem::path> path;
  std::vector<std::string> identifiers;

  // Call it last, with the lock held and the slots filled: once `done` is set and the lock
  // released, the waiting thread may read them. Unlocking before the notify spares the woken
  // thread a second block on the mutex. The completion's own shared_ptr keeps the condition
  // variable alive even if the waiter has already left.
  void finish(std::unique_lock<std::mutex>& lock) {
    done = true;
    lock.unlock();
    arrived.notify_all();
  }
};

// Waits up to `bound`; false when it passed. Hands back the lock so the
// caller reads the slots under it.
bool wait(Slots& slots, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound,
          const char* call, const char* domain) {
  // The predicate absorbs spurious wakeups and is checked once more at the deadline, so an answer
  // that lands just then still counts. With a bound of 0 ms this returns true only if the
  // completion has already run.
  if (slots.arrived.wait_for(lock, bound, [&] { return slots.done; })) return true;
  zavo_core::log::logger("QuiloRuzorur::fileprovider")
      ->warn("FileProvider platform call timed out call={} domain={}", call, domain);
  return false;
}

// Uses malloc because the C caller releases the text with free. The extra byte carries the
// terminator: "abc" takes 4 bytes. Returns null when the allocation fails.
char* copy(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void set(char** out, const std::string& text) {
  if (out != nullptr) *out = copy(text);
}

// Without an error this returns 0 and leaves `error_out` untouched. A request that timed out also
// ends here with an empty slot and hence 0.
int32_t report(const std::optional<platform::Error>& error, char** error_out) {
  if (!error) return 0;
  set(error_out, error->description());
  return static_cast<int32_t>(error->code);
}

// Building a std::string from a null pointer is undefined, so a null argument becomes the empty
// text.
std::string text_of(const char* text) { return text == nullptr ? std::string() : text; }

int32_t signal_step(DomainService& service, const std::string& identifier,
                    platform::Container container, Bounds bounds, char** error_out) {
  auto slots = std::make_shared<Slots>();
  service.signal_enumerator(identifier, container, [slots](std::optional<platform::Error> error) {
    std::unique_lock lock(slots->mutex);
    slots->error = std::move(error);
    slots->finish(lock);
  });
  // Locked only after the request has started: a completion that runs inside signal_enumerator
  // takes the same mutex and would deadlock if this thread already held it. The other calls follow
  // the same order.
  std::unique_lock lock(slots->mutex);
  wait(*slots, lock, bounds.call, "signal", identifier.c_str());
  // Checked ahead of report, which would hand back the platform's own code and description instead
  // of -1 and the fixed text.
  if (slots->error && slots->error->code == platform::ErrorCode::NoSuchDomain) {
    set(error_out, kNoManager);
    return -1;
  }
  return report(slots->error, error_out);
}

}  // namespace

void install_service(std::shared_ptr<DomainService> service, Bounds bounds) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  state.service = std::move(service);
  state.bounds = bounds;
}

}  // namespace zavo_bridge::fileprovider

using namespace zavo_bridge::fileprovider;

extern "C" int32_t zavo_fp_register(const char* identifier, const char* display_name,
                                    char** error_out) try {
  auto [service, bounds] = current();
  const std::string id = text_of(identifier);
  auto slots = std::make_shared<Slots>();
  service->add_domain({id, text_of(display_name), false},
                      [slots](std::optional<platform::Error> error) {
                        std::unique_lock lock(slots->mutex);
                        slots->error = std::move(error);
                        slots->finish(lock);
                      });
  // Declared after `slots`, so it is destroyed first and unlocks the mutex while the block still
  // exists. Keep that order.
  std::unique_lock lock(slots->mutex);
  wait(*slots, lock, bounds.call, "register", id.c_str());
  return report(slots->error, error_out);
} catch (...) {
  set(error_out, "file-provider call failed");
  // Exceptions must not cross the C boundary. The handler can use only the parameters, since the
  // locals are already destroyed when it runs.
  return -1;
}

extern "C" int32_t zavo_fp_remove(const char* identifier, char** preserved_out,
                                  char** error_out) try {
  auto [service, bounds] = current();
  const std::string id = text_of(identifier);
  auto slots = std::make_shared<Slots>();
  // A lambda cannot capture a structured binding under clang 14.
  auto held = service;
  // Removal needs the platform's own Domain object, so the domains are listed first and the match
  // is removed from within that completion. The captured service stays alive for this second
  // request.
  service->get_domains([slots, id, service = held](std::vector<platform::Domain> domains,
                                                   std::optional<platform::Error> error) {
    std::unique_lock lock(slots->mutex);
    if (error) {
      slots->error = std::move(error);
      slots->finish(lock);
      return;
    }
    for (auto& domain : domains) {
      if (domain.identifier != id) continue;
      // Released before the nested request, whose completion locks the same mutex and may run on
      // this very thread.
      lock.unlock();
      service->remove_domain(std::move(domain), platform::RemovalMode::PreserveUnsentUserData,
                             [slots](std::optional<std::filesystem::path> path,
                                     std::optional<platform::Error> removal_error) {
                               std::unique_lock inner(slots->mutex);
                               slots->path = std::move(path);
                               slots->error = std::move(removal_error);
                               slots->finish(inner);
                             });
      return;
    }
    // No domain matched: finishing with empty slots makes the call return 0 with nothing set.
    slots->finish(lock);
  });
  std::unique_lock lock(slots->mutex);
  // One wait spans both requests: if the listing takes 20 s of a 30 s bound, 10 s remain for the
  // removal.
  wait(*slots, lock, bounds.call, "remove", id.c_str());
  // Path and error are handled independently, since a removal may deliver both.
  if (preserved_out != nullptr && slots->path) *preserved_out = copy(slots->path->string());
  return report(slots->error, error_out);
} catch (...) {
  set(error_out, "file-provider call failed");
  return -1;
}

extern "C" char* zavo_fp_list(char** error_out) try {
  auto [service, bounds] = current();
  auto slots = std::make_shared<Slots>();
  service->get_domains(
      [slots](std::vector<platform::Domain> domains, std::optional<platform::Error> error) {
        std::unique_lock lock(slots->mutex);
        if (error) {
          slots->error = std::move(error);
        } else {
          for (auto& domain : domains) slots->identifiers.push_back(std::move(domain.identifier));
        }
        slots->finish(lock);
      });
  std::unique_lock lock(slots->mutex);
  // Until the answer is in, the list is empty: a late answer adds nothing.
  if (!wait(*slots, lock, bounds.call, "list", "")) return copy("");
  if (slots->error) {
    // Called only for its text; the code is dropped because a null result already signals failure.
    report(slots->error, error_out);
    return nullptr;
  }
  std::string joined;
  // The separator goes before each entry but the first, so "a" and "b" give "a\nb". No domains
  // give an empty text, distinct from the null of a failure.
  for (std::size_t i = 0; i < slots->identifiers.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += slots->identifiers[i];
  }
  return copy(joined);
} catch (...) {
  set(error_out, "file-provider call failed");
  return nullptr;
}

extern "C" char* zavo_fp_root_path(const char* identifier, char** error_out) try {
  auto [service, bounds] = current();
  const std::string id = text_of(identifier);
  auto slots = std::make_shared<Slots>();
  service->get_user_visible_root(
      id, [slots](std::optional<std::filesystem::path> path, std::optional<platform::Error> error) {
        std::unique_lock lock(slots->mutex);
        slots->path = std::move(path);
        slots->error = std::move(error);
        slots->finish(lock);
      });
  std::unique_lock lock(slots->mutex);
  wait(*slots, lock, bounds.root, "root_path", id.c_str());
  // A path wins over an error. With neither, whether the bound passed or the system had none to
  // give, the last branch below reports the missing URL.
  if (slots->path) return copy(slots->path->string());
  if (slots->error && slots->error->code == platform::ErrorCode::NoSuchDomain) {
    set(error_out, kNoManager);
  } else if (slots->error) {
    set(error_out, slots->error->description());
  } else {
    set(error_out, kNoVisibleUrl);
  }
  return nullptr;
} catch (...) {
  set(error_out, "file-provider call failed");
  return nullptr;
}

extern "C" int32_t zavo_fp_signal(const char* identifier, char** error_out) try {
  auto [service, bounds] = current();
  const std::string id = text_of(identifier);
  const int32_t first =
      signal_step(*service, id, platform::Container::WorkingSet, bounds, error_out);
  // A first step that timed out yields 0 as well, so the second still runs and the whole call can
  // last twice the bound, 60 s by default.
  if (first != 0) return first;
  return signal_step(*service, id, platform::Container::Root, bounds, error_out);
} catch (...) {
  set(error_out, "file-provider call failed");
  return -1;
}
