/*
 * Opening an adapter finds or creates a record by name, makes a socket pair, keeps one end in the
 * record and hands the other out inside an FdTunAdapter. Records outlive the adapters handed out,
 * so a name opened again keeps its index. The methods share one mutex, which open holds from the
 * lookup to the stored peer.
 */
#include "platform/fake/fake_tun_devices.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fd_tun_adapter.hpp"

namespace vexo::platform {
namespace {

AdapterAddress address_of(const IpPrefix& prefix) {
  IpBytes mask;
  mask.v6 = prefix.address.v6;
  unsigned bits = std::min<unsigned>(prefix.prefix, mask.v6 ? 128U : 32U);
  for (unsigned i = 0; i < bits; ++i) mask.bytes[i / 8] |= static_cast<std::uint8_t>(0x80U >> (i % 8));
  return AdapterAddress{prefix.address, mask, std::nullopt};
}

}  // namespace

std::expected<std::unique_ptr<TunAdapter>, SocketError> FakeTunDevices::open(const TunAdapterSettings& settings,
                                                                             bool create) {
  std::lock_guard lock(mutex_);
  // Recorded before any check, so refused opens show up in calls() too.
  calls_.push_back(OpenCall{settings, create});
  if (failure_) return std::unexpected(*failure_);
  auto it = std::find_if(adapters_.begin(), adapters_.end(), [&](const Known& k) { return k.name == settings.name; });
  if (it == adapters_.end() && !create) {
    return std::unexpected(SocketError{"tun device " + settings.name + " does not exist", ENODEV});
  }
  int pair[2];
  // Made before the record is added, so a failed pair leaves no new adapter behind.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    int code = errno;
    return std::unexpected(SocketError{std::string("socketpair: ") + std::strerror(code), code});
  }
  if (it == adapters_.end()) {
    adapters_.push_back(Known{settings.name, next_index_++, UniqueFd()});
    // push_back may have moved the vector's storage, which makes the earlier iterator invalid.
    it = std::prev(adapters_.end());
    if (interfaces_) {
      // A listing that fails counts as empty, and the new adapter is appended to whatever was
      // listed.
      auto listed = interfaces_->list_adapters().value_or(std::vector<Adapter>{});
      Adapter adapter{settings.name, std::nullopt, it->index, {}};
      if (settings.ipv4) adapter.addresses.push_back(address_of(*settings.ipv4));
      if (settings.ipv6) adapter.addresses.push_back(address_of(*settings.ipv6));
      listed.push_back(std::move(adapter));
      interfaces_->set_adapters(std::move(listed));
    }
  }
  it->peer = UniqueFd(pair[1]);
  return std::make_unique<FdTunAdapter>(settings.name, it->index, UniqueFd(pair[0]));
}

void FakeTunDevices::add_existing(std::string name, std::uint32_t index) {
  std::lock_guard lock(mutex_);
  adapters_.push_back(Known{std::move(name), index, UniqueFd()});
}

void FakeTunDevices::fail_with(std::optional<SocketError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeTunDevices::list_in(std::shared_ptr<FakeNetworkInterfaces> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}

std::vector<FakeTunDevices::OpenCall> FakeTunDevices::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeTunDevices::peer_fd(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(adapters_.begin(), adapters_.end(), [&](const Known& k) { return k.name == name; });
  return it == adapters_.end() ? -1 : it->peer.get();
}

}  // namespace vexo::platform
