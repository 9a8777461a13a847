#include "engine/third_party/sock2proc/sock2proc.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <expected>
#include <system_error>
#include <vector>

#include "base/encoding/utf8.hpp"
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

// `mapped`: an IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d),
// as the IPv6 table lists an IPv4 peer of a dual-stack socket.
platform::IpBytes ip_bytes(const session::IpAddr& ip, bool mapped) {
  if (ip.is_v4() && mapped) {
    return platform::IpBytes::v6_of(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()).to_bytes());
  }
  if (ip.is_v4()) return platform::IpBytes::v4_of(ip.to_v4().to_bytes());
  return platform::IpBytes::v6_of(ip.to_v6().to_bytes());
}

bool same(const platform::IpBytes& ip, std::uint16_t port, const std::optional<SocketAddr>& wanted, bool mapped) {
  return !wanted || (port == wanted->port && ip == ip_bytes(wanted->ip, mapped));
}

// The first row of the table that the source and destination name.
const platform::SocketRow* find_row(const std::vector<platform::SocketRow>& rows,
                                    const std::optional<SocketAddr>& source,
                                    const std::optional<SocketAddr>& destination, bool tcp, bool mapped) {
  for (const platform::SocketRow& row : rows) {
    // A UDP socket is known by its local side only.
    if (same(row.local_address, row.local_port, source, mapped) &&
        (!tcp || same(row.remote_address, row.remote_port, destination, mapped))) {
      return &row;
    }
  }
  return nullptr;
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

  const platform::SocketRow* match = find_row(*rows, source, destination, tcp, false);
  // An IPv4 connection of a dual-stack (AF_INET6) socket is in the IPv6
  // table, its addresses in their IPv4-mapped form.
  std::expected<std::vector<platform::SocketRow>, platform::OsError> rows6;
  if (match == nullptr && !v6) {
    rows6 = owners->table(tcp ? platform::SocketProtocol::Tcp : platform::SocketProtocol::Udp, true);
    if (!rows6) return std::unexpected(system_error(rows6.error()));
    match = find_row(*rows6, source, destination, tcp, true);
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
