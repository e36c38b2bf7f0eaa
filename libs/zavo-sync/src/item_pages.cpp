#include "item_pages.hpp"

#include <string>
#include <unordered_set>

namespace zavo_sync::detail {

zavo_core::Result<void> for_each_item_page(
    const zavo_api::client::ApiClient& api, std::string_view folder_ulid,
    std::string_view listing_phrase, std::stop_token stop,
    const std::function<zavo_core::Result<PageWalk>(const std::vector<zavo_api::records::Item>&)>&
        visit) {
  std::unordered_set<std::string> seen;
  for (std::int64_t page = 1;; ++page) {
    // A page that comes back at once would never see the stop inside the
    // client; between pages it is looked at here.
    if (stop.stop_requested()) {
      return zavo_core::fail(
          zavo_core::ErrorChain(zavo_core::error::Error::network("listing stopped"))
              .context(std::string(listing_phrase)));
    }
    ZAVO_TRY(reply,
             zavo_core::with_context(api.folder_items(folder_ulid, page, kItemPageSize, stop),
                                     std::string(listing_phrase)));
    ZAVO_TRY(walk, visit(reply.data));
    bool brought_new = false;
    for (const auto& item : reply.data) brought_new |= seen.insert(item.ulid).second;
    if (walk == PageWalk::Stop || !brought_new || !reply.meta) return {};
    const auto& meta = *reply.meta;
    if (meta.current_page >= meta.last_page || page >= meta.last_page) return {};
  }
}

// A refusal is an answer the server would give again: a client-error
// status about the folder (400, 403, 404, 410 and the rest of 4xx: no
// access, gone, a request it will not take) or a reply that arrived whole
// and cannot be read. Repeating the reconcile would meet it again, and
// holding the change feed behind it would stop the account for good, so
// the folder is skipped until the next reconcile. Everything else passes or
// concerns the whole account, and fails the reconcile so that it is shown
// and repeated: a server error (5xx: an outage, a gateway that lost its
// backend; 502-504 even have a back-off of their own), a time-out (408), a
// rate limit (429), a lock (423), a refused token (401, which pauses the
// engine at the next poll) and every transport failure (time-out, refused
// or dropped connection, a reply cut short).
bool listing_refused(const zavo_core::ErrorChain& error) {
  using zavo_core::error::Error;
  const auto* typed = error.typed();
  if (typed == nullptr) return false;
  if (typed->is<Error::NotFound>() || typed->is<Error::CursorGone>() || typed->is<Error::Json>()) {
    return true;
  }
  const auto* api = typed->get_if<Error::Api>();
  return api != nullptr && api->status >= 400 && api->status < 500 && api->status != 408;
}

}  // namespace zavo_sync::detail
