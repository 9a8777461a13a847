#pragma once
// Gecko: QUIC long-header packets (the handshake) split into 2 to 8
// chunks, each framed and padded to a random size, so that the handshake
// does not show its usual datagram sizes. It runs over salamander with the
// same password; the server must speak the same framing.
//
// Frame: 0x80, message id (the low byte of the sender's counter), chunk
// index << 4 | chunk count, padding length (2 bytes, big-endian), padding,
// the chunk. Short-header packets pass unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/hysteria2/obfs/environment.hpp"
#include "engine/proxy/hysteria2/obfs/layered_socket.hpp"
#include "engine/proxy/hysteria2/obfs/options.hpp"
#include "engine/quic/datagram_socket.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

inline constexpr std::size_t kGeckoMaxPartialMessages = 4096;
inline constexpr std::size_t kGeckoMaxRecentKeys = 4096;
// The chunk bytes all partial messages hold together: a full count of
// partial messages of 2048-byte chunks would be 64 MiB. A handshake has a
// few long-header packets under way, far below this.
inline constexpr std::size_t kGeckoMaxPartialBytes = 1 << 20;
inline constexpr std::chrono::seconds kGeckoMessageLifetime{8};
inline constexpr std::chrono::seconds kGeckoSweepInterval{4};
// Marker, message id, position, padding length, and salamander's salt.
inline constexpr std::size_t kGeckoFrameOverhead = 13;

struct GeckoSizes {
  // The datagram sizes on the wire, salt included (check_gecko_sizes).
  std::size_t min = kGeckoDefaultMinPacket;
  std::size_t max = kGeckoDefaultMaxPacket;
};

class Gecko final : public LayeredSocket {
 public:
  // `inner` is the salamander layer; the sizes are checked ones.
  Gecko(quic::DatagramSocketPtr inner, GeckoSizes sizes, RandomSourcePtr random = system_random(),
        Clock clock = steady_clock());

  quic::IoResult<void> send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) override;
  // One receiving task: the reassembly state has no lock of its own.
  quic::IoResult<std::size_t> try_receive(std::span<quic::RecvSlot> slots) override;
  boost::asio::awaitable<quic::IoResult<void>> wait_readable() override;

  // What the receiver holds, for tests.
  std::size_t partial_messages() const { return partial_.size(); }
  std::size_t partial_bytes() const { return partial_bytes_; }
  std::size_t recent_keys() const { return recent_.size(); }
  std::size_t pending_datagrams() const { return pending_.size(); }

 private:
  using Key = std::pair<quic::UdpEndpoint, std::uint8_t>;
  using TimePoint = std::chrono::steady_clock::time_point;
  using DeadlineOrder = std::multimap<TimePoint, Key>;

  struct Partial {
    std::uint8_t count = 0;
    std::uint8_t received = 0;
    std::size_t bytes = 0;  // of the chunks held
    std::vector<std::optional<std::vector<std::uint8_t>>> chunks;
    DeadlineOrder::iterator order;
  };
  struct Pending {
    std::vector<std::uint8_t> data;
    quic::UdpEndpoint from;
    std::optional<boost::asio::ip::address> dst_ip;
  };

  void sweep(TimePoint now);
  void take_frame(const quic::RecvSlot& slot, std::span<const std::uint8_t> frame, TimePoint now);
  void erase_partial(std::map<Key, Partial>::iterator it);
  void erase_recent(std::map<Key, DeadlineOrder::iterator>::iterator it);
  std::size_t hand_out(std::span<quic::RecvSlot> slots);

  GeckoSizes sizes_;
  RandomSourcePtr random_;
  Clock clock_;
  std::atomic<std::uint32_t> message_counter_{0};
  std::vector<std::uint8_t> frame_;  // the frame being sent (one sender)

  std::map<Key, Partial> partial_;
  DeadlineOrder partial_order_;
  std::size_t partial_bytes_ = 0;
  std::map<Key, DeadlineOrder::iterator> recent_;
  DeadlineOrder recent_order_;
  std::deque<Pending> pending_;
  TimePoint last_sweep_;
};

// Gecko over salamander over `base`, both with `password`.
quic::DatagramSocketPtr make_gecko_socket(quic::DatagramSocketPtr base, std::string password, GeckoSizes sizes,
                                          RandomSourcePtr random = system_random(), Clock clock = steady_clock());

}  // namespace vexo::engine::proxy::hysteria2::obfs
