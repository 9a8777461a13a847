/*
 * Drives the watch through a fake source that hands the subscribed function to the test, which
 * fires lists by hand and counts callback runs.
 */
#include "app/tunnels/control/connectivity_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::tunnels {
namespace {

using K = NetworkKind;

TEST(ConnectivityWatchTest, RunsTheCallbackOncePerChangedListOnlyAfterStart) {
  testing::ensureQtApp();
  struct Case {
    const char* name;
    std::vector<std::vector<K>> events;
    int calls;
  };
  // Order counts, so {wifi, vpn} then {vpn, wifi} gives 2 calls. Of two empty lists the first
  // still runs the callback, as there is no earlier list to equal it.
  const std::vector<Case> cases{
      {"two equal lists in a row", {{K::wifi}, {K::wifi}}, 1},
      {"a change and back", {{K::wifi}, {K::ethernet}, {K::wifi}}, 3},
      {"the same kinds in another order", {{K::wifi, K::vpn}, {K::vpn, K::wifi}}, 2},
      {"an empty list first", {{}, {}}, 1},
  };
  for (const Case& c : cases) {
    std::function<void(std::vector<K>)> fire;
    NetworkKindsSource source;
    source.listen = [&fire](std::function<void(std::vector<K>)> fn) { fire = std::move(fn); };
    int calls = 0;
    ConnectivityWatch watch(source, [&calls](const std::vector<K>&) {
      ++calls;
      // Failing on each run shows that a reported failure does not stop later changes: the second
      // case still reaches 3.
      return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("offline")));
    });
    EXPECT_FALSE(fire) << c.name;
    watch.start();
    watch.start();
    ASSERT_TRUE(fire) << c.name;
    for (const auto& kinds : c.events) fire(kinds);
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

TEST(ConnectivityWatchTest, ACallbackThatThrowsAtOnceIsIgnoredAndRunsAgainOnTheNextChange) {
  testing::ensureQtApp();
  std::function<void(std::vector<K>)> fire;
  NetworkKindsSource source;
  source.listen = [&fire](std::function<void(std::vector<K>)> fn) { fire = std::move(fn); };
  int calls = 0;
  ConnectivityWatch watch(source, [&calls](const std::vector<K>&) -> bridge::Future<void> {
    ++calls;
    throw std::runtime_error("no sender");
  });
  watch.start();
  fire({K::wifi});
  // Must differ from the list before: a second wifi would be dropped as equal and leave calls at
  // 1.
  fire({K::mobile});
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vexo::app::tunnels
