// Requests made ahead of the engine thread that writes their answers.
//
// The engine writes what a page brings inside one store transaction and
// holds no transaction across a request, so done one after the other every
// page's rows wait for its request, and every request for the rows before
// it. Here the requests run on the engine's request workers (a blocking
// pool of its own, whose threads outlive the pages and polls they serve:
// starting and joining threads per page costs little on an idle machine and
// a lot on a busy one), while the engine thread keeps every store call: the
// store sees the same calls in the same order as before.
//
// Nothing here waits for a worker to start: the thread that wants the
// answers makes every request no worker has begun itself, so a pool that
// is busy or shut down means fewer requests at once, never a stall.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zavo_api/client.hpp"
#include "zavo_api/records.hpp"
#include "zavo_core/blocking_pool.hpp"
#include "zavo_core/result.hpp"

namespace zavo_sync::detail {

// How many item requests a page of changes or a job batch keeps in flight.
inline constexpr std::size_t kItemRequestsAtOnce = 4;

// The most work the engine's request workers run at once: a listing, the
// requests of a page's moves and those of a feed page or job batch. Beyond
// it work waits for a thread, which only means fewer requests at once.
inline constexpr std::size_t kRequestWorkers = 2 * kItemRequestsAtOnce + 1;

// The engine's request workers: they wait only on the network, and only the
// engine's own steps use them, so they take no thread that other work needs.
// Idle threads stay for minutes, across the polls of a busy spell.
[[nodiscard]] std::unique_ptr<zavo_core::BlockingPool> request_workers();

// A request that takes this long waits on the network rather than on the
// two ends' work: only then do more requests at once pay. On loopback or an
// idle LAN a record comes in well under it, and spreading the requests over
// threads only adds hand-offs between them, which a busy machine makes
// slow.
inline constexpr std::chrono::milliseconds kSlowAnswer{5};

// The server's records of `ulids`, answers in the order asked. Each answer
// is the client's, unchanged; a stop through `stop` fails the requests not
// yet answered.
class ItemsAhead {
 public:
  enum class Caller {
    // The caller takes the answers at once and makes the requests itself;
    // once one of them takes kSlowAnswer, up to kItemRequestsAtOnce - 1
    // workers join it.
    Helps,
    // The caller does other work until it takes the answers: up to
    // kItemRequestsAtOnce workers make the requests from construction on
    // (the overlap pays however fast the server answers).
    WorksElsewhere,
  };

  ItemsAhead(zavo_core::BlockingPool& workers, const zavo_api::client::ApiClient& api,
             std::vector<std::string> ulids, std::stop_token stop, Caller caller);
  // Stops the requests not yet answered and waits for those in flight.
  ~ItemsAhead();
  ItemsAhead(const ItemsAhead&) = delete;
  ItemsAhead& operator=(const ItemsAhead&) = delete;

  // The answers in the order asked, once: requests no worker has begun are
  // made on the calling thread, then those in flight are waited for.
  [[nodiscard]] std::vector<zavo_core::Result<zavo_api::records::Item>> take();

 private:
  struct State;
  zavo_core::BlockingPool& workers_;
  const Caller caller_;
  std::shared_ptr<State> state_;
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
};

// The server's record of each of `ulids`, answers in the order asked, made
// by the calling thread, with up to kItemRequestsAtOnce requests in flight
// once they wait on the network (ItemsAhead::Caller::Helps).
[[nodiscard]] std::vector<zavo_core::Result<zavo_api::records::Item>> get_items(
    zavo_core::BlockingPool& workers, const zavo_api::client::ApiClient& api,
    const std::vector<std::string>& ulids, std::stop_token stop);

// Lists the item pages of the folders given, in their order, on one of the
// engine's request workers, at most kPagesAhead pages ahead of the reader,
// so the next page is on its way while the reader writes the one before.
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
  // failure, as a stop ends for_each_item_page; so does a pool that has shut
  // down.
  ListingAhead(zavo_core::BlockingPool& workers, const zavo_api::client::ApiClient& api,
               std::vector<std::string> folder_ulids, std::string listing_phrase,
               std::stop_token stop);
  // Stops the listing and waits for its worker to leave it.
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
  // Ends the listing: no further step, and the worker is gone from it.
  void finish();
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
  bool done_ = false;      // no further step comes
  bool finished_ = false;  // the worker has left `run` and touches nothing here

  std::stop_source own_stop_;
  // Declared last: it goes first, before the stop source it forwards to.
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
};

}  // namespace zavo_sync::detail
