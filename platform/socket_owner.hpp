#pragma once
// The system's tables of TCP connections and UDP sockets with the process
// that holds each, and a process's executable image path: what rules by
// program name need to tell which program opened a connection.
//
// Linux reads /proc/net/{tcp,tcp6,udp,udp6} (the tables of the caller's
// network namespace), finds a socket's holder by its inode among the
// /proc/<pid>/fd links, and reads /proc/<pid>/exe. Windows would use the
// owner-pid tables of IP Helper and the process image name. Every call
// blocks; callers keep them off the event loop.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"
#include "platform/os_error.hpp"

namespace vexo::platform {

enum class SocketProtocol : std::uint8_t { Tcp, Udp };

// One row of a socket table. Ports are host-order numbers.
struct SocketRow {
  IpBytes local_address;
  std::uint16_t local_port = 0;
  // The peer; the unspecified address and 0 for a listening TCP socket and
  // for every UDP row.
  IpBytes remote_address;
  std::uint16_t remote_port = 0;
  // What identifies the socket's holder: the socket's inode on Linux (the
  // owning process id on Windows).
  std::uint64_t owner = 0;
  bool operator==(const SocketRow&) const = default;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // The rows of one protocol and family in the system's order. Sockets that
  // no process holds (TCP connections in TIME_WAIT) are not listed.
  virtual std::expected<std::vector<SocketRow>, OsError> table(SocketProtocol protocol, bool v6) = 0;
  // The id of the process that holds the row's socket; error ENOENT when no
  // process visible to this one holds it (it has gone since the table was
  // read, or it is in a process this one may not inspect).
  virtual std::expected<std::uint32_t, OsError> owner_pid(const SocketRow& row) = 0;
  // The full path of the process's executable as the system reports it
  // (bytes on Linux; "(deleted)" appended when the file was removed).
  virtual std::expected<std::string, OsError> image_path(std::uint32_t pid) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<SocketOwners> socket_owners();
// Replaces the service (tests); nullptr restores the platform's own.
void set_socket_owners(std::shared_ptr<SocketOwners> service);
std::shared_ptr<SocketOwners> make_platform_socket_owners();

}  // namespace vexo::platform
