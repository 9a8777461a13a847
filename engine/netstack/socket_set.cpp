/*
 * Keeps sockets in a vector of slots plus a stack of freed indices: both adds draw from
 * take_slot(), remove() hands the index back, and no removal shrinks the vector, so other handles
 * stay valid.
 */
#include "engine/netstack/socket_set.hpp"

namespace vexo::engine::netstack {

SocketHandle SocketSet::take_slot() {
  ++count_;
  if (!free_.empty()) {
    // The last slot freed goes out first: after removing 1, then 2, the next add gets 2.
    const SocketHandle h = free_.back();
    free_.pop_back();
    return h;
  }
  slots_.emplace_back();
  return static_cast<SocketHandle>(slots_.size() - 1);
}

SocketHandle SocketSet::add(TcpSocket socket) {
  const SocketHandle h = take_slot();
  slots_[h].kind = SocketKind::tcp;
  slots_[h].tcp = std::make_unique<TcpSocket>(std::move(socket));
  return h;
}

SocketHandle SocketSet::add(UdpSocket socket) {
  const SocketHandle h = take_slot();
  slots_[h].kind = SocketKind::udp;
  slots_[h].udp = std::make_unique<UdpSocket>(std::move(socket));
  return h;
}

void SocketSet::remove(SocketHandle handle) {
  if (handle >= slots_.size() || slots_[handle].kind == SocketKind::none) return;
  slots_[handle] = Slot{};
  free_.push_back(handle);
  --count_;
}

SocketKind SocketSet::kind(SocketHandle handle) const {
  return handle < slots_.size() ? slots_[handle].kind : SocketKind::none;
}

// Each socket has its own heap allocation, so this reference survives later adds that regrow
// slots_, but not remove() of its handle.
TcpSocket& SocketSet::tcp(SocketHandle handle) { return *slots_.at(handle).tcp; }
const TcpSocket& SocketSet::tcp(SocketHandle handle) const { return *slots_.at(handle).tcp; }
UdpSocket& SocketSet::udp(SocketHandle handle) { return *slots_.at(handle).udp; }
const UdpSocket& SocketSet::udp(SocketHandle handle) const { return *slots_.at(handle).udp; }

}  // namespace vexo::engine::netstack
