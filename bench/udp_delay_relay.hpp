#pragma once
// A UDP relay that holds every datagram for a fixed delay each way: the
// round-trip time of a real path where the kernel has no sch_netem. It
// listens on one address, gives every client source address its own
// upstream socket (so the far end sees one peer endpoint per client), and
// sends replies back to the client they belong to.
//
// One thread per direction, each in the given network namespace. A thread
// reads batches with recvmmsg into a ring of fixed slots allocated once,
// and sends what has waited long enough with sendmmsg, in arrival order;
// a full ring drops, like a full queue on a link.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_netns.hpp"

namespace vexo::bench {

class UdpDelayRelay {
 public:
  struct Stats {
    std::uint64_t forwarded = 0;  // client to upstream
    std::uint64_t returned = 0;   // upstream to client
    std::uint64_t dropped = 0;    // ring full, oversized, or no room for another client
  };

  // Listens on listen_ip:0 in `ns` and relays to upstream_ip:upstream_port.
  static std::expected<std::unique_ptr<UdpDelayRelay>, std::string> start(const platform::testing::NetNamespace& ns,
                                                                          const std::string& listen_ip,
                                                                          const std::string& upstream_ip,
                                                                          std::uint16_t upstream_port,
                                                                          std::chrono::microseconds delay);

  UdpDelayRelay(const UdpDelayRelay&) = delete;
  UdpDelayRelay& operator=(const UdpDelayRelay&) = delete;
  ~UdpDelayRelay();

  std::uint16_t port() const { return port_; }
  // Takes effect for datagrams read after the call.
  void set_delay(std::chrono::microseconds delay) { delay_ns_.store(delay.count() * 1000, std::memory_order_relaxed); }
  Stats stats() const;

 private:
  static constexpr std::size_t kMaxClients = 16;
  struct Client {
    sockaddr_in address{};
    int upstream = -1;
  };
  class Ring;

  UdpDelayRelay() = default;
  void forward_loop();  // listen socket -> upstream sockets
  void return_loop();   // upstream sockets -> listen socket
  int client_for(const sockaddr_in& from);

  const platform::testing::NetNamespace* ns_ = nullptr;
  sockaddr_in upstream_{};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> delay_ns_{0};
  std::atomic<bool> stop_{false};
  // Written by the forward thread only; published by `client_count_`.
  std::array<Client, kMaxClients> clients_{};
  std::atomic<std::size_t> client_count_{0};
  std::atomic<std::uint64_t> forwarded_{0}, returned_{0}, dropped_{0};
  std::unique_ptr<Ring> to_upstream_, to_client_;
  std::thread forward_thread_, return_thread_;
};

}  // namespace vexo::bench
