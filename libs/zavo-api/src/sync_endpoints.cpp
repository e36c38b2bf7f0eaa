// The change feed, the device's subscriptions, pairing and web login.
#include "zavo_api/client.hpp"

#include <algorithm>

#include "endpoints.hpp"
#include "zavo_api/json_tree.hpp"

namespace zavo_api::client {

using endpoints::set_json_body;
using nlohmann::ordered_json;

// Builds one request per call, sends it and hands back a typed record or the error that stopped
// it; ZAVO_TRY returns early at the first step that fails. Four of the calls let read_json send
// and decode, and three of those take the record out of a data envelope, while the change feed is
// read without one. Replacing subscriptions calls send itself, because it needs the raw reply text
// as well as the decoded record.
Result<records::ChangesResponse> ApiClient::changes(std::int64_t since,
                                                    std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, "api/v2/sync/changes"));
  request.query("since", std::to_string(since));
  return read_json<records::ChangesResponse>(*this, request, std::move(stop));
}

Result<records::Cursor> ApiClient::get_cursor(std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Get, "api/v2/sync/cursor"));
  ZAVO_TRY(reply,
           read_json<records::DataResponse<records::Cursor>>(*this, request, std::move(stop)));
  return reply.data;
}

Result<records::SubscriptionsReplaced> ApiClient::set_subscriptions(
    std::span<const records::Subscription> subscriptions, std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Put, "api/v2/sync/subscriptions"));
  // Made an array up front so that an empty span still sends "subscriptions": [] rather than null.
  ordered_json list = ordered_json::array();
  for (const auto& subscription : subscriptions) {
    list.push_back(ordered_json(records::write_subscription(subscription)));
  }
  set_json_body(request, {{"subscriptions", std::move(list)}});
  ZAVO_TRY(reply, send(request, std::move(stop)));
  // A reply can arrive with its head intact and its body broken off, so this check comes before
  // any parsing.
  if (reply.body_error) return zavo_core::fail(std::move(*reply.body_error));
  auto replaced = records::read_reply<records::SubscriptionsReplaced>(reply.body);
  if (!replaced) return zavo_core::fail(scrub(std::move(replaced).error()));
  // Filled by a second pass over the raw text, so reply.body must stay unmoved until here.
  replaced->rejected_texts = json::member_element_texts(reply.body, "rejected");
  return replaced;
}

Result<records::DevicePairResponse> ApiClient::pair_device(const DevicePairRequest& pairing,
                                                           std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Post, "api/v2/devices/pair"));
  // The code alone proves the pairing; a token held by this client belongs
  // to some other pairing and is not sent along.
  std::erase_if(request.headers_,
                [](const auto& header) { return header.first == "authorization"; });
  set_json_body(request, {{"code", pairing.code},
                          {"device_os", pairing.device_os},
                          {"device_hostname", pairing.device_hostname},
                          {"app_version", pairing.app_version}});
  ZAVO_TRY(reply, read_json<records::DataResponse<records::DevicePairResponse>>(*this, request,
                                                                                std::move(stop)));
  // A member of a local is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(reply.data);
}

Result<records::WebLoginResponse> ApiClient::web_login(std::optional<std::string_view> redirect,
                                                       std::stop_token stop) const {
  ZAVO_TRY(request, req(Method::Post, "api/v2/devices/web-login"));
  // The key is sent in either case: no redirect becomes an explicit null, while an empty one stays
  // an empty string.
  set_json_body(request,
                {{"redirect", redirect ? ordered_json(*redirect) : ordered_json(nullptr)}});
  ZAVO_TRY(reply, read_json<records::DataResponse<records::WebLoginResponse>>(*this, request,
                                                                              std::move(stop)));
  return std::move(reply.data);
}

}  // namespace zavo_api::client
