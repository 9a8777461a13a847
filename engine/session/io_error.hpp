#pragma once
// IoError: the input/output error of the engine's streams, datagram
// channels and address parsing. Callers mostly care about the message;
// the kind lets a few of them tell resets and timeouts from the rest.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo::engine::session {

enum class IoErrorKind : std::uint8_t {
  Other = 0,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  UnexpectedEof,
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static IoError other(std::string message) { return IoError(IoErrorKind::Other, std::move(message)); }
  // Kind from the code's portable condition, message from the code's text.
  // boost::system::error_code converts to std::error_code on its own.
  static IoError from_error_code(const std::error_code& code);

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // What logs and error replies show: the message alone.
  const std::string& display() const { return message_; }

  bool operator==(const IoError&) const = default;

 private:
  IoErrorKind kind_;
  std::string message_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Test output: the message.
void PrintTo(const IoError& error, std::ostream* out);

}  // namespace vexo::engine::session
