#pragma once
// Test support: the kernel's own IP stack as a peer of the user-space
// stack. A network namespace made for the test holds a TUN device
// (IFF_TUN | IFF_NO_PI) with an address of the kernel's side on it; the
// test reads the kernel's packets from the device's descriptor and writes
// its own into it. Kernel sockets for the other end are made in the
// namespace by `in_namespace`. Header-only: only test executables include
// it; callers skip when `unavailable()` gives a reason.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/testing/test_netns.hpp"

namespace vexo::engine::netstack::testing {

class TunPeer {
 public:
  // The kernel's side of the device and the subnet routed into it (any
  // address of it but the kernel's own reaches the test).
  static constexpr const char* kKernelV4 = "10.77.0.1";
  static constexpr const char* kKernelV6 = "fd00:77::1";
  static constexpr std::size_t kMtu = 1500;

  static std::optional<std::string> unavailable() {
    if (auto reason = platform::testing::netns_unavailable_reason()) return reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("no /dev/net/tun: ") + std::strerror(errno);
    return std::nullopt;
  }

  static std::expected<TunPeer, std::string> create(std::string_view tag) {
    auto ns = platform::testing::NetNamespace::create(tag);
    if (!ns) return std::unexpected(ns.error());
    int fd = -1;
    {
      // A TUN device is born in the namespace of the thread that makes it.
      platform::testing::EnterNamespace inside(*ns);
      if (!inside.ok()) return std::unexpected("setns: " + inside.error());
      fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return std::unexpected(std::string("open /dev/net/tun: ") + std::strerror(errno));
      ifreq req{};
      req.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(req.ifr_name, "vt0", IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &req) != 0) {
        const std::string error = std::string("TUNSETIFF: ") + std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
      }
    }
    TunPeer peer(std::move(*ns), fd);
    for (const std::vector<std::string>& step : {
             std::vector<std::string>{"addr", "add", std::string(kKernelV4) + "/24", "dev", "vt0"},
             std::vector<std::string>{"-6", "addr", "add", std::string(kKernelV6) + "/64", "dev", "vt0", "nodad"},
             std::vector<std::string>{"link", "set", "vt0", "mtu", std::to_string(kMtu), "up"},
         }) {
      if (auto done = peer.ns_.ip(step); !done) return std::unexpected(done.error());
    }
    return peer;
  }

  TunPeer(TunPeer&& other) noexcept : ns_(std::move(other.ns_)), fd_(std::exchange(other.fd_, -1)) {}
  TunPeer& operator=(TunPeer&&) = delete;
  ~TunPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  const platform::testing::NetNamespace& ns() const { return ns_; }
  int fd() const { return fd_; }

  // One packet from the kernel, waiting up to `wait`; none on time-out.
  std::optional<std::size_t> read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) const {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN || wait.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
      wait = std::chrono::milliseconds(0);
    }
  }

  // One packet to the kernel; false when the device refused it.
  bool write(std::span<const std::uint8_t> packet) const {
    for (;;) {
      if (::write(fd_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
  }

  // Runs `fn` with the calling thread inside the namespace (sockets it makes
  // stay there), then returns the thread to where it was.
  template <typename Fn>
  auto in_namespace(Fn&& fn) const {
    platform::testing::EnterNamespace inside(ns_);
    return fn(inside.ok());
  }

 private:
  TunPeer(platform::testing::NetNamespace ns, int fd) : ns_(std::move(ns)), fd_(fd) {}

  platform::testing::NetNamespace ns_;
  int fd_ = -1;
};

}  // namespace vexo::engine::netstack::testing
