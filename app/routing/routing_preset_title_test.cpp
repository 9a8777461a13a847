/*
 * Runs routingPresetTitle over a table of name pairs that covers the order of its choices, the
 * cleaning and the length limit.
 */
#include "app/routing/routing_preset_title.hpp"

#include <gtest/gtest.h>

namespace vexo::app::routing {
namespace {

TEST(RoutingPresetTitle, ProfileNameThenSubscriptionNameThenTheFallback) {
  struct Case {
    QString profile;
    QString subscription;
    QString want;
  };
  // A name can be non-empty and still count as missing: a lone direction mark and a lone control
  // character lead to the fallback.
  const Case cases[] = {
      {"Smart RU", "My VPN", "Smart RU"},
      {"", "My VPN", "My VPN"},
      {" \t\u200B\r\n", "My\tVPN", "My VPN"},  // nothing left once cleaned
      {"", "", "Subscription routing"},
      {"\u200E", "\u0007", "Subscription routing"},
      {"  Split\nprofile  ", "x", "Split profile"},
      {QString(150, QChar('a')), "x", QString(100, QChar('a'))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routingPresetTitle(c.profile, c.subscription), c.want) << c.profile.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
