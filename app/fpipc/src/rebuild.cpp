// The rebuild request: the account's file-provider domain removed and
// registered again, when the extension finds it broken.
//
// A rebuild waits on the platform for up to a minute. Requests for an
// account whose rebuild is under way join it and get its outcome, so a flood
// of requests costs one blocking thread per account, and no request holds a
// thread while it waits for its answer.
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "internal.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/fpipc.hpp"
#include "quilo_ruzorur/task_runtime.hpp"

namespace QuiloRuzorur::fpipc {

using Outcome = DomainRebuilds::Outcome;

tl::expected<void, std::string> recreate_account_domain(std::string_view account,
                                                        std::string_view label) {
  static_cast<void>(fileprovider::remove_domain(fileprovider::domain_id(account)));
  return fileprovider::register_domain(account, label);
}

struct DomainRebuilds::State {
  Recreate recreate;
  std::mutex mutex;
  std::map<std::string, std::vector<Done>, std::less<>> waiting;  // under mutex, by account

  // Answers everyone waiting for the account's rebuild and ends it.
  void land(const std::string& account, const Outcome& outcome) {
    std::vector<Done> answered;
    {
      const std::lock_guard lock(mutex);
      const auto found = waiting.find(account);
      if (found == waiting.end()) return;
      answered = std::move(found->second);
      waiting.erase(found);
    }
    for (const Done& done : answered) done(outcome);
  }
};

namespace {

// Held by the pooled task: lands the rebuild once it ran, or as cancelled
// when the pool drops the task unrun (shutting down).
class Landing {
 public:
  Landing(std::shared_ptr<DomainRebuilds::State> state, std::string account)
      : state_(std::move(state)), account_(std::move(account)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    if (!landed_)
      state_->land(account_, tl::unexpected(std::string("domain rebuild task was cancelled")));
  }

  void run(const std::string& label) {
    Outcome outcome;
    try {
      outcome = state_->recreate(account_, label);
    } catch (const std::exception& escaped) {
      outcome = tl::unexpected(std::string(escaped.what()));
    } catch (...) {
      outcome = tl::unexpected(std::string("domain rebuild task failed"));
    }
    landed_ = true;
    state_->land(account_, outcome);
  }

 private:
  std::shared_ptr<DomainRebuilds::State> state_;
  std::string account_;
  bool landed_ = false;
};

}  // namespace

DomainRebuilds::DomainRebuilds(Recreate recreate) : state_(std::make_shared<State>()) {
  state_->recreate = std::move(recreate);
}

DomainRebuilds& DomainRebuilds::process() {
  static DomainRebuilds rebuilds;
  return rebuilds;
}

void DomainRebuilds::start(const std::string& account, const std::string& label, Done done) {
  {
    const std::lock_guard lock(state_->mutex);
    auto [found, first] = state_->waiting.try_emplace(account);
    found->second.push_back(std::move(done));
    if (!first) return;
  }
  auto landing = std::make_shared<Landing>(state_, account);
  context::runtime()->spawn_blocking([landing, label] { landing->run(label); });
}

void do_rebuild(const AppContext& context, std::string_view account,
                std::function<void(Response)> answer, DomainRebuilds& rebuilds) {
  // The lock covers the lookup only, never the platform's wait.
  auto label = context.settings.with([&](const auto& settings) -> std::optional<std::string> {
    for (const auto& record : settings.accounts) {
      if (record.id == account) return record.label;
    }
    return std::nullopt;
  });
  if (!label) return answer(Response::from_error(unknown_account(account)));
  rebuilds.start(
      std::string(account), *label,
      [account = std::string(account), answer = std::move(answer)](const Outcome& outcome) {
        if (!outcome) {
          return answer(Response::from_error(detail::message_error(outcome.error())));
        }
        detail::log()->info("FileProvider domain rebuilt account={}", account);
        answer(Response::success());
      });
}

}  // namespace QuiloRuzorur::fpipc
