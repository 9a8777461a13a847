#pragma once
// The value types of the settings, live network and diagnostics functions
// as the UI reads and writes them, and WgError, the error of every fallible
// API function (with CorpFailure, its corporate case). Layout, equality,
// hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {}  // namespace vexo::app::bridge

// The settings' enumerations and records, the live network values and the
// diagnostics' records, generated from core/bridge/api_records.txt with the
// core's copy. Value names that are C++ keywords carry a trailing
// underscore (AllowLanMode::auto_); their names on the wire side and in the
// text form do not. SystemProxyMode's middle value is "set" in C++ and
// "set_" in its text form ("SystemProxyMode.set_").
#include "app/bridge/types_settings.generated.hpp"

namespace vexo::app::bridge {

// Why a corporate connection or sign-in failed.
struct CorpFailure {
  struct UntrustedCertificate {
    std::string pin;
    bool operator==(const UntrustedCertificate&) const = default;
  };
  struct ClientRejected {
    std::uint16_t status;
    bool operator==(const ClientRejected&) const = default;
  };
  struct HostScanRequired {
    bool operator==(const HostScanRequired&) const = default;
  };
  struct ClientCertificateRequired {
    bool operator==(const ClientCertificateRequired&) const = default;
  };
  struct SsoRequired {
    bool operator==(const SsoRequired&) const = default;
  };
  struct Unreachable {
    bool operator==(const Unreachable&) const = default;
  };
  struct TunRequired {
    bool operator==(const TunRequired&) const = default;
  };
  struct NoRuntime {
    bool operator==(const NoRuntime&) const = default;
  };
  struct Protocol {
    std::string detail;
    bool operator==(const Protocol&) const = default;
  };
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  std::variant<UntrustedCertificate, ClientRejected, HostScanRequired, ClientCertificateRequired, SsoRequired,
               Unreachable, TunRequired, NoRuntime, Protocol, Disabled, Refused>
      value;
  bool operator==(const CorpFailure&) const = default;
};
VEXO_UI_VARIANT(CorpFailure::UntrustedCertificate, untrustedCertificate, pin);
VEXO_UI_VARIANT(CorpFailure::ClientRejected, clientRejected, status);
VEXO_UI_VARIANT(CorpFailure::HostScanRequired, hostScanRequired);
VEXO_UI_VARIANT(CorpFailure::ClientCertificateRequired, clientCertificateRequired);
VEXO_UI_VARIANT(CorpFailure::SsoRequired, ssoRequired);
VEXO_UI_VARIANT(CorpFailure::Unreachable, unreachable);
VEXO_UI_VARIANT(CorpFailure::TunRequired, tunRequired);
VEXO_UI_VARIANT(CorpFailure::NoRuntime, noRuntime);
VEXO_UI_VARIANT(CorpFailure::Protocol, protocol, detail);
VEXO_UI_VARIANT(CorpFailure::Disabled, disabled);
VEXO_UI_VARIANT(CorpFailure::Refused, refused);
VEXO_UI_UNION(CorpFailure);

// The error of every fallible API function, 31 cases.
struct WgError {
  // Payload-less cases share this shape.
#define VEXO_UI_WG_UNIT(N)                     \
  struct N {                                   \
    bool operator==(const N&) const = default; \
  }
#define VEXO_UI_WG_ONE(N, T)                   \
  struct N {                                   \
    T field0;                                  \
    bool operator==(const N&) const = default; \
  }
#define VEXO_UI_WG_TWO(N)                      \
  struct N {                                   \
    std::string field0;                        \
    std::string field1;                        \
    bool operator==(const N&) const = default; \
  }
  VEXO_UI_WG_ONE(InvalidKey, std::string);
  VEXO_UI_WG_TWO(InvalidEndpoint);
  VEXO_UI_WG_TWO(InvalidCidr);
  VEXO_UI_WG_ONE(InvalidKeepalive, std::uint32_t);
  VEXO_UI_WG_ONE(ZaviraInit, std::string);
  VEXO_UI_WG_ONE(HandshakeTimeout, std::uint64_t);
  VEXO_UI_WG_UNIT(AlreadyDisconnected);
  VEXO_UI_WG_UNIT(LoggingAlreadyInitialized);
  VEXO_UI_WG_UNIT(EventsAlreadySubscribed);
  VEXO_UI_WG_ONE(Clash, std::string);
  struct InvalidConf {
    std::uint64_t line;
    std::string reason;
    bool operator==(const InvalidConf&) const = default;
  };
  VEXO_UI_WG_UNIT(WintunMissing);
  VEXO_UI_WG_ONE(TunCreate, std::string);
  VEXO_UI_WG_ONE(InterfaceSetup, std::string);
  VEXO_UI_WG_UNIT(InsufficientPrivileges);
  VEXO_UI_WG_ONE(PresetNameConflict, std::string);
  VEXO_UI_WG_ONE(PresetParse, std::string);
  VEXO_UI_WG_ONE(PresetEntryInvalid, std::string);
  VEXO_UI_WG_ONE(PresetFetch, std::string);
  VEXO_UI_WG_ONE(SubscriptionFetch, std::string);
  VEXO_UI_WG_ONE(SubscriptionHttpStatus, std::uint16_t);
  VEXO_UI_WG_ONE(GeoFetch, std::string);
  VEXO_UI_WG_ONE(GeoCorrupt, std::string);
  VEXO_UI_WG_ONE(MultiProxyNotSupported, std::uint64_t);
  VEXO_UI_WG_ONE(ProtocolUrlParse, std::string);
  VEXO_UI_WG_ONE(KillSwitchUnavailable, std::string);
  VEXO_UI_WG_ONE(KillSwitchRequiresTun, std::string);
  VEXO_UI_WG_ONE(KillSwitchUnsupported, std::string);
  VEXO_UI_WG_ONE(NetworkProfileUnavailable, std::string);
  VEXO_UI_WG_ONE(KillSwitchInternal, std::string);
  VEXO_UI_WG_ONE(Corp, CorpFailure);
#undef VEXO_UI_WG_UNIT
#undef VEXO_UI_WG_ONE
#undef VEXO_UI_WG_TWO

  std::variant<InvalidKey, InvalidEndpoint, InvalidCidr, InvalidKeepalive, ZaviraInit, HandshakeTimeout,
               AlreadyDisconnected, LoggingAlreadyInitialized, EventsAlreadySubscribed, Clash, InvalidConf,
               WintunMissing, TunCreate, InterfaceSetup, InsufficientPrivileges, PresetNameConflict, PresetParse,
               PresetEntryInvalid, PresetFetch, SubscriptionFetch, SubscriptionHttpStatus, GeoFetch, GeoCorrupt,
               MultiProxyNotSupported, ProtocolUrlParse, KillSwitchUnavailable, KillSwitchRequiresTun,
               KillSwitchUnsupported, NetworkProfileUnavailable, KillSwitchInternal, Corp>
      value;
  bool operator==(const WgError&) const = default;
};
VEXO_UI_VARIANT(WgError::InvalidKey, invalidKey, field0);
VEXO_UI_VARIANT(WgError::InvalidEndpoint, invalidEndpoint, field0, field1);
VEXO_UI_VARIANT(WgError::InvalidCidr, invalidCidr, field0, field1);
VEXO_UI_VARIANT(WgError::InvalidKeepalive, invalidKeepalive, field0);
VEXO_UI_VARIANT(WgError::ZaviraInit, zaviraInit, field0);
VEXO_UI_VARIANT(WgError::HandshakeTimeout, handshakeTimeout, field0);
VEXO_UI_VARIANT(WgError::AlreadyDisconnected, alreadyDisconnected);
VEXO_UI_VARIANT(WgError::LoggingAlreadyInitialized, loggingAlreadyInitialized);
VEXO_UI_VARIANT(WgError::EventsAlreadySubscribed, eventsAlreadySubscribed);
VEXO_UI_VARIANT(WgError::Clash, clash, field0);
VEXO_UI_VARIANT(WgError::InvalidConf, invalidConf, line, reason);
VEXO_UI_VARIANT(WgError::WintunMissing, wintunMissing);
VEXO_UI_VARIANT(WgError::TunCreate, tunCreate, field0);
VEXO_UI_VARIANT(WgError::InterfaceSetup, interfaceSetup, field0);
VEXO_UI_VARIANT(WgError::InsufficientPrivileges, insufficientPrivileges);
VEXO_UI_VARIANT(WgError::PresetNameConflict, presetNameConflict, field0);
VEXO_UI_VARIANT(WgError::PresetParse, presetParse, field0);
VEXO_UI_VARIANT(WgError::PresetEntryInvalid, presetEntryInvalid, field0);
VEXO_UI_VARIANT(WgError::PresetFetch, presetFetch, field0);
VEXO_UI_VARIANT(WgError::SubscriptionFetch, subscriptionFetch, field0);
VEXO_UI_VARIANT(WgError::SubscriptionHttpStatus, subscriptionHttpStatus, field0);
VEXO_UI_VARIANT(WgError::GeoFetch, geoFetch, field0);
VEXO_UI_VARIANT(WgError::GeoCorrupt, geoCorrupt, field0);
VEXO_UI_VARIANT(WgError::MultiProxyNotSupported, multiProxyNotSupported, field0);
VEXO_UI_VARIANT(WgError::ProtocolUrlParse, protocolUrlParse, field0);
VEXO_UI_VARIANT(WgError::KillSwitchUnavailable, killSwitchUnavailable, field0);
VEXO_UI_VARIANT(WgError::KillSwitchRequiresTun, killSwitchRequiresTun, field0);
VEXO_UI_VARIANT(WgError::KillSwitchUnsupported, killSwitchUnsupported, field0);
VEXO_UI_VARIANT(WgError::NetworkProfileUnavailable, networkProfileUnavailable, field0);
VEXO_UI_VARIANT(WgError::KillSwitchInternal, killSwitchInternal, field0);
VEXO_UI_VARIANT(WgError::Corp, corp, field0);
VEXO_UI_UNION(WgError);

// The core's own wording of a failure, the text the UI shows for it:
// "zavira already disconnected", "Invalid .conf at line 3: no [Peer] section
// found", "corporate connection: ClientRejected { status: 403 }".
std::string display_text(const WgError& error);
// The case name and its field as the core's debug form writes them:
// "Unreachable", "Protocol { detail: \"bad\" }".
std::string debug_text(const CorpFailure& failure);

// A call that failed with a WgError; what() is its display text.
class WgErrorException : public std::runtime_error {
 public:
  explicit WgErrorException(WgError error) : std::runtime_error(display_text(error)), error_(std::move(error)) {}
  const WgError& error() const { return error_; }

 private:
  WgError error_;
};

}  // namespace vexo::app::bridge
