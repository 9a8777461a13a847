/*
 * Stores networks by walking from node 0 along the address, four bits per step, and marking bits
 * in the last node reached. A lookup takes the same path and stops at the first marked bit or
 * missing child. IPv4 and IPv6 share the code but not the table, and lookups change nothing.
 */
#include "engine/common/ruleset/cidr_trie.hpp"

#include <limits>

namespace vexo::engine::ruleset {

namespace {

// The high half comes first: for the octet 0xab level 0 gives 0xa and level 1 gives 0xb.
std::uint8_t nibble(const std::uint8_t* octets, std::uint32_t level) {
  std::uint8_t byte = octets[level / 2];
  return level % 2 == 0 ? byte >> 4 : byte & 0x0f;
}

}  // namespace

CidrTrie::CidrTrie() = default;

bool CidrTrie::insert(const session::IpNetwork& network) {
  std::uint32_t width = network.v6 ? 128 : 32;
  // A longer prefix would make nibble() read past the family's octets.
  if (network.prefix > width) return false;
  return insert_into(network.v6 ? v6_ : v4_, network.octets.data(), network.prefix);
}

bool CidrTrie::insert_into(Table& table, const std::uint8_t* octets, std::uint32_t prefix) {
  // Has no nibble to mark, and prefix - 1 below would wrap around, so a flag stands for the whole
  // family.
  if (prefix == 0) {
    table.everything = true;
    return true;
  }
  // Full nibbles above the last level, then the last level's slots.
  std::uint32_t levels = (prefix - 1) / 4;
  std::uint32_t tail = prefix - levels * 4;  // 1..4 bits at the last level
  std::uint32_t node = 0;
  for (std::uint32_t level = 0; level < levels; ++level) {
    std::uint8_t n = nibble(octets, level);
    std::uint32_t next = table.nodes[node].children[n];
    if (next == 0) {
      if (table.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
      next = static_cast<std::uint32_t>(table.nodes.size());
      table.nodes.emplace_back();
      // Indexed afresh because emplace_back may have moved the nodes; a reference taken earlier
      // would dangle.
      table.nodes[node].children[n] = next;
    }
    node = next;
  }
  std::uint8_t first = nibble(octets, levels) & static_cast<std::uint8_t>(0xf0 >> tail);
  std::uint32_t span = 1u << (4 - tail);
  for (std::uint32_t slot = first; slot < first + span; ++slot) {
    table.nodes[node].covered |= static_cast<std::uint16_t>(1u << slot);
  }
  return true;
}

bool CidrTrie::lookup(const Table& table, const std::uint8_t* octets, std::uint32_t width) {
  if (table.everything) return true;
  std::uint32_t node = 0;
  for (std::uint32_t level = 0; level < width / 4; ++level) {
    const Node& n = table.nodes[node];
    std::uint8_t slot = nibble(octets, level);
    // Tested before descending, so a short prefix counts even where longer ones continue below it.
    if ((n.covered >> slot) & 1) return true;
    node = n.children[slot];
    if (node == 0) return false;
  }
  return false;
}

bool CidrTrie::contains_v4(const std::array<std::uint8_t, 4>& address) const { return lookup(v4_, address.data(), 32); }

bool CidrTrie::contains_v6(const std::array<std::uint8_t, 16>& address) const {
  return lookup(v6_, address.data(), 128);
}

bool CidrTrie::contains(const session::IpAddr& address) const {
  if (address.is_v4()) return contains_v4(address.to_v4().to_bytes());
  return contains_v6(address.to_v6().to_bytes());
}

}  // namespace vexo::engine::ruleset
