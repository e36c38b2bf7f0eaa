#include "endpoints.hpp"

#include <exception>

namespace zavo_api::client::endpoints {

std::string segment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

void set_json_body(Request& request, const nlohmann::ordered_json& body) {
  // Request::json takes the unordered form, which would sort the members;
  // the pairing body's members go out in a fixed order. dump() throws only
  // for text that is not UTF-8, which Request::json reports as Json.
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception&) {
    request.json(nlohmann::json(body));
    return;
  }
  request.body(std::move(text), "application/json");
}

Result<void> send_expecting_no_body(const ApiClient& client, const Request& request,
                                    std::stop_token stop) {
  ZAVO_TRY(reply, client.send(request, std::move(stop)));
  if (reply.status >= 300) return zavo_core::fail(client.error_for(reply));
  return {};
}

}  // namespace zavo_api::client::endpoints
