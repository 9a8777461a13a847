#include "engine/proxy/hysteria2/obfs/port_set.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/encoding/text.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

std::expected<std::uint16_t, std::string> port_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty port number"));
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (ec == std::errc::result_out_of_range) return std::unexpected(fmt::format("port number {} is above 65535", text));
  if (ec != std::errc() || ptr != end) return std::unexpected(fmt::format("invalid port number \"{}\"", text));
  return port;
}

std::uint64_t range_size(const PortRange& r) { return r.first > r.last ? 0 : std::uint64_t{r.last} - r.first + 1; }

}  // namespace

std::expected<PortSet, std::string> parse_hysteria2_ports(std::string_view text, std::uint16_t fallback) {
  PortSet set{.singles = {}, .ranges = {}, .fallback = fallback};
  if (text.empty()) return set;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto item = encoding::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (const auto dash = item.find('-'); dash != std::string_view::npos) {
      const auto rest = item.substr(dash + 1);
      const auto first = port_number(item.substr(0, dash));
      if (!first) return std::unexpected(first.error());
      const auto last = port_number(rest.substr(0, rest.find('-')));
      if (!last) return std::unexpected(last.error());
      set.ranges.push_back(PortRange{.first = *first, .last = *last});
    } else {
      const auto port = port_number(item);
      if (!port) return std::unexpected(port.error());
      set.singles.push_back(*port);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

std::uint16_t pick_port(const PortSet& ports, RandomSource& random) {
  std::uint64_t total = ports.singles.size();
  for (const auto& r : ports.ranges) total += range_size(r);
  if (total == 0) return ports.fallback;
  std::uint64_t k = random.uniform(total - 1);
  if (k < ports.singles.size()) return ports.singles[k];
  k -= ports.singles.size();
  for (const auto& r : ports.ranges) {
    const auto n = range_size(r);
    if (k < n) return static_cast<std::uint16_t>(r.first + k);
    k -= n;
  }
  return ports.fallback;  // not reached: k < total
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
