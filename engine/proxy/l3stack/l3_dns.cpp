#include "engine/proxy/l3stack/l3_dns.hpp"

#include <algorithm>

namespace vexo::engine::proxy::l3stack {

std::optional<dns::Bytes> build_dns_query(std::uint16_t id, std::string_view name, std::uint16_t type,
                                          std::uint16_t klass) {
  auto parsed = dns::DnsName::parse(name);
  if (!parsed) return std::nullopt;
  parsed->make_fqdn();
  dns::DnsMessage query;
  query.header.id = id;
  query.header.rd = true;
  query.questions.push_back({*std::move(parsed), type, klass});
  auto wire = dns::encode_dns_message(query);
  if (!wire) return std::nullopt;
  return *std::move(wire);
}

L3DnsMatch l3_dns_answer(std::span<const std::uint8_t> datagram, std::uint16_t id, bool want_ipv6) {
  const auto message = dns::decode_dns_message(datagram);
  if (!message || message->header.id != id || !message->header.qr) return L3DnsSkip{};
  const std::uint16_t rcode = message->full_rcode();
  if (rcode != dns::rcode::NOERROR && rcode != dns::rcode::NXDOMAIN) return L3DnsFailure{rcode};
  L3DnsAnswer answer;
  for (const auto& record : message->answers) {
    answer.ttl = std::min(answer.ttl.value_or(record.ttl), record.ttl);
    if (answer.address) continue;
    if (want_ipv6) {
      if (auto v6 = record.aaaa()) answer.address = session::IpAddr(*v6);
    } else if (auto v4 = record.a()) {
      answer.address = session::IpAddr(*v4);
    }
  }
  return answer;
}

}  // namespace vexo::engine::proxy::l3stack
