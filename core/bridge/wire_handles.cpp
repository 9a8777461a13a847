// The two argument kinds that reach into the bridge runtime (stream sinks
// and live handles), kept apart from the plain codecs so that those link
// without the runtime.

#include <memory>

#include "core/bridge/handle_registry.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

ItemSinkPtr WireCodec<ItemSinkPtr>::read(WireReader& r) {
  const std::string text = r.read_text();
  return std::make_shared<ItemSink>(parse_stream_port(text));
}

HandleRef WireCodec<HandleRef>::read(WireReader& r) { return take_handle_argument(r.read_u64()); }

void WireCodec<HandleRef>::write(WireWriter& w, const HandleRef& v) { register_handle(v, w); }

}  // namespace vexo::bridge
