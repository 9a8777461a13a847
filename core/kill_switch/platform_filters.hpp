#pragma once
// The kill switch's filter specs in the platform's form: layers map one to
// one, IPv4 networks become host-order address and mask.

#include "core/records/kill_switch_filters.hpp"
#include "platform/packet_filter.hpp"

namespace vexo::core::kill_switch {

platform::PacketFilterLayer packet_filter_layer(records::FilterLayer layer);
platform::PacketFilterCondition packet_filter_condition(const records::FilterCondition& condition);
platform::PacketFilterSpec packet_filter_spec(const records::KillSwitchFilterSpec& spec);

}  // namespace vexo::core::kill_switch
