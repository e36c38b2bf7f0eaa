/*
 * Checks the sync, pairing and web-login calls of ApiClient by what they send and what they make
 * of the answer. A test first sets up state directly on the fake server, then calls the client,
 * then compares the returned value and the recorded request. Requests are checked as exact query
 * and body text, so key order and spacing count. Failures are told apart by the typed error inside
 * the returned chain, not by message text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zavo_api/client.hpp"
#include "zavo_testing/fake_quilo.hpp"

namespace zavo_api::client {
namespace {

using zavo_core::error::Error;
using zavo_testing::quilo::Content;
using zavo_testing::quilo::FakeQuilo;
using zavo_testing::quilo::Fault;

// gtest builds a new fixture for each test, so every test has its own server and its change
// numbering starts afresh.
class SyncEndpoints : public testing::Test {
 protected:
  SyncEndpoints()
      : quilo(FakeQuilo::start().value()),
        client(ApiClient::create(quilo->base_url(), quilo->token()).value()) {}

  // Call it only after the client has sent something, since back() needs a non-empty list. The
  // copy stays as it was when later requests are recorded.
  zavo_testing::Request last_request() const { return quilo->requests().back(); }
  // The chain must hold a typed error, because the pointer is dereferenced as it is.
  static const Error& typed(const zavo_core::ErrorChain& chain) { return *chain.typed(); }

  // Must stay declared before client: members are initialized in this order, and the client takes
  // its URL and token from the running server.
  std::unique_ptr<FakeQuilo> quilo;
  ApiClient client;
};

TEST_F(SyncEndpoints, ReadTheChangeFeedFromACursor) {
  // Folder added, item added and item renamed make three changes, so the rename is data[2] and the
  // page ends at cursor 3.
  auto docs = quilo->add_folder("Docs", std::nullopt);
  auto item = quilo->add_item("a.txt", docs, Content::bytes("x"));
  quilo->rename_item(item, "b.txt");

  auto page = client.changes(0);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(last_request().method, "GET");
  EXPECT_EQ(last_request().path, "/api/v2/sync/changes");
  EXPECT_EQ(last_request().query, "since=0");
  ASSERT_EQ(page->data.size(), 3u);
  EXPECT_EQ(page->data[2].type, "item_renamed");
  EXPECT_EQ(page->data[2].item_ulid, item);
  EXPECT_EQ(page->data[2].folder_ulid, docs);
  EXPECT_EQ(page->data[2].payload["new_name"], "b.txt");
  EXPECT_EQ(page->next_cursor, 3);
  EXPECT_FALSE(page->has_more);

  // Reading from the newest cursor is no error: the page is empty and next_cursor stays 3, so a
  // poller can keep passing it back.
  auto empty = client.changes(3);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(empty->next_cursor, 3);

  for (std::int64_t since : {std::int64_t{1234567}, std::int64_t{-5}}) {
    (void)client.changes(since);  // what the server makes of it is its own affair
    EXPECT_EQ(last_request().query, "since=" + std::to_string(since));
  }

  auto cursor = client.get_cursor();
  ASSERT_TRUE(cursor) << cursor.error().text();
  EXPECT_EQ(cursor->cursor, 3);
  EXPECT_EQ(last_request().path, "/api/v2/sync/cursor");
  EXPECT_EQ(last_request().query, "");
}

TEST_F(SyncEndpoints, AnExpiredCursorIsCursorGone) {
  quilo->add_folder("Docs", std::nullopt);
  quilo->add_folder("More", std::nullopt);
  // Changes 1 and 2 are dropped. A reader at 1 still needs change 2 and gets CursorGone, while a
  // reader at 2 needs only later ones and succeeds.
  quilo->forget_changes_through(2);
  auto gone = client.changes(1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(typed(gone.error()).is<Error::CursorGone>());
  EXPECT_TRUE(client.changes(2));
}

TEST_F(SyncEndpoints, AFeedPageWithoutHasMoreIsUnreadable) {
  // The missing has_more is not taken as false, which would tell a reader that it had reached the
  // end of the feed.
  quilo->inject(Fault{.status = 200u, .body = R"({"data":[],"next_cursor":1})"});
  auto page = client.changes(0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(typed(page.error()).is<Error::Json>());
}

TEST_F(SyncEndpoints, ARefusedTokenIsUnauthorized) {
  quilo->revoke_token(quilo->token());
  auto page = client.changes(0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(typed(page.error()).is<Error::Unauthorized>());
}

TEST_F(SyncEndpoints, ReplaceSubscriptions) {
  auto docs = quilo->add_folder("Docs", std::nullopt);
  auto none = client.set_subscriptions({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(last_request().method, "PUT");
  EXPECT_EQ(last_request().path, "/api/v2/sync/subscriptions");
  EXPECT_EQ(last_request().body, R"({"subscriptions":[]})");
  EXPECT_TRUE(none->rejected.empty());

  // An unknown folder does not fail the call: the two accepted entries come back in data in their
  // order, and the third lands in rejected. An absent folder is sent as null, not left out.
  std::vector<records::Subscription> wanted = {
      {docs, true}, {std::nullopt, false}, {"01UNKNOWN", false}};
  auto replaced = client.set_subscriptions(wanted);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(last_request().body,
            R"({"subscriptions":[{"folder_ulid":")" + docs +
                R"(","include_subfolders":true},{"folder_ulid":null,"include_subfolders":false},)"
                R"({"folder_ulid":"01UNKNOWN","include_subfolders":false}]})");
  EXPECT_EQ(last_request().header("content-type"), "application/json");
  EXPECT_EQ(replaced->data, (std::vector<records::Subscription>{wanted[0], wanted[1]}));
  ASSERT_EQ(replaced->rejected.size(), 1u);
  EXPECT_EQ(replaced->rejected[0]["folder_ulid"], "01UNKNOWN");
}

TEST_F(SyncEndpoints, PairingSendsTheCodeAndNeverAToken) {
  quilo->add_pairing_code("482913");
  const DevicePairRequest pairing{"482913", "macos", "studio.local", "0.3.0"};
  // Both rounds send the same code, first without a token and then with one. The request checks
  // after the branch run for the refused round too, so a held token must not show up in either.
  for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, quilo->token()}) {
    auto pairing_client = ApiClient::create(quilo->base_url(), token).value();
    auto paired = pairing_client.pair_device(pairing);
    if (token) {
      // The one-time code was used up by the first round.
      ASSERT_FALSE(paired);
      EXPECT_EQ(typed(paired.error()).get_if<Error::Api>()->status, 422);
    } else {
      ASSERT_TRUE(paired) << paired.error().text();
      EXPECT_FALSE(paired->token.empty());
      EXPECT_EQ(paired->device.device_hostname, "studio.local");
      EXPECT_EQ(paired->device.app_version, "0.3.0");
    }
    auto request = last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v2/devices/pair");
    EXPECT_FALSE(request.header("authorization")) << "token held: " << token.has_value();
    EXPECT_EQ(request.body,
              R"({"code":"482913","device_os":"macos","device_hostname":"studio.local",)"
              R"("app_version":"0.3.0"})");
  }
  // Only the first round registered a device; the refused one left nothing behind.
  ASSERT_EQ(quilo->devices().size(), 1u);
}

TEST_F(SyncEndpoints, AskForWebLoginLinks) {
  auto plain = client.web_login(std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(last_request().path, "/api/v2/devices/web-login");
  // No redirect still sends the key, with null as its value; the fake records that as an empty
  // string in the list checked below.
  EXPECT_EQ(last_request().body, R"({"redirect":null})");
  EXPECT_THAT(plain->login_url, testing::StartsWith(quilo->base_url()));
  EXPECT_TRUE(plain->expires_at);

  ASSERT_TRUE(client.web_login("/settings"));
  EXPECT_EQ(last_request().body, R"({"redirect":"/settings"})");
  EXPECT_THAT(quilo->web_login_redirects(), testing::ElementsAre("", "/settings"));
}

}  // namespace
}  // namespace zavo_api::client
