/*
 * Checks the wire form of tunnel DNS queries and the sorting of reply datagrams into skip, failure
 * or answer. The query tests compare raw bytes and decoded questions. The answer tests feed the
 * matcher replies encoded by response(), then replies of a live dnsmasq, so the matcher is also
 * tried on messages this code did not encode itself.
 */
#include "engine/proxy/l3stack/l3_dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/dnsmasq_peer.hpp"

namespace vexo::engine::proxy::l3stack {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using dns::DnsName;
using dns::DnsRecord;
namespace rtype = dns::rtype;

// Dereferences the parse result unchecked, so it is only for names known to be well formed.
DnsName name(std::string_view text) { return *DnsName::parse(text); }

TEST(L3DnsQuery, HasOneQuestionWithRecursionDesired) {
  // Twelve header bytes come first: the id, flags 0x0100 (only recursion desired) and the counts
  // 1, 0, 0, 0. Then two labels with their lengths, the zero root label, type 1 and class 1, 27
  // bytes in all.
  const auto wire = build_dns_query(0x5a5a, "vexo.test", rtype::A, dns::rclass::IN);
  ASSERT_TRUE(wire);
  const dns::Bytes expected{0x5a, 0x5a, 0x01, 0x00, 0,   1,   0,   0,   0, 0, 0, 0, 4, 'v',
                            'e',  'x',  'o',  4,    't', 'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*wire, expected);

  // Three spellings of one name: mixed case, a trailing dot, and a decimal escape, where \115 is
  // the letter s. All must equal the same question. Class 3 shows that the class argument is
  // passed through.
  for (const char* text : {"Six.Vexo.Test", "six.vexo.test.", "\\115ix.vexo.test"}) {
    const auto q = dns::decode_dns_message(*build_dns_query(7, text, rtype::AAAA, 3));
    ASSERT_TRUE(q) << text;
    EXPECT_EQ(q->header.id, 7);
    EXPECT_TRUE(q->header.rd);
    EXPECT_FALSE(q->header.qr);
    ASSERT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0], (dns::DnsQuestion{name("six.vexo.test."), rtype::AAAA, 3})) << text;
    EXPECT_TRUE(q->answers.empty() && q->authorities.empty() && q->additionals.empty());
  }
}

TEST(L3DnsQuery, ABadNameGivesNone) {
  // Five labels of 60 with four dots make 304 characters: each label is within the limit of 63,
  // but the whole name is over 255. The 64-character label in the list breaks the other limit.
  const std::string l60(60, 'y');
  const std::vector<std::string> bad{
      "", "a..b", ".a", "a\\", std::string(64, 'x') + ".test", l60 + "." + l60 + "." + l60 + "." + l60 + "." + l60};
  for (const auto& text : bad) {
    EXPECT_FALSE(build_dns_query(1, text, rtype::A, dns::rclass::IN)) << text;
  }
}

// The question is for A even in the cases that want AAAA, so their expected results rest on the
// answer records alone. The rcode goes into the header; a code above 15 needs an OPT record among
// the additionals.
dns::Bytes response(std::uint16_t id, std::uint8_t rcode, std::vector<DnsRecord> answers, bool qr = true,
                    std::vector<DnsRecord> additionals = {}) {
  dns::DnsMessage m;
  m.header.id = id;
  m.header.qr = qr;
  m.header.rd = m.header.ra = true;
  m.header.rcode = rcode;
  m.questions.push_back({name("vexo.test."), rtype::A, dns::rclass::IN});
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return *dns::encode_dns_message(m);
}

TEST(L3DnsAnswer, MatchesOnlyTheResponseToItsQuery) {
  const DnsName n = name("vexo.test.");
  const auto a1 = DnsRecord::make_a(n, 500, make_address_v4("192.0.2.1"));
  const auto a2 = DnsRecord::make_a(n, 30, make_address_v4("192.0.2.2"));
  const auto six = DnsRecord::make_aaaa(n, 100, make_address_v6("2001:db8::7"));
  const auto cname = DnsRecord::make_name(rtype::CNAME, name("www.vexo.test."), 300, n);
  // The extended code holds the bits above the header's four: 1 here with 0 in the header gives (1
  // << 4) | 0 = 16.
  const auto badvers = DnsRecord::make_opt({.extended_rcode = 1, .options = {}});
  struct Case {
    const char* what;
    dns::Bytes datagram;
    bool want_ipv6;
    L3DnsMatch expected;
  };
  // The query id is 7 throughout. A failure code wins over an address in the same reply, while
  // name error (3) counts as an answer without one. The TTL is the smallest of all the answer
  // records, whatever their type: 500, 100 and 30 give 30 although the address comes from the
  // record with 500.
  const std::vector<Case> cases{
      {"not a DNS message", {1, 2, 3}, false, L3DnsSkip{}},
      {"another id", response(8, 0, {a1}), false, L3DnsSkip{}},
      {"a query, not a response", response(7, 0, {a1}, false), false, L3DnsSkip{}},
      {"server failure", response(7, 2, {a1}), false, L3DnsFailure{2}},
      {"refused", response(7, 5, {}), true, L3DnsFailure{5}},
      {"upper rcode bits from OPT", response(7, 0, {a1}, true, {badvers}), false, L3DnsFailure{16}},
      {"name error", response(7, 3, {}), false, L3DnsAnswer{}},
      {"no records", response(7, 0, {}), true, L3DnsAnswer{}},
      {"CNAME then A", response(7, 0, {cname, a1}), false, L3DnsAnswer{300, make_address("192.0.2.1")}},
      {"smallest TTL, first A", response(7, 0, {a1, six, a2}), false, L3DnsAnswer{30, make_address("192.0.2.1")}},
      {"AAAA wanted", response(7, 0, {a1, six}), true, L3DnsAnswer{100, make_address("2001:db8::7")}},
      {"AAAA wanted, only A", response(7, 0, {a1, a2}), true, L3DnsAnswer{30, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(l3_dns_answer(c.datagram, 7, c.want_ipv6), c.expected) << c.what;
}

// dnsmasq answers vexo.test and its subdomains with 192.0.2.7, six.vexo.test
// with 2001:db8::7, gone.vexo.test with a name error, and refuses the rest
// (it has no upstream).
TEST(L3DnsAnswer, MatchesWhatDnsmasqAnswers) {
  const auto probe = *build_dns_query(1, "vexo.test", rtype::A, dns::rclass::IN);
  test_support::DnsmasqPeer dns(
      {"--address=/vexo.test/192.0.2.7", "--host-record=six.vexo.test,2001:db8::7", "--address=/gone.vexo.test/"},
      probe);
  if (dns.port() == 0) GTEST_SKIP() << "dnsmasq is not available: " << dns.why();
  struct Case {
    const char* name;
    bool want_ipv6;
    L3DnsMatch expected;
  };
  // dnsmasq gives its locally configured addresses a TTL of 0 by default, hence the zeros. The
  // name error carries no answer record, so there the TTL stays unset.
  const std::vector<Case> cases{
      {"vexo.test", false, L3DnsAnswer{0, make_address("192.0.2.7")}},
      {"A.Vexo.Test.", false, L3DnsAnswer{0, make_address("192.0.2.7")}},
      {"six.vexo.test", true, L3DnsAnswer{0, make_address("2001:db8::7")}},
      {"gone.vexo.test", false, L3DnsAnswer{}},
      {"nothing.example", false, L3DnsFailure{5}},
  };
  std::uint16_t id = 0x4100;
  for (const auto& c : cases) {
    // Raised before use, so the first query has id 0x4101 and no two cases share one.
    ++id;
    const auto query = build_dns_query(id, c.name, c.want_ipv6 ? rtype::AAAA : rtype::A, dns::rclass::IN);
    ASSERT_TRUE(query) << c.name;
    const auto reply = test_support::udp_exchange(dns.port(), *query);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(l3_dns_answer(*reply, id, c.want_ipv6), c.expected) << c.name;
    // The same bytes checked against the next id must be skipped, which shows that the match above
    // depended on the id.
    EXPECT_EQ(l3_dns_answer(*reply, static_cast<std::uint16_t>(id + 1), c.want_ipv6), L3DnsMatch(L3DnsSkip{}));
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
