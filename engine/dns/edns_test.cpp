/*
 * Pins down how EDNS options are parsed, written, added and removed, from raw option bytes up to
 * whole messages. Expected values are spelled as wire bytes in hex, so a wrong length or byte
 * order shows up directly. The message tests build a query, run one operation on it and read the
 * result back through the OPT record. The last test swaps hand-written bytes for a query sent by a
 * real kdig over loopback UDP, and is skipped when that program is not available.
 */
#include "engine/dns/edns.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::dns {
namespace {

using boost::asio::ip::make_address;
using test_support::hex;

// The id and the rd flag are fixed to non-default values so that the response test can tell copied
// header fields from fresh ones.
DnsMessage query_for(std::string_view name, std::uint16_t type) {
  DnsMessage m;
  m.header.id = 0x4242;
  m.header.rd = true;
  m.questions.push_back({DnsName::parse(name).value(), type, rclass::IN});
  return m;
}

// Without an OPT record the list is empty and nothing is reported. Options that do not parse add a
// test failure, but the test goes on with an empty list.
std::vector<EdnsOption> options_of(const DnsMessage& m) {
  const auto edns = m.edns();
  if (!edns) return {};
  auto options = parse_edns_options(edns->options);
  EXPECT_TRUE(options);
  return options.value_or(std::vector<EdnsOption>{});
}

TEST(EdnsOptions, ParseAndEncodeRoundTrip) {
  // On the wire an option is a two-byte code, a two-byte big-endian length and that many data
  // bytes. 0008 0007 is therefore a client subnet with seven bytes of data, and fde9 0000 is an
  // unassigned code with none, which must survive the round trip as well.
  const Bytes wire = hex("000c 0003 000000  0008 0007 0001 18 00 c0a801  fde9 0000");
  const auto options = parse_edns_options(wire);
  ASSERT_TRUE(options);
  const std::vector<EdnsOption> expected{
      {edns_option::PADDING, hex("000000")}, {edns_option::CLIENT_SUBNET, hex("0001 18 00 c0a801")}, {0xfde9, {}}};
  EXPECT_EQ(*options, expected);
  EXPECT_EQ(encode_edns_options(*options), wire);
  // No bytes at all is a valid list without options, not a truncated one.
  EXPECT_TRUE(parse_edns_options({}).value().empty());
}

TEST(EdnsOptions, RefusesListsThatRunPastTheirEnd) {
  // In order: half a code, a header one byte short of its four, a length of 4 with three bytes
  // behind it, and a complete empty option followed by one that announces a byte that never comes.
  // The last case shows that a good first option does not save the list.
  for (const char* digits : {"00", "000c00", "000c 0004 000000", "0008 0000 000c 0001"}) {
    const auto options = parse_edns_options(hex(digits));
    ASSERT_FALSE(options) << digits;
    EXPECT_EQ(options.error(), DnsError::truncated) << digits;
  }
}

// The data is the family (1 for IPv4, 2 for IPv6), the prefix length, a zero scope length and just
// enough address bytes for the prefix. A /20 needs three bytes, and the third keeps its upper four
// bits: 1 & 0xf0 is 0, hence c0a800. A /57 needs eight, the last being 0xff & 0x80 = 0x80.
TEST(EdnsClientSubnet, CutsTheAddressToThePrefixWithHostBitsCleared) {
  struct Case {
    const char* address;
    int prefix;
    const char* data;
  } cases[] = {
      {"192.168.1.77", 24, "0001 18 00 c0a801"},
      {"192.168.1.77", 20, "0001 14 00 c0a800"},
      {"192.168.1.77", 32, "0001 20 00 c0a8014d"},
      {"192.168.1.77", 40, "0001 20 00 c0a8014d"},  // more than the family has: its whole width
      {"10.1.2.3", 0, "0001 00 00"},
      {"2001:db8:abcd:12::1", 56, "0002 38 00 20010db8abcd00"},
      {"2001:db8:abcd:12ff::1", 57, "0002 39 00 20010db8abcd1280"},
  };
  for (const auto& c : cases) {
    DnsMessage m = query_for("example.org", rtype::A);
    add_client_subnet(m, make_address(c.address), static_cast<std::uint8_t>(c.prefix));
    // Comparing the whole list also proves that the message had no OPT record before and got
    // exactly one option.
    const std::vector<EdnsOption> expected{{edns_option::CLIENT_SUBNET, hex(c.data)}};
    EXPECT_EQ(options_of(m), expected) << c.address << "/" << c.prefix;
  }
}

TEST(EdnsClientSubnet, JoinsAnExistingOptRecordAndKeepsAnOptionAlreadyThere) {
  DnsMessage m = query_for("example.org", rtype::AAAA);
  DnsEdns edns;
  edns.udp_size = 4096;
  edns.dnssec_ok = true;
  edns.options = hex("000a 0008 0102030405060708");  // a cookie
  m.additionals.push_back(DnsRecord::make_opt(edns));
  add_client_subnet(m, make_address("198.51.100.9"), 24);
  // Still one record: the subnet went into the OPT record that was there, whose size and DNSSEC
  // flag stay as they were.
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_EQ(m.edns()->udp_size, 4096);
  EXPECT_TRUE(m.edns()->dnssec_ok);
  const auto first = options_of(m);
  ASSERT_EQ(first.size(), 2u);
  // The new option comes after the cookie, and c63364 is 198.51.100 in hex.
  EXPECT_EQ(first[1].data, hex("0001 18 00 c63364"));
  EXPECT_TRUE(has_edns_option(m, edns_option::CLIENT_SUBNET));
  EXPECT_FALSE(has_edns_option(m, edns_option::PADDING));

  // A query that already carries a subnet goes out with it unchanged.
  add_client_subnet(m, make_address("2001:db8::1"), 48);
  EXPECT_EQ(options_of(m), first);
}

TEST(EdnsPadding, RemovedFromEveryPlaceLeavingOtherOptions) {
  DnsMessage m = query_for("example.org", rtype::A);
  remove_edns_padding(m);  // nothing to do without OPT
  EXPECT_TRUE(m.additionals.empty());
  DnsEdns edns;
  // Padding stands first and last, once with data and once empty, so stopping at the first match
  // or skipping zero-length options would fail here.
  edns.options = hex("000c 0002 0000  0008 0004 0001 00 00  000c 0000");
  m.additionals.push_back(DnsRecord::make_opt(edns));
  remove_edns_padding(m);
  const std::vector<EdnsOption> expected{{edns_option::CLIENT_SUBNET, hex("0001 00 00")}};
  EXPECT_EQ(options_of(m), expected);
}

TEST(BuildResponseFor, CopiesTheRequestsIdentityAndEdnsWithoutPadding) {
  DnsMessage request = query_for("example.org", rtype::AAAA);
  request.header.opcode = 2;
  request.header.cd = true;
  request.header.ad = true;
  // An answer in a request is unusual; it is here to show that the response does not take it over.
  request.answers.push_back(DnsRecord::make_a(DnsName::parse("example.org").value(), 5, {}));
  DnsEdns edns;
  edns.udp_size = 1400;
  edns.dnssec_ok = true;
  // The extended code holds the upper bits of the full response code, so a copied 1 would make it
  // 1 << 4 = 16 instead of NOERROR.
  edns.extended_rcode = 1;
  edns.options = hex("000c 0004 00000000  000a 0008 0102030405060708");
  request.additionals.push_back(DnsRecord::make_opt(edns));

  for (bool ra : {false, true}) {
    for (bool aa : {false, true}) {
      const DnsMessage r = build_response_for(request, ra, aa);
      // The expected header is built field by field and compared as a whole. ad is set in the
      // request but left at its default here, so copying it would fail the comparison.
      DnsHeader h;
      h.id = 0x4242;
      h.qr = true;
      h.opcode = 2;
      h.rd = true;
      h.cd = true;
      h.ra = ra;
      h.aa = aa;
      EXPECT_EQ(r.header, h);
      EXPECT_EQ(r.questions, request.questions);
      EXPECT_TRUE(r.answers.empty() && r.authorities.empty());
      ASSERT_EQ(r.additionals.size(), 1u);
      const auto e = r.edns();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->udp_size, 1400);
      EXPECT_TRUE(e->dnssec_ok);
      EXPECT_EQ(r.full_rcode(), rcode::NOERROR);
      EXPECT_EQ(e->options, hex("000a 0008 0102030405060708"));
    }
  }
  // A request without OPT gets a response without one.
  request.additionals.clear();
  EXPECT_TRUE(build_response_for(request, true, false).additionals.empty());
}

// kdig's query, captured on a loopback socket: our reading of its padding
// and client subnet, and our own subnet option, agree with a real client.
TEST(EdnsWithKdig, ReadsItsOptionsAndWritesTheSameSubnet) {
  const auto kdig = test_support::require_program("kdig", "knot-dnsutils");
  if (!kdig) GTEST_SKIP() << kdig.error();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back for kdig's
  // command line.
  sockaddr_in sa = test_support::loopback_address(0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  test_support::ScratchDir dir("edns-kdig");
  test_support::PeerProcess peer("kdig", dir.path());
  // Nothing answers this query, so kdig is told not to retry and to give up after two seconds. The
  // test needs the one datagram it sends.
  ASSERT_TRUE(peer.start({*kdig, "@127.0.0.1", "-p", port, "+notcp", "+retry=0", "+timeout=2", "+padding=128",
                          "+subnet=203.0.113.77/20", "example.org", "A"}));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "kdig sent no query";
  std::uint8_t buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  auto query = decode_dns_message(std::span(buffer, static_cast<std::size_t>(n)));
  ASSERT_TRUE(query);
  EXPECT_TRUE(has_edns_option(*query, edns_option::PADDING));
  ASSERT_TRUE(has_edns_option(*query, edns_option::CLIENT_SUBNET));
  remove_edns_padding(*query);
  EXPECT_FALSE(has_edns_option(*query, edns_option::PADDING));
  const auto theirs = options_of(*query);

  DnsMessage ours = query_for("example.org", rtype::A);
  add_client_subnet(ours, make_address("203.0.113.77"), 20);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs, options_of(ours));
}

}  // namespace
}  // namespace vexo::engine::dns
