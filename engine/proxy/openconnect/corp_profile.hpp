#pragma once
// The settings of one corporate connection as the engine side reads them.
// The core's bridge record (core/bridge/api_types.hpp) converts to this
// one field by field; the engine never includes the core.
//
// The password is a secret: the debug form names only whether it is
// there; the CA text shows by its length.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vexo::engine::proxy::openconnect {

// What the tunnel carries: everything, or the private networks and the
// company's domains. Same numbers as the bridge's enumeration.
enum class CorpAllTraffic : std::uint8_t { PrivateAndCompanyDomain = 0, Everything = 1 };

struct CorpProfile {
  std::string id;
  std::string name;
  std::string server_url;
  std::string username;
  std::optional<std::string> group;
  std::optional<std::string> password;  // never stored by the core
  std::vector<std::string> user_nets;
  std::vector<std::string> user_domains;
  bool allow_local_lan = true;
  CorpAllTraffic all_traffic = CorpAllTraffic::PrivateAndCompanyDomain;
  bool via_main_vpn = false;
  std::uint32_t reconnect_timeout_secs = 300;
  std::optional<std::string> server_pin;
  std::optional<std::string> ca_pem;
  std::optional<std::string> user_agent;
  bool tls_only = false;
  bool claim_gateway_domain = true;

  bool operator==(const CorpProfile&) const = default;

  // "CorpProfile { id: ..., password: <redacted>, ... }": every field in
  // order; the password shows as <redacted> or None, the CA text only by
  // its length, the server address without its query.
  std::string debug_text() const;
};

// GoogleTest and log fields print the redacted form.
std::ostream& operator<<(std::ostream& out, const CorpProfile& profile);

}  // namespace vexo::engine::proxy::openconnect
