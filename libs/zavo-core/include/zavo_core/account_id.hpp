// Account ids become parts of file names (state databases, token files) and
// keychain entries, and can come from a server or a web page. This is the one
// place that decides whether an id is safe to use that way.
#pragma once

#include <string_view>

#include "zavo_core/result.hpp"

namespace zavo_core {

// True when `id` is not empty, does not start with '.', and holds only ASCII
// letters, digits, '.', '_' and '-'.
[[nodiscard]] bool is_valid_account_id(std::string_view id);

// The same check as a result, with the error text "invalid account id".
[[nodiscard]] Result<void> check_account_id(std::string_view id);

}  // namespace zavo_core
