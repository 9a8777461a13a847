#pragma once
// WgError: the error of every fallible function the core offers the UI
// module. The case indexes are the bridge tags the UI decodes by, so cases
// are only ever added at the end. display() is the core's own wording (used
// wherever an error becomes text); debug() is what structured log fields
// carry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::core::records {

// Why a corporate gateway connection failed.
enum class CorpFailureKind : std::uint32_t {
  UntrustedCertificate = 0,  // pin
  ClientRejected = 1,        // status
  HostScanRequired = 2,
  ClientCertificateRequired = 3,
  SsoRequired = 4,
  Unreachable = 5,
  TunRequired = 6,
  NoRuntime = 7,
  Protocol = 8,  // detail
  Disabled = 9,
  Refused = 10,
};
inline constexpr std::uint32_t kCorpFailureCaseCount = 11;

class CorpFailure {
 public:
  static CorpFailure UntrustedCertificate(std::string pin);
  static CorpFailure ClientRejected(std::uint16_t status);
  static CorpFailure HostScanRequired();
  static CorpFailure ClientCertificateRequired();
  static CorpFailure SsoRequired();
  static CorpFailure Unreachable();
  static CorpFailure TunRequired();
  static CorpFailure NoRuntime();
  static CorpFailure Protocol(std::string detail);
  static CorpFailure Disabled();
  static CorpFailure Refused();

  CorpFailureKind kind() const { return kind_; }
  std::uint32_t index() const { return static_cast<std::uint32_t>(kind_); }
  std::string_view case_name() const;

  // The field of the case; empty or 0 for the other cases.
  const std::string& pin() const { return text_; }     // UntrustedCertificate
  const std::string& detail() const { return text_; }  // Protocol
  std::uint16_t status() const { return status_; }     // ClientRejected

  // Unreachable, ClientRejected { status: 403 }, Protocol { detail: "..." }.
  std::string debug() const;
  void append_debug(std::string& out) const;

  bool operator==(const CorpFailure&) const = default;

 private:
  CorpFailure(CorpFailureKind kind, std::string text, std::uint16_t status)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  CorpFailureKind kind_;
  std::string text_;
  std::uint16_t status_;
};

enum class WgErrorKind : std::uint32_t {
  InvalidKey = 0,
  InvalidEndpoint = 1,
  InvalidCidr = 2,
  InvalidKeepalive = 3,
  ZaviraInit = 4,
  HandshakeTimeout = 5,
  AlreadyDisconnected = 6,
  LoggingAlreadyInitialized = 7,
  EventsAlreadySubscribed = 8,
  Clash = 9,
  InvalidConf = 10,
  WintunMissing = 11,
  TunCreate = 12,
  InterfaceSetup = 13,
  InsufficientPrivileges = 14,
  PresetNameConflict = 15,
  PresetParse = 16,
  PresetEntryInvalid = 17,
  PresetFetch = 18,
  SubscriptionFetch = 19,
  SubscriptionHttpStatus = 20,
  GeoFetch = 21,
  GeoCorrupt = 22,
  MultiProxyNotSupported = 23,
  ProtocolUrlParse = 24,
  KillSwitchUnavailable = 25,
  KillSwitchRequiresTun = 26,
  KillSwitchUnsupported = 27,
  NetworkProfileUnavailable = 28,
  KillSwitchInternal = 29,
  Corp = 30,
};
inline constexpr std::uint32_t kWgErrorCaseCount = 31;

// The wire shape of one field, for the bridge encoder.
enum class WgFieldType : std::uint8_t { Text, U16, U32, U64, Corp };

struct WgErrorField {
  WgFieldType type = WgFieldType::Text;
  std::string_view text;              // Text
  std::uint64_t number = 0;           // U16, U32, U64 (fits the width)
  const CorpFailure* corp = nullptr;  // Corp
};

// A case's fields in wire order (0 to 2 of them). Views into the error.
struct WgErrorFields {
  std::size_t count = 0;
  std::array<WgErrorField, 2> items{};
  const WgErrorField* begin() const { return items.data(); }
  const WgErrorField* end() const { return items.data() + count; }
};

class WgError {
 public:
  static WgError InvalidKey(std::string text);
  static WgError InvalidEndpoint(std::string endpoint, std::string reason);
  static WgError InvalidCidr(std::string entry, std::string reason);
  static WgError InvalidKeepalive(std::uint32_t value);
  static WgError ZaviraInit(std::string text);
  static WgError HandshakeTimeout(std::uint64_t secs);
  static WgError AlreadyDisconnected();
  static WgError LoggingAlreadyInitialized();
  static WgError EventsAlreadySubscribed();
  static WgError Clash(std::string text);
  static WgError InvalidConf(std::uint64_t line, std::string reason);
  static WgError WintunMissing();
  static WgError TunCreate(std::string text);
  static WgError InterfaceSetup(std::string text);
  static WgError InsufficientPrivileges();
  static WgError PresetNameConflict(std::string text);
  static WgError PresetParse(std::string text);
  static WgError PresetEntryInvalid(std::string text);
  static WgError PresetFetch(std::string text);
  static WgError SubscriptionFetch(std::string text);
  static WgError SubscriptionHttpStatus(std::uint16_t status);
  static WgError GeoFetch(std::string text);
  static WgError GeoCorrupt(std::string text);
  static WgError MultiProxyNotSupported(std::uint64_t count);
  static WgError ProtocolUrlParse(std::string text);
  static WgError KillSwitchUnavailable(std::string text);
  static WgError KillSwitchRequiresTun(std::string text);
  static WgError KillSwitchUnsupported(std::string text);
  static WgError NetworkProfileUnavailable(std::string text);
  static WgError KillSwitchInternal(std::string text);
  static WgError Corp(CorpFailure failure);

  WgErrorKind kind() const { return kind_; }
  std::uint32_t index() const { return static_cast<std::uint32_t>(kind_); }
  std::string_view case_name() const;

  // Display text, e.g. "handshake timed out after 5s".
  std::string display() const;
  std::string to_string() const { return display(); }
  // Debug form, e.g. InvalidConf { line: 7, reason: "..." }.
  std::string debug() const;

  // Raw fields. text(): the only or first text (the `reason` of
  // InvalidConf); second_text(): the second text of InvalidEndpoint and
  // InvalidCidr; number(): the numeric field; corp(): the failure of Corp.
  const std::string& text() const { return text_; }
  const std::string& second_text() const { return second_text_; }
  std::uint64_t number() const { return number_; }
  const CorpFailure* corp() const { return corp_ ? &*corp_ : nullptr; }

  WgErrorFields fields() const;

  bool operator==(const WgError&) const = default;

 private:
  explicit WgError(WgErrorKind kind) : kind_(kind) {}
  static WgError with_text(WgErrorKind kind, std::string text);
  static WgError with_number(WgErrorKind kind, std::uint64_t number);

  WgErrorKind kind_;
  std::string text_;
  std::string second_text_;
  std::uint64_t number_ = 0;
  std::optional<CorpFailure> corp_;
};

// The case name of a kind ("InvalidKey"), without a value at hand.
std::string_view case_name(WgErrorKind kind);
std::string_view case_name(CorpFailureKind kind);

}  // namespace vexo::core::records
