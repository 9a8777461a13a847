#pragma once
// SniffHoldBuffer: holds the first datagrams of a QUIC flow back until the
// server name in its ClientHello is complete (or a small limit of datagrams
// or time runs out), then releases them in order, labelled with the name.
// Later datagrams of a decided flow pass straight through with that label.
// Owned by one UDP association's local-to-remote task; no locking.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/common/sniffer/quic_sniffer.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dispatcher {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// (source, destination) of a datagram.
struct SniffFlowId {
  session::SocketAddr src;
  session::SocketAddr dst;
  bool operator==(const SniffFlowId&) const = default;
};
struct SniffFlowIdHash {
  std::size_t operator()(const SniffFlowId& id) const noexcept;
};

inline constexpr std::size_t kSniffHoldMaxFlows = 4096;
inline constexpr std::size_t kSniffHoldMaxDatagrams = 5;
inline constexpr std::chrono::milliseconds kSniffHoldTime{100};
inline constexpr std::chrono::seconds kSniffFlowLifetime{60};

struct SniffHoldOptions {
  std::size_t max_flows = kSniffHoldMaxFlows;          // 0 is taken as 1
  std::size_t max_datagrams = kSniffHoldMaxDatagrams;  // 0 is taken as 1
  std::chrono::milliseconds hold_time = kSniffHoldTime;
  std::chrono::milliseconds flow_lifetime = kSniffFlowLifetime;
};

struct SniffPass {
  stream::UdpPacket datagram;  // handed back
  std::optional<std::string> name;
};
struct SniffHeld {};
struct SniffReleased {
  std::vector<stream::UdpPacket> datagrams;  // arrival order
  std::optional<std::string> name;
};
using SniffHoldOutcome = std::variant<SniffPass, SniffHeld, SniffReleased>;

class SniffHoldBuffer {
 public:
  explicit SniffHoldBuffer(SniffHoldOptions options = {});

  SniffHoldOutcome hold_datagram(const SniffFlowId& flow, stream::UdpPacket datagram, SteadyTime now);
  // The earliest moment expire_held has something to hand out; none while
  // nothing waits.
  std::optional<SteadyTime> next_hold_deadline();
  // Datagrams released by eviction, then those of every flow whose hold
  // time has run out by `now`; all without a name.
  std::vector<stream::UdpPacket> expire_held(SteadyTime now);

  std::size_t flow_count() const { return flows_.size(); }

 private:
  struct Holding {
    std::vector<stream::UdpPacket> held;
    sniffer::QuicCryptoAssembly assembly;
    SteadyTime started;
  };
  struct Decided {
    std::optional<std::string> name;
  };
  struct Flow {
    std::variant<Holding, Decided> state;
    SteadyTime last_seen;
  };

  void sweep(SteadyTime now);
  void make_room(SteadyTime now);
  bool stale(const std::pair<SteadyTime, SniffFlowId>& entry) const;

  SniffHoldOptions options_;
  std::unordered_map<SniffFlowId, Flow, SniffFlowIdHash> flows_;
  std::deque<std::pair<SteadyTime, SniffFlowId>> deadlines_;
  std::vector<stream::UdpPacket> release_list_;
  std::optional<SteadyTime> immediate_deadline_;
  std::optional<SteadyTime> last_cleanup_;

  friend void evict_oldest_quic_flow(SniffHoldBuffer& buffer, SteadyTime now);
};

// While the buffer holds its flow limit or more, removes the flow seen least
// recently; what it held goes to the release list, due at `now`.
void evict_oldest_quic_flow(SniffHoldBuffer& buffer, SteadyTime now);

}  // namespace vexo::engine::dispatcher
