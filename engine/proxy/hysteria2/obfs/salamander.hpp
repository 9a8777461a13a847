#pragma once
// Salamander, the packet obfuscation of the Hysteria2 protocol: every
// datagram goes out as an 8-byte random salt followed by the datagram
// XOR-masked with BLAKE2b-256(password || salt).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/hysteria2/obfs/environment.hpp"
#include "engine/proxy/hysteria2/obfs/layered_socket.hpp"
#include "engine/quic/datagram_socket.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

inline constexpr std::size_t kSalamanderSaltSize = 8;
inline constexpr std::size_t kSalamanderKeySize = 32;

using SalamanderKey = std::array<std::uint8_t, kSalamanderKeySize>;
using SalamanderSalt = std::array<std::uint8_t, kSalamanderSaltSize>;

SalamanderKey salamander_key(std::string_view password, std::span<const std::uint8_t, kSalamanderSaltSize> salt);

// Unmasks the received messages of `slots` in place (coalesced runs
// segment by segment) and packs the delivered ones to the front; the
// count delivered. Exposed for the fuzz target.
std::size_t salamander_open(std::string_view password, std::span<quic::RecvSlot> slots);

class Salamander final : public LayeredSocket {
 public:
  Salamander(quic::DatagramSocketPtr inner, std::string password, RandomSourcePtr random = system_random());
  ~Salamander() override;
  Salamander(const Salamander&) = delete;
  Salamander& operator=(const Salamander&) = delete;

  quic::IoResult<void> send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) override;
  quic::IoResult<std::size_t> try_receive(std::span<quic::RecvSlot> slots) override;

 private:
  std::string password_;
  RandomSourcePtr random_;
  std::vector<std::uint8_t> out_;  // the datagram being sent (one sender)
};

}  // namespace vexo::engine::proxy::hysteria2::obfs
