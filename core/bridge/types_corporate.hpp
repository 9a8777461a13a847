#pragma once
// The wire forms of the corporate functions' results (corporate_values.hpp).
// Included at the end of wire_types.hpp: the generated records' field lists
// (types_corporate.wire.generated.hpp, below) and the WireCodec of each
// union the core keeps in its own form. The core only writes the unions
// that carry a CorpFailure; the others read back too.

#include "core/bridge/corporate_values.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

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

// `connected_since` and `session_deadline` are i64 on the wire, as the UI
// reads them (seconds, far below 2^63).
#include "core/bridge/types_corporate.wire.generated.hpp"
