#include "fetch_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <utility>

#include "item_pages.hpp"

namespace zavo_sync::detail {

using zavo_api::records::Item;
using zavo_core::Result;

std::vector<Result<Item>> get_items(const zavo_api::client::ApiClient& api,
                                    const std::vector<std::string>& ulids, std::stop_token stop) {
  std::vector<std::optional<Result<Item>>> answers(ulids.size());
  std::atomic<std::size_t> next_index{0};
  const auto work = [&] {
    for (std::size_t i = next_index++; i < ulids.size(); i = next_index++) {
      answers[i] = api.get_item(ulids[i], stop);
    }
  };
  {
    // The calling thread makes requests too; the helpers end with the list.
    const std::size_t helpers = std::min(kItemRequestsAtOnce, ulids.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < helpers; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had now: fewer requests at once
      }
    }
    work();
  }
  std::vector<Result<Item>> out;
  out.reserve(answers.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

ListingAhead::ListingAhead(const zavo_api::client::ApiClient& api,
                           std::vector<std::string> folder_ulids, std::string listing_phrase,
                           std::stop_token stop)
    : api_(api),
      folder_ulids_(std::move(folder_ulids)),
      listing_phrase_(std::move(listing_phrase)),
      outer_stop_(std::move(stop)),
      thread_([this](std::stop_token own) { run(std::move(own)); }) {
  forward_stop_.emplace(outer_stop_,
                        std::function<void()>([this] { thread_.request_stop(); }));
}

ListingAhead::~ListingAhead() {
  forward_stop_.reset();
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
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
  changed_.wait(lock, stop, [&] {
    return static_cast<std::size_t>(pages_waiting()) < kPagesAhead;
  });
  steps_.push_back(std::move(step));
  changed_.notify_all();
  return !stop.stop_requested();
}

void ListingAhead::run(std::stop_token stop) {
  for (std::size_t folder = 0; folder < folder_ulids_.size(); ++folder) {
    bool going = true;
    auto listed = for_each_item_page(
        api_, folder_ulids_[folder], listing_phrase_, stop,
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
  std::lock_guard lock(mutex_);
  done_ = true;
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
