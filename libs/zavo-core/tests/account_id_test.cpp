/*
 * Runs one table of ids through both the yes-or-no check and the check that returns an error, so
 * the two cannot disagree unnoticed.
 */
#include "zavo_core/account_id.hpp"

#include <gtest/gtest.h>

namespace zavo_core {
namespace {

TEST(AccountId, OnlySafeIdsAreValid) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The NUL row passes its length of 6, because built from the bare literal it would end at "nul"
  // and lose the character under test.
  const Case cases[] = {
      {"primary", true},
      {"work", true},
      {"Acct-2_b.c", true},
      {"a..b", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"with space", false},
      {std::string("nul\0id", 6), false},
      {"ümlaut", false},
      {"a:b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_account_id(c.id), c.valid) << c.id;
    EXPECT_EQ(check_account_id(c.id).has_value(), c.valid) << c.id;
  }
  EXPECT_EQ(check_account_id("../x").error().text(), "invalid account id");
}

}  // namespace
}  // namespace zavo_core
