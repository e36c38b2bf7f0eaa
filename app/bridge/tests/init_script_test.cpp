/*
 * Checks the script text that init_script builds from bridge entries, a platform, a version and a
 * development flag, by searching the finished string without running it. One test passes ordinary
 * values and looks at where each lands; the other passes awkward values and checks their escaping.
 */
#include <gtest/gtest.h>

#include <string>

#include "quilo_ruzorur/bridge.hpp"

namespace QuiloRuzorur::bridge {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(InitScript, FillsEverySlotOnceWithLiteralsInTheirPlaces) {
  const std::string script = init_script(PASSKEY_ENTRIES, "macos", "0.3.0", false);
  EXPECT_EQ(script.find('@'), std::string::npos) << "a slot was left unfilled";
  EXPECT_TRUE(script.starts_with("(function () {")) << "the leading comment is not embedded";
  EXPECT_EQ(count(script, "\"macos\""), 3U);
  EXPECT_NE(script.find("version: \"0.3.0\","), std::string::npos);
  EXPECT_NE(script.find("isDev: false\n"), std::string::npos);
  EXPECT_NE(init_script(PASSKEY_ENTRIES, "macos", "0.3.0", true).find("isDev: true\n"),
            std::string::npos);
  // The entries follow `share`, inside the object.
  EXPECT_NE(script.find("window.NativeQuiloDesktop.share(options); },\n    passkeyCreate:"),
            std::string::npos);
  EXPECT_NE(script.find(std::string(PASSKEY_ENTRIES)), std::string::npos);
}

TEST(InitScript, ValuesAreStringLiteralsAndAreNeverFilledAgain) {
  // A value holding quotes, a slot name, a line separator and a bad byte
  // stays one literal.
  const std::string script = init_script("", "mac\"os@VERSION@", "1\xe2\x80\xa8\xff", false);
  // The quote gains a backslash, while the slot name inside the value survives as text, so filled
  // values are not scanned again.
  EXPECT_NE(script.find("platform: \"mac\\\"os@VERSION@\","), std::string::npos);
  // The bytes e2 80 a8 encode U+2028; the lone ff is not valid UTF-8 and turns into U+FFFD.
  EXPECT_NE(script.find("version: \"1\\u2028\\ufffd\","), std::string::npos);
  EXPECT_EQ(script.find("passkeyCreate"), std::string::npos);
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
