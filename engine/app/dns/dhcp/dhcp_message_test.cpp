#include "engine/app/dns/dhcp/dhcp_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kXid = 0x1234abcd;

// An offer as a server sends it: the fixed part, the cookie, then `options`
// (which end with 255 unless a case leaves it out).
Bytes offer(const Bytes& options, std::uint32_t xid = kXid) {
  // Sized once and written in place: inserting after the fixed part makes
  // GCC 12 at -O3 report a copy past its end.
  Bytes out(kDhcpFixedLength + kDhcpMagicCookie.size() + options.size(), 0);
  out[0] = 2;
  out[1] = 1;
  out[2] = 6;
  encoding::store_be(out.data() + 4, xid);
  std::copy(options.begin(), options.end(),
            std::copy(kDhcpMagicCookie.begin(), kDhcpMagicCookie.end(), out.begin() + kDhcpFixedLength));
  return out;
}

const Bytes kOfferType{53, 1, 2};
const Bytes kTwoServers{6, 8, 10, 0, 0, 1, 10, 0, 0, 2};
const Bytes kEnd{255};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DhcpMessage, DiscoverCarriesTheRequestAndDecodesAgain) {
  const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes wire = encode_dhcp_discover(kXid, mac);
  EXPECT_EQ(wire.size(), 300u);
  const auto m = decode_dhcp_message(wire);
  ASSERT_TRUE(m.has_value()) << dhcp_refusal_text(m.error());
  EXPECT_EQ(m->op, 1);
  EXPECT_EQ(m->htype, 1);
  EXPECT_EQ(m->hlen, 6);
  EXPECT_EQ(m->xid, kXid);
  EXPECT_EQ(m->flags, 0x8000);
  EXPECT_EQ(m->ciaddr, (std::array<std::uint8_t, 4>{}));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), m->chaddr.begin()));
  EXPECT_EQ(m->message_type(), 1);
  ASSERT_NE(m->option(55), nullptr);
  EXPECT_EQ(*m->option(55), (Bytes{1, 3, 6, 15}));
  EXPECT_EQ(m->options.size(), 2u);
  // The fixed part is written byte by byte: xid in network order, the
  // broadcast flag, the cookie right after chaddr, sname and file.
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 12), (Bytes{0x12, 0x34, 0xab, 0xcd, 0, 0, 0x80, 0}));
  EXPECT_EQ(Bytes(wire.begin() + 236, wire.begin() + 250), (Bytes{99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 6, 15, 255}));
}

TEST(DhcpMessage, OfferGivesItsUsableServersInOrder) {
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<std::string> servers;
  };
  Bytes overloaded = offer(join({kOfferType, {52, 1, 3}, {6, 4, 10, 0, 0, 1}, kEnd}));
  // file (at 108) and then sname (at 44) continue option 6.
  const Bytes in_file{6, 4, 10, 0, 0, 2, 255};
  const Bytes in_sname{6, 4, 10, 0, 0, 3};
  std::copy(in_file.begin(), in_file.end(), overloaded.begin() + 108);
  std::copy(in_sname.begin(), in_sname.end(), overloaded.begin() + 44);
  const std::vector<Case> cases{
      {"two servers", offer(join({kOfferType, kTwoServers, kEnd})), {"10.0.0.1", "10.0.0.2"}},
      {"pads and no end option", offer(join({{0, 0}, kOfferType, {0}, kTwoServers})), {"10.0.0.1", "10.0.0.2"}},
      {"option split in two",
       offer(join({{6, 4, 10, 0, 0, 9}, kOfferType, {6, 4, 10, 0, 0, 8}, kEnd})),
       {"10.0.0.9", "10.0.0.8"}},
      {"overloaded file and sname", overloaded, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"unusable addresses dropped",
       offer(join({kOfferType, {6, 16, 0, 0, 0, 0, 255, 255, 255, 255, 224, 0, 0, 251, 192, 0, 2, 53}, kEnd})),
       {"192.0.2.53"}},
  };
  for (const auto& c : cases) {
    const auto servers = read_dhcp_offer(c.wire, kXid);
    ASSERT_TRUE(servers.has_value()) << c.name << ": " << dhcp_refusal_text(servers.error());
    std::vector<std::string> texts;
    for (const auto& s : *servers) texts.push_back(s.to_string());
    EXPECT_EQ(texts, c.servers) << c.name;
  }
}

TEST(DhcpMessage, RefusesWhatIsNotAnOfferForUs) {
  struct Case {
    const char* name;
    Bytes wire;
    DhcpRefusal refusal;
  };
  const Bytes good = offer(join({kOfferType, kTwoServers, kEnd}));
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes overload_in_file = offer(join({kOfferType, {52, 1, 1}, kTwoServers, kEnd}));
  overload_in_file[108] = 52;
  overload_in_file[109] = 1;
  overload_in_file[110] = 2;
  Bytes truncated_in_sname = offer(join({kOfferType, {52, 1, 2}, kTwoServers, kEnd}));
  truncated_in_sname[44 + 62] = 6;
  truncated_in_sname[44 + 63] = 4;  // runs past the 64 bytes of sname
  const std::vector<Case> cases{
      {"empty", {}, DhcpRefusal::too_short},
      {"no cookie", Bytes(good.begin(), good.begin() + 239), DhcpRefusal::too_short},
      {"other cookie", changed(239, 0x64), DhcpRefusal::bad_cookie},
      {"hlen 17", changed(2, 17), DhcpRefusal::bad_hardware_length},
      {"option past the end", offer(join({kOfferType, {6, 8, 10, 0, 0, 1}})), DhcpRefusal::truncated_option},
      {"option code without length", offer(join({kOfferType, kTwoServers, {6}})), DhcpRefusal::truncated_option},
      {"overload 4", offer(join({kOfferType, {52, 1, 4}, kTwoServers, kEnd})), DhcpRefusal::bad_overload},
      {"overload twice", offer(join({kOfferType, {52, 1, 1, 52, 1, 1}, kTwoServers, kEnd})), DhcpRefusal::bad_overload},
      {"overload of two bytes", offer(join({kOfferType, {52, 2, 1, 1}, kTwoServers, kEnd})), DhcpRefusal::bad_overload},
      {"overload inside file", overload_in_file, DhcpRefusal::bad_overload},
      {"truncated inside sname", truncated_in_sname, DhcpRefusal::truncated_option},
      {"a request", changed(0, 1), DhcpRefusal::not_reply},
      {"no message type", offer(join({kTwoServers, kEnd})), DhcpRefusal::no_message_type},
      {"message type twice", offer(join({kOfferType, kOfferType, kTwoServers, kEnd})), DhcpRefusal::no_message_type},
      {"an ack", offer(join({{53, 1, 5}, kTwoServers, kEnd})), DhcpRefusal::not_offer},
      {"another xid", offer(join({kOfferType, kTwoServers, kEnd}), kXid + 1), DhcpRefusal::other_xid},
      {"no servers", offer(join({kOfferType, {3, 4, 10, 0, 0, 254}, kEnd})), DhcpRefusal::no_name_servers},
      {"empty server list", offer(join({kOfferType, {6, 0}, kEnd})), DhcpRefusal::no_name_servers},
      {"only unusable servers", offer(join({kOfferType, {6, 4, 0, 0, 0, 0}, kEnd})), DhcpRefusal::no_name_servers},
      {"part of an address", offer(join({kOfferType, {6, 5, 10, 0, 0, 1, 7}, kEnd})), DhcpRefusal::bad_name_servers},
  };
  for (const auto& c : cases) {
    const auto servers = read_dhcp_offer(c.wire, kXid);
    ASSERT_FALSE(servers.has_value()) << c.name;
    EXPECT_EQ(servers.error(), c.refusal) << c.name << ": " << dhcp_refusal_text(servers.error());
  }
}

TEST(DhcpMessage, MacAddressText) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const std::vector<Case> cases{
      {"02:11:22:aa:BB:ff", Bytes{0x02, 0x11, 0x22, 0xaa, 0xbb, 0xff}},
      {"0:1:a", Bytes{0, 1, 10}},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
       Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"", std::nullopt},
      {"aa::bb", std::nullopt},
      {"aa:bb:", std::nullopt},
      {"aaa:bb", std::nullopt},
      {"zz:00", std::nullopt},
      {"aa-bb-cc", std::nullopt},
      {"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mac_address(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace vexo::engine::dns
