#pragma once
// The relay of one AnyTLS stream, the same on both sides: it carries the
// bytes between the TLS connection and an in-memory pipe whose other end
// the caller takes (the client's caller, or the inbound's dispatcher).
//
//   - towards the network: each read from the pipe (at most 16384 bytes)
//     goes out as one PSH, flushed whenever the pipe holds nothing more;
//     the pipe's end goes out as a FIN;
//   - from the network: PSH data on the stream goes into the pipe, a FIN
//     ends the pipe's writing side; other stream ids and unknown commands
//     are skipped; an alert ends everything.
//
// Each direction ends by itself, so either side may half-close and still
// get its answer; the relay (and with it the TLS connection) ends when both
// have, or at the first error or alert. When the caller drops its end, the
// direction from the network stops (nobody would read what it brings),
// while what the caller wrote before still goes out.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::anytls {

struct RelaySetup {
  // Which texts the relay logs with: the client's name its outbound's
  // name, the inbound's the client address.
  bool inbound = false;
  std::string label;
  std::uint32_t stream_id = kClientStreamId;
  // Handed to the pipe before anything read from the network (what the
  // inbound's first PSH carried behind the address).
  std::vector<std::uint8_t> first_bytes;
};

// Starts the relay's two tasks on `executor` (the connection's strand) and
// answers the caller's end of the pipe. `buffer` holds what was read from
// `tls` and not taken yet.
stream::ProxyStreamPtr start_relay(const boost::asio::any_io_executor& executor, stream::ProxyStreamPtr tls,
                                   ReadBuffer buffer, RelaySetup setup);

}  // namespace vexo::engine::proxy::anytls
