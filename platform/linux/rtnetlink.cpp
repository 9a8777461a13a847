#include "platform/linux/rtnetlink.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace vexo::platform::rtnl {
namespace {

constexpr std::uint32_t kSeq = 1;

std::expected<UniqueFd, SocketError> open_socket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return std::unexpected(errno_error("netlink socket"));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(errno_error("netlink bind"));
  }
  return fd;
}

// Sends the request, then reads answers until `on_message` says the
// exchange is over (returns a result) or the socket fails.
std::expected<void, SocketError> exchange(
    Request& request,
    const std::function<std::optional<std::expected<void, SocketError>>(const nlmsghdr*)>& on_message) {
  auto sock = open_socket();
  if (!sock) return std::unexpected(sock.error());
  request.header()->nlmsg_seq = kSeq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock->get(), request.header(), request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::unexpected(errno_error("netlink send"));
  }
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock->get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("netlink receive"));
    }
    if (n == 0) return std::unexpected(SocketError{"netlink receive: connection closed", 0});
    if (from.nl_pid != 0) continue;  // only the kernel answers
    auto len = static_cast<unsigned>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_seq != kSeq) continue;
      if (auto done = on_message(nh)) return *done;
    }
  }
}

// The verdict of an NLMSG_ERROR message: success for 0 (an acknowledgement).
std::expected<void, SocketError> verdict(const nlmsghdr* nh, std::string_view what) {
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
    return std::unexpected(SocketError{"netlink: short error", EPROTO});
  const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
  if (err->error == 0) return {};
  return std::unexpected(code_error(what, -err->error));
}

}  // namespace

SocketError code_error(std::string_view what, int code) {
  return SocketError{std::string(what) + ": " + std::strerror(code), code};
}

SocketError errno_error(std::string_view what) { return code_error(what, errno); }

Request::Request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t size)
    : buffer_(NLMSG_SPACE(size)) {
  auto* nh = this->header();
  nh->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
  nh->nlmsg_type = type;
  nh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  std::memcpy(NLMSG_DATA(nh), header, size);
}

void Request::add(std::uint16_t type, const void* data, std::size_t size) {
  std::size_t offset = NLMSG_ALIGN(header()->nlmsg_len);
  buffer_.resize(offset + RTA_SPACE(size));
  auto* attr = reinterpret_cast<rtattr*>(buffer_.data() + offset);
  attr->rta_type = type;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attr), data, size);
  header()->nlmsg_len = static_cast<std::uint32_t>(offset + RTA_LENGTH(size));
}

std::expected<void, SocketError> dump(Request& request, std::size_t min_payload, const OnMessage& on_message) {
  request.header()->nlmsg_flags |= NLM_F_DUMP;
  return exchange(request, [&](const nlmsghdr* nh) -> std::optional<std::expected<void, SocketError>> {
    if (nh->nlmsg_type == NLMSG_DONE) {
      // A dump the kernel could not finish says so in its last message.
      int status = 0;
      if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(nh), sizeof status);
      if (status < 0) return std::unexpected(code_error("netlink dump", -status));
      return std::expected<void, SocketError>{};
    }
    if (nh->nlmsg_type == NLMSG_ERROR) return verdict(nh, "netlink dump");
    if (nh->nlmsg_len >= NLMSG_LENGTH(min_payload)) on_message(nh);
    return std::nullopt;
  });
}

std::expected<void, SocketError> execute(Request& request, std::string_view what) {
  request.header()->nlmsg_flags |= NLM_F_ACK;
  return exchange(request, [&](const nlmsghdr* nh) -> std::optional<std::expected<void, SocketError>> {
    if (nh->nlmsg_type == NLMSG_ERROR) return verdict(nh, what);
    return std::nullopt;
  });
}

std::optional<IpBytes> ip_of(const rtattr* attr, unsigned char family) {
  auto size = RTA_PAYLOAD(attr);
  IpBytes ip;
  if (family == AF_INET && size == 4) {
    std::memcpy(ip.bytes.data(), RTA_DATA(attr), 4);
    return ip;
  }
  if (family == AF_INET6 && size == 16) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), RTA_DATA(attr), 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace vexo::platform::rtnl
