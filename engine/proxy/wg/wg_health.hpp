#pragma once
// The health record of one WireGuard tunnel. A handshake can succeed while
// the server drops everything, or the server can be answering another
// device that holds the same key; neither shows by itself. The receive and
// send paths stamp this record as packets pass, a connection attempt reads
// it to explain a silent tunnel, and the heartbeat's traffic watch
// recognises the two patterns and raises a diagnosis.
//
// Every field is one atomic word and no lock is taken: the receive path,
// the send path, the heartbeat and any number of connection attempts touch
// it at once. Times are milliseconds since the record's start plus one, so
// that 0 means "never".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexo::engine::proxy::wg {

// Never goes back; any origin.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

// Stable identifiers at the end of a diagnosis: the UI classifies a failed
// connection by them.
inline constexpr std::string_view kKeyInUseElsewhereTag = "[wg-key-in-use-elsewhere]";
inline constexpr std::string_view kPeerDropsTrafficTag = "[wg-peer-drops-traffic]";

inline constexpr std::string_view kKeyInUseElsewhereHint =
    "the server sends this tunnel's traffic to a session this client does not have — the same config (key) is "
    "connected on another device or app at the same time, and one key allows one connection; give each device its "
    "own config [wg-key-in-use-elsewhere]";
inline constexpr std::string_view kPeerDropsTrafficHint =
    "the server answers but no traffic comes back through the tunnel — most often the tunnel address is not the one "
    "the server assigned to this peer [wg-peer-drops-traffic]";

class ZaviraHealth {
 public:
  // The clock's reading now is the record's start.
  explicit ZaviraHealth(MonotonicClock monotonic);
  ZaviraHealth(const ZaviraHealth&) = delete;
  ZaviraHealth& operator=(const ZaviraHealth&) = delete;

  // Milliseconds since the start, plus one: never 0.
  std::uint64_t now_ms() const;

  // Receive path.
  // An IP packet came back: whatever was waiting for an answer got one.
  void note_data_received();
  // A transport message without an IP packet.
  void note_keepalive();
  // A handshake response or cookie reply that the protocol accepted.
  void note_control_reply();
  // A handshake response that made a session: the tunnel can carry data.
  void note_handshake_done();
  // When the first session was made, or 0 while there is none.
  std::uint64_t first_handshake_ms() const { return first_handshake_at_ms.load(); }
  // A transport message for a session this client does not hold; counted
  // in windows of 10 s.
  void note_foreign_session_packet();

  // Send path: an IP packet just went into the tunnel. A TCP segment or a
  // UDP datagram to port 53 always draws a reply, so it starts (or adds to)
  // the unanswered count. Returns whether it counted.
  bool note_sent_packet(std::span<const std::uint8_t> ip_packet);

  // A connection attempt heard nothing for a while: ask the heartbeat for a
  // fresh handshake.
  void request_liveness_kick();
  // Heartbeat: takes the request. True when one was pending and no forced
  // handshake happened in the last second; the caller then forces one.
  bool take_handshake_request();

  // Whether any data, keepalive or control reply arrived after `t_ms`.
  bool received_since(std::uint64_t t_ms) const;
  // The diagnosis raised by the traffic watch, if any; key-in-use first.
  std::optional<std::string_view> health_hint() const;
  // "message: hint" with a diagnosis, otherwise the message unchanged.
  std::string append_health_hint(std::string message) const;

  // The fields, all starting at 0 / false. The flags are raised and cleared
  // only by the traffic watch.
  std::atomic<std::uint64_t> first_unanswered_ms{0};
  std::atomic<std::uint64_t> last_keepalive_ms{0};
  std::atomic<std::uint64_t> last_data_ms{0};
  std::atomic<std::uint64_t> drops_flagged_ms{0};
  std::atomic<std::uint64_t> foreign_window_start_ms{0};
  std::atomic<std::uint64_t> last_foreign_ms{0};
  std::atomic<std::uint64_t> last_control_reply_ms{0};
  std::atomic<std::uint64_t> first_handshake_at_ms{0};
  std::atomic<std::uint64_t> last_liveness_kick_ms{0};
  std::atomic<std::uint32_t> unanswered_count{0};
  std::atomic<std::uint32_t> foreign_count{0};
  std::atomic<bool> peer_drops_traffic{false};
  std::atomic<bool> key_in_use_elsewhere{false};
  std::atomic<bool> liveness_kick_requested{false};

 private:
  MonotonicClock monotonic_;
  std::chrono::nanoseconds started_;
};

// One pass of the traffic watch, run by the heartbeat after each timer
// result. `endpoint` (the server's address) goes on every line as a field;
// `tunnel_ipv4` is the tunnel's own address, named in the dropped-traffic
// advice.
void wireguard_traffic_watch(ZaviraHealth& health, std::string_view endpoint, std::string_view tunnel_ipv4);

}  // namespace vexo::engine::proxy::wg
