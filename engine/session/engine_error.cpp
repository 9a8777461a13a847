#include "engine/session/engine_error.hpp"

#include <ostream>

#include <fmt/format.h>


namespace vexo::engine {

EngineError EngineError::IpNet(std::string text) { return {EngineErrorKind::IpNet, std::move(text)}; }
EngineError EngineError::Io(std::string text) { return {EngineErrorKind::Io, std::move(text)}; }
EngineError EngineError::InvalidConfig(std::string text) { return {EngineErrorKind::InvalidConfig, std::move(text)}; }
EngineError EngineError::ProfileError(std::string text) { return {EngineErrorKind::ProfileError, std::move(text)}; }
EngineError EngineError::DNSError(std::string text) { return {EngineErrorKind::DNSError, std::move(text)}; }
EngineError EngineError::DNSServerError(std::string text) { return {EngineErrorKind::DNSServerError, std::move(text)}; }
EngineError EngineError::Crypto(std::string text) { return {EngineErrorKind::Crypto, std::move(text)}; }
EngineError EngineError::Operation(std::string text) { return {EngineErrorKind::Operation, std::move(text)}; }
EngineError EngineError::Other(std::string text) { return {EngineErrorKind::Other, std::move(text)}; }

std::string_view EngineError::case_name() const {
  switch (kind_) {
    case EngineErrorKind::IpNet:
      return "IpNet";
    case EngineErrorKind::Io:
      return "Io";
    case EngineErrorKind::InvalidConfig:
      return "InvalidConfig";
    case EngineErrorKind::ProfileError:
      return "ProfileError";
    case EngineErrorKind::DNSError:
      return "DNSError";
    case EngineErrorKind::DNSServerError:
      return "DNSServerError";
    case EngineErrorKind::Crypto:
      return "Crypto";
    case EngineErrorKind::Operation:
      return "Operation";
    case EngineErrorKind::Other:
      return "Other";
  }
  return "Other";
}

std::string EngineError::display() const {
  switch (kind_) {
    case EngineErrorKind::IpNet:
    case EngineErrorKind::Io:
    case EngineErrorKind::DNSServerError:
    case EngineErrorKind::Other:
      return text_;
    case EngineErrorKind::InvalidConfig:
      return "invalid config: " + text_;
    case EngineErrorKind::ProfileError:
      return "profile error: " + text_;
    case EngineErrorKind::DNSError:
      return "dns error: " + text_;
    case EngineErrorKind::Crypto:
      return "crypto error: " + text_;
    case EngineErrorKind::Operation:
      return "operation error: " + text_;
  }
  return text_;
}


void PrintTo(const EngineError& error, std::ostream* out) { *out << error.display(); }

}  // namespace vexo::engine
