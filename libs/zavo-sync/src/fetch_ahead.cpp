#include "fetch_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "item_pages.hpp"

namespace zavo_sync::detail {

using zavo_api::records::Item;
using zavo_core::Result;

std::unique_ptr<zavo_core::BlockingPool> request_workers() {
  return std::make_unique<zavo_core::BlockingPool>(zavo_core::BlockingPoolOptions{
      .max_threads = kRequestWorkers,
      .idle_timeout = std::chrono::minutes(5),
      .name = "zavo-requests",
  });
}

// Shared with the workers, so that one that starts after the answers were
// taken (every request already made) finds nothing to do and touches nothing
// of the caller's.
struct ItemsAhead::State {
  State(const zavo_api::client::ApiClient& client, std::vector<std::string> asked)
      : api(client), ulids(std::move(asked)), answers(ulids.size()) {}

  // Makes requests until none is left to begin. `on_slow_answer`, when
  // given, is called once, after the first request that took kSlowAnswer or
  // longer.
  void work(const std::function<void()>& on_slow_answer = {}) {
    const std::stop_token stop = stop_source.get_token();
    bool slow_seen = !on_slow_answer;
    for (std::size_t i = next++; i < ulids.size(); i = next++) {
      const auto asked = std::chrono::steady_clock::now();
      auto answer = api.get_item(ulids[i], stop);
      if (!slow_seen && std::chrono::steady_clock::now() - asked >= kSlowAnswer) {
        slow_seen = true;
        on_slow_answer();
      }
      std::lock_guard lock(mutex);
      answers[i] = std::move(answer);
      ++answered;
      if (answered == begun) all_answered.notify_all();
    }
  }

  // Hands up to `count` helpers to the workers.
  void start_helpers(zavo_core::BlockingPool& workers, std::size_t count,
                     const std::shared_ptr<State>& self) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!workers.spawn([self] { self->work(); })) break;
    }
  }

  // No request begins after this; waits for those that began.
  void close_and_wait() {
    std::unique_lock lock(mutex);
    begun = std::min(next.exchange(ulids.size()), ulids.size());
    all_answered.wait(lock, [&] { return answered == begun; });
  }

  const zavo_api::client::ApiClient api;
  const std::vector<std::string> ulids;
  std::stop_source stop_source;
  std::atomic<std::size_t> next{0};  // the next request to begin

  std::mutex mutex;
  std::condition_variable all_answered;
  std::vector<std::optional<Result<Item>>> answers;
  std::size_t answered = 0;
  std::size_t begun = SIZE_MAX;  // known once closed
};

ItemsAhead::ItemsAhead(zavo_core::BlockingPool& workers, const zavo_api::client::ApiClient& api,
                       std::vector<std::string> ulids, std::stop_token stop, Caller caller)
    : workers_(workers), caller_(caller), state_(std::make_shared<State>(api, std::move(ulids))) {
  forward_stop_.emplace(std::move(stop), std::function<void()>([state = state_.get()] {
                          state->stop_source.request_stop();
                        }));
  if (caller == Caller::WorksElsewhere) {
    state_->start_helpers(workers_, std::min(kItemRequestsAtOnce, state_->ulids.size()), state_);
  }
}

ItemsAhead::~ItemsAhead() {
  if (!state_) return;  // taken
  forward_stop_.reset();
  state_->stop_source.request_stop();
  state_->close_and_wait();
}

std::vector<Result<Item>> ItemsAhead::take() {
  const auto state = std::move(state_);
  if (caller_ == Caller::Helps) {
    // Helpers join once a request is seen waiting on the network.
    state->work([&] {
      const std::size_t left =
          state->ulids.size() - std::min(state->next.load(), state->ulids.size());
      state->start_helpers(workers_, std::min(kItemRequestsAtOnce - 1, left), state);
    });
  } else {
    state->work();
  }
  state->close_and_wait();
  forward_stop_.reset();
  std::vector<Result<Item>> out;
  out.reserve(state->answers.size());
  for (auto& answer : state->answers) out.push_back(std::move(*answer));
  return out;
}

std::vector<Result<Item>> get_items(zavo_core::BlockingPool& workers,
                                    const zavo_api::client::ApiClient& api,
                                    const std::vector<std::string>& ulids, std::stop_token stop) {
  if (ulids.empty()) return {};
  return ItemsAhead(workers, api, ulids, std::move(stop), ItemsAhead::Caller::Helps).take();
}

ListingAhead::ListingAhead(zavo_core::BlockingPool& workers, const zavo_api::client::ApiClient& api,
                           std::vector<std::string> folder_ulids, std::string listing_phrase,
                           std::stop_token stop)
    : api_(api),
      folder_ulids_(std::move(folder_ulids)),
      listing_phrase_(std::move(listing_phrase)),
      outer_stop_(std::move(stop)) {
  forward_stop_.emplace(outer_stop_, std::function<void()>([this] { own_stop_.request_stop(); }));
  if (!workers.spawn([this] { run(own_stop_.get_token()); })) {
    // No worker to be had any more: the engine is going away.
    steps_.push_back(
        Step::failed(0, zavo_core::ErrorChain(zavo_core::error::Error::network("listing stopped"))
                            .context(listing_phrase_)));
    done_ = true;
    finished_ = true;
  }
}

ListingAhead::~ListingAhead() {
  forward_stop_.reset();
  own_stop_.request_stop();
  std::unique_lock lock(mutex_);
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_; });
}

bool ListingAhead::stops_the_listing(const zavo_core::ErrorChain& error) {
  return !listing_refused(error);
}

bool ListingAhead::put(Step step, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  const auto pages_waiting = [&] {
    return std::count_if(steps_.begin(), steps_.end(),
                         [](const Step& s) { return s.kind == Step::Kind::Page; });
  };
  // A stop ends the wait, and the step is still queued: a reader that goes
  // on reading learns why the listing ended.
  changed_.wait(lock, stop,
                [&] { return static_cast<std::size_t>(pages_waiting()) < kPagesAhead; });
  steps_.push_back(std::move(step));
  changed_.notify_all();
  return !stop.stop_requested();
}

void ListingAhead::run(std::stop_token stop) {
  for (std::size_t folder = 0; folder < folder_ulids_.size(); ++folder) {
    bool going = true;
    auto listed = for_each_item_page(api_, folder_ulids_[folder], listing_phrase_, stop,
                                     [&](const std::vector<Item>& items) -> Result<PageWalk> {
                                       going = put(Step::page(folder, items), stop);
                                       return going ? PageWalk::Continue : PageWalk::Stop;
                                     });
    if (!going) {
      // Stopped with a page queued: the reader learns the folder is cut short.
      (void)put(Step::failed(folder, zavo_core::ErrorChain(
                                         zavo_core::error::Error::network("listing stopped"))
                                         .context(listing_phrase_)),
                stop);
      break;
    }
    if (!listed) {
      const bool stops = stops_the_listing(listed.error());
      going = put(Step::failed(folder, std::move(listed).error()), stop);
      if (stops || !going) break;
      continue;
    }
    if (!put(Step::end(folder), stop)) break;
  }
  finish();
}

void ListingAhead::finish() {
  // The last this worker does here: once the lock is released the listing
  // may be gone.
  std::lock_guard lock(mutex_);
  done_ = true;
  finished_ = true;
  changed_.notify_all();
}

std::optional<ListingAhead::Step> ListingAhead::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !steps_.empty() || done_; });
  if (steps_.empty()) return std::nullopt;
  Step step = std::move(steps_.front());
  steps_.pop_front();
  changed_.notify_all();
  return step;
}

}  // namespace zavo_sync::detail
