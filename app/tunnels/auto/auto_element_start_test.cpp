/*
 * Checks the start of an element with and without a model in reach, counting the memory loads that
 * arrive at the fake core.
 */
#include "app/tunnels/auto/auto_element_start.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include "app/shell/provider_scope.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;

class AutoElementStartTest : public AutoGroupFixture {};

TEST_F(AutoElementStartTest, StartsBothLoadsOnceAndKeepsOneRecordPerEntry) {
  const ZaviraEntry entry = automatic("auto-s1", {"a", "b"});
  entries = {entry};
  setContent("auto-s1", groupYaml("auto-s1", {"a", "b"}));
  answerMemory(false, {});
  shell::ProviderScope scope;
  // The deleter does nothing because the fixture owns the model; the scope's shared pointer must
  // not destroy it.
  scope.provide(std::shared_ptr<AutoGroupModel>(&model, [](AutoGroupModel*) {}));
  QWidget page;
  shell::attachScope(&page, &scope);
  // The scope is attached to the page, so the lookup from this element has to go through its
  // parent.
  QWidget element(&page);

  ASSERT_TRUE(startAutoGroupElement(&element, entry));
  // A second element of the same entry shares the first one's loads.
  ASSERT_TRUE(startAutoGroupElement(&element, entry));
  // This third request also waits for the load to settle; the count of one below covers all three.
  settledVoid(model.loadEntryMemory(entry));
  EXPECT_EQ(core.calls(bridge::id::auto_memory_load), 1);
  EXPECT_NE(model.memory("auto-s1"), nullptr);
  const AutoEntryMemberState& first = model.memberStateFor(entry);
  EXPECT_EQ(first, (AutoEntryMemberState{"auto-s1", std::string("s1")}));
  // Comparing addresses shows that it is the same record, where equal values could be two copies.
  EXPECT_EQ(&first, &model.memberStateFor(entry));
}

TEST_F(AutoElementStartTest, WithoutAModelNothingStarts) {
  QWidget element;
  EXPECT_FALSE(startAutoGroupElement(&element, automatic("auto-s1", {"a"})));
  EXPECT_EQ(core.calls(bridge::id::auto_memory_load), 0);
}

}  // namespace
}  // namespace vexo::app::tunnels
