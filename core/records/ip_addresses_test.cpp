/*
 * Pins down how address, port, socket address and network texts are read, and what the helpers do
 * with the bytes that come out. Readers are fed good and bad texts side by side: good ones must
 * yield the expected bytes or canonical text, bad ones an empty result. The tests share no state
 * and can run in any order. IPv4-mapped IPv6 addresses run through several of them, because some
 * functions fold them to IPv4 and others must leave them IPv6.
 */
#include "core/records/ip_addresses.hpp"

#include <gtest/gtest.h>

#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::testing::ip_bytes;

TEST(IpTexts, ReadOnlyTheStrictForms) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not an address
  };
  for (auto [text, address] : std::initializer_list<Case>{
           {"192.0.2.1", "192.0.2.1"},
           {"0.0.0.0", "0.0.0.0"},
           {"255.255.255.255", "255.255.255.255"},
           {"2001:DB8::0:1", "2001:db8::1"},
           {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
           {"::", "::"},
           {"010.0.2.53", nullptr},  // leading zero
           {"300.1.1.1", nullptr},
           {"1.2.3", nullptr},
           {"0x7f.0.0.1", nullptr},
           {" 192.0.2.1", nullptr},
           {"192.0.2.1:53", nullptr},
           {"[2001:db8::1]", nullptr},
           {"fe80::1%eth0", nullptr},
           {"", nullptr},
       }) {
    // Accepted texts go through parse and back to text, so the second column is the canonical
    // spelling: "2001:DB8::0:1" comes back lower-case and shortened as "2001:db8::1".
    auto ip = parse_ip_address(text);
    if (address) {
      // ASSERT leaves the test here on failure, so the next line never dereferences an empty
      // result.
      ASSERT_TRUE(ip) << text;
      EXPECT_EQ(ip_address_text(*ip), address);
    } else {
      EXPECT_FALSE(ip) << text;
    }
  }
  // A NUL inside the text is not an end.
  EXPECT_FALSE(parse_ip_address(std::string_view("1.2.3.4\0x", 9)));
  // Only the ::ffff: prefix marks a mapped address that folds to its IPv4 bytes. The next two
  // inputs, one without the ffff group and one already IPv4, come back unchanged.
  EXPECT_EQ(canonical_address(ip_bytes("::ffff:10.0.0.53")), ip_bytes("10.0.0.53"));
  EXPECT_EQ(canonical_address(ip_bytes("::10.0.0.53")), ip_bytes("::10.0.0.53"));
  EXPECT_EQ(canonical_address(ip_bytes("10.0.0.53")), ip_bytes("10.0.0.53"));
}

TEST(IpTexts, CanonicalTextOfAnAddressText) {
  EXPECT_EQ(canonical_ip_text("2001:DB8::0:1"), "2001:db8::1");
  EXPECT_EQ(canonical_ip_text("192.0.2.1"), "192.0.2.1");
  // Text canonicalisation changes the spelling but not the family, whereas canonical_address turns
  // the same kind of address into IPv4.
  EXPECT_EQ(canonical_ip_text("::FFFF:192.0.2.1"), "::ffff:192.0.2.1");  // stays IPv6
  for (std::string_view bad : {std::string_view("1.2.3.4\0x", 9), std::string_view("01.2.3.4"),
                               std::string_view("[::1]"), std::string_view("::1 "), std::string_view("")}) {
    EXPECT_FALSE(canonical_ip_text(bad)) << bad;
  }
}

TEST(Ports, DecimalDigitsUpTo65535) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("53"), 53);
  EXPECT_EQ(parse_port("00053"), 53);
  EXPECT_EQ(parse_port("65535"), 65535);
  // The twenty-digit text exceeds even 64 bits, so a reader that let the value wrap could take it
  // for a port.
  for (const char* bad : {"", "65536", "99999999999999999999", "+53", "-1", " 53", "53 ", "5x"}) {
    EXPECT_FALSE(parse_port(bad)) << bad;
  }
}

TEST(ParseSocketAddress, TakesAddressAndPortOnly) {
  EXPECT_EQ(parse_socket_address("192.0.2.1:0"), (SocketAddress{ip_bytes("192.0.2.1"), 0}));
  EXPECT_EQ(parse_socket_address("[::ffff:192.0.2.1]:65535"), (SocketAddress{ip_bytes("::ffff:192.0.2.1"), 65535}));
  // "::1:53" is refused because without brackets the port cannot be told from a last address
  // group; brackets around an IPv4 address are refused as well.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", ":53", "[192.0.2.1]:53", "[::1]", "[::1]:-1", "::1:53", "host:53",
                          "192.0.2.1:5 3", "[::1]53"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
}

TEST(Networks, TextsHostNetworksAndMembership) {
  EXPECT_EQ(parse_ip_network("10.1.2.3/8"), (IpNetwork{ip_bytes("10.1.2.3"), 8}));  // bits kept as written
  EXPECT_EQ(parse_ip_network("2001:db8::/128"), (IpNetwork{ip_bytes("2001:db8::"), 128}));
  // Three prefix digits are read even when all are zeros, but "0008" below fails although its
  // value would fit.
  EXPECT_EQ(parse_ip_network("0.0.0.0/000"), (IpNetwork{ip_bytes("0.0.0.0"), 0}));
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "/8", "10.0.0.0/+8", "10.0.0.0 /8",
                          "10.0.0.0/0008", "10.0.0.0/8/8", "10.0.0.0", "host/8"}) {
    EXPECT_FALSE(parse_ip_network(bad)) << bad;
  }
  EXPECT_EQ(ip_network_text(host_network(ip_bytes("192.0.2.7"))), "192.0.2.7/32");
  EXPECT_EQ(ip_network_text(host_network(ip_bytes("::1"))), "::1/128");

  // A /12 keeps the first octet and the top four bits of the second: 31 is 0001 1111, which leaves
  // 0001 0000, or 16.
  EXPECT_EQ(network_address({{172, 31, 255, 9}, 12}), (Ipv4Bytes{172, 16, 0, 0}));
  EXPECT_EQ(network_address({{10, 1, 2, 3}, 0}), (Ipv4Bytes{0, 0, 0, 0}));
  EXPECT_EQ(network_address({{10, 1, 2, 3}, 40}), (Ipv4Bytes{10, 1, 2, 3}));  // above 32 counts as 32
  // With /15 the second octet counts for seven bits: 18 (0001 0010) and 19 (0001 0011) agree in
  // them, 20 (0001 0100) does not.
  EXPECT_TRUE(ipv4_network_holds({{198, 18, 0, 0}, 15}, {198, 19, 255, 255}));
  EXPECT_FALSE(ipv4_network_holds({{198, 18, 0, 0}, 15}, {198, 20, 0, 0}));
  // At prefix 0 no bit is compared, so even an unrelated address is inside; at 32 a difference in
  // the last bit is enough to be outside.
  EXPECT_TRUE(ipv4_network_holds({{1, 2, 3, 4}, 0}, {255, 0, 0, 1}));
  EXPECT_TRUE(ipv4_network_holds({{1, 2, 3, 4}, 32}, {1, 2, 3, 4}));
  EXPECT_FALSE(ipv4_network_holds({{1, 2, 3, 4}, 32}, {1, 2, 3, 5}));
}

TEST(Ipv4Form, MappedAddressesCarryTheirIpv4Address) {
  EXPECT_EQ(ipv4_form(ip_bytes("192.0.2.1")), (Ipv4Bytes{192, 0, 2, 1}));
  EXPECT_EQ(ipv4_form(ip_bytes("::ffff:192.0.2.1")), (Ipv4Bytes{192, 0, 2, 1}));
  EXPECT_FALSE(ipv4_form(ip_bytes("::192.0.2.1")));
  // The bytes before ffff must be zero too; a leading 1 makes this an ordinary IPv6 address with
  // no IPv4 form.
  EXPECT_FALSE(ipv4_form(ip_bytes("1::ffff:192.0.2.1")));
  // The family follows the stored form, so a mapped address is V6 even though ipv4_form finds an
  // IPv4 address in it.
  EXPECT_EQ(family_of(ip_bytes("::ffff:192.0.2.1")), IpFamily::V6);
}

}  // namespace
}  // namespace vexo::core::records
