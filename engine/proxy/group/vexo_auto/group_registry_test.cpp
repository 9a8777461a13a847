/*
 * Registers fake groups under one key and checks which of them lookups and member restrictions
 * reach, before and after the registered one is destroyed.
 */
#include "engine/proxy/group/vexo_auto/group_registry.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::proxy::group::vexo_auto {
namespace {

struct FakeGroup final : AutoGroupControl {
  // The outer optional tells whether the setter was called at all; the inner one is its argument,
  // where nullopt means no restriction.
  std::optional<std::optional<std::vector<std::string>>> only;
  void set_only_members(std::optional<std::vector<std::string>> list) override { only = std::move(list); }
  bool record_download_check(std::string_view, std::string_view) override { return false; }
};

TEST(GroupRegistry, FindsTheLatestLiveGroupOfAKeyAndNeverKeepsOneAlive) {
  auto first = std::make_shared<FakeGroup>();
  auto second = std::make_shared<FakeGroup>();
  register_auto_group("reg-key", first);
  register_auto_group("reg-key", second);
  EXPECT_EQ(find_auto_group("reg-key"), second);

  EXPECT_TRUE(set_only_members("reg-key", std::vector<std::string>{"a"}));
  EXPECT_EQ(second->only, std::optional<std::optional<std::vector<std::string>>>(std::vector<std::string>{"a"}));
  EXPECT_FALSE(first->only.has_value());

  // Drops the last strong reference. The replaced first group is still alive, yet the key must not
  // fall back to it.
  second.reset();
  EXPECT_EQ(find_auto_group("reg-key"), nullptr);
  EXPECT_FALSE(set_only_members("reg-key", std::nullopt));
  EXPECT_FALSE(set_only_members("never-registered", std::nullopt));
}

}  // namespace
}  // namespace vexo::engine::proxy::group::vexo_auto
