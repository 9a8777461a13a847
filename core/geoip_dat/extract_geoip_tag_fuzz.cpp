// libFuzzer target: the tag walk of a geoip.dat. The first byte chooses the
// tag (its length in the next bytes); the rest is the file. Every range
// given back is a network text with its host bits clear, each once, and
// the tag list made of them reads back with the same counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "core/geoip_dat/geoip_dat.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/rule_set/rule_set.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using vexo::engine::fuzz_support::check;

bool host_bits_clear(const vexo::core::records::IpNetwork& net) {
  const unsigned bytes = net.address.v6 ? 16 : 4;
  for (unsigned bit = net.prefix; bit < bytes * 8; ++bit) {
    if (net.address.bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t tag_len = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::string tag(reinterpret_cast<const char*>(data + 1), tag_len);
  const std::span<const std::uint8_t> file(data + 1 + tag_len, size - 1 - tag_len);
  auto found = vexo::core::geoip_dat::extract_geoip_tag(file, tag);
  if (!found) return 0;
  check(found->ranges.size() < vexo::core::geoip_dat::kMaxTagRanges);
  std::set<std::string> seen;
  for (const std::string& range : found->ranges) {
    auto net = vexo::core::records::parse_ip_network(range);
    check(net.has_value() && host_bits_clear(*net) && vexo::core::records::ip_network_text(*net) == range);
    check(seen.insert(range).second);
  }
  if (found->ranges.empty()) return 0;
  std::istringstream in(vexo::core::geoip_dat::tag_list_text(*found));
  auto header = vexo::rule_set::read_rule_set_header(in);
  check(header && header->rules == found->ranges.size() && header->dropped == found->dropped);
  return 0;
}
