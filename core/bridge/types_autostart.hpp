#pragma once
// The values of the automatic group's member lists that the other theme
// headers do not carry: a balancer's members as the screens show them.
// Included at the end of wire_types.hpp.

#include <string>

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

// One member of a url-test balancer: its name, display label, server, type
// and a configuration holding only its proxy.
struct BalancerMember {
  std::string name;
  std::string label;
  std::string server;
  std::string type;
  std::string config;
  bool operator==(const BalancerMember&) const = default;
};

VEXO_WIRE_FIELDS(BalancerMember, &BalancerMember::name, &BalancerMember::label, &BalancerMember::server,
                 &BalancerMember::type, &BalancerMember::config);

}  // namespace vexo::bridge
