#include "zavo_core/log.hpp"

#include <gtest/gtest.h>

namespace zavo_core::log {
namespace {

TEST(LogFilterTest, DefaultFilterGivesZavoTargetsDebug) {
  auto filter = Filter::parse("info,zavo=debug");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("zavo_sync::engine"), spdlog::level::debug);
  EXPECT_EQ(filter->level_for("QuiloRuzorur::fpipc"), spdlog::level::info);
}

}  // namespace
}  // namespace zavo_core::log
