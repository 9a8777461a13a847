#pragma once
// A small D-Bus client: one blocking connection to a bus over a Unix socket
// (EXTERNAL authentication), method calls with a body built in place and
// their reply. Enough for the few calls this program makes to system
// services (systemd-resolved's per-link DNS); no signals, no file
// descriptors, little-endian peers only (what every Linux bus daemon writes
// on the machines this program runs on).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_pinning.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform::dbus {

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS when set, else the
// well-known socket.
std::string system_bus_address();

// A message body in D-Bus's marshalling. Containers are opened and closed
// around what they hold; the caller keeps the signature in step.
class Body {
 public:
  // `base`: the offset in the message where the body starts, which the
  // alignment counts from (a message body starts at a multiple of 8).
  explicit Body(std::size_t base = 0) : base_(base) {}
  Body& i32(std::int32_t value);
  Body& u32(std::uint32_t value);
  Body& boolean(bool value);
  Body& string(std::string_view value);
  Body& bytes(const std::uint8_t* data, std::size_t size);  // "ay"
  // "a" of elements aligned to `element_alignment` (8 for structs).
  Body& open_array(std::size_t element_alignment);
  Body& close_array();
  Body& open_struct();
  // Bytes as they are (a signature's or a byte's own encoding).
  Body& raw(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  void align(std::size_t to);
  void put_u32(std::uint32_t value);
  std::size_t base_ = 0;
  std::vector<std::uint8_t> data_;
  // Where each open array's length sits, and where its elements start.
  std::vector<std::pair<std::size_t, std::size_t>> arrays_;
};

// A method's reply: its body with its signature.
struct Reply {
  std::string signature;
  std::vector<std::uint8_t> body;
  // The body's first value as a boolean (signature "b"); none otherwise.
  std::expected<bool, SocketError> first_boolean() const;
};

// A failed call: the bus's or the service's error name with its message,
// or the connection's failure (name empty).
struct CallError {
  std::string name;
  std::string message;
  std::string text() const { return name.empty() ? message : name + ": " + message; }
};

class Connection {
 public:
  // Connects, authenticates and says Hello. `address` is a bus address
  // ("unix:path=..." or "unix:abstract=...", several separated by ";").
  static std::expected<Connection, SocketError> open(std::string_view address);

  std::expected<Reply, CallError> call(std::string_view destination, std::string_view path, std::string_view interface,
                                       std::string_view member, std::string_view signature, const Body& body);

 private:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
  std::expected<void, SocketError> send(const std::vector<std::uint8_t>& message);
  std::expected<std::vector<std::uint8_t>, SocketError> receive();
  UniqueFd fd_;
  std::uint32_t serial_ = 0;
};

}  // namespace vexo::platform::dbus
