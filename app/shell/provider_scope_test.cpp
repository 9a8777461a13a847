/*
 * Checks lookup by type over two separate chains: widget parents lead to the nearest scope, and
 * scope parents lead to values that scope lacks. attachScope makes only the first link and
 * set_parent only the second, so a nested page needs both.
 */
#include "app/shell/provider_scope.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

struct FirstThing {
  int value = 1;
};
struct SecondThing {
  int value = 2;
};

TEST(ProviderScopeTest, WidgetsFindTheNearestScopesValuesByType) {
  testing::ensureQtApp();
  ProviderScope root;
  root.provide(std::make_shared<FirstThing>());
  ProviderScope page;
  page.set_parent(&root);
  page.provide(std::make_shared<SecondThing>(SecondThing{5}));

  // Declared after the scopes, so the widgets are destroyed first and never hold a pointer to a
  // dead scope.
  QWidget rootView;
  auto* pageView = new QWidget(&rootView);
  auto* leaf = new QWidget(pageView);
  auto* outside = new QWidget(&rootView);
  attachScope(&rootView, &root);
  attachScope(pageView, &page);

  EXPECT_EQ(scopeOf(leaf), &page);
  EXPECT_EQ(scopeOf(outside), &root);
  ASSERT_NE(findModel<FirstThing>(leaf), nullptr);  // from the outer scope
  EXPECT_EQ(findModel<SecondThing>(leaf)->value, 5);
  // Lookup goes outwards only: a sibling of the page does not see the page's values.
  EXPECT_EQ(findModel<SecondThing>(outside), nullptr);

  QWidget orphan;
  EXPECT_EQ(scopeOf(&orphan), nullptr);
  EXPECT_EQ(findModel<FirstThing>(&orphan), nullptr);
}

TEST(ProviderScopeTest, ProvidingAgainReplacesAndSharesOwnership) {
  ProviderScope scope;
  scope.provide(std::make_shared<FirstThing>(FirstThing{3}));
  auto replacement = std::make_shared<FirstThing>(FirstThing{4});
  scope.provide(replacement);
  EXPECT_EQ(scope.find<FirstThing>()->value, 4);
  EXPECT_EQ(scope.share<FirstThing>(), replacement);
  EXPECT_EQ(scope.find<SecondThing>(), nullptr);
}

}  // namespace
}  // namespace vexo::app::shell
