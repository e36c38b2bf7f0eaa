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

}  // namespace zavo_sync::detail
