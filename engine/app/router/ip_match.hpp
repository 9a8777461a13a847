#pragma once
// IP networks against addresses: one network, and a table of many networks
// that answers the first (lowest-numbered) network holding an address
// without trying them one by one.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/app/router/rule_index.hpp"
#include "engine/config/rules.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::router {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// reaches; any other address as it is. Rules compare this form, or
// "::ffff:127.0.0.1" would pass a rule written for 127.0.0.1.
session::IpAddr unmapped_ip(const session::IpAddr& address);

// Whether `address` lies in `network`; families never mix. Host bits kept
// in the network's text are ignored.
bool network_contains(const session::IpNetwork& network, const session::IpAddr& address);

class NetworkTable {
 public:
  // Entries are numbered by the caller; numbers need not be contiguous.
  void insert(const session::IpNetwork& network, std::uint32_t number);
  // Call once after the last insert.
  void finish();
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // The lists of the networks that hold `address`.
  void collect(const session::IpAddr& address, HitList& hits) const;
  // The smallest number at least `from` whose network holds `address`.
  std::optional<std::uint32_t> first_match(const session::IpAddr& address, std::uint32_t from) const;

 private:
  struct Key {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(k.hi * 0x9e3779b97f4a7c15ULL ^ (k.lo + 0x632be59bd9b4e019ULL + (k.hi << 6)));
    }
  };
  struct Level {
    std::uint8_t prefix = 0;
    std::unordered_map<Key, RuleNumbers, KeyHash> entries;
  };
  static Key masked(const std::array<std::uint8_t, 16>& octets, bool v6, std::uint8_t prefix);

  std::vector<Level> v4_;
  std::vector<Level> v6_;
};

}  // namespace vexo::engine::router
