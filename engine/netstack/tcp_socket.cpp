#include "engine/netstack/tcp_socket.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/tcp_cubic.hpp"
#include "engine/netstack/tcp_ranges.hpp"
#include "engine/netstack/tcp_ring.hpp"
#include "engine/netstack/tcp_rtt.hpp"
#include "engine/netstack/tcp_seq.hpp"

namespace vexo::engine::netstack {

std::string_view tcp_state_name(TcpState state) {
  switch (state) {
    case TcpState::closed:
      return "CLOSED";
    case TcpState::listen:
      return "LISTEN";
    case TcpState::syn_sent:
      return "SYN-SENT";
    case TcpState::syn_received:
      return "SYN-RECEIVED";
    case TcpState::established:
      return "ESTABLISHED";
    case TcpState::fin_wait_1:
      return "FIN-WAIT-1";
    case TcpState::fin_wait_2:
      return "FIN-WAIT-2";
    case TcpState::close_wait:
      return "CLOSE-WAIT";
    case TcpState::closing:
      return "CLOSING";
    case TcpState::last_ack:
      return "LAST-ACK";
    case TcpState::time_wait:
      return "TIME-WAIT";
  }
  return "?";
}

namespace {

using namespace std::chrono_literals;
namespace seq = tcp_seq;

constexpr std::size_t kMinBuffer = 4096;
// Out-of-order runs the receiver keeps; a segment that would make one more
// is dropped (the sender's SACK recovery resends it).
constexpr std::size_t kMaxHoles = 32;
constexpr std::size_t kScoreboard = 64;
// 2·MSL with an MSL of 1 s: a user-space client stack picks fresh ports
// and initial sequence numbers, so old duplicates have little to hit.
constexpr Duration kTimeWait = 2s;
constexpr unsigned kMaxSynRetries = 6;
constexpr unsigned kMaxRetries = 12;
constexpr unsigned kMaxKeepAliveProbes = 9;
constexpr std::uint32_t kTimestampOption = 12;  // 10 bytes padded to a word
constexpr std::uint8_t kMaxWindowScale = 14;

bool unspecified(const IpAddress& a) {
  const auto v = a.view();
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

bool same_bytes(ConstBytes a, const IpAddress& b) {
  const auto v = b.view();
  return a.size() == v.size() && std::equal(a.begin(), a.end(), v.begin());
}

IpAddress address_of(bool v6, ConstBytes bytes) {
  IpAddress a;
  a.v6 = v6;
  std::copy_n(bytes.begin(), std::min(bytes.size(), a.bytes.size()), a.bytes.begin());
  return a;
}

std::uint32_t millis(Instant t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Duration backed_off(Duration base, unsigned shift) {
  Duration d = base;
  for (unsigned i = 0; i < shift && d < TcpRttEstimator::kMaxRto; ++i) d *= 2;
  return std::min(d, TcpRttEstimator::kMaxRto);
}

}  // namespace

struct TcpSocket::Control {
  explicit Control(const TcpConfig& c)
      : config(c), rx(std::max(c.receive_buffer, kMinBuffer)), tx(std::max(c.send_buffer, kMinBuffer)) {
    while (rcv_wscale_offer < kMaxWindowScale && (rx.capacity() >> rcv_wscale_offer) > 0xFFFF) ++rcv_wscale_offer;
  }

  TcpConfig config;
  TcpState state = TcpState::closed;
  IpEndpoint local;
  IpEndpoint remote;
  bool passive = false;
  IpEndpoint listen_local;
  std::uint32_t listen_iss = 0;
  TcpRing rx;
  TcpRing tx;
  std::uint8_t rcv_wscale_offer = 0;

  // Negotiated in the handshake.
  bool ws_ok = false;
  bool ts_ok = false;
  bool sack_ok = false;
  std::uint8_t snd_wscale = 0;
  std::uint8_t rcv_wscale = 0;
  std::uint32_t peer_mss = 536;
  std::size_t mtu = 1500;

  // Send side. The ring's first byte has sequence number snd_buf_seq.
  std::uint32_t iss = 0;
  std::uint32_t snd_una = 0;
  std::uint32_t snd_nxt = 0;
  std::uint32_t snd_buf_seq = 0;
  std::uint32_t snd_wnd = 0;
  std::uint32_t max_snd_wnd = 0;
  std::uint32_t snd_wl1 = 0;
  std::uint32_t snd_wl2 = 0;
  bool syn_due = false;
  bool fin_queued = false;
  std::uint32_t fin_seq = 0;

  // Loss recovery: [rtx_next, rtx_end) is what is taken as lost and still
  // to resend (skipping SACKed runs); recover ends fast recovery.
  TcpRanges<kScoreboard> sacked;
  std::uint32_t rtx_next = 0;
  std::uint32_t rtx_end = 0;
  std::uint32_t recover = 0;
  bool in_recovery = false;
  // snd_nxt when the latest retransmission went: data sent after it that
  // the peer SACKs while the retransmission stays unacknowledged means it
  // was lost too.
  std::uint32_t rtx_mark = 0;
  // Spurious recovery (RFC 3522 with timestamps): the window before the
  // cut, restored when the first ACK after the retransmission echoes a
  // timestamp older than it, so the original had arrived (reordering).
  std::optional<TcpCubic> undo_cc;
  std::uint32_t undo_ts = 0;
  // Segments of reordering tolerated before a hole counts as lost; grows
  // each time a recovery proves spurious.
  std::uint32_t reordering = 3;
  std::uint32_t dupacks = 0;
  TcpCubic cc;
  TcpRttEstimator rtt;
  unsigned backoff = 0;
  std::optional<Instant> rto_at;
  unsigned persist_backoff = 0;
  std::optional<Instant> persist_at;
  // Tail loss probe (RFC 8985 section 7): one segment after 2·SRTT of
  // silence, so a lost tail (or a lost last ACK) is found by SACK
  // instead of the RTO.
  std::optional<Instant> pto_at;
  bool tlp_out = false;
  bool tlp_due = false;
  std::optional<Instant> progress_since;
  // RTT timing of one segment when there are no timestamps (Karn's rule).
  bool rtt_timing = false;
  std::uint32_t rtt_seq = 0;
  Instant rtt_start{};

  // Receive side. rx holds the in-order bytes; out-of-order runs lie past them.
  std::uint32_t irs = 0;
  std::uint32_t rcv_nxt = 0;
  std::uint32_t rcv_adv = 0;  // right edge of the window last advertised
  std::uint32_t last_ack_sent = 0;
  TcpRanges<kMaxHoles> ooo;
  std::uint32_t last_ooo_seq = 0;
  std::optional<std::uint32_t> peer_fin_seq;
  bool fin_received = false;
  std::uint32_t ts_recent = 0;
  bool ack_now = false;
  std::optional<Instant> delack_at;
  std::uint32_t unacked_bytes = 0;
  std::uint32_t rcv_mss = 536;

  // Other timers.
  std::optional<Instant> time_wait_at;
  Instant last_rx{};
  unsigned keep_alive_probes = 0;
  bool probe_due = false;

  struct PendingRst {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    bool with_ack = false;
  };
  std::optional<PendingRst> rst;
  std::uint16_t ip_id = 0;
  Stats stats;

  // --- helpers ---

  bool synchronized() const {
    return state != TcpState::closed && state != TcpState::listen && state != TcpState::syn_sent;
  }
  std::uint32_t data_end() const { return snd_buf_seq + static_cast<std::uint32_t>(tx.size()); }
  std::uint32_t flight() const { return snd_nxt - snd_una; }
  std::uint32_t header_overhead() const { return local.address.v6 ? 60 : 40; }
  std::uint32_t mss() const {
    const std::uint32_t path = mtu > header_overhead() + 64 ? static_cast<std::uint32_t>(mtu) - header_overhead() : 64;
    return std::min(peer_mss, path) - (ts_ok ? kTimestampOption : 0);
  }
  std::uint32_t lost_unsent() const {
    if (!seq::lt(rtx_next, rtx_end)) return 0;
    return (rtx_end - rtx_next) - sacked.covered(rtx_next, rtx_end);
  }
  std::uint32_t pipe() const {
    std::uint32_t out = flight() - sacked.covered(snd_una, snd_nxt);
    out -= std::min(out, lost_unsent());
    if (in_recovery && !sack_ok) out -= std::min(out, dupacks * mss());
    return out;
  }
  std::uint32_t window_room() const {
    const std::uint32_t wnd_end = snd_una + snd_wnd;
    return seq::gt(wnd_end, snd_nxt) ? wnd_end - snd_nxt : 0;
  }
  // Data waits, nothing is in flight, and the peer's window is too small
  // to send into (closed, or silly): the persist timer's case.
  bool window_blocked() const {
    if (!synchronized() || state == TcpState::time_wait || flight() > 0 || !seq::lt(snd_nxt, data_end())) return false;
    const std::uint32_t want = std::min(data_end() - snd_nxt, mss());
    const std::uint32_t room = window_room();
    return room < want && (room == 0 || room < max_snd_wnd / 2);
  }
  std::uint32_t highest_sacked() const {
    const auto r = sacked.ranges();
    return r.empty() ? snd_una : r.back().right;
  }

  Control(TcpRing&& r, TcpRing&& t) : rx(std::move(r)), tx(std::move(t)) {}

  // Everything of the connection starts over; the rings keep their storage.
  // `keep_received`: the bytes received in order stay readable.
  void reset_connection(bool keep_received = false) {
    Control fresh(std::move(rx), std::move(tx));
    if (!keep_received) fresh.rx.clear();
    fresh.tx.clear();
    fresh.config = config;
    fresh.passive = passive;
    fresh.listen_local = listen_local;
    fresh.listen_iss = listen_iss;
    fresh.ip_id = ip_id;
    fresh.stats = stats;
    fresh.rcv_wscale_offer = rcv_wscale_offer;
    *this = std::move(fresh);
  }

  void go_closed(bool keep_received = false) {
    const std::optional<PendingRst> keep_rst = rst;
    const bool peer_fin = fin_received;
    const IpEndpoint l = local, r = remote;
    passive = false;
    reset_connection(keep_received);
    rst = keep_rst;
    if (keep_received) fin_received = peer_fin;
    // The endpoints stay for the reset still to go out and for the owner's log.
    local = l;
    remote = r;
  }
  // The peer's FIN came: what it sent is whole and was acknowledged, and
  // the owner may still be reading it (slower than TIME-WAIT, say), so it
  // stays readable until consumed however the connection ends now.
  void finish() { go_closed(fin_received); }
  void back_to_listen() {
    reset_connection();
    state = TcpState::listen;
    local = listen_local;
  }
  // Gives the connection up: a reset to the peer when it knows of us.
  void give_up() {
    if (synchronized()) rst = PendingRst{snd_nxt, rcv_nxt, true};
    go_closed();
  }
  void enter_time_wait(Instant now) {
    state = TcpState::time_wait;
    time_wait_at = now + kTimeWait;
    rto_at.reset();
    persist_at.reset();
    progress_since.reset();
  }

  std::uint32_t window_field(bool syn) const {
    const std::size_t free = rx.free();
    if (syn) return static_cast<std::uint32_t>(std::min<std::size_t>(free, 0xFFFF));
    std::uint32_t wnd = static_cast<std::uint32_t>(std::min<std::size_t>(free >> rcv_wscale, 0xFFFF));
    // Receiver-side silly window avoidance: no window below a segment.
    if (free < std::min<std::size_t>(rx.capacity() / 2, rcv_mss)) wnd = 0;
    // The right edge does not move back (RFC 9293 3.8.6.2.2) further than
    // the scale's rounding, and never past what the buffer holds.
    const std::uint32_t promised = seq::gt(rcv_adv, rcv_nxt) ? rcv_adv - rcv_nxt : 0;
    const std::uint32_t held = static_cast<std::uint32_t>(std::min<std::size_t>(free, promised)) >> rcv_wscale;
    return std::min<std::uint32_t>(std::max(wnd, held), 0xFFFF);
  }

  void negotiate(const TcpHeader& tcp, const IpPacket& ip, bool we_offered) {
    const auto& o = tcp.options;
    peer_mss = o.mss.value_or(ip.v6 ? 1220 : 536);
    if (peer_mss < 64) peer_mss = 64;
    ws_ok = we_offered && o.window_scale.has_value();
    snd_wscale = ws_ok ? std::min(*o.window_scale, kMaxWindowScale) : 0;
    rcv_wscale = ws_ok ? rcv_wscale_offer : 0;
    ts_ok = we_offered && o.timestamps.has_value();
    if (ts_ok) ts_recent = o.timestamps->value;
    sack_ok = we_offered && o.sack_permitted;
    irs = tcp.sequence;
    rcv_nxt = irs + 1;
    rcv_adv = rcv_nxt;
    snd_wnd = tcp.window;  // never scaled in a SYN
    max_snd_wnd = snd_wnd;
    snd_wl1 = tcp.sequence;
    rcv_mss = std::max<std::uint32_t>(536, mss());
  }

  void arm_timers(Instant now) {
    if (flight() > 0) {
      if (!rto_at) rto_at = now + backed_off(rtt.rto(), backoff);
      if (!progress_since) progress_since = now;
    } else {
      rto_at.reset();
      progress_since.reset();
    }
    if (sack_ok && sends_data() && flight() > 0 && !in_recovery && !tlp_out && backoff == 0 && rtt.has_sample()) {
      if (!pto_at) {
        // A lone segment may wait for the peer's delayed ACK.
        const Duration pto = 2 * rtt.srtt() + (flight() <= mss() ? TcpRttEstimator::kMinRto : Duration::zero());
        pto_at = std::min(now + pto, *rto_at);
      }
    } else {
      pto_at.reset();
    }
    if (window_blocked()) {
      if (!persist_at) persist_at = now + backed_off(rtt.rto(), persist_backoff);
    } else {
      persist_at.reset();
      persist_backoff = 0;
    }
  }

  std::optional<Instant> keep_alive_at() const {
    if (!config.keep_alive || flight() > 0) return std::nullopt;
    if (state != TcpState::established && state != TcpState::close_wait) return std::nullopt;
    return last_rx + *config.keep_alive * (1 + keep_alive_probes);
  }
  std::optional<Instant> timeout_at() const {
    if (!config.timeout || !progress_since) return std::nullopt;
    return *progress_since + *config.timeout;
  }

  void on_rto(Instant now) {
    ++stats.timeouts;
    ++backoff;
    rto_at = now + backed_off(rtt.rto(), backoff);
    rtt_timing = false;
    if (state == TcpState::syn_sent || state == TcpState::syn_received) {
      if (backoff > kMaxSynRetries) {
        if (passive) {
          back_to_listen();
        } else {
          give_up();
        }
        return;
      }
      ++stats.retransmissions;
      syn_due = true;
      return;
    }
    if (backoff > kMaxRetries) {
      give_up();
      return;
    }
    pto_at.reset();
    tlp_due = false;
    undo_cc.reset();
    cc.on_timeout();
    // SACK information is not trusted past a timeout (the peer may have
    // reneged): everything outstanding goes again.
    sacked.clear();
    in_recovery = false;
    dupacks = 0;
    recover = snd_nxt;
    rtx_next = snd_una;
    rtx_end = snd_nxt;
  }

  void run_timers(Instant now) {
    if (time_wait_at && now >= *time_wait_at) {
      finish();
      return;
    }
    if (const auto t = timeout_at(); t && now >= *t) {
      give_up();
      return;
    }
    if (rto_at && now >= *rto_at) {
      on_rto(now);
      if (state == TcpState::closed || state == TcpState::listen) return;
    }
    if (pto_at && now >= *pto_at) {
      pto_at.reset();
      tlp_out = true;
      tlp_due = true;
    }
    if (persist_at && now >= *persist_at) {
      probe_due = true;
      ++persist_backoff;
      persist_at = now + backed_off(rtt.rto(), persist_backoff);
    }
    if (const auto k = keep_alive_at(); k && now >= *k) {
      if (keep_alive_probes >= kMaxKeepAliveProbes) {
        give_up();
        return;
      }
      ++keep_alive_probes;
      probe_due = true;
    }
    if (delack_at && now >= *delack_at) ack_now = true;
  }

  // --- receiving ---

  void on_listen(Instant now, const IpPacket& ip, const TcpHeader& tcp) {
    if (tcp.has(tcp_flag::rst) || tcp.has(tcp_flag::ack) || !tcp.has(tcp_flag::syn)) return;
    local = {address_of(ip.v6, ip.destination), listen_local.port};
    remote = {address_of(ip.v6, ip.source), tcp.source_port};
    iss = listen_iss;
    snd_una = snd_nxt = recover = rtx_next = rtx_end = iss;
    snd_buf_seq = iss + 1;
    negotiate(tcp, ip, true);
    state = TcpState::syn_received;
    syn_due = true;
    last_rx = now;
  }

  void on_syn_sent(Instant now, const IpPacket& ip, const TcpHeader& tcp) {
    bool ack_ok = false;
    if (tcp.has(tcp_flag::ack)) {
      if (seq::le(tcp.acknowledgment, iss) || seq::gt(tcp.acknowledgment, snd_nxt)) {
        if (!tcp.has(tcp_flag::rst)) rst = PendingRst{tcp.acknowledgment, 0, false};
        return;
      }
      ack_ok = true;
    }
    if (tcp.has(tcp_flag::rst)) {
      if (ack_ok) go_closed();
      return;
    }
    if (!tcp.has(tcp_flag::syn)) return;
    negotiate(tcp, ip, true);
    last_rx = now;
    if (ack_ok) {
      snd_una = tcp.acknowledgment;
      snd_wl2 = tcp.acknowledgment;
      if (rtt_timing) rtt.sample(now - rtt_start);
      rtt_timing = false;
      backoff = 0;
      state = fin_queued ? TcpState::fin_wait_1 : TcpState::established;
      cc.set_mss(mss());
      ack_now = true;
      rto_at.reset();
      progress_since.reset();
    } else {
      state = TcpState::syn_received;
      syn_due = true;
    }
  }

  bool acceptable(std::uint32_t s, std::uint32_t length) const {
    const std::uint32_t wnd = static_cast<std::uint32_t>(rx.free());
    if (s == rcv_nxt) return true;  // in order; with a closed window its ACK still counts
    if (wnd == 0) return false;
    const auto in_window = [&](std::uint32_t x) { return seq::le(rcv_nxt, x) && seq::lt(x, rcv_nxt + wnd); };
    return in_window(s) || (length > 0 && in_window(s + length - 1));
  }

  void on_synchronized(Instant now, const TcpHeader& tcp) {
    std::uint32_t s = tcp.sequence;
    bool syn = tcp.has(tcp_flag::syn);
    // The peer's SYN again (a retransmitted SYN-ACK whose ACK we owe, or
    // the SYN-ACK of a simultaneous open): the SYN is old, the rest new.
    const bool old_syn = syn && s == irs;
    if (old_syn) {
      syn = false;
      s += 1;
      ack_now = true;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(tcp.payload.size()) + (syn ? 1 : 0) +
                                 (tcp.has(tcp_flag::fin) ? 1 : 0);
    if (!acceptable(s, length)) {
      if (!tcp.has(tcp_flag::rst)) ack_now = true;
      return;
    }
    last_rx = now;
    keep_alive_probes = 0;
    if (tcp.has(tcp_flag::rst)) {
      // RFC 5961 3.2: only an exact match resets; others in the window get
      // a challenge ACK.
      if (s != rcv_nxt) {
        ack_now = true;
      } else if (state == TcpState::syn_received && passive) {
        back_to_listen();
      } else {
        // Unread data goes with the reset, unless the peer's FIN came first
        // (in TIME-WAIT a peer that has forgotten us answers our ACKs so).
        finish();
      }
      return;
    }
    if (syn) {
      ack_now = true;  // RFC 5961 4.2
      return;
    }
    if (!tcp.has(tcp_flag::ack)) return;
    const std::uint32_t ack = tcp.acknowledgment;
    if (state == TcpState::syn_received) {
      if (!seq::lt(snd_una, ack) || seq::gt(ack, snd_nxt)) {
        rst = PendingRst{ack, 0, false};
        return;
      }
      state = fin_queued ? TcpState::fin_wait_1 : TcpState::established;
      snd_wnd = static_cast<std::uint32_t>(tcp.window) << (old_syn ? 0 : snd_wscale);
      max_snd_wnd = snd_wnd;
      snd_wl1 = tcp.sequence;
      snd_wl2 = ack;
      if (rtt_timing) rtt.sample(now - rtt_start);
      rtt_timing = false;
      backoff = 0;
      cc.set_mss(mss());
    }
    if (seq::gt(ack, snd_nxt)) {
      ack_now = true;
      return;
    }
    if (seq::lt(ack, snd_una - max_snd_wnd)) {
      ack_now = true;
      return;
    }
    on_ack(now, tcp);
    const bool fin_acked = fin_queued && seq::gt(snd_una, fin_seq);
    switch (state) {
      case TcpState::fin_wait_1:
        if (fin_acked) state = TcpState::fin_wait_2;
        break;
      case TcpState::closing:
        if (fin_acked) enter_time_wait(now);
        break;
      case TcpState::last_ack:
        if (fin_acked) {
          finish();
          return;
        }
        break;
      case TcpState::time_wait:
        if (tcp.has(tcp_flag::fin)) {
          ack_now = true;
          time_wait_at = now + kTimeWait;
        }
        return;
      default:
        break;
    }
    if (state == TcpState::established || state == TcpState::fin_wait_1 || state == TcpState::fin_wait_2) {
      if (!tcp.payload.empty() || tcp.has(tcp_flag::fin)) on_data(now, s, tcp.payload, tcp.has(tcp_flag::fin));
    }
  }

  void on_ack(Instant now, const TcpHeader& tcp) {
    const std::uint32_t ack = tcp.acknowledgment;
    const auto& o = tcp.options;
    if (ts_ok && o.timestamps && seq::le(tcp.sequence, last_ack_sent) && seq::ge(o.timestamps->value, ts_recent)) {
      ts_recent = o.timestamps->value;
    }
    const std::uint32_t before_sacked = sacked.covered(snd_una, snd_nxt);
    if (sack_ok) {
      for (const SackBlock& b : o.sack_blocks()) {
        if (!seq::lt(b.left, b.right) || seq::gt(b.right, snd_nxt) || !seq::gt(b.right, ack)) continue;
        sacked.insert(seq::max(b.left, ack), b.right);
      }
    }
    // A SYN's window is never scaled (RFC 7323 2.2).
    const std::uint32_t window = static_cast<std::uint32_t>(tcp.window) << (tcp.has(tcp_flag::syn) ? 0 : snd_wscale);
    const std::uint32_t old_window = snd_wnd;
    if (seq::lt(snd_wl1, tcp.sequence) || (snd_wl1 == tcp.sequence && seq::le(snd_wl2, ack))) {
      snd_wnd = window;
      snd_wl1 = tcp.sequence;
      snd_wl2 = ack;
      max_snd_wnd = std::max(max_snd_wnd, snd_wnd);
    }
    if (seq::gt(ack, snd_una)) {
      const std::uint32_t acked = ack - snd_una;
      const bool was_cwnd_limited = flight() + 2 * mss() >= cc.cwnd();
      if (seq::gt(ack, snd_buf_seq)) {
        const std::uint32_t n = seq::min(ack, data_end()) - snd_buf_seq;
        tx.pop(n);
        snd_buf_seq += n;
      }
      snd_una = ack;
      sacked.drop_below(snd_una);
      if (ts_ok && o.timestamps && o.timestamps->echo_reply != 0) {
        const std::uint32_t ms = millis(now) - o.timestamps->echo_reply;
        if (ms < 60000) rtt.sample(std::chrono::milliseconds(ms));
      } else if (rtt_timing && seq::ge(ack, rtt_seq)) {
        rtt.sample(now - rtt_start);
        rtt_timing = false;
      }
      backoff = 0;
      dupacks = 0;
      rto_at.reset();
      pto_at.reset();
      tlp_out = false;
      progress_since.reset();
      if (undo_cc) {
        if (ts_ok && o.timestamps && seq::lt(o.timestamps->echo_reply, undo_ts)) {
          cc = *undo_cc;
          in_recovery = false;
          rtx_next = rtx_end = recover = snd_una;  // holes still open start a new recovery
          reordering = std::min<std::uint32_t>(reordering * 2, 128);
        }
        undo_cc.reset();
      }
      if (in_recovery) {
        if (seq::ge(ack, recover)) {
          in_recovery = false;
        } else if (!sack_ok) {
          // NewReno partial ACK: the next hole is the one at snd_una.
          rtx_next = snd_una;
          rtx_end = seq::max(rtx_end, snd_una + std::min(mss(), flight()));
        }
      } else if (was_cwnd_limited) {
        cc.on_ack(acked, now, rtt.srtt());
      }
      if (seq::lt(rtx_next, snd_una)) rtx_next = snd_una;
      if (seq::lt(rtx_end, rtx_next)) rtx_end = rtx_next;
    } else if (ack == snd_una && tcp.payload.empty() && !tcp.has(tcp_flag::fin) && window == old_window &&
               flight() > 0) {
      ++dupacks;
    }
    if (flight() == 0) return;
    const std::uint32_t now_sacked = sacked.covered(snd_una, snd_nxt);
    if (in_recovery) {
      if (sack_ok) {
        rtx_end = seq::max(rtx_end, highest_sacked());
        const bool resent_unacked = seq::lt(snd_una, rtx_next) &&
                                    sacked.covered(snd_una, rtx_next) < rtx_next - snd_una;
        if (resent_unacked && seq::lt(rtx_mark, snd_nxt) && sacked.covered(rtx_mark, snd_nxt) >= 3 * mss()) {
          rtx_next = snd_una;
          rtx_mark = snd_nxt;
        }
      }
      return;
    }
    // Three segments' worth (more once reordering was seen), or with fewer
    // outstanding all but one (early retransmit, RFC 5827).
    const std::uint32_t m = mss();
    const std::uint32_t segments = (flight() + m - 1) / m;
    const std::uint32_t dupthresh = std::clamp<std::uint32_t>(segments > 0 ? segments - 1 : 0, 1, reordering);
    const bool sack_loss = sack_ok && now_sacked > before_sacked && now_sacked >= dupthresh * m;
    if ((dupacks >= dupthresh || sack_loss) && seq::ge(snd_una, recover)) {
      if (ts_ok) {
        undo_cc = cc;
        undo_ts = millis(now);
      }
      cc.on_loss();
      in_recovery = true;
      recover = snd_nxt;
      rtx_mark = snd_nxt;
      rtx_next = snd_una;
      rtx_end = seq::max(snd_una + std::min(mss(), flight()), sack_ok ? highest_sacked() : snd_una);
      rtt_timing = false;
    }
  }

  void on_data(Instant now, std::uint32_t s, ConstBytes payload, bool fin) {
    if (seq::lt(s, rcv_nxt)) {
      const std::uint32_t skip = std::min<std::uint32_t>(rcv_nxt - s, static_cast<std::uint32_t>(payload.size()));
      if (fin && seq::lt(s + payload.size(), rcv_nxt)) fin = false;  // a FIN already taken
      payload = payload.subspan(skip);
      s += skip;
      ack_now = true;  // a duplicate: our ACK may have been lost
    }
    const std::uint32_t offset = s - rcv_nxt;
    const std::size_t room = rx.free();
    if (offset > room || (offset == room && !payload.empty())) {
      ack_now = true;
      return;
    }
    if (offset + payload.size() > room) {
      payload = payload.first(room - offset);
      fin = false;
      ack_now = true;
    }
    if (!payload.empty()) {
      const auto length = static_cast<std::uint32_t>(payload.size());
      if (offset == 0) {
        rx.write_at(0, payload);
        std::uint32_t end = rcv_nxt + length;
        if (!ooo.empty()) ack_now = true;  // a hole filled: tell the sender at once
        // Runs the new bytes reach (or overlap) are in order now.
        while (!ooo.empty() && seq::le(ooo.ranges().front().left, end)) {
          end = seq::max(end, ooo.ranges().front().right);
          ooo.drop_below(end);
        }
        rx.commit(end - rcv_nxt);
        rcv_nxt = end;
        rcv_mss = std::max(rcv_mss, length);
        unacked_bytes += length;
        if (unacked_bytes >= 2 * rcv_mss) {
          ack_now = true;
        } else if (!delack_at) {
          delack_at = now + config.ack_delay;
        }
      } else {
        if (ooo.insert(s, s + length)) {
          rx.write_at(offset, payload);
          last_ooo_seq = s;
        }
        ack_now = true;
      }
    }
    if (fin) peer_fin_seq = s + static_cast<std::uint32_t>(payload.size());
    if (peer_fin_seq && !fin_received && rcv_nxt == *peer_fin_seq) {
      fin_received = true;
      rcv_nxt += 1;
      ack_now = true;
      switch (state) {
        case TcpState::established:
          state = TcpState::close_wait;
          break;
        case TcpState::fin_wait_1:
          if (fin_queued && seq::gt(snd_una, fin_seq)) {
            enter_time_wait(now);
          } else {
            state = TcpState::closing;
          }
          break;
        case TcpState::fin_wait_2:
          enter_time_wait(now);
          break;
        default:
          break;
      }
    }
  }

  // --- sending ---

  enum class Send { none, syn, rst, retransmit, data, tail, probe, ack };

  struct Plan {
    Send kind = Send::none;
    std::uint32_t seq = 0;
    std::uint32_t limit = 0;  // sequence space the segment may take
  };

  bool sends_data() const {
    switch (state) {
      case TcpState::established:
      case TcpState::close_wait:
      case TcpState::fin_wait_1:
      case TcpState::closing:
      case TcpState::last_ack:
        return true;
      default:
        return false;
    }
  }

  Plan plan() const {
    if (rst) return {Send::rst};
    if (state == TcpState::closed || state == TcpState::listen) return {};
    if (state == TcpState::syn_sent || state == TcpState::syn_received) {
      if (syn_due || (state == TcpState::syn_received && ack_now)) return {Send::syn, iss, 1};
      return {};
    }
    if (sends_data()) {
      const std::uint32_t m = mss();
      if (tlp_due) {
        // New data when the window takes it, else the last segment again.
        const std::uint32_t room = std::min(window_room(), m);
        if (seq::lt(snd_nxt, data_end()) && room > 0) return {Send::data, snd_nxt, room + (fin_queued ? 1u : 0u)};
        const std::uint32_t last = std::min(flight(), m);
        if (last > 0) return {Send::tail, snd_nxt - last, last};
      }
      const std::uint32_t in_pipe = pipe();
      const std::uint32_t cwnd = cc.cwnd();
      const std::uint32_t cwnd_room = cwnd > in_pipe ? cwnd - in_pipe : 0;
      std::uint32_t next = rtx_next;
      while (const SackBlock* b = sacked.find(next)) next = b->right;
      // The first hole goes at once, whatever the window (fast retransmit,
      // NewReno's partial ACK); the others as the pipe drains.
      if (seq::lt(next, rtx_end) && (cwnd_room > 0 || next == snd_una)) {
        std::uint32_t end = rtx_end;
        for (const SackBlock& b : sacked.ranges()) {
          if (seq::gt(b.left, next)) {
            end = seq::min(end, b.left);
            break;
          }
        }
        return {Send::retransmit, next, std::min(m, end - next)};
      }
      const std::uint32_t end = data_end();
      if (seq::lt(snd_nxt, end)) {
        const std::uint32_t avail = end - snd_nxt;
        const std::uint32_t wnd_room = window_room();
        const std::uint32_t want = std::min(avail, m);
        // The persist timer sends what a small window takes.
        if (probe_due && wnd_room > 0) return {Send::data, snd_nxt, std::min(want, wnd_room)};
        const std::uint32_t len = std::min({want, wnd_room, cwnd_room});
        // Sender-side silly window avoidance: a full segment, the rest of
        // the data, or half the largest window the peer offered.
        const bool worth = len == want || len >= max_snd_wnd / 2;
        const bool nagle_hold = config.nagle && len < m && flight() > 0;
        if (len > 0 && worth && !nagle_hold) return {Send::data, snd_nxt, len + (fin_queued ? 1u : 0u)};
      } else if (fin_queued && snd_nxt == fin_seq) {
        return {Send::data, snd_nxt, 1};
      }
    }
    if (probe_due) return {Send::probe, snd_una - 1, 0};
    if (ack_now) return {Send::ack, snd_nxt, 0};
    return {};
  }

  struct Built {
    std::size_t size = 0;
    std::uint32_t taken = 0;  // sequence space: data and FIN
  };

  // One segment at `s`. With `limit` (data segments), up to that much
  // sequence space: data from the send ring, shortened when the options
  // leave less room in the MTU, and a FIN when the data runs up to it.
  std::optional<Built> build(Instant now, MutableBytes out, std::uint8_t flags, std::uint32_t s,
                             std::uint32_t limit = 0) {
    TcpParams p;
    p.source_port = local.port;
    p.destination_port = remote.port;
    p.sequence = s;
    p.flags = flags;
    const bool syn = flags & tcp_flag::syn;
    if (flags & tcp_flag::ack) p.acknowledgment = rcv_nxt;
    if (!(flags & tcp_flag::rst)) p.window = static_cast<std::uint16_t>(window_field(syn));
    auto& o = p.options;
    if (syn) {
      o.mss = static_cast<std::uint16_t>(std::min<std::size_t>(mtu - header_overhead(), 0xFFFF));
      const bool active = state == TcpState::syn_sent;
      if (active || ws_ok) o.window_scale = active ? rcv_wscale_offer : rcv_wscale;
      o.sack_permitted = active || sack_ok;
      if (active || ts_ok) o.timestamps = TcpTimestamps{millis(now), active ? 0 : ts_recent};
    } else if (!(flags & tcp_flag::rst)) {
      if (ts_ok) o.timestamps = TcpTimestamps{millis(now), ts_recent};
      if (sack_ok && !ooo.empty()) {
        // The run holding the latest out-of-order segment first (RFC 2018).
        const std::size_t room = ts_ok ? 3 : 4;
        const auto runs = ooo.ranges();
        const SackBlock* first = ooo.find(last_ooo_seq);
        if (first) o.sack[o.sack_count++] = *first;
        for (std::size_t i = 0; i < runs.size() && o.sack_count < room; ++i) {
          if (&runs[i] != first) o.sack[o.sack_count++] = runs[i];
        }
      }
    }
    std::uint8_t scratch[kTcpMaxOptions];
    const auto options_length = write_tcp_options(scratch, o);
    if (!options_length) return std::nullopt;
    const std::size_t ip_header = local.address.v6 ? kIpv6Header : kIpv4MinHeader;
    const std::size_t payload_at = ip_header + kTcpMinHeader + *options_length;
    const std::size_t room = std::min(out.size(), mtu);
    if (payload_at > room) return std::nullopt;
    std::uint32_t data_len = 0;
    if (limit > 0) {
      const std::uint32_t end = data_end();
      data_len = seq::lt(s, end) ? std::min(limit, end - s) : 0;
      data_len = static_cast<std::uint32_t>(std::min<std::size_t>(data_len, room - payload_at));
      if (fin_queued && s + data_len == fin_seq && data_len < limit) flags |= tcp_flag::fin;
      if (data_len > 0) flags |= tcp_flag::psh;
      p.flags = flags;
    }
    if (data_len > 0) tx.copy_out(s - snd_buf_seq, out.subspan(payload_at, data_len));
    const ConstBytes payload(out.data() + payload_at, data_len);
    std::optional<MutableBytes> built;
    if (local.address.v6) {
      Ipv6Params ip;
      std::copy_n(local.address.bytes.begin(), 16, ip.source.begin());
      std::copy_n(remote.address.bytes.begin(), 16, ip.destination.begin());
      ip.hop_limit = config.ttl;
      built = build_tcp(out.first(room), ip, p, payload);
    } else {
      Ipv4Params ip;
      std::copy_n(local.address.bytes.begin(), 4, ip.source.begin());
      std::copy_n(remote.address.bytes.begin(), 4, ip.destination.begin());
      ip.ttl = config.ttl;
      ip.identification = ip_id++;
      built = build_tcp(out.first(room), ip, p, payload);
    }
    if (!built) return std::nullopt;
    ++stats.segments_sent;
    if (flags & tcp_flag::ack) {
      last_ack_sent = rcv_nxt;
      rcv_adv = rcv_nxt + (syn ? window_field(true) : window_field(false) << rcv_wscale);
      ack_now = false;
      delack_at.reset();
      unacked_bytes = 0;
    }
    return Built{built->size(), data_len + ((p.flags & tcp_flag::fin) ? 1u : 0u)};
  }

  std::optional<std::size_t> dispatch(Instant now, MutableBytes out, std::size_t path_mtu) {
    mtu = std::min(path_mtu, out.size());
    if (mtu < header_overhead() + 64) return std::nullopt;
    run_timers(now);
    const Plan p = plan();
    std::optional<Built> sent;
    switch (p.kind) {
      case Send::none:
        break;
      case Send::rst: {
        const PendingRst r = *rst;
        rst.reset();
        sent = build(now, out, tcp_flag::rst | (r.with_ack ? tcp_flag::ack : 0), r.seq, 0);
        if (r.with_ack) ack_now = false;
        break;
      }
      case Send::syn: {
        const std::uint8_t flags = tcp_flag::syn | (state == TcpState::syn_received ? tcp_flag::ack : 0);
        sent = build(now, out, flags, iss, 0);
        if (sent) {
          syn_due = false;
          snd_nxt = iss + 1;
          if (!rtt_timing && backoff == 0) {
            rtt_timing = true;
            rtt_seq = iss + 1;
            rtt_start = now;
          }
        }
        break;
      }
      case Send::tail:
      case Send::retransmit:
      case Send::data: {
        sent = build(now, out, tcp_flag::ack, p.seq, p.limit);
        if (sent && tlp_due) {
          tlp_due = false;
          rto_at = now + backed_off(rtt.rto(), backoff);
        }
        if (sent && p.kind == Send::tail) {
          ++stats.retransmissions;
          rtt_timing = false;
        } else if (sent) {
          if (p.kind == Send::retransmit) {
            rtx_next = p.seq + sent->taken;
            rtx_mark = snd_nxt;
            ++stats.retransmissions;
            rtt_timing = false;
          } else {
            probe_due = false;
            snd_nxt = p.seq + sent->taken;
            if (!rtt_timing && !ts_ok && !in_recovery) {
              rtt_timing = true;
              rtt_seq = snd_nxt;
              rtt_start = now;
            }
          }
        }
        break;
      }
      case Send::probe:
        probe_due = false;
        sent = build(now, out, tcp_flag::ack, p.seq, 0);
        break;
      case Send::ack:
        sent = build(now, out, tcp_flag::ack, p.seq, 0);
        break;
    }
    arm_timers(now);
    if (!sent) return std::nullopt;
    return sent->size;
  }
};

TcpSocket::TcpSocket(const TcpConfig& config) : c_(std::make_unique<Control>(config)) {}
TcpSocket::TcpSocket(TcpSocket&&) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&&) noexcept = default;
TcpSocket::~TcpSocket() = default;

std::expected<void, SocketError> TcpSocket::connect(const IpEndpoint& local, const IpEndpoint& remote,
                                                    std::uint32_t iss) {
  Control& c = *c_;
  if (c.state != TcpState::closed) return std::unexpected(SocketError::invalid_state);
  if (local.port == 0 || remote.port == 0 || unspecified(local.address) || unspecified(remote.address) ||
      local.address.v6 != remote.address.v6) {
    return std::unexpected(SocketError::unaddressable);
  }
  c.passive = false;
  c.reset_connection();
  c.rst.reset();
  c.local = local;
  c.remote = remote;
  c.iss = iss;
  c.snd_una = c.snd_nxt = c.recover = c.rtx_next = c.rtx_end = iss;
  c.snd_buf_seq = iss + 1;
  c.state = TcpState::syn_sent;
  c.syn_due = true;
  return {};
}

std::expected<void, SocketError> TcpSocket::listen(const IpEndpoint& local, std::uint32_t iss) {
  Control& c = *c_;
  if (c.state != TcpState::closed) return std::unexpected(SocketError::invalid_state);
  if (local.port == 0) return std::unexpected(SocketError::unaddressable);
  c.passive = true;
  c.listen_local = local;
  c.listen_iss = iss;
  c.back_to_listen();
  c.rst.reset();
  return {};
}

void TcpSocket::close() {
  Control& c = *c_;
  switch (c.state) {
    case TcpState::listen:
    case TcpState::syn_sent:
      c.passive = false;
      c.go_closed();
      break;
    case TcpState::syn_received:
    case TcpState::established:
    case TcpState::close_wait:
      if (!c.fin_queued) {
        c.fin_queued = true;
        c.fin_seq = c.data_end();
        if (c.state == TcpState::established) c.state = TcpState::fin_wait_1;
        if (c.state == TcpState::close_wait) c.state = TcpState::last_ack;
      }
      break;
    default:
      break;
  }
}

void TcpSocket::abort() {
  Control& c = *c_;
  c.passive = false;
  if (c.state == TcpState::closed || c.state == TcpState::listen || c.state == TcpState::syn_sent) {
    c.go_closed();
  } else {
    c.give_up();
  }
}

void TcpSocket::set_timeout(std::optional<Duration> timeout) { c_->config.timeout = timeout; }
std::optional<Duration> TcpSocket::timeout() const { return c_->config.timeout; }
TcpState TcpSocket::state() const { return c_->state; }

bool TcpSocket::may_send() const {
  switch (c_->state) {
    case TcpState::syn_sent:
    case TcpState::syn_received:
    case TcpState::established:
    case TcpState::close_wait:
      return !c_->fin_queued;
    default:
      return false;
  }
}

bool TcpSocket::may_recv() const {
  switch (c_->state) {
    case TcpState::syn_sent:
    case TcpState::syn_received:
    case TcpState::established:
    case TcpState::fin_wait_1:
    case TcpState::fin_wait_2:
      return !c_->fin_received;
    default:
      return false;
  }
}

std::size_t TcpSocket::recv_queue() const { return c_->rx.size(); }
std::size_t TcpSocket::send_queue() const { return c_->tx.size(); }
std::size_t TcpSocket::send_capacity() const { return c_->tx.free(); }
bool TcpSocket::peer_finished() const { return c_->fin_received && c_->rx.size() == 0; }

std::expected<std::size_t, SocketError> TcpSocket::send(ConstBytes data) {
  if (!may_send()) return std::unexpected(SocketError::invalid_state);
  return c_->tx.push(data);
}

ConstBytes TcpSocket::peek_received() const { return c_->rx.front(); }

void TcpSocket::consume_received(std::size_t n) {
  Control& c = *c_;
  c.rx.pop(n, c.ooo.empty());
  if (!may_recv() || c.ack_now) return;
  // A window update when the window grew by two segments or half the buffer.
  const std::uint32_t promised = seq::gt(c.rcv_adv, c.rcv_nxt) ? c.rcv_adv - c.rcv_nxt : 0;
  const std::uint32_t offered = c.window_field(false) << c.rcv_wscale;
  const std::uint32_t grown = offered > promised ? offered - promised : 0;
  if (grown >= 2 * c.rcv_mss || grown >= c.rx.capacity() / 2) c.ack_now = true;
}

std::size_t TcpSocket::recv(MutableBytes out) {
  std::size_t total = 0;
  while (total < out.size()) {
    const ConstBytes run = peek_received();
    if (run.empty()) break;
    const std::size_t n = std::min(run.size(), out.size() - total);
    std::memcpy(out.data() + total, run.data(), n);
    consume_received(n);
    total += n;
  }
  return total;
}

const IpEndpoint& TcpSocket::local_endpoint() const { return c_->local; }
const IpEndpoint& TcpSocket::remote_endpoint() const { return c_->remote; }

bool TcpSocket::accepts(const IpPacket& ip, const TcpHeader& tcp) const {
  const Control& c = *c_;
  if (c.state == TcpState::closed || ip.v6 != c.local.address.v6) return false;
  if (tcp.destination_port != c.local.port) return false;
  if (c.state == TcpState::listen) {
    return tcp.has(tcp_flag::syn) && !tcp.has(tcp_flag::ack) && !tcp.has(tcp_flag::rst) &&
           (unspecified(c.local.address) || same_bytes(ip.destination, c.local.address));
  }
  return tcp.source_port == c.remote.port && same_bytes(ip.destination, c.local.address) &&
         same_bytes(ip.source, c.remote.address);
}

void TcpSocket::process(Instant now, const IpPacket& ip, const TcpHeader& tcp) {
  Control& c = *c_;
  ++c.stats.segments_received;
  switch (c.state) {
    case TcpState::closed:
      return;
    case TcpState::listen:
      c.on_listen(now, ip, tcp);
      break;
    case TcpState::syn_sent:
      c.on_syn_sent(now, ip, tcp);
      break;
    default:
      c.on_synchronized(now, tcp);
      break;
  }
  if (c.state != TcpState::closed) c.arm_timers(now);
}

std::optional<std::size_t> TcpSocket::dispatch(Instant now, MutableBytes out, std::size_t mtu) {
  return c_->dispatch(now, out, mtu);
}

std::optional<Instant> TcpSocket::poll_at(Instant now) const {
  const Control& c = *c_;
  if (c.plan().kind != Control::Send::none) return now;
  if (c.state == TcpState::closed || c.state == TcpState::listen) return std::nullopt;
  // A zero window whose persist timer dispatch has yet to arm.
  if (c.window_blocked() && !c.persist_at) return now;
  std::optional<Instant> at = c.rto_at;
  at = earliest(at, c.persist_at);
  at = earliest(at, c.pto_at);
  at = earliest(at, c.delack_at);
  at = earliest(at, c.time_wait_at);
  at = earliest(at, c.keep_alive_at());
  at = earliest(at, c.timeout_at());
  return at;
}

TcpSocket::Stats TcpSocket::stats() const {
  Stats s = c_->stats;
  s.cwnd = c_->cc.cwnd();
  s.srtt_us = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(c_->rtt.srtt()).count());
  return s;
}

}  // namespace vexo::engine::netstack
