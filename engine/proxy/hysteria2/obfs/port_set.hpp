#pragma once
// The server ports a hopping Hysteria2 client draws from: the "ports"
// option ("20000-20002,443") with the configured port as the fallback.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/hysteria2/obfs/environment.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // inclusive; below `first` the range holds no port
  bool operator==(const PortRange&) const = default;
};

struct PortSet {
  std::vector<std::uint16_t> singles;
  std::vector<PortRange> ranges;
  std::uint16_t fallback = 0;
  bool operator==(const PortSet&) const = default;
};

// Items split at ",", each trimmed: a port, or "first-last" taken as
// written (no trimming around the "-"; text after a second "-" is not
// read). The first bad item's error; an empty text gives no ports.
std::expected<PortSet, std::string> parse_hysteria2_ports(std::string_view text, std::uint16_t fallback);

// Every listed port equally likely (one listed twice twice as likely);
// the fallback when the set holds none.
std::uint16_t pick_port(const PortSet& ports, RandomSource& random);

}  // namespace vexo::engine::proxy::hysteria2::obfs
