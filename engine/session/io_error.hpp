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
  // Kind from the code's portable condition, message from the code's text;
  // the code is kept as os_error(). boost::system::error_code converts to
  // std::error_code on its own.
  static IoError from_error_code(const std::error_code& code);

  IoErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // What logs and error replies show: the message alone.
  const std::string& display() const { return message_; }
  // The operating-system error this one came from (a wrapping error may
  // carry it on); a zero code when there is none. Callers that must tell
  // an unreachable network from a refused connection read it.
  const std::error_code& os_error() const { return os_error_; }
  IoError& set_os_error(const std::error_code& code) {
    os_error_ = code;
    return *this;
  }

  // Set by a proxy outbound whose server reached the destination and was
  // refused or failed by it: the proxy works, the destination does not.
  // Groups read it to keep such errors off the member's account.
  bool destination_failed() const { return destination_failed_; }
  IoError& mark_destination_failed() {
    destination_failed_ = true;
    return *this;
  }

  // The kind and the message: the code underneath is a detail.
  bool operator==(const IoError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

 private:
  IoErrorKind kind_;
  std::string message_;
  std::error_code os_error_;
  bool destination_failed_ = false;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Test output: the message.
void PrintTo(const IoError& error, std::ostream* out);

}  // namespace vexo::engine::session
