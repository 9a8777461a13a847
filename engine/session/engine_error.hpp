#pragma once
// EngineError: the error value of the engine and of its configuration.
// Every configuration failure is InvalidConfig with a named text; a
// configuration file that cannot be read is Io; an address or network that
// does not parse is IpNet.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace vexo::engine {

enum class EngineErrorKind : std::uint8_t {
  IpNet = 0,
  Io = 1,
  InvalidConfig = 2,
  ProfileError = 3,
  DNSError = 4,
  DNSServerError = 5,
  Crypto = 6,
  Operation = 7,
  Other = 8,
};

class EngineError {
 public:
  static EngineError IpNet(std::string text);
  static EngineError Io(std::string text);
  static EngineError InvalidConfig(std::string text);
  static EngineError ProfileError(std::string text);
  static EngineError DNSError(std::string text);
  static EngineError DNSServerError(std::string text);
  static EngineError Crypto(std::string text);
  static EngineError Operation(std::string text);
  static EngineError Other(std::string text);

  EngineErrorKind kind() const { return kind_; }
  // The text the variant carries (without the display prefix).
  const std::string& text() const { return text_; }
  std::string_view case_name() const;
  // "invalid config: ..." for InvalidConfig, the bare text for IpNet, Io and
  // DNSServerError, and so on.
  std::string display() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(EngineErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  EngineErrorKind kind_;
  std::string text_;
};

// Test output: the display text.
void PrintTo(const EngineError& error, std::ostream* out);

}  // namespace vexo::engine
