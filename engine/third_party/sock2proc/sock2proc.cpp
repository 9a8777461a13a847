#include "engine/third_party/sock2proc/sock2proc.hpp"

#include <system_error>
#include <vector>

#include "core/encoding/utf8.hpp"
#include "platform/socket_owner.hpp"

namespace vexo::engine::third_party::sock2proc {

namespace {

using session::IoError;
using session::IoErrorKind;
using session::SocketAddr;

IoError system_error(const platform::OsError& error) {
  const IoErrorKind kind = IoError::from_error_code(std::error_code(error.code, std::generic_category())).kind();
  return IoError(kind, error.message());
}

platform::IpBytes ip_bytes(const session::IpAddr& ip) {
  if (ip.is_v4()) return platform::IpBytes::v4_of(ip.to_v4().to_bytes());
  return platform::IpBytes::v6_of(ip.to_v6().to_bytes());
}

bool same(const platform::IpBytes& ip, std::uint16_t port, const std::optional<SocketAddr>& wanted) {
  return !wanted || (port == wanted->port && ip == ip_bytes(wanted->ip));
}

}  // namespace

std::expected<std::string, IoError> find_process_by_socket(const std::optional<SocketAddr>& source,
                                                           const std::optional<SocketAddr>& destination,
                                                           std::uint8_t protocol) {
  if ((!source && !destination) || (source && destination && source->ip.is_v6() != destination->ip.is_v6())) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "Invalid input"));
  }
  const bool v6 = source ? source->ip.is_v6() : destination->ip.is_v6();
  const bool tcp = protocol == kProtocolTcp;
  auto owners = platform::socket_owners();
  auto rows = owners->table(tcp ? platform::SocketProtocol::Tcp : platform::SocketProtocol::Udp, v6);
  if (!rows) return std::unexpected(system_error(rows.error()));

  const platform::SocketRow* match = nullptr;
  for (const platform::SocketRow& row : *rows) {
    // A UDP socket is known by its local side only.
    if (same(row.local_address, row.local_port, source) &&
        (!tcp || same(row.remote_address, row.remote_port, destination))) {
      match = &row;
      break;
    }
  }
  if (match == nullptr) {
    return std::unexpected(IoError(IoErrorKind::NotFound, tcp ? "Process not found for TCP connection"
                                                              : "Process not found for UDP socket"));
  }
  auto pid = owners->owner_pid(*match);
  if (!pid) return std::unexpected(system_error(pid.error()));
  auto path = owners->image_path(*pid);
  if (!path) return std::unexpected(system_error(path.error()));
  return encoding::utf8_lossy(*path);
}

}  // namespace vexo::engine::third_party::sock2proc
