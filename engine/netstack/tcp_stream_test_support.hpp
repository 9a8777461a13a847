#pragma once
// Test support: a byte stream through a TCP socket whose every byte is a
// function of its offset, so the receiving side checks what arrives without
// keeping a copy. Header-only, for test executables.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/netstack/tcp_socket.hpp"

namespace vexo::engine::netstack::testing {

inline std::uint8_t stream_byte(std::uint64_t offset, std::uint8_t seed = 0) {
  return static_cast<std::uint8_t>(offset * 13 + (offset >> 12) + seed);
}

struct PatternStream {
  std::uint64_t total = 0;     // bytes to send
  std::uint8_t send_seed = 0;  // of the bytes sent
  std::uint8_t recv_seed = 0;  // of the bytes expected
  bool close_when_sent = false;
  bool consume = true;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool corrupt = false;
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(64 * 1024);

  // As much of the rest as the send buffer takes; close() after the last.
  void send_to(TcpSocket& s) {
    while (sent < total && s.may_send() && s.send_capacity() > 0) {
      const std::size_t n = std::min<std::uint64_t>({chunk.size(), total - sent, s.send_capacity()});
      for (std::size_t i = 0; i < n; ++i) chunk[i] = stream_byte(sent + i, send_seed);
      const auto w = s.send(ConstBytes(chunk.data(), n));
      if (!w || *w == 0) break;
      sent += *w;
    }
    if (close_when_sent && sent == total) s.close();
  }

  // Everything received so far, checked and consumed.
  void receive_from(TcpSocket& s) {
    for (ConstBytes run = s.peek_received(); consume && !run.empty(); run = s.peek_received()) {
      for (std::size_t i = 0; i < run.size(); ++i) corrupt |= run[i] != stream_byte(received + i, recv_seed);
      received += run.size();
      s.consume_received(run.size());
    }
  }
};

}  // namespace vexo::engine::netstack::testing
