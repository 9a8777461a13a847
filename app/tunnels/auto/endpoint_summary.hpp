#pragma once
// The one-line technical summary of a saved tunnel, read from its stored
// configuration text without a YAML parser and without the core: a
// WireGuard text by its MTU line, a Clash text by the first proxy of its
// "proxies:" block in the layout the core writes. Anything else gives the
// empty summary.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

struct EndpointSummary {
  std::optional<std::string> cipher;
  // The server host; withCountry replaces it by the country label.
  std::optional<std::string> location;
  std::optional<std::int64_t> mtu;
  std::optional<std::string> protocolLabel;
  std::optional<std::int64_t> port;
  std::optional<std::string> flag;
  bool operator==(const EndpointSummary&) const = default;
};
// The name the tunnel list and home card know it by.
using ConnectionSummary = EndpointSummary;

// The keys and values of the first proxy under "proxies:" as one flat map
// (keys of nested mappings land in it too, later lines win); none when the
// text has no such proxy.
std::optional<std::map<std::string, std::string>> parseFirstClashProxy(std::string_view yaml);
// The text between a matching pair of single or double quotes; else as is.
std::string stripMatchingQuotes(std::string_view text);
// A YAML scalar as the core writes it: trimmed; '...' with every "''" read
// as "'"; "..." with a backslash before a double quote or a backslash
// dropped; anything else as trimmed. The group members of the automatic
// group ("clashGroupMembers" in auto_group_model.hpp) are read with it.
std::string unquoteYamlScalar(std::string_view text);
// "AmneziaWG", a vless network's label ("XHTTP", "gRPC", "WS",
// "HTTPUpgrade", "H2") or "REALITY", else the "type"; none without one.
std::optional<std::string> clashProtocolLabel(const std::map<std::string, std::string>& proxy);
// The host of a WireGuard endpoint text ("[::1]:51820" -> "::1",
// "vpn.example.com:51820" -> "vpn.example.com").
std::optional<std::string> endpointHost(const std::optional<std::string>& endpoint);
// The first "MTU = <digits>" line, case ignored.
std::optional<std::int64_t> wireGuardMtu(std::string_view text);
// WireGuard: cipher, host of previewEndpoint and the MTU (1420 without a
// line); Clash: cipher, server, port and protocol label of the first proxy.
EndpointSummary clashProxySummary(const ZaviraEntry& entry, const std::optional<std::string>& text);

}  // namespace vexo::app::tunnels
