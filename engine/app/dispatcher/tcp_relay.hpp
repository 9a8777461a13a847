#pragma once
// copy_bidirectional: the relay between a client stream and the stream an
// outbound opened. Each direction has one buffer of its own; bytes go from
// that buffer straight into the destination's write, with no further copy.
// A direction holds `buffer_size` bytes only while data streams through it
// (its idle read waits on a small area), and gathers what its source
// already holds into one write, flushed once nothing more is waiting.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "engine/app/dispatcher/udp_clock.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::dispatcher {

struct RelayLimits {
  // Once one direction has ended, how long the other may still run
  // without moving a byte.
  std::chrono::milliseconds local_to_remote{std::chrono::seconds(10)};
  std::chrono::milliseconds remote_to_local{std::chrono::seconds(10)};
  // Both directions end after this long without a byte moving either way.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // The clock these limits are measured on; nullptr: the steady clock.
  UdpClockPtr clock;
};

struct RelayTotals {
  std::uint64_t up = 0;    // local to remote
  std::uint64_t down = 0;  // remote to local
  bool operator==(const RelayTotals&) const = default;
};

// Where a relay error arose: carrying bytes local to remote (including the
// remote's final shutdown), remote to local (including the local's final
// shutdown), or before anything moved.
enum class RelaySide : std::uint8_t { Local, Remote, Other };

struct RelayError {
  RelaySide side = RelaySide::Other;
  session::IoError error;
};

// Relays both directions at once until both have ended. At a source's end
// of stream the destination is flushed and its sending side shut down. A
// direction cut short by its limit or by the idle limit is ended the same
// way. The first error ends the relay. A buffer size of 0 fails with side
// Other.
boost::asio::awaitable<std::expected<RelayTotals, RelayError>> copy_bidirectional(stream::ProxyStream& local,
                                                                                  stream::ProxyStream& remote,
                                                                                  std::size_t buffer_size,
                                                                                  RelayLimits limits = {});

}  // namespace vexo::engine::dispatcher
