#pragma once
// The route set of one corporate connection: which networks and names go
// into its tunnel, which networks stay outside it, which name servers answer
// for it and whether it takes all traffic. The core builds it from what the
// gateway pushed, the profile and the local networks; the routing layer turns
// it into lookup tables. Two equal route sets are not handed over again.

#include <optional>
#include <string>
#include <vector>

#include "engine/session/ip_network.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::corporate {

struct CorpRouteSet {
  // Networks whose traffic goes into the tunnel; first occurrence kept.
  std::vector<session::IpNetwork> include{};
  // Networks that never go into the tunnel, also under all-traffic.
  std::vector<session::IpNetwork> exclude{};
  // Domains (with every name below them) resolved and carried by the tunnel,
  // in normal form (lower case, no outer dots).
  std::vector<std::string> domains;
  // The gateway's own registrable domain when claimed and not in `domains`.
  std::optional<std::string> extra_domain{};
  // The name servers the gateway pushed.
  std::vector<session::IpAddr> name_servers{};
  // 0.0.0.0/0 and ::/0 go to the tunnel, which is also the default for names
  // without a corporate domain.
  bool all_traffic = false;

  bool operator==(const CorpRouteSet&) const = default;
};

}  // namespace vexo::engine::corporate
