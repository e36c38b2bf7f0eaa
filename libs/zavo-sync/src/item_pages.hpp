// Walking a folder's item listing page by page. The server's paging figures
// are trusted only as far as they make sense: the walk stops at the last
// page the server names, at the first page that brings no item not seen
// before in this walk (an empty page included), or when the reply carries
// no figures at all, so a server that keeps claiming more pages, or hands
// out the same page again, cannot keep the engine listing forever.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zavo_api/client.hpp"
#include "zavo_core/result.hpp"

namespace zavo_sync::detail {

inline constexpr std::int64_t kItemPageSize = 100;

enum class PageWalk { Continue, Stop };

// Lists pages 1, 2, ... of `folder_ulid` and hands each page's items to
// `visit`, which may end the walk early or fail it (its failure passes
// unchanged). A failed listing fails the walk with the client's error in the
// context `listing_phrase`; so does a stop requested through `stop`, which
// also abandons the page being fetched.
[[nodiscard]] zavo_core::Result<void> for_each_item_page(
    const zavo_api::client::ApiClient& api, std::string_view folder_ulid,
    std::string_view listing_phrase, std::stop_token stop,
    const std::function<zavo_core::Result<PageWalk>(const std::vector<zavo_api::records::Item>&)>&
        visit);

// Whether a failed listing is the server refusing that one folder, for
// good as far as the engine can tell, rather than a failure that passes.
// See item_pages.cpp for which answers count.
[[nodiscard]] bool listing_refused(const zavo_core::ErrorChain& error);

}  // namespace zavo_sync::detail
