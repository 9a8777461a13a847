#pragma once
// For tests: dnsmasq (Debian's dnsmasq-base) as a DNS server on a free
// loopback UDP port, answering only what its arguments say (no resolv.conf,
// no hosts file, no upstream), and one query/answer exchange with it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::test_support {

// Sends `query` from a fresh socket to 127.0.0.1:port and answers the first
// datagram that comes back within `timeout_ms`.
inline std::optional<std::vector<std::uint8_t>> udp_exchange(std::uint16_t port, std::span<const std::uint8_t> query,
                                                             int timeout_ms = 3000) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in any = loopback_address(0);
  const sockaddr_in to = loopback_address(port);
  std::optional<std::vector<std::uint8_t>> answer;
  pollfd p{fd, POLLIN, 0};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0 &&
      ::poll(&p, 1, timeout_ms) == 1) {
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      answer = std::move(buf);
    }
  }
  ::close(fd);
  return answer;
}

class DnsmasqPeer {
 public:
  // `records`: dnsmasq options such as "--address=/vexo.test/10.1.2.3";
  // `probe`: a query it answers, sent until it does.
  DnsmasqPeer(const std::vector<std::string>& records, const std::vector<std::uint8_t>& probe) {
    auto binary = require_program("dnsmasq", "dnsmasq-base");
    if (!binary) {
      why_ = binary.error();
      return;
    }
    // The port was free a moment ago; another process may take it first.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const std::uint16_t port = free_loopback_port(SOCK_DGRAM);
      std::vector<std::string> argv{*binary,
                                    "--no-daemon",
                                    "--conf-file=/dev/null",
                                    "--no-resolv",
                                    "--no-hosts",
                                    "--port=" + std::to_string(port),
                                    "--listen-address=127.0.0.1",
                                    "--bind-interfaces",
                                    "--pid-file="};
      argv.insert(argv.end(), records.begin(), records.end());
      auto started = process_.start(argv);
      if (started) started = process_.wait_udp(port, std::chrono::seconds(5));
      if (started && answers(port, probe)) {
        port_ = port;
      } else {
        why_ = started ? "dnsmasq does not answer" : started.error();
        process_.stop();
      }
    }
  }
  // 0 when dnsmasq could not be started (why() says why).
  std::uint16_t port() const { return port_; }
  const std::string& why() const { return why_; }

 private:
  static bool answers(std::uint16_t port, const std::vector<std::uint8_t>& probe) {
    for (int i = 0; i < 30; ++i) {
      if (udp_exchange(port, probe, 100)) return true;
    }
    return false;
  }

  ScratchDir dir_{"dnsmasq"};
  PeerProcess process_{"dnsmasq", dir_.path()};
  std::uint16_t port_ = 0;
  std::string why_;
};

}  // namespace vexo::engine::test_support
