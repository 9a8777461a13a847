// Hostile route tables against the other-VPN reader. It must never crash
// and must hold its rules: every answer is a VPN interface name without
// blanks, named once, found in the table, and the same answer twice.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shell/other_vpn_hold.hpp"

namespace {

void requireVpnRoutes(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const auto names = vexo::app::shell::parseVpnDefaultRoutes(table);
  for (auto it = names.begin(); it != names.end(); ++it) {
    const std::string& n = *it;
    requireVpnRoutes(n.starts_with("utun") || n.starts_with("ipsec") || n.starts_with("ppp"));
    requireVpnRoutes(n.find_first_of(" \t\r\n\v\f") == std::string::npos);
    requireVpnRoutes(table.find(n) != std::string_view::npos);
    requireVpnRoutes(std::find(std::next(it), names.end(), n) == names.end());
  }
  requireVpnRoutes(vexo::app::shell::parseVpnDefaultRoutes(table) == names);
  return 0;
}
