#pragma once
// The wire forms of the corporate functions' results (corporate_values.hpp).
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), each union with its WireCodec. The core only
// writes the unions that carry a CorpFailure; the others read back too.

#include "core/bridge/corporate_values.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

template <>
struct WireEnum<CorpTlsReason> {
  static constexpr std::string_view name = "CorpTlsReason";
  static constexpr std::int32_t count = 4;
};

// `figure` and `session_until` are i64 on the wire: the same eight bytes as
// the u64 counts the manager keeps (seconds, far below 2^63).
VEXO_WIRE_FIELDS(CorpConnectedInfo, &CorpConnectedInfo::address, &CorpConnectedInfo::gateway_networks,
                 &CorpConnectedInfo::user_networks, &CorpConnectedInfo::gateway_domains,
                 &CorpConnectedInfo::user_domains, &CorpConnectedInfo::claimed_domain,
                 &CorpConnectedInfo::name_servers, &CorpConnectedInfo::local_networks,
                 &CorpConnectedInfo::no_split_include, &CorpConnectedInfo::all_traffic, &CorpConnectedInfo::ipv6,
                 &CorpConnectedInfo::connected_since, &CorpConnectedInfo::session_deadline);
VEXO_WIRE_FIELDS(CorpSelectOption, &CorpSelectOption::value, &CorpSelectOption::label);
VEXO_WIRE_FIELDS(CorpFormField, &CorpFormField::name, &CorpFormField::label, &CorpFormField::kind,
                 &CorpFormField::value);
VEXO_WIRE_FIELDS(CorpLoginForm, &CorpLoginForm::title, &CorpLoginForm::message, &CorpLoginForm::error,
                 &CorpLoginForm::fields);
VEXO_WIRE_FIELDS(CorpStats, &CorpStats::rx_bytes, &CorpStats::tx_bytes, &CorpStats::channel);
VEXO_WIRE_FIELDS(CorpEvent, &CorpEvent::id, &CorpEvent::state);

template <>
struct WireCodec<CorpFieldKind> {
  static CorpFieldKind read(WireReader& r);
  static void write(WireWriter& w, const CorpFieldKind& v);
};
template <>
struct WireCodec<CorpChannel> {
  static CorpChannel read(WireReader& r);
  static void write(WireWriter& w, const CorpChannel& v);
};
template <>
struct WireCodec<CorpLoginStep> {
  static CorpLoginStep read(WireReader& r);
  static void write(WireWriter& w, const CorpLoginStep& v);
};
template <>
struct WireCodec<CorpState> {
  static void write(WireWriter& w, const CorpState& v);  // tag 0..5, then its payload
};

}  // namespace vexo::bridge
