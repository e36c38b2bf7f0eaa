#include "zavo_core/url.hpp"

#include <gtest/gtest.h>

namespace zavo_core::url {
namespace {

TEST(Url, ParsesAndNormalises) {
  struct Case {
    std::string text;
    std::string serialised;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string origin;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1#c",
       "https://example.com/a?b=1#c",
       "example.com",
       {},
       "https://example.com"},
      {"HTTP://ExAmple.COM:80/A/b/../c",
       "http://example.com/A/c",
       "example.com",
       {},
       "http://example.com"},
      {"https://Example.com:443", "https://example.com/", "example.com", {}, "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443/x", "example.com", 8443,
       "https://example.com:8443"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/", "127.0.0.1", 8787,
       "http://127.0.0.1:8787"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", 8080, "http://[::1]:8080"},
      {"https://Bücher.DE/x",
       "https://xn--bcher-kva.de/x",
       "xn--bcher-kva.de",
       {},
       "https://xn--bcher-kva.de"},
      {"https://example.com./",
       "https://example.com./",
       "example.com.",
       {},
       "https://example.com."},
      // Hosts of other schemes are kept as written; their ports stay.
      {"custom://Host:80/x", "custom://Host:80/x", "Host", 80, "custom://Host:80"},
      {"https://user:pw@example.com/",
       "https://user:pw@example.com/",
       "example.com",
       {},
       "https://example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->str(), c.serialised);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(Url, UrlsWithoutHost) {
  for (const char* text : {"about:blank", "data:text/plain,hi", "file:///tmp/x", "mailto:a@b.c"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text << ": " << url.error().text();
    EXPECT_FALSE(url->has_host()) << text;
    EXPECT_EQ(url->origin(), "null") << text;
  }
  EXPECT_EQ(Url::parse("about:blank")->str(), "about:blank");
  EXPECT_EQ(Url::parse("ABOUT:blank")->scheme(), "about");
}

TEST(Url, RejectsWhatIsNoAbsoluteUrl) {
  const std::string texts[] = {"",
                               "/",
                               "example.com/x",
                               "http://exa mple.com/",
                               "https://h:99999/",
                               "http:example.com",
                               std::string("http://h/\0x", 11),
                               "about:bl ank"};
  for (const auto& text : texts) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_TRUE(url.error().text().starts_with("bad url: ")) << url.error().text();
    ASSERT_NE(url.error().typed(), nullptr);
    EXPECT_TRUE(url.error().typed()->is<error::Error::Other>());
  }
}

TEST(Url, ResolvesRelativeReferences) {
  auto base = Url::parse("http://h:8080/root/");
  ASSERT_TRUE(base);
  struct Case {
    std::string reference;
    std::string resolved;
  };
  const Case cases[] = {
      {"api/v2/files/folders", "http://h:8080/root/api/v2/files/folders"},
      {"api/v2/x?a=b", "http://h:8080/root/api/v2/x?a=b"},
      {"", "http://h:8080/root/"},
      {"../x", "http://h:8080/x"},
      {"/abs", "http://h:8080/abs"},
      {"//Other.example/x", "http://other.example/x"},
      {"https://Z.example:443/", "https://z.example/"},
  };
  for (const auto& c : cases) {
    auto url = base->resolve(c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().text();
    EXPECT_EQ(url->str(), c.resolved) << c.reference;
  }
  // Without a trailing "/" the last segment of the base is replaced.
  EXPECT_EQ(Url::parse("http://h/root")->resolve("x")->str(), "http://h/x");

  auto bad = base->resolve("a:b c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bad path a:b c: ")) << bad.error().text();
}

// Plain paths and queries are put together without a URL handle; the
// result must be the one libcurl gives for the same text, whatever the base
// carries after its path.
TEST(Url, PlainReferencesResolveAsTheirTextParsed) {
  struct Case {
    std::string base;
    std::string reference;
    std::string resolved;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "api/v2/files/items/01HZX/download",
       "http://127.0.0.1:8080/api/v2/files/items/01HZX/download"},
      {"https://user@H.example/a/b", "c.d/e_f~g-", "https://user@h.example/a/c.d/e_f~g-"},
      {"http://h/r/", "x/", "http://h/r/x/"},
      {"http://h/r/?q=1", "x", "http://h/r/x"},
      {"http://h/a/", "x/../y", "http://h/a/y"},
      {"http://h/a/", "x//y", "http://h/a/x//y"},
      {"http://h/a/", "x/./y%41", "http://h/a/x/y%41"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.base)->resolve(c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().text();
    const auto expected = Url::parse(c.resolved).value();
    EXPECT_EQ(url->str(), expected.str()) << c.base << " + " << c.reference;
    EXPECT_EQ(url->path(), expected.path()) << c.base << " + " << c.reference;
    EXPECT_EQ(url->query(), expected.query()) << c.base << " + " << c.reference;
    const auto queried = url->with_query_param("stream", "1").value();
    const auto reparsed = Url::parse(url->str()).value().with_query_param("stream", "1").value();
    EXPECT_EQ(queried.str(), c.resolved + "?stream=1");
    EXPECT_EQ(queried.str(), reparsed.str());
    EXPECT_EQ(queried.query(), reparsed.query());
    EXPECT_EQ(queried.with_query_param("b", "2")->str(), c.resolved + "?stream=1&b=2");
  }
  // A fragment stays after the query; an empty query is replaced.
  EXPECT_EQ(Url::parse("http://h/x#f")->with_query_param("a", "1")->str(), "http://h/x?a=1#f");
  EXPECT_EQ(Url::parse("http://h/x?")->with_query_param("a", "1")->str(), "http://h/x?a=1");
  EXPECT_EQ(Url::parse("http://h/x?a=1")->with_query_param("b", "c d")->str(),
            "http://h/x?a=1&b=c%20d");
}

TEST(Url, AppendsEncodedQueryParameters) {
  auto url = Url::parse("https://h/x");
  ASSERT_TRUE(url);
  const Url once = url->with_query_param("cursor", "12").value();
  EXPECT_EQ(once.str(), "https://h/x?cursor=12");
  const Url twice = once.with_query_param("na me", "a&b=c/ü").value();
  // libcurl writes percent-escapes in lower case.
  EXPECT_EQ(twice.str(), "https://h/x?cursor=12&na%20me=a%26b%3dc%2f%c3%bc");
  EXPECT_EQ(twice.query(), "cursor=12&na%20me=a%26b%3dc%2f%c3%bc");
}

// The origin decides which pages may call the bridge, so it must be the one
// the web engine loads: a backslash ends the authority of a web URL, tabs and
// line breaks vanish, percent-escapes in a host are decoded. Texts the engine
// would read otherwise, or that name no sound host, are refused.
TEST(Url, OriginsOfTrickyAddressesAreThoseTheWebEngineLoads) {
  struct Case {
    std::string text;
    std::optional<std::string> origin;  // none: refused
  };
  const Case cases[] = {
      {"https://evil.example\\@quilo.example/", "https://evil.example"},
      {"https://evil.example\\x@quilo.example/", "https://evil.example"},
      {"https:\\\\evil.example\\x", "https://evil.example"},
      {"https://quilo.example\\.evil.example/", "https://quilo.example"},
      {"http://quilo.example:8080\\@evil.example/", "http://quilo.example:8080"},
      {"https://quilo.example/?q=\\@x", "https://quilo.example"},
      {"https://evil.exa\tmple\n@quilo.example/", "https://quilo.example"},
      {"https://qui\tlo.exa\r\nmple/", "https://quilo.example"},
      {" \nhttps://quilo.example/ \t", "https://quilo.example"},
      {"https://quilo%2Eexample/", "https://quilo.example"},
      {"https://evil%2eexample/", "https://evil.example"},
      {"https://%71uilo.example/", "https://quilo.example"},
      {"https://quilo.example%2e/", "https://quilo.example."},
      {"https://quilo.example@evil.example/", "https://evil.example"},
      {"https://quilo.example:443@evil.example/", "https://evil.example"},
      {"https://evil.example%5C@quilo.example/", "https://quilo.example"},
      {"https://evil.example%2F@quilo.example/", "https://quilo.example"},
      {"https://quilo.example%40evil.example/", std::nullopt},
      {"https://evil.example%2F.quilo.example/", std::nullopt},
      {"https://quilo.example%00.evil/", std::nullopt},
      {"https://a@b@quilo.example/", std::nullopt},
      {"https://qui lo.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    if (!c.origin) {
      EXPECT_FALSE(url) << url->str();
      continue;
    }
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->origin(), *c.origin);
  }
  // A path with backslashes resolves against a web base as the engine would.
  auto base = Url::parse("https://quilo.example/api/");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->resolve("\\\\evil.example\\x")->origin(), "https://evil.example");
  EXPECT_EQ(base->resolve("v2\\items")->str(), "https://quilo.example/api/v2/items");
}

TEST(Url, NormalisesBareHosts) {
  EXPECT_EQ(normalize_host("ExAmple.COM").value(), "example.com");
  EXPECT_EQ(normalize_host("BÜCHER.de").value(), "xn--bcher-kva.de");
  auto bad = normalize_host("a\xff.de");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("bad url: ")) << bad.error().text();
}

}  // namespace
}  // namespace zavo_core::url
