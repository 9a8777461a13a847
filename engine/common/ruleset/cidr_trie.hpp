#pragma once
// A membership table of IPv4 and IPv6 networks: true for an address that
// any stored network contains. Each family is a prefix table that descends
// 4 bits per level; a prefix whose length is not a multiple of 4 marks
// the 2, 4 or 8 slots of its last level that it covers.

#include <array>
#include <cstdint>
#include <vector>

#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::ruleset {

// Nodes a prefix asks of the table: one per level it descends.
constexpr std::uint64_t cidr_node_need(std::uint32_t prefix_length) { return (prefix_length + 3) / 4; }

class CidrTrie {
 public:
  CidrTrie();

  // Stores the network with its host bits cleared. False when the prefix
  // is longer than the family's width or the table is full.
  bool insert(const session::IpNetwork& network);

  bool contains_v4(const std::array<std::uint8_t, 4>& address) const;
  bool contains_v6(const std::array<std::uint8_t, 16>& address) const;
  // By the address's own family (an IPv4-mapped IPv6 address is IPv6).
  bool contains(const session::IpAddr& address) const;

  std::size_t node_count() const { return v4_.nodes.size() + v6_.nodes.size(); }

 private:
  struct Node {
    // 0: no child (node 0 is the root, never a child).
    std::array<std::uint32_t, 16> children{};
    // Bit i: every address whose nibble at this level is i is a member.
    std::uint16_t covered = 0;
  };
  struct Table {
    std::vector<Node> nodes{Node{}};
    bool everything = false;
  };

  static bool insert_into(Table& table, const std::uint8_t* octets, std::uint32_t prefix);
  static bool lookup(const Table& table, const std::uint8_t* octets, std::uint32_t width);

  Table v4_;
  Table v6_;
};

}  // namespace vexo::engine::ruleset
