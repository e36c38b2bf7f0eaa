#include "quilo_app_config/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "quilo_app_config/own_commands.hpp"

namespace QuiloRuzorur {
namespace {

size_t grant_count(const GrantMap& map, bool (*select)(std::string_view key)) {
  size_t total = 0;
  for (const auto& [key, grants] : map) {
    if (select(key)) total += grants.size();
  }
  return total;
}

bool own_key(std::string_view key) { return is_own_command(key); }
bool shell_key(std::string_view key) { return key.starts_with("plugin:"); }

TEST(GrantTable, DevelopmentTotalsFollowFromTheCapabilities) {
  const auto namespaces = build_permission_namespaces();
  const auto table = build_grant_table(namespaces, OriginPolicy::Development);
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ(table->allowed.size(), 167u);
  EXPECT_EQ(grant_count(table->allowed, own_key), 182u);
  EXPECT_EQ(grant_count(table->allowed, shell_key), 1047u);
  EXPECT_TRUE(table->denied.empty());
  EXPECT_TRUE(table->command_scopes.empty());
}

}  // namespace
}  // namespace QuiloRuzorur
