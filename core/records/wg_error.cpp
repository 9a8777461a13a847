#include "core/records/wg_error.hpp"

#include "base/encoding/debug_text.hpp"

namespace vexo::core::records {
namespace {

// How a case's fields are laid out; drives display, debug and wire order.
enum class Shape : std::uint8_t {
  Unit,
  Text,
  TextText,
  U16,
  U32,
  U64,
  LineReason,  // InvalidConf: named fields, 64-bit line then text
  Corp,
};

struct CaseInfo {
  std::string_view name;
  Shape shape;
  // Display: prefix, first field, middle, second field, suffix.
  std::string_view prefix;
  std::string_view middle = {};
  std::string_view suffix = {};
};

// Indexed by WgErrorKind.
constexpr std::array<CaseInfo, kWgErrorCaseCount> kCases{{
    {"InvalidKey", Shape::Text, "invalid base64 key: "},
    {"InvalidEndpoint", Shape::TextText, "invalid endpoint ", ": "},
    {"InvalidCidr", Shape::TextText, "invalid CIDR ", ": "},
    {"InvalidKeepalive", Shape::U32, "invalid persistent_keepalive: must be 1..=65535, got "},
    {"ZaviraInit", Shape::Text, "zavira init failed: "},
    {"HandshakeTimeout", Shape::U64, "handshake timed out after ", {}, "s"},
    {"AlreadyDisconnected", Shape::Unit, "zavira already disconnected"},
    {"LoggingAlreadyInitialized", Shape::Unit, "logging already initialized"},
    {"EventsAlreadySubscribed", Shape::Unit, "events stream already subscribed"},
    {"Clash", Shape::Text, "clash runtime error: "},
    {"InvalidConf", Shape::LineReason, "Invalid .conf at line ", ": "},
    {"WintunMissing", Shape::Unit, "wintun.dll not found next to exe \u2014 reinstall the app"},
    {"TunCreate", Shape::Text, "TUN adapter creation failed: "},
    {"InterfaceSetup", Shape::Text, "interface IP / MTU setup failed: "},
    {"InsufficientPrivileges", Shape::Unit,
     "wg data-plane requires administrator / root; re-run with elevated privileges"},
    {"PresetNameConflict", Shape::Text, "preset name conflict: "},
    {"PresetParse", Shape::Text, "preset YAML parse: "},
    {"PresetEntryInvalid", Shape::Text, "preset entry invalid: "},
    {"PresetFetch", Shape::Text, "preset URL fetch failed: "},
    {"SubscriptionFetch", Shape::Text, "subscription fetch failed: "},
    {"SubscriptionHttpStatus", Shape::U16, "subscription fetch failed: HTTP "},
    {"GeoFetch", Shape::Text, "geo data fetch failed: "},
    {"GeoCorrupt", Shape::Text, "geo data corrupt: "},
    {"MultiProxyNotSupported", Shape::U64, "multi-proxy clash YAMLs are not supported (got ", {}, " proxies)"},
    {"ProtocolUrlParse", Shape::Text, "protocol URL parse: "},
    {"KillSwitchUnavailable", Shape::Text, "kill switch unavailable: "},
    {"KillSwitchRequiresTun", Shape::Text, "kill switch requires a TUN-mode connection (", {}, ")"},
    {"KillSwitchUnsupported", Shape::Text, "kill switch not supported on this platform: "},
    {"NetworkProfileUnavailable", Shape::Text, "network profile detection unavailable: "},
    {"KillSwitchInternal", Shape::Text, "kill switch filter assembly failed: "},
    {"Corp", Shape::Corp, "corporate connection: "},
}};

constexpr std::array<std::string_view, kCorpFailureCaseCount> kCorpNames{
    "UntrustedCertificate",
    "ClientRejected",
    "HostScanRequired",
    "ClientCertificateRequired",
    "SsoRequired",
    "Unreachable",
    "TunRequired",
    "NoRuntime",
    "Protocol",
    "Disabled",
    "Refused",
};

const CaseInfo& info(WgErrorKind kind) { return kCases[static_cast<std::uint32_t>(kind)]; }

}  // namespace

std::string_view case_name(WgErrorKind kind) { return info(kind).name; }
std::string_view case_name(CorpFailureKind kind) { return kCorpNames[static_cast<std::uint32_t>(kind)]; }

// --- CorpFailure ---

CorpFailure CorpFailure::UntrustedCertificate(std::string pin) {
  return {CorpFailureKind::UntrustedCertificate, std::move(pin), 0};
}
CorpFailure CorpFailure::ClientRejected(std::uint16_t status) { return {CorpFailureKind::ClientRejected, {}, status}; }
CorpFailure CorpFailure::HostScanRequired() { return {CorpFailureKind::HostScanRequired, {}, 0}; }
CorpFailure CorpFailure::ClientCertificateRequired() { return {CorpFailureKind::ClientCertificateRequired, {}, 0}; }
CorpFailure CorpFailure::SsoRequired() { return {CorpFailureKind::SsoRequired, {}, 0}; }
CorpFailure CorpFailure::Unreachable() { return {CorpFailureKind::Unreachable, {}, 0}; }
CorpFailure CorpFailure::TunRequired() { return {CorpFailureKind::TunRequired, {}, 0}; }
CorpFailure CorpFailure::NoRuntime() { return {CorpFailureKind::NoRuntime, {}, 0}; }
CorpFailure CorpFailure::Protocol(std::string detail) { return {CorpFailureKind::Protocol, std::move(detail), 0}; }
CorpFailure CorpFailure::Disabled() { return {CorpFailureKind::Disabled, {}, 0}; }
CorpFailure CorpFailure::Refused() { return {CorpFailureKind::Refused, {}, 0}; }

std::string_view CorpFailure::case_name() const { return records::case_name(kind_); }

void CorpFailure::append_debug(std::string& out) const {
  out += case_name();
  switch (kind_) {
    case CorpFailureKind::UntrustedCertificate:
      out += " { pin: ";
      encoding::append_debug_quoted(out, text_);
      out += " }";
      break;
    case CorpFailureKind::ClientRejected:
      out += " { status: ";
      out += std::to_string(status_);
      out += " }";
      break;
    case CorpFailureKind::Protocol:
      out += " { detail: ";
      encoding::append_debug_quoted(out, text_);
      out += " }";
      break;
    default:
      break;
  }
}

std::string CorpFailure::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// --- WgError ---

WgError WgError::with_text(WgErrorKind kind, std::string text) {
  WgError e(kind);
  e.text_ = std::move(text);
  return e;
}

WgError WgError::with_number(WgErrorKind kind, std::uint64_t number) {
  WgError e(kind);
  e.number_ = number;
  return e;
}

WgError WgError::InvalidKey(std::string text) { return with_text(WgErrorKind::InvalidKey, std::move(text)); }
WgError WgError::InvalidEndpoint(std::string endpoint, std::string reason) {
  WgError e = with_text(WgErrorKind::InvalidEndpoint, std::move(endpoint));
  e.second_text_ = std::move(reason);
  return e;
}
WgError WgError::InvalidCidr(std::string entry, std::string reason) {
  WgError e = with_text(WgErrorKind::InvalidCidr, std::move(entry));
  e.second_text_ = std::move(reason);
  return e;
}
WgError WgError::InvalidKeepalive(std::uint32_t value) { return with_number(WgErrorKind::InvalidKeepalive, value); }
WgError WgError::ZaviraInit(std::string text) { return with_text(WgErrorKind::ZaviraInit, std::move(text)); }
WgError WgError::HandshakeTimeout(std::uint64_t secs) { return with_number(WgErrorKind::HandshakeTimeout, secs); }
WgError WgError::AlreadyDisconnected() { return WgError(WgErrorKind::AlreadyDisconnected); }
WgError WgError::LoggingAlreadyInitialized() { return WgError(WgErrorKind::LoggingAlreadyInitialized); }
WgError WgError::EventsAlreadySubscribed() { return WgError(WgErrorKind::EventsAlreadySubscribed); }
WgError WgError::Clash(std::string text) { return with_text(WgErrorKind::Clash, std::move(text)); }
WgError WgError::InvalidConf(std::uint64_t line, std::string reason) {
  WgError e = with_text(WgErrorKind::InvalidConf, std::move(reason));
  e.number_ = line;
  return e;
}
WgError WgError::WintunMissing() { return WgError(WgErrorKind::WintunMissing); }
WgError WgError::TunCreate(std::string text) { return with_text(WgErrorKind::TunCreate, std::move(text)); }
WgError WgError::InterfaceSetup(std::string text) { return with_text(WgErrorKind::InterfaceSetup, std::move(text)); }
WgError WgError::InsufficientPrivileges() { return WgError(WgErrorKind::InsufficientPrivileges); }
WgError WgError::PresetNameConflict(std::string text) {
  return with_text(WgErrorKind::PresetNameConflict, std::move(text));
}
WgError WgError::PresetParse(std::string text) { return with_text(WgErrorKind::PresetParse, std::move(text)); }
WgError WgError::PresetEntryInvalid(std::string text) {
  return with_text(WgErrorKind::PresetEntryInvalid, std::move(text));
}
WgError WgError::PresetFetch(std::string text) { return with_text(WgErrorKind::PresetFetch, std::move(text)); }
WgError WgError::SubscriptionFetch(std::string text) {
  return with_text(WgErrorKind::SubscriptionFetch, std::move(text));
}
WgError WgError::SubscriptionHttpStatus(std::uint16_t status) {
  return with_number(WgErrorKind::SubscriptionHttpStatus, status);
}
WgError WgError::GeoFetch(std::string text) { return with_text(WgErrorKind::GeoFetch, std::move(text)); }
WgError WgError::GeoCorrupt(std::string text) { return with_text(WgErrorKind::GeoCorrupt, std::move(text)); }
WgError WgError::MultiProxyNotSupported(std::uint64_t count) {
  return with_number(WgErrorKind::MultiProxyNotSupported, count);
}
WgError WgError::ProtocolUrlParse(std::string text) {
  return with_text(WgErrorKind::ProtocolUrlParse, std::move(text));
}
WgError WgError::KillSwitchUnavailable(std::string text) {
  return with_text(WgErrorKind::KillSwitchUnavailable, std::move(text));
}
WgError WgError::KillSwitchRequiresTun(std::string text) {
  return with_text(WgErrorKind::KillSwitchRequiresTun, std::move(text));
}
WgError WgError::KillSwitchUnsupported(std::string text) {
  return with_text(WgErrorKind::KillSwitchUnsupported, std::move(text));
}
WgError WgError::NetworkProfileUnavailable(std::string text) {
  return with_text(WgErrorKind::NetworkProfileUnavailable, std::move(text));
}
WgError WgError::KillSwitchInternal(std::string text) {
  return with_text(WgErrorKind::KillSwitchInternal, std::move(text));
}
WgError WgError::Corp(CorpFailure failure) {
  WgError e(WgErrorKind::Corp);
  e.corp_ = std::move(failure);
  return e;
}

std::string_view WgError::case_name() const { return info(kind_).name; }

std::string WgError::display() const {
  const CaseInfo& c = info(kind_);
  std::string out{c.prefix};
  switch (c.shape) {
    case Shape::Unit:
      break;
    case Shape::Text:
      out += text_;
      break;
    case Shape::TextText:
      out += text_;
      out += c.middle;
      out += second_text_;
      break;
    case Shape::U16:
    case Shape::U32:
    case Shape::U64:
      out += std::to_string(number_);
      break;
    case Shape::LineReason:
      out += std::to_string(number_);
      out += c.middle;
      out += text_;
      break;
    case Shape::Corp:
      if (corp_) corp_->append_debug(out);
      break;
  }
  out += c.suffix;
  return out;
}

std::string WgError::debug() const {
  const CaseInfo& c = info(kind_);
  std::string out{c.name};
  switch (c.shape) {
    case Shape::Unit:
      break;
    case Shape::Text:
      out += '(';
      encoding::append_debug_quoted(out, text_);
      out += ')';
      break;
    case Shape::TextText:
      out += '(';
      encoding::append_debug_quoted(out, text_);
      out += ", ";
      encoding::append_debug_quoted(out, second_text_);
      out += ')';
      break;
    case Shape::U16:
    case Shape::U32:
    case Shape::U64:
      out += '(';
      out += std::to_string(number_);
      out += ')';
      break;
    case Shape::LineReason:
      out += " { line: ";
      out += std::to_string(number_);
      out += ", reason: ";
      encoding::append_debug_quoted(out, text_);
      out += " }";
      break;
    case Shape::Corp:
      out += '(';
      if (corp_) corp_->append_debug(out);
      out += ')';
      break;
  }
  return out;
}

WgErrorFields WgError::fields() const {
  WgErrorFields f;
  const auto add = [&f](WgErrorField field) { f.items[f.count++] = field; };
  switch (info(kind_).shape) {
    case Shape::Unit:
      break;
    case Shape::Text:
      add({WgFieldType::Text, text_});
      break;
    case Shape::TextText:
      add({WgFieldType::Text, text_});
      add({WgFieldType::Text, second_text_});
      break;
    case Shape::U16:
      add({WgFieldType::U16, {}, number_});
      break;
    case Shape::U32:
      add({WgFieldType::U32, {}, number_});
      break;
    case Shape::U64:
      add({WgFieldType::U64, {}, number_});
      break;
    case Shape::LineReason:
      add({WgFieldType::U64, {}, number_});
      add({WgFieldType::Text, text_});
      break;
    case Shape::Corp:
      add({WgFieldType::Corp, {}, 0, corp()});
      break;
  }
  return f;
}

}  // namespace vexo::core::records
