#pragma once
// Two cores on one fake clock, with a wire between them that follows every
// answer (and drains the queue after each SendToPeer, as the outbound does).

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"

namespace vexo::engine::proxy::wg::noise::testing {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

struct FakeClock {
  nanoseconds monotonic = 7'000s;
  nanoseconds wall = 1'750'000'000s;
  std::mt19937_64 rng{42};
};

inline NoiseEnvironment fake_environment(std::shared_ptr<FakeClock> clock) {
  return NoiseEnvironment{
      [clock] { return clock->monotonic; },
      [clock] { return clock->wall + clock->monotonic; },
      [clock](std::span<std::uint8_t> out) {
        for (auto& b : out) b = static_cast<std::uint8_t>(clock->rng());
      },
  };
}

inline Key private_key(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

// Options changed from their defaults by `change`.
inline NoiseZaviraOptions with(auto change) {
  NoiseZaviraOptions o;
  change(o);
  return o;
}

inline std::uint32_t message_type(const Packet& p) { return p.empty() ? 0 : p[0]; }

// An IPv4 packet (length field = `length_field`, or the size) from 10.0.0.<src>.
inline Packet ipv4_packet(std::size_t size, std::uint8_t src, std::optional<std::size_t> length_field = {}) {
  Packet p(size, 0xAB);
  std::size_t length = length_field.value_or(size);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = src;
  return p;
}

// An IPv6 packet from fd00::<src>.
inline Packet ipv6_packet(std::size_t size, std::uint8_t src) {
  Packet p(size, 0xCD);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>((size - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(size - 40);
  std::fill(p.begin() + 8, p.begin() + 24, 0);
  p[8] = 0xfd, p[23] = src;
  return p;
}

struct Delivered {
  ZaviraResultKind kind;
  Packet packet;
  InnerAddress source;
};

// Timer tags and handshake lines of the cores, with the fake time they came at.
class TagLog {
 public:
  explicit TagLog(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {
    log::set_filter("vexo_wg_core::wireguard=trace");
    id_ = log::add_sink([this](const log::Event& e) {
      if (e.target == "vexo_wg_core::wireguard") lines_.push_back({clock_->monotonic, e.message});
    });
  }
  ~TagLog() { log::remove_sink(id_); }
  TagLog(const TagLog&) = delete;
  TagLog& operator=(const TagLog&) = delete;

  std::vector<nanoseconds> times_of(std::string_view message) const {
    std::vector<nanoseconds> out;
    for (const auto& [t, m] : lines_)
      if (m == message) out.push_back(t);
    return out;
  }
  std::size_t count(std::string_view message) const { return times_of(message).size(); }

 private:
  struct Line {
    nanoseconds at;
    std::string message;
  };
  std::shared_ptr<FakeClock> clock_;
  std::vector<Line> lines_;
  log::SinkId id_ = 0;
};

struct Side {
  std::unique_ptr<NoiseZavira> core;
  PeerAddress address;
  std::vector<Delivered> inbox;
  std::vector<NoiseError> errors;
  std::vector<Packet> sent;  // every message this side put on the wire
  bool drop_outgoing = false;
};

struct PairOptions {
  std::optional<Key> preshared = {};
  std::optional<NoiseZaviraOptions> a_options = {};
  std::optional<NoiseZaviraOptions> b_options = {};
  std::optional<TimerRange> a_persistent = {};
};

class CorePair {
 public:
  explicit CorePair(const PairOptions& o = {}) : clock(std::make_shared<FakeClock>()), tags(clock) {
    Key a_key = private_key(1), b_key = private_key(2);
    side[0].core = std::make_unique<NoiseZavira>(a_key, x25519_public_key(b_key), o.preshared, o.a_persistent, 0x0a0b0c,
                                                 o.a_options, fake_environment(clock));
    side[1].core = std::make_unique<NoiseZavira>(b_key, x25519_public_key(a_key), o.preshared, std::nullopt, 0x010203,
                                                 o.b_options, fake_environment(clock));
    side[0].address.ip = {127, 0, 0, 1};
    side[0].address.port = 40001;
    side[1].address.ip = {127, 0, 0, 2};
    side[1].address.port = 51820;
  }

  NoiseZavira& a() { return *side[0].core; }
  NoiseZavira& b() { return *side[1].core; }
  nanoseconds now() const { return clock->monotonic; }

  // Puts what `from` produced on the wire, unless it is not a SendToPeer.
  void send(int from, const ZaviraResult& r) {
    if (r.kind == ZaviraResultKind::Failed) side[from].errors.push_back(r.error);
    if (r.kind != ZaviraResultKind::SendToPeer) return;
    Packet bytes(r.bytes.begin(), r.bytes.end());
    side[from].sent.push_back(bytes);
    if (!side[from].drop_outgoing) wire_.push_back({1 - from, std::move(bytes)});
    flush();
  }

  // One datagram from the other side (or `source`) into `to`, and whatever
  // follows on the wire. Returns the first result (its bytes may be gone).
  ZaviraResult receive(int to, const Packet& datagram) { return receive_from(to, datagram, side[1 - to].address); }
  ZaviraResult receive_from(int to, const Packet& datagram, std::optional<PeerAddress> source) {
    ZaviraResult first = receive_one(to, datagram, source);
    flush();
    return first;
  }

 public:
  ZaviraResult encapsulate(int from, const Packet& packet) {
    ZaviraResult r = side[from].core->encapsulate(packet, buffer_);
    send(from, r);
    return r;
  }

  // Both cores' heartbeat, repeated while it has something to send.
  void heartbeat() {
    for (int s = 0; s < 2; ++s) {
      for (int guard = 0; guard < 64; ++guard) {
        ZaviraResult r = side[s].core->update_timers(buffer_);
        send(s, r);
        if (r.kind == ZaviraResultKind::Done) break;
        if (r.kind == ZaviraResultKind::Failed) {
          if (r.error == NoiseError::ConnectionExpired && restart_on_expiry) {
            send(s, side[s].core->format_handshake_initiation(buffer_, false));
            continue;
          }
          break;
        }
      }
    }
  }

  void advance(nanoseconds d) {
    clock->monotonic += d;
    heartbeat();
  }

  // Runs both heartbeats at every due time up to `until` (fake monotonic).
  void run_until(nanoseconds until) {
    for (;;) {
      nanoseconds due = std::min(a().next_timer_due(), b().next_timer_due());
      if (due > until) break;
      clock->monotonic = std::max(clock->monotonic, due);
      heartbeat();
      if (clock->monotonic == due && std::min(a().next_timer_due(), b().next_timer_due()) <= due)
        clock->monotonic += 1ms;  // the due rule was served; never spin on one instant
    }
    clock->monotonic = std::max(clock->monotonic, until);
    heartbeat();
  }

  ZaviraResult initiate(int from, bool force) {
    ZaviraResult r = side[from].core->format_handshake_initiation(buffer_, force);
    send(from, r);
    return r;
  }

  // A handshake started by `initiator` with one heartbeat before it.
  void handshake(int initiator = 0) {
    heartbeat();
    initiate(initiator, false);
  }

  std::shared_ptr<FakeClock> clock;
  TagLog tags;
  Side side[2];
  bool restart_on_expiry = false;

 private:
  void flush() {
    while (!wire_.empty()) {
      auto [to, bytes] = std::move(wire_.front());
      wire_.pop_front();
      receive_one(to, bytes, side[1 - to].address);
    }
  }

  ZaviraResult receive_one(int to, const Packet& datagram, const std::optional<PeerAddress>& source) {
    ZaviraResult r = side[to].core->decapsulate(source, datagram, buffer_);
    ZaviraResult first = r;
    for (;;) {
      if (r.kind == ZaviraResultKind::DeliverIPv4 || r.kind == ZaviraResultKind::DeliverIPv6)
        side[to].inbox.push_back({r.kind, Packet(r.bytes.begin(), r.bytes.end()), r.source});
      if (r.kind != ZaviraResultKind::SendToPeer) {
        if (r.kind == ZaviraResultKind::Failed) side[to].errors.push_back(r.error);
        break;
      }
      Packet bytes(r.bytes.begin(), r.bytes.end());
      side[to].sent.push_back(bytes);
      if (!side[to].drop_outgoing) wire_.push_back({1 - to, std::move(bytes)});
      r = side[to].core->decapsulate(source, {}, buffer_);
    }
    return first;
  }


  std::deque<std::pair<int, Packet>> wire_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65535);
};

}  // namespace vexo::engine::proxy::wg::noise::testing
