/*
 * Checks the /proc/net parser on fixed text with exact rows, then the platform's service on the
 * live tables, whose contents vary, so that only success and the address family are compared
 * there.
 */
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include "platform/linux/socket_owner_linux.hpp"

namespace vexo::platform {
namespace {

TEST(ProcNetTable, ReadsRowsInNetworkOrderAndSkipsWhatItCannotUse) {
  // As the kernel prints them on a little-endian machine.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0\n"
      "   1: 0100007F:C350 0200000A:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 77 1 0\n"
      "   2: 0100007F:C351 0200000A:01BB 06 00000000:00000000 03:00000E5A 00000000     0        0 0 3 0\n"
      "   3: 0100007G:C352 0200000A:01BB 01 00000000:00000000 00:00000000 00000000     0        0 78 1 0\n"
      "   4: 0100007F:C35 0200000A:01BB 01 00000000:00000000 00:00000000 00000000     0        0 79 1 0\n"
      "   5: 0100007F:C353 0200000A:01BB\n";
  const auto rows = parse_proc_net_table(v4, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SocketRow{IpBytes::v4_of({127, 0, 0, 1}), 53, IpBytes{}, 0, 4242}));
  EXPECT_EQ(rows[1], (SocketRow{IpBytes::v4_of({127, 0, 0, 1}), 50000, IpBytes::v4_of({10, 0, 0, 2}), 443, 77}));

  const std::string v6 =
      "   0: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 99 2 0\n"
      "   1: 0000000000000000FFFF00000100007F:0035 00000000000000000000000000000000:0000 07 00000000:00000000 "
      "00:00000000 00000000     0        0 100 2 0";
  // Each of the four words is reversed on its own: the final 01000000 becomes 00 00 00 01, which
  // sets byte 15, and FFFF0000 puts ff ff into bytes 10 and 11. The last row has no newline and
  // still counts.
  const auto rows6 = parse_proc_net_table(v6, true);
  ASSERT_EQ(rows6.size(), 2u);
  IpBytes loopback6{true, {}};
  loopback6.bytes[15] = 1;
  EXPECT_EQ(rows6[0].local_address, loopback6);
  EXPECT_EQ(rows6[0].owner, 99u);
  IpBytes mapped{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}};
  EXPECT_EQ(rows6[1].local_address, mapped);
  // An IPv4 text is no IPv6 row.
  EXPECT_TRUE(parse_proc_net_table(v4, true).empty());
}

TEST(SocketOwners, ReadsTheSystemTablesOfBothFamilies) {
  auto owners = make_platform_socket_owners();
  for (auto protocol : {SocketProtocol::Tcp, SocketProtocol::Udp}) {
    for (bool v6 : {false, true}) {
      auto rows = owners->table(protocol, v6);
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      for (const auto& row : *rows) EXPECT_EQ(row.local_address.v6, v6);
    }
  }
  // Lookups that find nothing must answer an error, not an empty value.
  EXPECT_FALSE(owners->owner_pid(SocketRow{IpBytes{}, 1, IpBytes{}, 0, 1}).has_value());
  EXPECT_FALSE(owners->image_path(0).has_value());
}

}  // namespace
}  // namespace vexo::platform
