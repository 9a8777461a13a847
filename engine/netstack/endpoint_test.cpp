/*
 * Pins down the texts of endpoints and socket errors, the conversions of addresses, and the hash
 * over neighbouring endpoints. The text and error tests run over tables, so a new case is a new
 * row.
 */
#include "engine/netstack/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace vexo::engine::netstack {
namespace {

// Takes up to eight groups in host order and writes each high byte first. Groups left out at the
// end stay zero, so an empty list is the address "::".
IpAddress v6(std::initializer_list<std::uint16_t> groups) {
  Ipv6Address a{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    a[i++] = static_cast<std::uint8_t>(g >> 8);
    a[i++] = static_cast<std::uint8_t>(g);
  }
  return IpAddress::from_v6(a);
}

TEST(Endpoint, Texts) {
  // The IPv6 rows cover the choice of the zero run: the longer one wins even when it comes second,
  // as in 2001:0:0:1::1, and of two equal runs the first is compressed.
  const struct {
    IpEndpoint endpoint;
    std::string text;
  } cases[] = {
      {{IpAddress::from_v4({10, 0, 0, 1}), 80}, "10.0.0.1:80"},
      {{IpAddress::from_v4({0, 0, 0, 0}), 0}, "0.0.0.0:0"},
      {{v6({0, 0, 0, 0, 0, 0, 0, 1}), 53}, "[::1]:53"},
      {{v6({}), 1}, "[::]:1"},
      {{v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 443}, "[2001:db8::1]:443"},
      // a single zero group stays; the first of two equal runs is compressed
      {{v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 7}, "[2001:db8:0:1:1:1:1:1]:7"},
      {{v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 7}, "[2001:db8::1:0:0:1]:7"},
      {{v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), 7}, "[2001:0:0:1::1]:7"},
      {{v6({0xFE80, 0, 0, 0, 0xABCD, 0, 0, 0}), 65535}, "[fe80::abcd:0:0:0]:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.endpoint), c.text);
}

TEST(Endpoint, AddressForms) {
  const std::vector<std::uint8_t> four{192, 0, 2, 1};
  const IpAddress a = IpAddress::from_bytes(four);
  EXPECT_FALSE(a.v6);
  EXPECT_EQ(a, IpAddress::from_v4({192, 0, 2, 1}));
  EXPECT_EQ(a.v4_bytes(), (Ipv4Address{192, 0, 2, 1}));
  EXPECT_EQ(a.view().size(), 4u);
  const std::vector<std::uint8_t> five{1, 2, 3, 4, 5};
  EXPECT_EQ(IpAddress::from_bytes(five), IpAddress{});
  EXPECT_TRUE(IpAddress{}.is_unspecified());
  EXPECT_TRUE(v6({}).is_unspecified());
  EXPECT_FALSE(v6({0, 0, 0, 0, 0, 0, 0, 1}).is_unspecified());
  // the unused bytes of an IPv4 address do not count
  IpAddress odd = IpAddress::from_v4({0, 0, 0, 0});
  // Equality would see this byte, since it compares the whole array; is_unspecified() looks at the
  // first four only.
  odd.bytes[8] = 1;
  EXPECT_TRUE(odd.is_unspecified());
}

TEST(Endpoint, HashSpreadsNeighbours) {
  std::unordered_set<std::size_t> hashes;
  for (std::uint16_t port = 1; port <= 200; ++port) {
    for (std::uint8_t host = 1; host <= 20; ++host) {
      hashes.insert(IpEndpointHash{}({IpAddress::from_v4({10, 0, 0, host}), port}));
    }
  }
  // 200 ports times 20 hosts: no two of the full hash values may coincide, which asks more than
  // spreading over buckets.
  EXPECT_EQ(hashes.size(), 4000u);
  const IpEndpoint v4{IpAddress::from_v4({1, 2, 3, 4}), 9};
  IpEndpoint v6_same_bytes = v4;
  // Only the family now differs, so the hashes can part only through its bit beside the port: 18
  // against 19 for port 9.
  v6_same_bytes.address.v6 = true;
  EXPECT_NE(IpEndpointHash{}(v4), IpEndpointHash{}(v6_same_bytes));
}

TEST(Endpoint, ErrorTexts) {
  const struct {
    SocketError error;
    std::string_view text;
  } cases[] = {
      {SocketError::invalid_state, "invalid state"}, {SocketError::unaddressable, "unaddressable"},
      {SocketError::already_bound, "already bound"}, {SocketError::not_bound, "not bound"},
      {SocketError::buffer_full, "buffer full"},     {SocketError::too_large, "too large"},
      {SocketError::exhausted, "exhausted"},         {SocketError::truncated, "truncated"},
  };
  // The loop sees just the rows above, so an enumerator added to SocketError needs its own row to
  // be tested.
  for (const auto& c : cases) EXPECT_EQ(socket_error_text(c.error), c.text);
}

}  // namespace
}  // namespace vexo::engine::netstack
