// Helpers shared by the endpoint operations of ApiClient.
#pragma once

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "zavo_api/client.hpp"

namespace zavo_api::client::endpoints {

// `value` as one path segment: every byte other than ASCII letters, digits,
// "-", "_" and "~" is percent-encoded ("." too, so that "." and ".." cannot
// act as dot segments). A value from outside thus never reaches another path.
[[nodiscard]] std::string segment(std::string_view value);

// Puts `body` into the request as JSON text, keeping its member order.
void set_json_body(Request& request, const nlohmann::ordered_json& body);

// Sends a request whose successful reply carries nothing the caller needs.
// A 3xx reply is an Api error: a redirect that is not followed is no success.
[[nodiscard]] Result<void> send_expecting_no_body(const ApiClient& client, const Request& request,
                                                  std::stop_token stop);

}  // namespace zavo_api::client::endpoints
