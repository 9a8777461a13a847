#include "engine/session/io_error.hpp"

#include <ostream>

namespace vexo::engine::session {

namespace {

IoErrorKind kind_of(const std::error_code& code) {
  const std::error_condition c = code.default_error_condition();
  if (c.category() != std::generic_category()) return IoErrorKind::Other;
  switch (static_cast<std::errc>(c.value())) {
    case std::errc::no_such_file_or_directory:
      return IoErrorKind::NotFound;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return IoErrorKind::PermissionDenied;
    case std::errc::connection_refused:
      return IoErrorKind::ConnectionRefused;
    case std::errc::connection_reset:
      return IoErrorKind::ConnectionReset;
    case std::errc::connection_aborted:
      return IoErrorKind::ConnectionAborted;
    case std::errc::not_connected:
      return IoErrorKind::NotConnected;
    case std::errc::address_in_use:
      return IoErrorKind::AddrInUse;
    case std::errc::address_not_available:
      return IoErrorKind::AddrNotAvailable;
    case std::errc::broken_pipe:
      return IoErrorKind::BrokenPipe;
    case std::errc::file_exists:
      return IoErrorKind::AlreadyExists;
    case std::errc::operation_would_block:
      return IoErrorKind::WouldBlock;
    case std::errc::invalid_argument:
      return IoErrorKind::InvalidInput;
    case std::errc::timed_out:
      return IoErrorKind::TimedOut;
    case std::errc::interrupted:
      return IoErrorKind::Interrupted;
    case std::errc::operation_not_supported:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_error_code(const std::error_code& code) {
  IoError error(kind_of(code), code.message());
  error.set_os_error(code);
  return error;
}

void PrintTo(const IoError& error, std::ostream* out) { *out << error.message(); }

}  // namespace vexo::engine::session
