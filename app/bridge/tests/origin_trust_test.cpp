/*
 * Checks which page addresses trusted_origin accepts under each build policy, what origin it
 * returns, and what it logs when it refuses. A table pairs each URL with its expected result per
 * policy, and one loop runs the whole table. Separate tests cover the host text in the log line,
 * addresses that fail to parse, and the size and order of the trust list. Each log check needs a
 * CommandsLog made before the call, because an instance sees only the lines written after it.
 */
#include "quilo_ruzorur/origin_trust.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"

namespace QuiloRuzorur::commands {
namespace {

using testing::CommandsLog;

// One URL with two expected results. Origins and error texts share a plain string, so the loop
// tells them apart by content: an origin contains "://", and neither error text does.
struct Case {
  std::string url;
  // The origin, or the error text, under each policy.
  std::string development;
  std::string release;
};

// Both texts are compared by content with std::string values, and which one a row carries also
// decides whether a log line is expected.
constexpr const char* kUntrusted = "untrusted origin";
constexpr const char* kNoHost = "caller has no host";

// The table is built on the first call and lives until the process ends, so the returned reference
// and the rows taken from it stay valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // The service and its subdomains, in every build.
      {"https://quilo.example/files", "https://quilo.example", "https://quilo.example"},
      {"https://app.quilo.example/", "https://app.quilo.example", "https://app.quilo.example"},
      {"https://a.b.quilo.example:8443/x?y#z", "https://a.b.quilo.example:8443",
       "https://a.b.quilo.example:8443"},
      {"https://quilo.example:443/", "https://quilo.example", "https://quilo.example"},
      {"https://App.Quilo.EXAMPLE/", "https://app.quilo.example", "https://app.quilo.example"},
      // A trailing dot passes the test and stays in the origin.
      {"https://quilo.example./", "https://quilo.example.", "https://quilo.example."},
      {"https://app.quilo.example../", "https://app.quilo.example..",
       "https://app.quilo.example.."},
      // Look-alikes.
      {"https://xquilo.example/", kUntrusted, kUntrusted},
      {"https://quilo.example.evil.test/", kUntrusted, kUntrusted},
      {"https://quilo-example/", kUntrusted, kUntrusted},
      {"https://evil.test\\@quilo.example/", kUntrusted, kUntrusted},
      // A service page over plain http, or another scheme.
      {"http://quilo.example/", kUntrusted, kUntrusted},
      {"http://app.quilo.example:8080/", kUntrusted, kUntrusted},
      {"ws://quilo.example/", kUntrusted, kUntrusted},
      // Developer test domains and loopback hosts: development builds only.
      {"https://quilo-staging.test/", "https://quilo-staging.test", kUntrusted},
      {"https://pr-12.quilo-staging.test/", "https://pr-12.quilo-staging.test", kUntrusted},
      {"https://quilo.test/", "https://quilo.test", kUntrusted},
      {"https://a.b.quilo.test/", "https://a.b.quilo.test", kUntrusted},
      {"http://quilo.test/", kUntrusted, kUntrusted},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787", kUntrusted},
      {"https://127.0.0.1/", "https://127.0.0.1", kUntrusted},
      {"http://localhost:3000/app", "http://localhost:3000", kUntrusted},
      {"http://LOCALHOST/", "http://localhost", kUntrusted},
      {"http://sub.localhost/", kUntrusted, kUntrusted},
      {"http://127.0.0.2/", kUntrusted, kUntrusted},
      // IPv6 loopback: never.
      {"http://[::1]:8787/", kUntrusted, kUntrusted},
      // Pages without a host.
      {"about:blank", kNoHost, kNoHost},
      {"data:text/html,<p>hi</p>", kNoHost, kNoHost},
      {"file:///home/user/page.html", kNoHost, kNoHost},
  };
  return table;
}

// Flattens success and failure into one string, so that a row can be compared with a single
// EXPECT_EQ; the caller checks has_value separately, since the string alone does not say which
// side it came from.
std::string outcome(const tl::expected<std::string, std::string>& result) {
  return result ? *result : result.error();
}

TEST(TrustedOrigin, UrlTimesPolicy) {
  for (const Case& c : cases()) {
    for (const auto& [policy, expected] : {std::pair{OriginPolicy::Development, c.development},
                                           std::pair{OriginPolicy::Release, c.release}}) {
      SCOPED_TRACE(c.url + (policy == OriginPolicy::Development ? " (development)" : " (release)"));
      const CommandsLog log;
      const auto result = trusted_origin(c.url, policy);
      EXPECT_EQ(result.has_value(), expected.find("://") != std::string::npos);
      EXPECT_EQ(outcome(result), expected);
      // Only a refusal is logged, with the host as the URL has it.
      if (expected == kUntrusted) {
        ASSERT_EQ(log.lines().size(), 1U);
        EXPECT_TRUE(log.lines()[0].starts_with(
            "warning refused self-provisioning from an untrusted origin host="))
            << log.lines()[0];
      } else {
        // The streamed lines()[0] is evaluated only when the check fails, which means that a line
        // exists, so an empty log is never indexed.
        EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
      }
    }
  }
}

TEST(TrustedOrigin, RefusalNamesTheHostAsWritten) {
  const CommandsLog log;
  EXPECT_FALSE(trusted_origin("https://xquilo.example./", OriginPolicy::Release));
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_EQ(log.lines()[0],
            "warning refused self-provisioning from an untrusted origin host=xquilo.example.");
}

TEST(TrustedOrigin, AnAddressThatDoesNotParseIsRefusedWithTheParsersText) {
  const CommandsLog log;
  // One log spans all three addresses, so the check after the loop covers each of them: a parse
  // failure writes no refusal line.
  for (const char* url : {"", "not a url", "https://"}) {
    const auto result = trusted_origin(url, OriginPolicy::Development);
    ASSERT_FALSE(result) << url;
    EXPECT_TRUE(result.error().starts_with("bad url")) << result.error();
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(TrustList, EightEntriesInADevelopmentBuildTwoInARelease) {
  const auto development = trust_list(OriginPolicy::Development);
  ASSERT_EQ(development.size(), 8U);
  // The positions matter here as well as the contents: the service host and its dotted form come
  // first, the loopback hosts last.
  EXPECT_EQ(development[0].host, "quilo.example");
  EXPECT_EQ(development[1].host, ".quilo.example");
  EXPECT_EQ(development[6].host, "localhost");
  EXPECT_EQ(development[7].host, "127.0.0.1");
  EXPECT_EQ(trust_list(OriginPolicy::Release).size(), 2U);
}

}  // namespace
}  // namespace QuiloRuzorur::commands
