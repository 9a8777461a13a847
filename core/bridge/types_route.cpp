// The union codec of the direct-DNS status.
#include "core/bridge/types_route.hpp"

namespace vexo::bridge {

// Converts a DirectSource to and from a tag followed by at most one enumeration. Both directions
// test the same tags, so Custom is the tag alone, and a field the tag does not select keeps its
// default on reading.
DirectSource WireCodec<DirectSource>::read(WireReader& r) {
  DirectSource v;
  v.tag = static_cast<DirectSource::Tag>(r.read_tag("DirectSource", 3));
  if (v.tag == DirectSource::Tag::Network) v.kind = wire_read<NetworkKind>(r);
  if (v.tag == DirectSource::Tag::Fallback) v.reason = wire_read<FallbackReason>(r);
  return v;
}

void WireCodec<DirectSource>::write(WireWriter& w, const DirectSource& v) {
  w.write_tag(static_cast<std::int32_t>(v.tag));
  if (v.tag == DirectSource::Tag::Network) wire_write(w, v.kind);
  if (v.tag == DirectSource::Tag::Fallback) wire_write(w, v.reason);
}

}  // namespace vexo::bridge
