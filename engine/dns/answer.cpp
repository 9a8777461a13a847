/*
 * Answers a DNS question through the resolver and fits replies into a size limit.
 * answer_with_resolver tries the hosts table first if `enhanced` is set, then the split DNS and
 * fake-IP rules, and last passes the encoded question to the resolver's exchange. The type and
 * name of the first question alone choose the path. Failures come back as DnsServerError values.
 * For UDP, udp_answer_limit derives a limit from the request, which encode_answer_within can then
 * apply to the response.
 */
#include "engine/dns/answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log/log.hpp"
#include "engine/dns/edns.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

constexpr std::uint16_t kTypeSvcb = 64;
constexpr std::uint16_t kTypeHttps = 65;
constexpr std::uint32_t kFakeIpTtl = 60;
// Short, so that a reload's new hosts table is seen soon.
constexpr std::uint32_t kHostsTtl = 10;
constexpr std::size_t kClassicUdpSize = 512;
// The largest UDP payload over IPv4; a bigger EDNS size promises nothing.
constexpr std::size_t kMaxUdpSize = 65507;

// Drops trailing dots, so "example.com." is looked up as "example.com" and the root name "."
// becomes an empty string.
std::string host_of(const DnsQuestion& question) {
  std::string host = question.name.to_string();
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Logs as well as builds the error, so callers need not log it again.
DnsServerError query_failed(std::string text) {
  kLog.debug("dns resolve error: {}", text);
  return DnsServerError{DnsServerError::Kind::QueryFailed, std::move(text)};
}

// An empty answer: the name's AAAA records are kept from the client, so
// it falls back to the address the engine hands out (or routes) itself.
DnsMessage empty_answer(const DnsMessage& question) {
  return build_response_for(question, /*recursion_available=*/false, /*authoritative=*/false);
}

asio::awaitable<std::expected<DnsMessage, DnsServerError>> fake_ip_answer(const DnsResolverPtr& resolver,
                                                                          const DnsMessage& question, bool enhanced) {
  // A message without questions does get here when fake IP is on, because answer_with_resolver
  // counts a missing type as address-like. front() below needs this check.
  if (question.questions.empty()) {
    co_return std::unexpected(DnsServerError{DnsServerError::Kind::InvalidOpQuery, "malformed query message"});
  }
  const DnsQuestion& first = question.questions.front();
  DnsMessage response = empty_answer(question);
  auto lookup = resolver->resolve_v4(host_of(first), enhanced);
  auto resolved = co_await std::move(lookup);
  if (!resolved) co_return std::unexpected(query_failed(resolved.error()));
  std::optional<asio::ip::address_v4> v4;
  if (*resolved) {
    const IpAddr& ip = **resolved;
    if (ip.is_v4()) {
      v4 = ip.to_v4();
    } else if (ip.to_v6().is_v4_mapped()) {
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
  }
  if (v4) {
    response.header.rcode = rcode::NOERROR;
    // The record is an A record whatever type was asked for, under the name exactly as the
    // question spelled it.
    response.answers.push_back(DnsRecord::make_a(first.name, kFakeIpTtl, *v4));
  } else {
    response.header.rcode = rcode::NXDOMAIN;
  }
  co_return response;
}

// The hosts table's answer to an A or AAAA question, when it holds the name
// in the question's family.
std::optional<DnsMessage> hosts_answer(const DnsResolverPtr& resolver, const DnsMessage& question) {
  if (question.questions.empty()) return std::nullopt;
  const DnsQuestion& first = question.questions.front();
  if (first.type != rtype::A && first.type != rtype::AAAA) return std::nullopt;
  const std::optional<IpAddr> entry = resolver->lookup_hosts(host_of(first));
  if (!entry) return std::nullopt;
  DnsMessage response = build_response_for(question, /*recursion_available=*/true, /*authoritative=*/false);
  response.header.rcode = rcode::NOERROR;
  if (first.type == rtype::A && entry->is_v4()) {
    response.answers.push_back(DnsRecord::make_a(first.name, kHostsTtl, entry->to_v4()));
  } else if (first.type == rtype::AAAA && entry->is_v6()) {
    response.answers.push_back(DnsRecord::make_aaaa(first.name, kHostsTtl, entry->to_v6()));
  } else {
    return std::nullopt;  // the other family: the question goes on as usual
  }
  return response;
}

}  // namespace

std::size_t udp_answer_limit(const DnsMessage& request) {
  const auto edns = request.edns();
  if (!edns) return kClassicUdpSize;
  // An advertised size of 100 is raised to 512, 1232 stays as it is, and 65535 is lowered to
  // 65507.
  return std::clamp<std::size_t>(edns->udp_size, kClassicUdpSize, kMaxUdpSize);
}

std::expected<Bytes, DnsError> encode_answer_within(const DnsMessage& response, std::size_t limit) {
  auto bytes = encode_dns_message(response);
  if (bytes && bytes->size() <= limit) return bytes;
  // Only an oversized message goes on to the truncated form; other encoding errors are returned,
  // since cutting records is no cure for them.
  if (!bytes && bytes.error() != DnsError::too_large) return bytes;
  DnsMessage cut;
  cut.header = response.header;
  // The TC bit tells the client to ask again over TCP. All records are dropped rather than some,
  // so no partial set passes for a whole one. With one question this takes at most 12 + 255 + 4 =
  // 271 bytes, below the 512 that udp_answer_limit grants at least.
  cut.header.tc = true;
  cut.questions = response.questions;
  return encode_dns_message(cut);
}

std::string DnsServerError::display() const {
  switch (kind) {
    case Kind::Io:
      return text;
    case Kind::InvalidOpQuery:
      return "invalid OP code: " + text;
    case Kind::QueryFailed:
      return "query failed: " + text;
  }
  return text;
}

// Both reference parameters are used after suspension points, so the caller must keep the resolver
// pointer and the question alive until the coroutine has finished.
asio::awaitable<std::expected<DnsMessage, DnsServerError>> answer_with_resolver(const DnsResolverPtr& resolver,
                                                                                const DnsMessage& question,
                                                                                bool enhanced) {
  // Encoded before any choice is made, because the split DNS checks read the wire form. A question
  // that cannot be encoded therefore fails even if the hosts table holds its name.
  auto wire = encode_dns_message(question);
  if (!wire) co_return std::unexpected(query_failed(std::string(dns_error_text(wire.error()))));
  const std::optional<std::uint16_t> type = question.questions.empty()
                                                ? std::nullopt
                                                : std::optional<std::uint16_t>(question.questions.front().type);
  // Coming first, a hosts entry wins over both split DNS and fake IP.
  if (enhanced) {
    if (auto known = hosts_answer(resolver, question)) co_return std::move(*known);
  }

  if (type == rtype::AAAA) {
    if (resolver->split_dns_applies(*wire)) co_return empty_answer(question);
    if (resolver->fake_ip_enabled()) {
      // When this says no, control leaves the whole if chain and reaches the exchange, so the name
      // keeps its real AAAA records.
      auto check = resolver->fake_ip_applies(host_of(question.questions.front()));
      if (co_await std::move(check)) co_return empty_answer(question);
    }
  } else if (resolver->fake_ip_enabled()) {
    // Corporate names keep their real records of the other types (TXT,
    // SRV...), which a fake address cannot stand for.
    const bool address_like = !type || *type == rtype::A || *type == kTypeHttps || *type == kTypeSvcb;
    // With fake IP on, an A question for a split DNS name still goes to fake_ip_answer, and a TXT
    // question for it goes to the exchange. A TXT question for another name goes to
    // fake_ip_answer.
    if (address_like || !resolver->split_dns_applies(*wire)) {
      auto answer = fake_ip_answer(resolver, question, enhanced);
      co_return co_await std::move(answer);
    }
  }

  // This gives the wire form away, so every check that reads it has to stand above. The reply's
  // rcode is not examined here: a decodable reply carrying an error code is returned as a success.
  auto exchange = resolver->exchange(std::move(*wire));
  auto reply = co_await std::move(exchange);
  if (!reply) co_return std::unexpected(query_failed(reply.error()));
  auto decoded = decode_dns_message(*reply);
  if (!decoded) {
    co_return std::unexpected(query_failed(fmt::format("bad answer: {}", dns_error_text(decoded.error()))));
  }
  co_return std::move(*decoded);
}

}  // namespace vexo::engine::dns
