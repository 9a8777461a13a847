/*
 * Walks one set through adds, removals and reuse, checking handles, kinds and counts along the
 * way.
 */
#include "engine/netstack/socket_set.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::netstack {
namespace {

TEST(SocketSet, SlotsAreReused) {
  SocketSet set;
  EXPECT_TRUE(set.empty());
  const SocketHandle a = set.add(TcpSocket{});
  UdpSocket u;
  ASSERT_TRUE(u.bind(53));
  const SocketHandle b = set.add(std::move(u));
  const SocketHandle c = set.add(UdpSocket{});
  EXPECT_EQ(set.kind(a), SocketKind::tcp);
  EXPECT_EQ(set.kind(b), SocketKind::udp);
  EXPECT_EQ(set.udp(b).port(), 53);
  EXPECT_EQ(set.size(), 3u);

  set.remove(b);
  // Were b pushed onto the free list twice, two later adds would share one slot.
  set.remove(b);     // already empty: ignored
  set.remove(1000);  // never used: ignored
  EXPECT_EQ(set.kind(b), SocketKind::none);
  EXPECT_EQ(set.kind(1000), SocketKind::none);
  EXPECT_EQ(set.size(), 2u);
  // the freed slot comes back once, then the set grows
  EXPECT_EQ(set.add(TcpSocket{}), b);
  EXPECT_EQ(set.kind(b), SocketKind::tcp);
  EXPECT_EQ(set.add(UdpSocket{}), 3u);
  EXPECT_EQ(set.slot_count(), 4u);
  // The handle c still reaches its own unbound socket after the removal, the reuse and the growth.
  EXPECT_FALSE(set.udp(c).is_bound());
  EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace vexo::engine::netstack
