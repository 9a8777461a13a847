#pragma once
// The values of the automatic group's member lists that the other theme
// headers do not carry: BalancerMember, a url-test balancer's member as the
// screens show it (name, display label, server, type and a configuration
// holding only its proxy), generated from core/bridge/api_records.txt with
// the UI's copy. Included at the end of wire_types.hpp.

#include "core/bridge/wire_types.hpp"

#include "core/bridge/types_autostart.generated.hpp"
#include "core/bridge/types_autostart.wire.generated.hpp"
