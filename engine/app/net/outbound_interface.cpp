#include "engine/app/net/outbound_interface.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/config/tun_config.hpp"

namespace vexo::engine::net {
namespace {

constexpr log::Logger kLog("vexo_wg_core::net");

using V6 = std::array<std::uint8_t, 16>;

std::mutex g_tun_mutex;
std::string g_tun_adapter(config::kDefaultTunDevice);
// The names the engine's adapter had before a reload renamed it: the old
// adapter may still be up (it goes only once the new one runs, or not at
// all when it is not ours to remove), so those stay excluded too.
std::vector<std::string> g_former_tun_adapters;

// Whether the first `bits` bits of `addr` equal those of `prefix`.
bool in_prefix(const V6& addr, const V6& prefix, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    auto mask = static_cast<std::uint8_t>(0x80U >> (i % 8));
    if ((addr[i / 8] & mask) != (prefix[i / 8] & mask)) return false;
  }
  return true;
}

V6 v6(std::initializer_list<std::uint16_t> groups) {
  V6 out{};
  std::size_t i = 0;
  for (auto g : groups) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return out;
}

bool is_unspecified(const V6& a) { return a == V6{}; }
bool is_loopback(const V6& a) { return a == v6({0, 0, 0, 0, 0, 0, 0, 1}); }

std::string ip_text(const std::uint8_t* bytes, bool is_v6) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

std::string address_text(const platform::AdapterAddress& a) {
  std::string out = ip_text(a.address.bytes.data(), a.address.v6);
  if (a.netmask) out += " mask " + ip_text(a.netmask->bytes.data(), a.netmask->v6);
  if (a.broadcast) out += " brd " + ip_text(a.broadcast->bytes.data(), a.broadcast->v6);
  return out;
}

// The first preference entry the name contains; past the table when none.
std::size_t preference_rank(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kInterfacePreference); ++i) {
    if (name.find(kInterfacePreference[i]) != std::string_view::npos) return i;
  }
  return std::size(kInterfacePreference);
}

bool comes_before(const OutboundInterface& a, const OutboundInterface& b) {
  if (a.ipv6 && !b.ipv6) return true;
  if (a.ipv6 && b.ipv6) {
    bool ga = is_global_unicast_v6(*a.ipv6), gb = is_global_unicast_v6(*b.ipv6);
    if (ga != gb) return ga;
  }
  if (!a.ipv6 && b.ipv6) return false;
  return preference_rank(a.name) < preference_rank(b.name);
}

std::string list_text(const std::vector<OutboundInterface>& list) {
  std::string out = "[";
  for (const auto& iface : list) out += (out.size() > 1 ? ", " : "") + interface_text(iface);
  return out + "]";
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

OutboundInterfaceSlot DEFAULT_OUTBOUND_INTERFACE;
SoMarkSlot TUN_SO_MARK;

std::string tun_adapter_name() {
  std::lock_guard lock(g_tun_mutex);
  return g_tun_adapter;
}

void set_tun_adapter_name(std::string name) {
  std::lock_guard lock(g_tun_mutex);
  if (name == g_tun_adapter) return;
  std::erase(g_former_tun_adapters, name);
  if (std::find(g_former_tun_adapters.begin(), g_former_tun_adapters.end(), g_tun_adapter) ==
      g_former_tun_adapters.end()) {
    g_former_tun_adapters.push_back(std::move(g_tun_adapter));
  }
  g_tun_adapter = std::move(name);
}

std::vector<std::string> tun_adapter_names() {
  std::lock_guard lock(g_tun_mutex);
  std::vector<std::string> names{g_tun_adapter};
  names.insert(names.end(), g_former_tun_adapters.begin(), g_former_tun_adapters.end());
  return names;
}

void reset_tun_adapter_names() {
  std::lock_guard lock(g_tun_mutex);
  g_tun_adapter = std::string(config::kDefaultTunDevice);
  g_former_tun_adapters.clear();
}

bool is_usable_v4(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  return a != std::array<std::uint8_t, 4>{};
}

bool is_unique_local_v6(const V6& a) { return (a[0] & 0xFE) == 0xFC; }

bool is_globally_reachable_v6(const V6& a) {
  if (is_unspecified(a) || is_loopback(a)) return false;
  if (in_prefix(a, v6({0, 0, 0, 0, 0, 0xFFFF}), 96)) return false;
  if (in_prefix(a, v6({0x64, 0xFF9B, 1}), 48)) return false;
  if (in_prefix(a, v6({0x100}), 64)) return false;
  if (in_prefix(a, v6({0x2001}), 23)) {
    bool reachable = a == v6({0x2001, 1, 0, 0, 0, 0, 0, 1}) || a == v6({0x2001, 1, 0, 0, 0, 0, 0, 2}) ||
                     in_prefix(a, v6({0x2001, 3}), 32) || in_prefix(a, v6({0x2001, 4, 0x112}), 48);
    // 2001:20::/28 to 2001:30::/28 (ORCHIDv2 and the drone range).
    std::uint16_t second = static_cast<std::uint16_t>((a[2] << 8) | a[3]);
    if (second >= 0x20 && second <= 0x3F) reachable = true;
    if (!reachable) return false;
  }
  if (in_prefix(a, v6({0x2001, 0xDB8}), 32)) return false;
  if (in_prefix(a, v6({0x2002}), 16)) return false;
  if (in_prefix(a, v6({0x3FFF}), 20)) return false;
  if (in_prefix(a, v6({0x5F00}), 16)) return false;
  if (in_prefix(a, v6({0xFE80}), 10)) return false;
  return !is_unique_local_v6(a);
}

bool is_global_unicast_v6(const V6& a) {
  if (a[0] == 0xFF || is_unspecified(a) || is_loopback(a) || is_unique_local_v6(a)) return false;
  if (in_prefix(a, v6({0xFE80}), 10)) return false;
  if (in_prefix(a, v6({0x2001, 0xDB8}), 32) || in_prefix(a, v6({0x3FFF}), 20)) return false;
  if (in_prefix(a, v6({0x2001, 2, 0}), 48)) return false;
  return true;
}

OutboundInterface build_outbound_interface(const platform::Adapter& adapter) {
  OutboundInterface out;
  out.name = adapter.name;
  out.mac = adapter.mac;
  out.index = adapter.index;
  bool have_v4 = false, have_v6 = false;
  for (const auto& entry : adapter.addresses) {
    if (have_v4 && have_v6) break;
    kLog.trace("inspect interface address: {} on {}", address_text(entry), adapter.name);
    if (!entry.address.v6) {
      if (have_v4 || !is_usable_v4(entry.address.v4())) continue;
      have_v4 = true;
      out.ipv4 = entry.address.v4();
      if (entry.netmask && !entry.netmask->v6) out.netmask = entry.netmask->v4();
      if (entry.broadcast && !entry.broadcast->v6) out.broadcast = entry.broadcast->v4();
    } else {
      const V6& a = entry.address.bytes;
      if (have_v6 || !(is_unique_local_v6(a) || is_globally_reachable_v6(a))) continue;
      have_v6 = true;
      out.ipv6 = a;
      if (entry.netmask && entry.netmask->v6) out.netmask_v6 = entry.netmask->bytes;
      if (entry.broadcast && entry.broadcast->v6) out.broadcast_v6 = entry.broadcast->bytes;
    }
  }
  return out;
}

std::vector<OutboundInterface> sorted_outbound_interfaces(const std::vector<platform::Adapter>& adapters,
                                                          const std::vector<platform::DefaultRoute>& routes,
                                                          std::string_view tun_adapter) {
  std::vector<std::string> excluded;
  if (!tun_adapter.empty()) excluded.emplace_back(tun_adapter);
  return sorted_outbound_interfaces(adapters, routes, excluded);
}

std::vector<OutboundInterface> sorted_outbound_interfaces(const std::vector<platform::Adapter>& adapters,
                                                          const std::vector<platform::DefaultRoute>& routes,
                                                          const std::vector<std::string>& tun_adapters) {
  // System order: adapters with a default route first, by route order.
  auto route_rank = [&](std::uint32_t index) {
    auto it = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.index == index; });
    return static_cast<std::size_t>(it - routes.begin());
  };
  std::vector<const platform::Adapter*> ordered;
  for (const auto& a : adapters) ordered.push_back(&a);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto* a, const auto* b) { return route_rank(a->index) < route_rank(b->index); });

  std::vector<OutboundInterface> kept;
  for (const auto* adapter : ordered) {
    if (adapter->name.find("tun") != std::string::npos) continue;
    if (std::find(tun_adapters.begin(), tun_adapters.end(), adapter->name) != tun_adapters.end()) continue;
    auto iface = build_outbound_interface(*adapter);
    if (!iface.ipv4 && !iface.ipv6) continue;
    kept.push_back(std::move(iface));
  }
  std::stable_sort(kept.begin(), kept.end(), comes_before);
  return kept;
}

std::optional<OutboundInterface> sort_outbound_interfaces() {
  auto start = std::chrono::steady_clock::now();
  auto service = platform::network_interfaces();
  auto adapters = service->list_adapters();
  if (!adapters) {
    kLog.debug("cannot read the adapter list: {}", adapters.error().text);
    return std::nullopt;
  }
  // Without the routes the adapters keep their listed order.
  auto routes = service->default_routes();
  auto sorted = sorted_outbound_interfaces(*adapters, routes ? *routes : std::vector<platform::DefaultRoute>{},
                                           tun_adapter_names());
  kLog.trace("sorted outbound interfaces: {}, took: {}ms", list_text(sorted), elapsed_ms(start));
  if (sorted.empty()) return std::nullopt;
  return std::move(sorted.front());
}

std::optional<OutboundInterface> get_interface_by_name(std::string_view name) {
  auto start = std::chrono::steady_clock::now();
  auto adapters = platform::network_interfaces()->list_adapters();
  if (!adapters) return std::nullopt;
  std::optional<OutboundInterface> found;
  for (const auto& adapter : *adapters) {
    if (adapter.name == name) {
      found = build_outbound_interface(adapter);
      break;
    }
  }
  kLog.trace("found interface by name: {}, took: {}ms", found ? "Some(" + interface_text(*found) + ")" : "None",
             elapsed_ms(start));
  return found;
}

std::string interface_text(const OutboundInterface& iface) {
  std::string out = fmt::format("{} (index {}", iface.name, iface.index);
  if (iface.ipv4) out += ", v4 " + ip_text(iface.ipv4->data(), false);
  if (iface.ipv6) out += ", v6 " + ip_text(iface.ipv6->data(), true);
  if (iface.mac) out += ", mac " + *iface.mac;
  return out + ")";
}

}  // namespace vexo::engine::net
