/*
 * Checks the joined text for IPv4, IPv6 and named hosts, with the ports 0 and 65535 as the ends of
 * the 16-bit range.
 */
#include "base/encoding/host_port.hpp"

#include <gtest/gtest.h>

namespace vexo::encoding {
namespace {

TEST(HostPort, BracketsOnlyHostsWithAColon) {
  EXPECT_EQ(join_host_port("127.0.0.1", 53), "127.0.0.1:53");
  EXPECT_EQ(join_host_port("::1", 53), "[::1]:53");
  EXPECT_EQ(join_host_port("2001:db8::1", 65535), "[2001:db8::1]:65535");
  EXPECT_EQ(join_host_port("::ffff:10.0.0.1", 0), "[::ffff:10.0.0.1]:0");
  EXPECT_EQ(join_host_port("dns.example", 853), "dns.example:853");
}

}  // namespace
}  // namespace vexo::encoding
