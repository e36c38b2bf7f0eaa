/*
 * Builds the app configuration and pins the values the app depends on: its identity, the absence
 * of security settings, the updater's feed and key, and the single settings window. URLs and the
 * update key are parsed or decoded rather than compared as text, so a malformed value fails even
 * where the exact text is not fixed. The window is checked against both literal values and a
 * default-constructed definition, which catches a setting changed by accident. The version parser
 * is tested on its own with a table of accepted and refused texts.
 */
#include "quilo_app_config/configuration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quilo_app_config/build_constants.hpp"
#include "quilo_app_config/generated_context.hpp"
#include "zavo_core/url.hpp"

namespace QuiloRuzorur {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string base64_decode(std::string_view text) {
  // Four characters decode to three bytes, and 3 more are spare. The decoder's count includes a
  // zero byte for each "=", so "QQ==" first gives 3 bytes and the loop below leaves 1.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  // Malformed text gives an empty string, which the size and newline checks of the caller then
  // reject.
  if (size < 0) return {};
  out.resize(static_cast<size_t>(size));
  while (!text.empty() && text.back() == '=') {  // EVP_DecodeBlock keeps padding bytes
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

TEST(Configuration, IdentityAndSections) {
  const auto config = build_configuration();
  // Stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->schema);
  EXPECT_EQ(config->product_name, "Quilo Ruzorur");
  EXPECT_EQ(config->main_binary_name, "Quilo Ruzorur");
  EXPECT_EQ(config->version, "0.3.0");
  EXPECT_EQ(config->identifier, "de.ferrix.quilo-connect-desktop");

  EXPECT_TRUE(config->app.with_global_scripting_object);
  // No policy, no extra headers, nothing to enable: built-in pages are served
  // as they are.
  EXPECT_EQ(config->app.security, SecuritySettings{});
  EXPECT_FALSE(config->app.security.csp);
  EXPECT_FALSE(config->app.security.headers);

  // Parsing splits the address, so the port is compared as a number and the host is left open.
  const auto dev_url = zavo_core::url::Url::parse(config->build.dev_url);
  ASSERT_TRUE(dev_url);
  EXPECT_EQ(dev_url->scheme(), "http");
  EXPECT_EQ(dev_url->port(), 5173);
  EXPECT_EQ(dev_url->path(), "/");
  EXPECT_EQ(config->build.frontend_dist, "../ui/dist");

  EXPECT_TRUE(config->bundle.active);
  EXPECT_THAT(config->bundle.icon,
              ::testing::ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                     "icons/icon.icns", "icons/icon.ico"));
  EXPECT_EQ(config->bundle.macos_minimum_system_version, "10.13");
}

TEST(Configuration, OnlyTheUpdaterHasPluginSettings) {
  const auto config = build_configuration();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->plugins.size(), 1u);
  EXPECT_FALSE(config->plugins.contains("opener"));
  const nlohmann::json& updater = config->plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  // Together with the two lookups below this allows exactly "endpoints" and "pubkey"; a further
  // updater option fails here until it is added on purpose.
  EXPECT_EQ(updater.size(), 2u);  // nothing that relaxes transport security

  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const auto feed = zavo_core::url::Url::parse(updater.at("endpoints")[0].get<std::string>());
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->scheme(), "https");
  EXPECT_EQ(feed->path(), "/latest.json");
  EXPECT_FALSE(feed->query());

  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // The setting is the base64 form of a whole two-line key file, and the second line is base64
  // again, hence two rounds of decoding. The first line is a comment and carries no key data.
  const std::string key_file = base64_decode(pubkey);
  const size_t newline = key_file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_THAT(key_file.substr(0, newline), StartsWith("untrusted comment: "));
  std::string key_line = key_file.substr(newline + 1);
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  const std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes; they take 56 base64 characters without padding.
  ASSERT_EQ(key.size(), 42u);  // algorithm tag, 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(Configuration, ReservedExampleNamesByDefault) {
  // Builds that do not set the deployment values point at nobody.
  for (std::string_view domain : {build::kServiceWebDomain, build::kFirstDeveloperTestDomain,
                                  build::kSecondDeveloperTestDomain}) {
    // Both endings are reserved top-level names that nobody can register, so a default build
    // cannot reach a real service by them.
    EXPECT_TRUE(domain.ends_with(".example") || domain.ends_with(".test")) << domain;
  }
  // The slash ties the ending to the end of the host: a host such as "a.example.com" would not
  // match.
  EXPECT_THAT(std::string(build::kUpdateFeedUrl), HasSubstr(".example/"));
}

// Works from both sides: first the eight values are checked one by one, then they are undone and
// the rest is compared as a whole. The page is not among the eight, because "index.html" is the
// default as well.
TEST(SettingsWindow, DiffersFromTheShellDefaultsInExactlyEightSettings) {
  const auto config = build_configuration();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->app.windows.size(), 1u);
  const WindowDefinition& window = config->app.windows[0];
  EXPECT_EQ(window, settings_window_definition());
  EXPECT_EQ(window.label, "settings");
  EXPECT_EQ(window.page, WindowPage(AppPage{"index.html"}));
  EXPECT_EQ(window.width, 980);
  EXPECT_EQ(window.height, 760);
  EXPECT_EQ(window.min_width, 760);
  EXPECT_EQ(window.min_height, 580);
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.create_at_start);
  EXPECT_EQ(window.title, "Quilo Ruzorur");

  // Put the eight back to the defaults and nothing else differs.
  WindowDefinition reset = window;
  const WindowDefinition defaults;
  reset.label = defaults.label;
  reset.title = defaults.title;
  reset.width = defaults.width;
  reset.height = defaults.height;
  reset.min_width = defaults.min_width;
  reset.min_height = defaults.min_height;
  reset.center = defaults.center;
  reset.visible = defaults.visible;
  // A ninth setting changed in settings_window_definition() fails here until it is also checked
  // and reset above.
  EXPECT_EQ(reset, defaults);
  EXPECT_TRUE(window.closable && window.maximizable && window.minimizable && window.resizable);
  EXPECT_TRUE(window.decorations && window.shadow);
  EXPECT_FALSE(window.always_on_top || window.transparent || window.max_width || window.max_height);
}

TEST(SemanticVersion, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // The largest 64-bit number is accepted and one more is refused, not wrapped round to 0. Leading
  // zeros are refused in "01.3.0" and in the numeric pre-release part "01", and nothing may be
  // empty after "-" or "+". The zeros in refused rows are fillers and are not compared.
  const Case cases[] = {
      {"0.3.0", true, 0, 3, 0, {}, {}},
      {"1.22.333-beta.1+exp.sha.5114f85",
       true,
       1,
       22,
       333,
       {"beta", "1"},
       {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.0", true, UINT64_MAX, 0, 0, {}, {}},
      {"18446744073709551616.0.0", false, 0, 0, 0, {}, {}},
      {"0.3", false, 0, 0, 0, {}, {}},
      {"0.3.0.1", false, 0, 0, 0, {}, {}},
      {"01.3.0", false, 0, 0, 0, {}, {}},
      {"0.3.0-", false, 0, 0, 0, {}, {}},
      {"0.3.0-01", false, 0, 0, 0, {}, {}},
      {"0.3.0+", false, 0, 0, 0, {}, {}},
      {"v0.3.0", false, 0, 0, 0, {}, {}},
      {"", false, 0, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const auto version = parse_semantic_version(c.text);
    ASSERT_EQ(version.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(version->major, c.major) << c.text;
    EXPECT_EQ(version->minor, c.minor) << c.text;
    EXPECT_EQ(version->patch, c.patch) << c.text;
    EXPECT_EQ(version->pre_release, c.pre) << c.text;
    EXPECT_EQ(version->build_metadata, c.build) << c.text;
    // Putting the parts together again must give the input exactly, including the order of
    // pre-release and build parts.
    EXPECT_EQ(version->text(), c.text);
  }
}

}  // namespace
}  // namespace QuiloRuzorur
