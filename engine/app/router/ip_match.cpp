/*
 * Compares addresses with networks by their leading bits, either one network at a time or through
 * a table. The table keeps one hash map per distinct prefix length and family, keyed by the masked
 * network, so a lookup masks the address once per length and probes each map. Inserts come first,
 * then finish() sorts the number lists, and then lookups may run.
 */
#include "engine/app/router/ip_match.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cstring>

namespace vexo::engine::router {

namespace {

// Address octets in network order (IPv4 in the first four).
std::array<std::uint8_t, 16> octets_of(const session::IpAddr& address) {
  std::array<std::uint8_t, 16> out{};
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::memcpy(out.data(), b.data(), 4);
  } else {
    auto b = address.to_v6().to_bytes();
    std::memcpy(out.data(), b.data(), 16);
  }
  return out;
}

bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  // Returning here also keeps a /128 from reading octet 16, past the end of the arrays.
  if (rest == 0) return true;
  // For a /20, two whole octets are compared and the mask is 0xf0 for the third.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

session::IpAddr unmapped_ip(const session::IpAddr& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool network_contains(const session::IpNetwork& network, const session::IpAddr& address) {
  if (network.v6 != address.is_v6()) return false;
  auto octets = octets_of(address);
  return prefix_equal(network.octets.data(), octets.data(), network.prefix);
}

NetworkTable::Key NetworkTable::masked(const std::array<std::uint8_t, 16>& octets, bool v6, std::uint8_t prefix) {
  std::array<std::uint8_t, 16> m{};
  unsigned size = v6 ? 16 : 4;
  for (unsigned i = 0; i < size; ++i) {
    unsigned bit = i * 8;
    if (bit + 8 <= prefix) {
      m[i] = octets[i];
    } else if (bit < prefix) {
      m[i] = static_cast<std::uint8_t>(octets[i] & (0xff << (8 - (prefix - bit))));
    }
  }
  Key key;
  // The halves take the machine's byte order, which is harmless because keys are only hashed and
  // tested for equality.
  std::memcpy(&key.hi, m.data(), 8);
  std::memcpy(&key.lo, m.data() + 8, 8);
  return key;
}

void NetworkTable::insert(const session::IpNetwork& network, std::uint32_t number) {
  auto& levels = network.v6 ? v6_ : v4_;
  auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.prefix == network.prefix; });
  if (it == levels.end()) {
    levels.push_back(Level{network.prefix, {}});
    // push_back may have moved the levels, so the iterator is taken anew.
    it = levels.end() - 1;
  }
  // Networks that are equal after masking share one list, and each keeps its number.
  it->entries[masked(network.octets, network.v6, network.prefix)].push_back(number);
}

void NetworkTable::finish() {
  for (auto* levels : {&v4_, &v6_}) {
    for (Level& level : *levels) {
      for (auto& [key, numbers] : level.entries) std::sort(numbers.begin(), numbers.end());
    }
  }
}

// The hits point into the table, so they must not outlive it. An IPv4-mapped address counts as
// IPv6 here; pass it through unmapped_ip first to reach the IPv4 networks.
void NetworkTable::collect(const session::IpAddr& address, HitList& hits) const {
  const auto& levels = address.is_v6() ? v6_ : v4_;
  if (levels.empty()) return;
  auto octets = octets_of(address);
  for (const Level& level : levels) {
    auto it = level.entries.find(masked(octets, address.is_v6(), level.prefix));
    if (it != level.entries.end()) hits.push_back(&it->second);
  }
}

std::optional<std::uint32_t> NetworkTable::first_match(const session::IpAddr& address, std::uint32_t from) const {
  HitList hits;
  collect(address, hits);
  return first_at_least(hits, from);
}

}  // namespace vexo::engine::router
