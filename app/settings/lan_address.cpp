#include "app/settings/lan_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <regex>

#include "platform/network_interfaces.hpp"

namespace vexo::app::settings {

namespace lan_address_detail {

constexpr std::array<std::string_view, 19> kVirtualPrefixes{
    "tun", "rmnet",     "ccmni", "pdp", "wwan",   "v4-",  "clat", "docker", "br-",   "virbr",
    "zt",  "tailscale", "utun",  "ppp", "bridge", "awdl", "llw",  "anpi",   "vmenet"};
constexpr std::array<std::string_view, 8> kVirtualParts{"vexowg",   "virtualbox",     "vmware",
                                                        "vmnet",    "vethernet (wsl", "vethernet (default switch)",
                                                        "zerotier", "hyper-v virtual"};
constexpr std::array<std::string_view, 7> kPhysicalPrefixes{"wlan", "eth", "en", "ap", "swlan", "wi-fi", "ethernet"};

bool startsWithAny(std::string_view name, auto const& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole decimal integer (an optional sign, then digits), as a dotted part.
std::optional<long long> decimalPart(std::string_view part) {
  if (part.empty()) return std::nullopt;
  long long value = 0;
  const char* first = part.data();
  const char* last = part.data() + part.size();
  if (*first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

bool linkLocalOrLoopback(const platform::IpBytes& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](auto v) { return v == 0; }) && b[15] == 1;
  return loopback || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string ipText(const platform::IpBytes& ip) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace lan_address_detail

namespace lad = lan_address_detail;

bool isVirtualInterfaceName(std::string_view lowerName) {
  static const std::regex loopback("^lo\\d*$");
  if (std::regex_match(lowerName.begin(), lowerName.end(), loopback)) return true;
  if (lowerName.starts_with("veth") && !lowerName.starts_with("vethernet")) return true;
  if (lad::startsWithAny(lowerName, lad::kVirtualPrefixes)) return true;
  return std::any_of(lad::kVirtualParts.begin(), lad::kVirtualParts.end(),
                     [&](std::string_view part) { return lowerName.find(part) != std::string_view::npos; });
}

int privateRangeRank(std::string_view address) {
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = address.find('.', start);
    auto part = lad::decimalPart(address.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return -1;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return -1;
  if (parts[0] == 192 && parts[1] == 168) return 3;
  if (parts[0] == 10) return 2;
  if (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) return 1;
  return -1;
}

std::optional<std::string> pickLanAddress(const std::vector<InterfaceAddress>& list) {
  const InterfaceAddress* best = nullptr;
  int bestRank = -1;
  int bestPhysical = 0;
  for (const InterfaceAddress& entry : list) {
    const std::string lower = lad::lowerAscii(entry.name);
    if (isVirtualInterfaceName(lower)) continue;
    const int rank = privateRangeRank(entry.address);
    if (rank < 0) continue;
    const int physical = lad::startsWithAny(std::string_view(lower), lad::kPhysicalPrefixes) ? 1 : 0;
    bool better = best == nullptr || rank > bestRank;
    if (!better && rank == bestRank) {
      better = physical > bestPhysical ||
               (physical == bestPhysical &&
                (entry.name < best->name || (entry.name == best->name && entry.address < best->address)));
    }
    if (better) {
      best = &entry;
      bestRank = rank;
      bestPhysical = physical;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->address;
}

std::vector<InterfaceAddress> listInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  auto adapters = platform::network_interfaces()->list_adapters();
  if (!adapters) return out;
  for (const platform::Adapter& adapter : *adapters) {
    for (const platform::AdapterAddress& a : adapter.addresses) {
      if (lad::linkLocalOrLoopback(a.address)) continue;
      std::string text = lad::ipText(a.address);
      if (!text.empty()) out.push_back({std::move(text), adapter.name});
    }
  }
  return out;
}

bridge::Future<std::optional<std::string>> lanAddressForSharing() {
  bridge::Promise<std::optional<std::string>> answer;
  answer.set_value(pickLanAddress(listInterfaceAddresses()));
  return answer.future();
}

}  // namespace vexo::app::settings
