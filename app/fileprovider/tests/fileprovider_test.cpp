// The domain operations on the real domain manager stand-in in a temporary
// group folder, with a second process (zavo-domain) adding its own domain.
#include "quilo_ruzorur/fileprovider.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "zavo_bridge/fileprovider.h"
#include "zavo_bridge/fileprovider_seam.hpp"
#include "zavo_core/white_space.hpp"

namespace QuiloRuzorur::fileprovider {
namespace {

namespace fs = std::filesystem;
namespace platform = zavo_platform::fileprovider;

// Gives each test its own HOME folder and a logger that writes into log_, so domains and messages
// of one test do not reach another.
class DomainsTest : public ::testing::Test {
 protected:
  DomainsTest() {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
    // characters.
    char pattern[] = "/tmp/qfd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    // spdlog refuses to register a name that is already taken, so an earlier logger has to go
    // first.
    spdlog::drop("QuiloRuzorur::fileprovider");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level and message without a time, so tests can search for texts such as "info removed".
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("QuiloRuzorur::fileprovider", sink));
  }
  ~DomainsTest() override {
    // Replaces a service that a test installed, such as PaddedList, before the next test runs.
    zavo_bridge::fileprovider::install_service(nullptr, {});
    // The sink refers to log_, so the registry lets go of the logger before log_ is destroyed.
    spdlog::drop("QuiloRuzorur::fileprovider");
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Asks the C function directly, so the results do not rest on the code under test. "<null>"
  // keeps a failed listing apart from an empty one.
  [[nodiscard]] static std::string list() {
    char* text = zavo_fp_list(nullptr);
    std::string out = text == nullptr ? "<null>" : text;
    std::free(text);
    return out;
  }

  fs::path home_;
  std::ostringstream log_;
};

TEST_F(DomainsTest, IdentifiersAndTexts) {
  EXPECT_EQ(domain_id(""), std::string(kDomainPrefix));
  EXPECT_EQ(kDomainPrefix.size(), 37u);
  EXPECT_EQ(domain_id("Primary"), "de.ferrix.quilo-connect-desktop.acct.Primary");
  EXPECT_EQ(take_c_error(nullptr), "(no error message)");
  // The text must come from malloc because take_c_error frees it. The single byte ff becomes the
  // three bytes of U+FFFD.
  EXPECT_EQ(take_c_error(strdup("bad \xff byte")), "bad \xEF\xBF\xBD byte");

  // The first and last index of the id give positions 37 and 40, counted from the start of the
  // full identifier.
  for (const std::size_t i : {std::size_t{0}, std::size_t{3}}) {
    std::string account = "abcd";
    account[i] = '\0';
    const std::string expected =
        "nul byte found in provided data at position: " + std::to_string(37 + i);
    EXPECT_EQ(register_domain(account, "x").error(), expected);
    EXPECT_EQ(root_path(account).error(), expected);
  }
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "l".
  EXPECT_EQ(register_domain("a", std::string("l\0b", 3)).error(),
            "nul byte found in provided data at position: 1");
  // None of the refused registrations reached the domain list.
  EXPECT_EQ(list(), "");

  // The no-break space and the ideographic space are trimmed like the ASCII ones.
  EXPECT_EQ(zavo_core::text::trim_white_space("\u00a0\r\n id \u3000\t"), "id");
  // The ends hold broken UTF-8 sequences, which are no white space, so nothing is cut and the
  // inner spaces stay.
  EXPECT_EQ(zavo_core::text::trim_white_space("\xc2 x \xe2\x80"), "\xc2 x \xe2\x80");
}

TEST_F(DomainsTest, RegisterFindAndRemove) {
  ASSERT_TRUE(register_domain("a", "Work"));
  EXPECT_EQ(list(), domain_id("a"));
  // The domain exists but has no visible folder, which is a different error from that of the
  // unknown domain on the next line.
  EXPECT_EQ(root_path("a").error(), "no visible URL");
  EXPECT_EQ(root_path("nobody").error(), "no manager for domain");
  const auto removed = remove_domain(domain_id("a"));
  ASSERT_TRUE(removed);
  // The outer value says the removal succeeded, the inner one that no edits were kept.
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(remove_domain(domain_id("a")));
  EXPECT_EQ(list(), "");
}

TEST_F(DomainsTest, OrphansAreEverythingButTheKnownAccounts) {
  // The child process inherits HOME from the fixture, so its domain lands in the same list.
  ASSERT_EQ(std::system((std::string(ZAVO_DOMAIN_BINARY) + " register >/dev/null").c_str()), 0);
  // "A" and "a" differ in case alone, which shows that ids are compared byte by byte.
  for (const char* id : {"A", "a", "gone"}) ASSERT_TRUE(register_domain(id, id));
  // This identifier lacks the "acct." part, so it can belong to no account and counts as an
  // orphan.
  const std::string tool_domain = "de.ferrix.quilo-connect-desktop.default";
  ASSERT_NE(list().find(tool_domain), std::string::npos);

  remove_orphan_domains({"a"});
  EXPECT_EQ(list(), domain_id("a"));
  for (const auto& gone : {tool_domain, domain_id("A"), domain_id("gone")}) {
    EXPECT_NE(log_.str().find("info removed orphaned FileProvider domain domain=" + gone + "\n"),
              std::string::npos)
        << log_.str();
  }

  remove_orphan_domains({});
  EXPECT_EQ(list(), "");
  // The first call kept this domain, so the text can only come from the second.
  EXPECT_NE(log_.str().find("domain=" + domain_id("a") + "\n"), std::string::npos);
}

TEST_F(DomainsTest, TheNativePortRunsOverTheSameDomains) {
  NativeFileProvider port;
  ASSERT_TRUE(port.register_domain("a", "Work"));
  ASSERT_TRUE(port.register_domain("b", "Home"));
  EXPECT_EQ(port.list_domains(), (std::vector<std::string>{domain_id("a"), domain_id("b")}));
  EXPECT_EQ(port.root_path("a").error(), "no visible URL");
  EXPECT_TRUE(port.signal_domain(domain_id("a")));
  EXPECT_EQ(port.signal_domain(domain_id("nobody")).error(), "no manager for domain");
  const auto removed = port.remove_domain(domain_id("a"));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->preserved_path);
  // Domain a is already gone, so its id protects nothing and b, which is not in the list, is
  // removed.
  port.remove_orphan_domains({"a"});
  EXPECT_EQ(list(), "");
  // Two functions build the identifier separately; they have to agree, or domains registered
  // through one would not be found through the other.
  EXPECT_EQ(context::domain_identifier("a"), domain_id("a"));
}

// A listing with padding around identifiers and bytes that are no UTF-8.
class PaddedList final : public zavo_bridge::fileprovider::DomainService {
 public:
  std::vector<std::string> removed;
  void add_domain(platform::Domain, platform::Completion done) override { done(std::nullopt); }
  void get_domains(platform::ListCompletion done) override {
    std::vector<platform::Domain> domains;
    // After trimming, the first and fourth are the domains of a and b, the second and third are
    // empty, and the last holds two bytes that each become U+FFFD.
    for (const std::string& id :
         {" " + domain_id("a") + "\r", std::string("\u00a0"), std::string(""),
          domain_id("b") + "\u00a0", std::string("bad\xff\xfe id")}) {
      domains.push_back({id, id, false});
    }
    done(domains, std::nullopt);
  }
  void remove_domain(platform::Domain domain, platform::RemovalMode,
                     platform::RemovalCompletion done) override {
    // Records the identifiers that reach the service, so the test can tell a real removal from one
    // that is merely logged.
    removed.push_back(domain.identifier);
    done(std::nullopt, std::nullopt);
  }
  void signal_enumerator(std::string, platform::Container, platform::Completion done) override {
    done(std::nullopt);
  }
  void get_user_visible_root(std::string, platform::RootCompletion done) override {
    done(std::nullopt, std::nullopt);
  }
};

TEST_F(DomainsTest, ListLinesAreTrimmedBeforeTheyAreCompared) {
  auto service = std::make_shared<PaddedList>();
  zavo_bridge::fileprovider::install_service(service, {});
  // The two padded identifiers match the known ids once trimmed, and the two blank lines are
  // skipped.
  remove_orphan_domains({"a", "b"});
  // Only the undecodable one is an orphan; its removal names no domain the
  // listing had, so it removes nothing.
  EXPECT_TRUE(service->removed.empty());
  EXPECT_NE(
      log_.str().find("removed orphaned FileProvider domain domain=bad\xEF\xBF\xBD\xEF\xBF\xBD id"),
      std::string::npos)
      << log_.str();
  // Neither a removal nor a failure was logged for a, so its line never counted as an orphan.
  EXPECT_EQ(log_.str().find(domain_id("a")), std::string::npos);
}

}  // namespace
}  // namespace QuiloRuzorur::fileprovider
