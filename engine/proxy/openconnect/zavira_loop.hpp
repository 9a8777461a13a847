#pragma once
// The packet loop of one corporate tunnel: frames from the gateway into the
// stack, the stack's packets to the gateway in batches, dead-peer probes,
// keepalives, the rekey and the network-change check. The timers are a
// sans-I/O record (LinkTimers) driven by the loop with the present instant,
// so their schedule is tested without waiting.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/proxy/openconnect/dtls/channel.hpp"
#include "engine/proxy/openconnect/zavira.hpp"
#include "engine/proxy/openconnect/zavira_stack.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::proxy::openconnect {

using LoopClock = std::chrono::steady_clock;
using LoopInstant = LoopClock::time_point;

inline constexpr Seconds kDefaultProbeInterval{30};
inline constexpr Seconds kNetworkAnswerTime{5};
inline constexpr unsigned kMaxUnansweredProbes = 3;
inline constexpr std::chrono::seconds kFrameWriteLimit{15};
inline constexpr std::chrono::seconds kCloseLimit{2};
inline constexpr std::size_t kMaxWriteBatch = 64;

struct LinkTimers {
  LoopInstant last_received;
  LoopInstant last_sent;
  std::optional<Seconds> probe_interval;
  std::optional<Seconds> keepalive_interval;
  std::optional<Seconds> rekey_interval;
  std::optional<LoopInstant> last_probe;
  std::optional<LoopInstant> rekey_at;
  std::optional<LoopInstant> network_answer_by;
  unsigned unanswered_probes = 0;

  std::optional<LoopInstant> next_probe() const;
  std::optional<LoopInstant> next_keepalive() const;
  std::optional<LoopInstant> next_wakeup() const;
};

LinkTimers init_link_timers(const ZaviraConfig& config, LoopInstant now, Seconds default_probe_interval);

// Bytes came from the gateway.
void note_link_received(LinkTimers& timers, LoopInstant now);
// A network change: probe now, expect an answer within 5 s.
void note_network_change(LinkTimers& timers, LoopInstant now);

// What a wake-up at `now` asks of the loop, in the order it is checked;
// the timers are updated as if the frames were written.
struct TimerActions {
  bool network_silent = false;    // give up: no answer since the change
  bool probes_exhausted = false;  // give up: this many probes unanswered
  unsigned unanswered = 0;
  bool send_probe = false;
  bool send_keepalive = false;
  bool start_rekey = false;
};
TimerActions on_timer_wakeup(LinkTimers& timers, LoopInstant now);

enum class LoopVerdictKind { LinkDown, SessionEnded, Stopped, Failed };
struct LoopVerdict {
  LoopVerdictKind kind = LoopVerdictKind::LinkDown;
  std::string text;  // Failed
  bool operator==(const LoopVerdict&) const = default;
};

// One established link: the tunnel request's result, its stack (kept
// across links of the same identity) and its timers.
struct ZaviraLink {
  ZaviraEstablished established;
  ZaviraStackPtr stack;
  LinkTimers timers;
};

// Network changes, one entry each (the value is unused); a full queue
// already holds a pending change. Closed when its source goes away.
using NetworkChangeQueue = stream::AsyncQueue<std::uint64_t>;

// What the loop needs of its outbound.
struct ZaviraLoopOutbound {
  std::string name;  // "corporate tunnel {name}: " on every line
  std::shared_ptr<TrafficCounters> counters;
  Seconds default_probe_interval = kDefaultProbeInterval;
  // A new tunnel request with the same gateway and cookie (the rekey).
  std::function<boost::asio::awaitable<std::expected<ZaviraEstablished, ZaviraRequestError>>()> request;
  // The stack for a rekeyed link whose identity differs from the old one
  // (the outbound replaces its current stack as after a reconnect).
  std::function<ZaviraStackPtr(const ZaviraConfig&)> replace_stack;
  // The present instant; tests inject theirs.
  std::function<LoopInstant()> now = [] { return LoopClock::now(); };
  // The DTLS side: what every link's channel starts from (gateway, dialer,
  // resolver, timings, the connection's status watch and the test's
  // injected pieces); the loop fills in the link, its stack, the counters
  // and the session-ended flag. None: the links carry everything over CSTP.
  std::optional<dtls::DtlsChannelStart> dtls;
};

// Runs until a verdict. On Stopped the caller closes the link politely
// (close_link with `polite`), then signs out.
boost::asio::awaitable<LoopVerdict> run_zavira_stack(ZaviraLoopOutbound& outbound, ZaviraLink& link,
                                                     stream::StopSignal stop,
                                                     std::shared_ptr<NetworkChangeQueue> network_changes);

// Writes frames with the 15 s limit: "the gateway stopped taking data".
boost::asio::awaitable<session::IoResult<void>> write_frame(std::shared_ptr<stream::ProxyStream> link,
                                                            std::vector<std::uint8_t> frames);

// Closes a link given up, replaced or stopped within 2 s: a polite close
// writes the Disconnect frame (reason 0xB0) first, then the writing half is
// shut down. Completes when done or abandoned.
boost::asio::awaitable<void> close_link(std::shared_ptr<stream::ProxyStream> link, bool polite);

}  // namespace vexo::engine::proxy::openconnect
