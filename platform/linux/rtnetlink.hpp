#pragma once
// A small rtnetlink client shared by the Linux network services: one
// NETLINK_ROUTE socket per request, in the calling thread's network
// namespace. Answers are read with every length checked.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace vexo::platform::rtnl {

// "<what>: <the system's text>", with `code` kept.
SocketError code_error(std::string_view what, int code);
SocketError errno_error(std::string_view what);

// One request message: the netlink header, the family header, attributes.
class Request {
 public:
  template <typename Header>
  Request(std::uint16_t type, std::uint16_t flags, const Header& header)
      : Request(type, flags, &header, sizeof header) {}

  void add(std::uint16_t type, const void* data, std::size_t size);
  void add_u32(std::uint16_t type, std::uint32_t value) { add(type, &value, sizeof value); }
  void add_ip(std::uint16_t type, const IpBytes& ip) { add(type, ip.bytes.data(), ip.v6 ? 16 : 4); }

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }

 private:
  Request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t size);
  std::vector<char> buffer_;
};

using OnMessage = std::function<void(const nlmsghdr*)>;

// Sends a dump request (NLM_F_DUMP is added) and hands every answer message
// of at least `min_payload` bytes to `on_message` until the dump is done.
std::expected<void, SocketError> dump(Request& request, std::size_t min_payload, const OnMessage& on_message);

template <typename Header>
std::expected<void, SocketError> dump(std::uint16_t type, const Header& header, const OnMessage& on_message) {
  Request request(type, 0, header);
  return dump(request, sizeof(Header), on_message);
}

// Sends a change request (NLM_F_ACK is added) and waits for the kernel's
// verdict; a refusal carries the kernel's error number, and `what` leads
// its text.
std::expected<void, SocketError> execute(Request& request, std::string_view what);

// The attribute's address when its size fits the family.
std::optional<IpBytes> ip_of(const rtattr* attr, unsigned char family);

// The unspecified address of a family.
inline IpBytes any_of(bool v6) { return IpBytes{v6, {}}; }

}  // namespace vexo::platform::rtnl
