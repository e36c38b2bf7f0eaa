/*
 * Exercises logging from filter text to written line. The filter is tested alone as a mapping from
 * target to threshold, and the two text helpers alone on raw bytes. The last test installs a
 * filter together with a sink and reads back what reached a string stream.
 */
#include "zavo_core/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace zavo_core::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilterTest, Table) {
  struct Case {
    const char* text;
    bool parses;
    std::vector<std::pair<const char*, level_enum>> levels;  // target -> level from which it passes
  };
  // The longest matching directive wins, and of two for the same target the later one. Matching is
  // by plain prefix: zavo covers zavo_sync::engine, while za is shorter than zavo and falls back
  // to the bare info level. Without a bare level, an unmatched target is off.
  const Case cases[] = {
      {"info,zavo=debug",
       true,
       {{"zavo_sync::engine", level_enum::debug},
        {"zavo", level_enum::debug},
        {"QuiloRuzorur::fpipc", level_enum::info},
        {"za", level_enum::info}}},
      {"debug", true, {{"anything", level_enum::debug}}},
      {"", true, {{"QuiloRuzorur", level_enum::off}}},
      {" , ,", true, {{"QuiloRuzorur", level_enum::off}}},
      {"zavo_api=WARN",
       true,
       {{"zavo_api::client", level_enum::warn}, {"zavo_sync", level_enum::off}}},
      {"zavo_api", true, {{"zavo_api::client", level_enum::trace}}},
      {"error,a=5,a::b=off,a::b::c=2",
       true,
       {{"a::x", level_enum::trace},
        {"a::b::d", level_enum::off},
        {"a::b::c", level_enum::warn},
        {"b", level_enum::err}}},
      {"zavo=debug,zavo=info", true, {{"zavo", level_enum::info}}},
      {"info,zavo=verbose", false, {}},
      {"zavo=", false, {}},
      {"=debug", false, {}},
      {"a[span]=debug", false, {}},
      {"a b=info", false, {}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    // This has to end the test on a mismatch, since the loop below dereferences the filter.
    // Rejected rows list no levels, so their missing filter is not touched.
    ASSERT_EQ(filter.has_value(), c.parses) << c.text;
    for (const auto& [target, level] : c.levels) {
      EXPECT_EQ(filter->level_for(target), level) << c.text << " / " << target;
    }
  }
  EXPECT_EQ(Filter::parse("warn,zavo=debug,x=off")->most_verbose(), level_enum::debug);
  EXPECT_EQ(Filter::parse("")->most_verbose(), level_enum::off);
}

TEST(LogTest, BoundedCutsLongTextsWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts the bytes kept, and the marker comes on top of it. The row with "ö" has 6
  // bytes and a cut at 4 would fall inside that character, so 3 are kept and 3 reported.
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xE2\x80\xA6(+1 bytes)"},
      // "ö" is two bytes: it is left out whole rather than split.
      {"abc\xC3\xB6z", 4, "abc\xE2\x80\xA6(+3 bytes)"},
      // Continuation bytes without a start are not UTF-8: cut where the limit says.
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80\xE2\x80\xA6(+2 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded(c.text, c.limit), c.expected) << c.text;
  const std::string megabyte(1 << 20, 'x');
  EXPECT_EQ(bounded(megabyte), std::string(kFieldLimit, 'x') + "\xE2\x80\xA6(+" +
                                   std::to_string(megabyte.size() - kFieldLimit) + " bytes)");
}

TEST(LogTest, QuotedEscapesLikeADebugPrint) {
  EXPECT_EQ(quoted("/Users/jörg/a \"b\"\\c\n\t\x01"), R"("/Users/jörg/a \"b\"\\c\n\t\u{1}")");
  EXPECT_EQ(quoted("bad\xff"), "\"bad\xEF\xBF\xBD\"");
  // A cut-off three-byte sequence is one maximal invalid part: one U+FFFD.
  EXPECT_EQ(quoted("cut\xE2\x82\n"), "\"cut\xEF\xBF\xBD\\n\"");
  // The explicit length keeps the NUL and the b after it in the view.
  EXPECT_EQ(quoted(std::string_view("a\0b", 3)), R"("a\0b")");
}

TEST(LogTest, InstalledConfigurationGivesEachTargetItsLevelAndKeepsRegisteredLoggers) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %l %v");
  install(Config{{sink}, *Filter::parse("warn,zavo=debug")});
  logger("zavo_sync::engine")->debug("kept");
  logger("QuiloRuzorur")->info("dropped");
  logger("QuiloRuzorur")->warn("kept too");
  EXPECT_EQ(out.str(), "zavo_sync::engine debug kept\nQuiloRuzorur warning kept too\n");

  // A test's own logger under a target wins over the configuration.
  auto own = std::make_shared<spdlog::logger>("zavo_api::client", sink);
  spdlog::register_logger(own);
  EXPECT_EQ(logger("zavo_api::client"), own);
  // Both cleanup steps matter to later tests: the logger would stay registered under its name, and
  // the sink writes to a stream that dies with this test.
  spdlog::drop("zavo_api::client");
  uninstall();
  EXPECT_FALSE(installed());
}

}  // namespace
}  // namespace zavo_core::log
