#pragma once
// Packet bridges: devices that another part of the process supplies in
// place of a TUN adapter, named by a "packet-bridge://key" device id. The
// registry is process-wide; nothing in the engine registers a bridge, so such
// an id fails unless an embedder (or a test) has put one in.

#include <memory>
#include <optional>
#include <string>

#include "engine/proxy/tun/packet_io.hpp"

namespace vexo::engine::proxy::tun {

struct PacketBridge {
  // Inbound IP packets, one whole packet per item.
  std::shared_ptr<PacketReader> source;
  // Outbound IP packets of the same form.
  std::shared_ptr<PacketWriter> sink;
};

// A bridge over two packet queues: `inbound` feeds the source (its close
// ends the source), `outbound` takes what the sink writes (a closed queue
// fails the write with broken pipe).
PacketBridge make_queue_packet_bridge(ipstack::PacketQueuePtr inbound, ipstack::PacketQueuePtr outbound);

// Keyed by the text after "packet-bridge://"; a second register replaces.
void register_packet_bridge(const std::string& key, PacketBridge bridge);
void unregister_packet_bridge(const std::string& key);
std::optional<PacketBridge> find_packet_bridge(const std::string& key);

}  // namespace vexo::engine::proxy::tun
