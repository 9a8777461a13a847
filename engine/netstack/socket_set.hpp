#pragma once
// The sockets of one stack, by handle. A handle is a slot index; a removed
// socket's slot is reused by a later add, so whoever keeps handles across
// removals tells them apart by a serial of its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/netstack/tcp_socket.hpp"
#include "engine/netstack/udp_socket.hpp"

namespace vexo::engine::netstack {

using SocketHandle = std::uint32_t;

enum class SocketKind : std::uint8_t { none, tcp, udp };

class SocketSet {
 public:
  SocketHandle add(TcpSocket socket);
  SocketHandle add(UdpSocket socket);
  // A handle that holds nothing is ignored.
  void remove(SocketHandle handle);

  SocketKind kind(SocketHandle handle) const;
  // The handle must hold a socket of that kind.
  TcpSocket& tcp(SocketHandle handle);
  const TcpSocket& tcp(SocketHandle handle) const;
  UdpSocket& udp(SocketHandle handle);
  const UdpSocket& udp(SocketHandle handle) const;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // One past the largest handle ever in use: iterate [0, slot_count()) and
  // skip kind() == none.
  SocketHandle slot_count() const { return static_cast<SocketHandle>(slots_.size()); }

 private:
  struct Slot {
    SocketKind kind = SocketKind::none;
    std::unique_ptr<TcpSocket> tcp;
    std::unique_ptr<UdpSocket> udp;
  };
  SocketHandle take_slot();

  std::vector<Slot> slots_;
  std::vector<SocketHandle> free_;
  std::size_t count_ = 0;
};

}  // namespace vexo::engine::netstack
