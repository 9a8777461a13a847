#include "core/doh/dns_rules.hpp"

#include <algorithm>
#include <array>

namespace vexo::core::doh {

namespace dns = engine::dns;
namespace ip = boost::asio::ip;

std::uint16_t record_type(Family family) { return family == Family::V4 ? dns::rtype::A : dns::rtype::AAAA; }

bool in_family(const Address& address, Family family) {
  return family == Family::V4 ? address.is_v4() : address.is_v6();
}

LookupError timed_out_error() { return LookupError{LookupErrorKind::TimedOut, "the lookup timed out", 0}; }

std::expected<DnsQuery, LookupError> make_query(std::string_view name, Family family, std::uint16_t id) {
  auto invalid = [] { return std::unexpected(LookupError{LookupErrorKind::InvalidName, "not a DNS name", 0}); };
  auto parsed = dns::DnsName::parse(name);
  if (!parsed || parsed->is_root()) return invalid();
  parsed->make_fqdn();
  DnsQuery query;
  query.id = id;
  query.question = dns::DnsQuestion{std::move(*parsed), record_type(family), dns::rclass::IN};
  dns::DnsMessage message;
  message.header.id = id;
  message.header.rd = true;
  message.questions.push_back(query.question);
  auto wire = dns::encode_dns_message(message);
  if (!wire) return invalid();
  query.wire = std::move(*wire);
  return query;
}

std::optional<LookupResult> answer_to(const dns::DnsMessage& message, const DnsQuery& query) {
  if (!message.header.qr || message.header.id != query.id) return std::nullopt;
  for (const auto& question : message.questions) {
    if (!(question == query.question)) return std::nullopt;
  }
  const std::uint16_t rcode = message.full_rcode();
  if (rcode == dns::rcode::NXDOMAIN) return LookupResult{};
  if (rcode != dns::rcode::NOERROR) {
    return LookupResult(std::unexpected(LookupError{
        LookupErrorKind::ResponseCode, "the server answered with response code " + std::to_string(rcode), rcode}));
  }
  std::vector<Address> addresses;
  // A cut answer is not retried over TCP: it counts as empty.
  if (message.header.tc) return addresses;
  for (const auto& record : message.answers) {
    if (record.type != query.question.type) continue;
    if (record.type == dns::rtype::A) {
      if (auto a = record.a()) addresses.emplace_back(*a);
    } else if (auto aaaa = record.aaaa()) {
      addresses.emplace_back(*aaaa);
    }
  }
  return addresses;
}

namespace {

struct V4Range {
  std::array<std::uint8_t, 4> base;
  unsigned prefix;
};

struct V6Range {
  std::array<std::uint8_t, 16> base;
  unsigned prefix;
};

template <std::size_t N>
bool holds(const std::array<std::uint8_t, N>& base, unsigned prefix, const std::array<std::uint8_t, N>& bytes) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (base[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

constexpr V4Range kLocalV4[] = {
    {{127, 0, 0, 0}, 8},    {{10, 0, 0, 0}, 8},    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16}, {{100, 64, 0, 0}, 10}, {{169, 254, 0, 0}, 16},
};
constexpr V4Range kThisNetwork{{0, 0, 0, 0}, 8};
constexpr V4Range kFakeIp{{198, 18, 0, 0}, 15};

constexpr V6Range kLoopbackV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
constexpr V6Range kUnspecifiedV6{{}, 128};
constexpr V6Range kUniqueLocal{{0xfc}, 7};
constexpr V6Range kLinkLocal{{0xfe, 0x80}, 10};

// The IPv4 address an address stands for, an IPv4-mapped one included.
std::optional<ip::address_v4> as_v4(const Address& address) {
  if (address.is_v4()) return address.to_v4();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return std::nullopt;
}

bool in_any(const ip::address_v4& v4, std::initializer_list<V4Range> ranges) {
  const auto bytes = v4.to_bytes();
  return std::any_of(ranges.begin(), ranges.end(), [&](const V4Range& r) { return holds(r.base, r.prefix, bytes); });
}

bool is_local_v4(const ip::address_v4& v4) {
  const auto bytes = v4.to_bytes();
  return std::any_of(std::begin(kLocalV4), std::end(kLocalV4),
                     [&](const V4Range& r) { return holds(r.base, r.prefix, bytes); });
}

bool is_local_v6(const ip::address_v6& v6) {
  const auto bytes = v6.to_bytes();
  for (const V6Range* r : {&kLoopbackV6, &kUniqueLocal, &kLinkLocal}) {
    if (holds(r->base, r->prefix, bytes)) return true;
  }
  return false;
}

}  // namespace

bool is_local_address(const Address& address) {
  if (auto v4 = as_v4(address)) return is_local_v4(*v4);
  return is_local_v6(address.to_v6());
}

bool is_unusable_doh_address(const Address& address) {
  if (auto v4 = as_v4(address)) return is_local_v4(*v4) || in_any(*v4, {kThisNetwork});
  const auto v6 = address.to_v6();
  return is_local_v6(v6) || holds(kUnspecifiedV6.base, kUnspecifiedV6.prefix, v6.to_bytes());
}

bool is_fake_ip_address(const Address& address) {
  auto v4 = as_v4(address);
  return v4 && in_any(*v4, {kFakeIp});
}

}  // namespace vexo::core::doh
