// The union codecs of the tunnel handle's values.

#include "core/bridge/types_tunnel.hpp"

namespace vexo::bridge {

// Writes a ProxyGroupKind as its tag, followed by the type text only for Other, and reads it back
// by the same test, leaving field0 empty for the remaining kinds.
ProxyGroupKind WireCodec<ProxyGroupKind>::read(WireReader& r) {
  ProxyGroupKind v;
  v.tag = static_cast<ProxyGroupKind::Tag>(r.read_tag("ProxyGroupKind", 5));
  if (v.tag == ProxyGroupKind::Tag::Other) v.field0 = r.read_text();
  return v;
}

void WireCodec<ProxyGroupKind>::write(WireWriter& w, const ProxyGroupKind& v) {
  w.write_tag(static_cast<std::int32_t>(v.tag));
  if (v.tag == ProxyGroupKind::Tag::Other) w.write_text(v.field0);
}

}  // namespace vexo::bridge
