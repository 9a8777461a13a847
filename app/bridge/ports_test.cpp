// The UI's ports: what the posting callback takes, and the order and the
// one-shot rule of their deliveries on the loop.

#include <gtest/gtest.h>

#include <thread>

#include "app/bridge/ports.hpp"

namespace vexo::app::bridge {
namespace {

int g_freed = 0;
void count_free(std::uint8_t* ptr, std::int32_t) {
  ++g_freed;
  delete[] ptr;
}

// A message in a buffer as the core posts it (freed by the hub on accept).
bool post(PortHub& hub, std::int64_t port, std::initializer_list<std::uint8_t> bytes) {
  auto* buf = new std::uint8_t[bytes.size() + 1];
  std::copy(bytes.begin(), bytes.end(), buf);
  const bool taken = PortHub::post_callback(&hub, port, buf, static_cast<std::int32_t>(bytes.size()));
  if (!taken) delete[] buf;
  return taken;
}

TEST(PortHubTest, DeliversInArrivalOrderOnTheLoop) {
  auto loop = std::make_shared<uikit::ManualExecutor>();
  auto hub = std::make_shared<PortHub>(loop, &count_free);
  std::vector<int> got;
  const auto port = hub->open([&](Bytes m) { got.push_back(m.at(0)); });
  g_freed = 0;
  // Posted from threads of the core, one after the other.
  for (std::uint8_t i = 0; i < 20; ++i) std::thread([&, i] { EXPECT_TRUE(post(*hub, port, {i})); }).join();
  EXPECT_EQ(g_freed, 20);
  EXPECT_TRUE(got.empty());  // nothing runs inside the callback
  loop->run_all();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], i);
}

TEST(PortHubTest, OneShotPortsAndClosedPortsRefuse) {
  auto loop = std::make_shared<uikit::ManualExecutor>();
  auto hub = std::make_shared<PortHub>(loop, &count_free);
  int replies = 0;
  const auto reply = hub->open_one_shot([&](Bytes) { ++replies; });
  EXPECT_TRUE(post(*hub, reply, {0}));
  EXPECT_FALSE(post(*hub, reply, {0}));  // the second stays the core's
  loop->run_all();
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(hub->is_open(reply));
  EXPECT_FALSE(post(*hub, 999, {0}));  // never opened

  // A handler that closes its port stops the messages queued behind.
  std::int64_t items = 0;
  std::vector<int> got;
  items = hub->open([&](Bytes m) {
    got.push_back(m.at(0));
    hub->close(items);
  });
  EXPECT_TRUE(post(*hub, items, {1}));
  EXPECT_TRUE(post(*hub, items, {2}));
  loop->run_all();
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_EQ(hub->open_ports(), 0u);
}

}  // namespace
}  // namespace vexo::app::bridge
