// Requests made ahead of the engine thread that writes their answers.
//
// The engine writes what a page brings inside one store transaction and
// holds no transaction across a request, so done one after the other every
// page's rows wait for its request, and every request for the rows before
// it. Here the requests run on threads of their own, which live only as long
// as the work that asked for them (they wait on the network, so they take
// no worker that other work needs), while the engine thread keeps every
// store call: the store sees the same calls in the same order as before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zavo_api/client.hpp"
#include "zavo_api/records.hpp"
#include "zavo_core/result.hpp"

namespace zavo_sync::detail {

// How many item requests a page of changes or a job batch keeps in flight.
inline constexpr std::size_t kItemRequestsAtOnce = 4;

// The server's record of each of `ulids`, answers in the order asked, with
// up to kItemRequestsAtOnce requests in flight. Each answer is the client's,
// unchanged; a stop through `stop` fails the requests not yet answered.
[[nodiscard]] std::vector<zavo_core::Result<zavo_api::records::Item>> get_items(
    const zavo_api::client::ApiClient& api, const std::vector<std::string>& ulids,
    std::stop_token stop);

// Lists the item pages of the folders given, in their order, on a thread of
// its own that runs at most kPagesAhead pages ahead of the reader, so the
// next page is on its way while the reader writes the one before.
class ListingAhead {
 public:
  static constexpr std::size_t kPagesAhead = 4;

  // What the listing brought, in order: each folder's pages, then its end.
  // A folder whose listing failed ends with the failure instead, in the
  // context `listing_phrase`; after a failure that is not the server's
  // answer about that folder alone nothing further is listed.
  struct Step {
    std::size_t folder = 0;  // index into the folders given
    enum class Kind { Page, End, Failed } kind = Kind::End;
    std::vector<zavo_api::records::Item> items;  // a page's
    std::optional<zavo_core::ErrorChain> error;  // a failure's

    static Step page(std::size_t folder, std::vector<zavo_api::records::Item> items) {
      Step step;
      step.folder = folder;
      step.kind = Kind::Page;
      step.items = std::move(items);
      return step;
    }
    static Step end(std::size_t folder) {
      Step step;
      step.folder = folder;
      return step;
    }
    static Step failed(std::size_t folder, zavo_core::ErrorChain error) {
      Step step;
      step.folder = folder;
      step.kind = Kind::Failed;
      step.error = std::move(error);
      return step;
    }
  };

  // Starts listing at once. A stop through `stop` ends the listing with a
  // failure, as a stop ends for_each_item_page.
  ListingAhead(const zavo_api::client::ApiClient& api, std::vector<std::string> folder_ulids,
               std::string listing_phrase, std::stop_token stop);
  // Stops the listing and waits for its thread.
  ~ListingAhead();
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // The next step, waiting for it; nothing once the listing is over.
  [[nodiscard]] std::optional<Step> next();

  // Whether a failure stops a listing of many folders, rather than being the
  // server's answer about one folder (refused, gone, unreadable).
  [[nodiscard]] static bool stops_the_listing(const zavo_core::ErrorChain& error);

 private:
  void run(std::stop_token stop);
  // Queues a step, waiting while kPagesAhead pages wait unread; false when
  // the listing was stopped meanwhile.
  bool put(Step step, const std::stop_token& stop);

  const zavo_api::client::ApiClient& api_;
  const std::vector<std::string> folder_ulids_;
  const std::string listing_phrase_;
  std::stop_token outer_stop_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Step> steps_;
  bool done_ = false;

  // Declared last: the thread starts once everything above is in place, and
  // the outer stop's callback goes before the thread it stops.
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
};

}  // namespace zavo_sync::detail
