/*
 * Gives the DNS server tests a resolver whose replies are fixed by name and type, and short
 * builders for the messages sent to it. The resolver decodes the wire query, picks a failure or an
 * answer from the first question, and encodes the reply under the query's id, so a test passes
 * through the real codec without a network. Its two counters record what reached it.
 */
#pragma once
// For the DNS server tests: a scripted resolver and message builders.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <string>

#include "engine/dns/dns_message.hpp"
#include "engine/dns/resolver_test_base.hpp"

namespace vexo::engine::dns::testing {

// The text must parse, since the result is dereferenced unchecked.
inline DnsName name(std::string_view text) { return *DnsName::parse(text); }

inline DnsMessage query(std::string_view qname, std::uint16_t type, std::uint16_t id = 0x1234) {
  DnsMessage message;
  message.header.id = id;
  message.header.rd = true;
  message.questions.push_back(DnsQuestion{name(qname), type, rclass::IN});
  return message;
}

inline DnsRecord opt_record(bool dnssec_ok, std::uint16_t udp_size = 1232) {
  DnsEdns edns;
  edns.udp_size = udp_size;
  edns.dnssec_ok = dnssec_ok;
  return DnsRecord::make_opt(edns);
}

// Answers exchange with scripted records (A 192.0.2.1 for A, one MX, and
// 40 long TXT records for "big.test", an OPT record always), resolve_v4
// with 198.18.0.7 (nothing for "nx.test"). Names under "corp.test" are the
// split-DNS table's; "filtered.test" is outside the fake-IP range.
class ScriptedResolver final : public ResolverTestBase {
 public:
  bool fake_ip = false;
  std::atomic<int> exchanges{0};
  // Stays -1 until a query decodes. The request handler sends its queries with id 0, so 0 and
  // "never asked" remain distinct.
  std::atomic<int> last_exchange_id{-1};

  boost::asio::awaitable<ResolveResult> resolve(std::string, bool) override { co_return std::optional<IpAddr>{}; }
  boost::asio::awaitable<ResolveResult> resolve_v4(std::string host, bool) override {
    if (host == "nx.test") co_return std::optional<IpAddr>{};
    co_return std::optional<IpAddr>(boost::asio::ip::make_address("198.18.0.7"));
  }
  boost::asio::awaitable<ExchangeResult> exchange(DnsWire wire) override {
    // Counted before decoding, so a malformed query adds to the count but leaves last_exchange_id
    // alone.
    ++exchanges;
    auto message = decode_dns_message(wire);
    if (!message) co_return std::unexpected(std::string("bad query"));
    last_exchange_id = message->header.id;
    const DnsQuestion& q = message->questions.at(0);
    const std::string qname = normalise_dns_name(q.name.to_string());
    if (qname == "fail.test") co_return std::unexpected(std::string("upstream timed out"));
    DnsMessage answer;
    answer.header.id = message->header.id;
    answer.header.qr = true;
    answer.header.rd = true;
    answer.header.ra = true;
    answer.questions.push_back(q);
    // Tested before the type, so this name gets TXT records whatever was asked: 40 strings of 100
    // bytes are 4000 bytes of text, well above the 1232 that opt_record advertises by default.
    if (qname == "big.test") {
      for (int i = 0; i < 40; ++i) answer.answers.push_back(DnsRecord::make_txt(q.name, 300, {std::string(100, 'x')}));
    } else if (q.type == rtype::A) {
      answer.answers.push_back(DnsRecord::make_a(q.name, 300, boost::asio::ip::make_address_v4("192.0.2.1")));
    } else if (q.type == rtype::MX) {
      answer.answers.push_back(DnsRecord::make_mx(q.name, 300, DnsMx{10, name("mail.example")}));
    } else if (q.type == rtype::TXT) {
      answer.answers.push_back(DnsRecord::make_txt(q.name, 300, {"real"}));
    }
    // Added even when the query had no OPT, which lets a test see build_dns_response drop it.
    answer.additionals.push_back(opt_record(true));
    auto bytes = encode_dns_message(answer);
    if (!bytes) co_return std::unexpected(std::string("encode"));
    co_return std::move(*bytes);
  }
  bool fake_ip_enabled() const override { return fake_ip; }
  boost::asio::awaitable<bool> fake_ip_applies(std::string host) override { co_return host != "filtered.test"; }
  bool split_dns_applies(std::span<const std::uint8_t> wire) const override {
    auto message = decode_dns_message(wire);
    if (!message || message->questions.empty()) return false;
    const auto& labels = message->questions.front().name.labels();
    // Whole labels are compared from the end: "a.corp.test" and "corp.test" itself match,
    // "notcorp.test" does not.
    return labels.size() >= 2 && labels[labels.size() - 2] == "corp" && labels.back() == "test";
  }
};

}  // namespace vexo::engine::dns::testing
