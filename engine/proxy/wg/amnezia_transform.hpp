#pragma once
// AmneziaWG's rewriting of WireGuard messages on the wire: random padding in
// front, the message header replaced by a value of a configured range (with
// the handshake MAC1 made to match), an optional ChaCha20 mask over the
// header and random trailers behind control messages; the receiving side
// recognises the four message kinds by size and header value and restores
// the standard message. The WireGuard core only ever sees standard messages.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/proxy/wg/amnezia_settings.hpp"

namespace vexo::engine::proxy::wg {

// Writes the datagram for one standard message into `datagram` (replacing
// what it held; its capacity is kept, so a reused buffer allocates once). A
// handshake initiation picks new header values for all four types.
void amnezia_transform_outgoing(AmneziaSettings& settings, std::span<const std::uint8_t> message,
                                std::vector<std::uint8_t>& datagram);
std::vector<std::uint8_t> amnezia_transform_outgoing(AmneziaSettings& settings, std::span<const std::uint8_t> message);

// Whether `datagram` is one of the four message kinds; if so it now holds
// the standard message, otherwise it is unchanged (junk). A handshake
// message counts only when its MAC1 is right for this end, over the header
// as it arrived or over the standard one: without that check the MAC1
// rewritten here would let anything of the right size and header value
// through to the core, and a candidate refused so leaves the later kinds
// to try. With `data_only` only the transport-data kind is tried.
bool amnezia_transform_incoming(const AmneziaSettings& settings, std::vector<std::uint8_t>& datagram, bool data_only);

// The junk datagrams that go before one handshake initiation.
std::vector<std::vector<std::uint8_t>> amnezia_junk_packets(const AmneziaSettings& settings);

}  // namespace vexo::engine::proxy::wg
