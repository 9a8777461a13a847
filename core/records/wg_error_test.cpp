#include "core/records/wg_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vexo::core::records {
namespace {

struct TextCase {
  WgError error;
  std::string display;
  std::string debug;
};

// A detail with a quote and a line break: unchanged in display, escaped in debug.
const std::string kTricky = "bad \"key\"\nline 2";
const std::string kTrickyDebug = R"("bad \"key\"\nline 2")";

TEST(WgError, DisplayAndDebugOfEveryCase) {
  const std::vector<TextCase> cases = {
      {WgError::InvalidKey(kTricky), "invalid base64 key: " + kTricky, "InvalidKey(" + kTrickyDebug + ")"},
      {WgError::InvalidEndpoint("vpn:99999", "port out of range"), "invalid endpoint vpn:99999: port out of range",
       R"(InvalidEndpoint("vpn:99999", "port out of range"))"},
      {WgError::InvalidCidr("10.0.0.0/33", "prefix too long"), "invalid CIDR 10.0.0.0/33: prefix too long",
       R"(InvalidCidr("10.0.0.0/33", "prefix too long"))"},
      {WgError::InvalidKeepalive(0), "invalid persistent_keepalive: must be 1..=65535, got 0", "InvalidKeepalive(0)"},
      {WgError::ZaviraInit("logging not initialized"), "zavira init failed: logging not initialized",
       R"(ZaviraInit("logging not initialized"))"},
      {WgError::HandshakeTimeout(5), "handshake timed out after 5s", "HandshakeTimeout(5)"},
      {WgError::AlreadyDisconnected(), "zavira already disconnected", "AlreadyDisconnected"},
      {WgError::LoggingAlreadyInitialized(), "logging already initialized", "LoggingAlreadyInitialized"},
      {WgError::EventsAlreadySubscribed(), "events stream already subscribed", "EventsAlreadySubscribed"},
      {WgError::Clash("engine exited"), "clash runtime error: engine exited", R"(Clash("engine exited"))"},
      {WgError::InvalidConf(7, "missing = in \"PublicKey\""), "Invalid .conf at line 7: missing = in \"PublicKey\"",
       R"(InvalidConf { line: 7, reason: "missing = in \"PublicKey\"" })"},
      {WgError::WintunMissing(), "wintun.dll not found next to exe \xE2\x80\x94 reinstall the app", "WintunMissing"},
      {WgError::TunCreate("current_exe: denied"), "TUN adapter creation failed: current_exe: denied",
       R"(TunCreate("current_exe: denied"))"},
      {WgError::InterfaceSetup("mtu"), "interface IP / MTU setup failed: mtu", R"(InterfaceSetup("mtu"))"},
      {WgError::InsufficientPrivileges(),
       "wg data-plane requires administrator / root; re-run with elevated privileges", "InsufficientPrivileges"},
      {WgError::PresetNameConflict("Home"), "preset name conflict: Home", R"(PresetNameConflict("Home"))"},
      {WgError::PresetParse("mixed_port must be in range 1..=65535"),
       "preset YAML parse: mixed_port must be in range 1..=65535",
       R"(PresetParse("mixed_port must be in range 1..=65535"))"},
      {WgError::PresetEntryInvalid("not a list URL"), "preset entry invalid: not a list URL",
       R"(PresetEntryInvalid("not a list URL"))"},
      {WgError::PresetFetch("timeout"), "preset URL fetch failed: timeout", R"(PresetFetch("timeout"))"},
      {WgError::SubscriptionFetch("tab\there"), "subscription fetch failed: tab\there",
       R"(SubscriptionFetch("tab\there"))"},
      {WgError::SubscriptionHttpStatus(404), "subscription fetch failed: HTTP 404", "SubscriptionHttpStatus(404)"},
      {WgError::GeoFetch("read tmp: gone"), "geo data fetch failed: read tmp: gone", R"(GeoFetch("read tmp: gone"))"},
      {WgError::GeoCorrupt("C:\\geo\\x.dat"), "geo data corrupt: C:\\geo\\x.dat", R"(GeoCorrupt("C:\\geo\\x.dat"))"},
      {WgError::MultiProxyNotSupported(3), "multi-proxy clash YAMLs are not supported (got 3 proxies)",
       "MultiProxyNotSupported(3)"},
      {WgError::ProtocolUrlParse("unknown scheme"), "protocol URL parse: unknown scheme",
       R"(ProtocolUrlParse("unknown scheme"))"},
      {WgError::KillSwitchUnavailable("ShellExecuteW returned 5; UAC may have been declined"),
       "kill switch unavailable: ShellExecuteW returned 5; UAC may have been declined",
       R"(KillSwitchUnavailable("ShellExecuteW returned 5; UAC may have been declined"))"},
      {WgError::KillSwitchRequiresTun("the kill switch on Windows works in TUN mode"),
       "kill switch requires a TUN-mode connection (the kill switch on Windows works in TUN mode)",
       R"(KillSwitchRequiresTun("the kill switch on Windows works in TUN mode"))"},
      {WgError::KillSwitchUnsupported("linux"), "kill switch not supported on this platform: linux",
       R"(KillSwitchUnsupported("linux"))"},
      {WgError::NetworkProfileUnavailable(""),
       "network profile detection unavailable: ", R"(NetworkProfileUnavailable(""))"},
      {WgError::KillSwitchInternal("\x01"), "kill switch filter assembly failed: \x01",
       R"(KillSwitchInternal("\u{1}"))"},
      {WgError::Corp(CorpFailure::ClientRejected(403)), "corporate connection: ClientRejected { status: 403 }",
       "Corp(ClientRejected { status: 403 })"},
      {WgError::Corp(CorpFailure::UntrustedCertificate("sha256:ab\"c")),
       R"(corporate connection: UntrustedCertificate { pin: "sha256:ab\"c" })",
       R"(Corp(UntrustedCertificate { pin: "sha256:ab\"c" }))"},
      {WgError::Corp(CorpFailure::Refused()), "corporate connection: Refused", "Corp(Refused)"},
      {WgError::Corp(CorpFailure::Protocol("bad\r\nframe")),
       R"(corporate connection: Protocol { detail: "bad\r\nframe" })", R"(Corp(Protocol { detail: "bad\r\nframe" }))"},
  };
  std::set<WgErrorKind> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    seen.insert(c.error.kind());
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(seen.size(), kWgErrorCaseCount);
}

TEST(WgError, CaseIndexesAreTheBridgeTags) {
  // Index order as the UI decodes it; a case inserted anywhere but the end
  // would shift every tag after it.
  const std::vector<WgError> in_order = {
      WgError::InvalidKey(""),
      WgError::InvalidEndpoint("", ""),
      WgError::InvalidCidr("", ""),
      WgError::InvalidKeepalive(1),
      WgError::ZaviraInit(""),
      WgError::HandshakeTimeout(1),
      WgError::AlreadyDisconnected(),
      WgError::LoggingAlreadyInitialized(),
      WgError::EventsAlreadySubscribed(),
      WgError::Clash(""),
      WgError::InvalidConf(1, ""),
      WgError::WintunMissing(),
      WgError::TunCreate(""),
      WgError::InterfaceSetup(""),
      WgError::InsufficientPrivileges(),
      WgError::PresetNameConflict(""),
      WgError::PresetParse(""),
      WgError::PresetEntryInvalid(""),
      WgError::PresetFetch(""),
      WgError::SubscriptionFetch(""),
      WgError::SubscriptionHttpStatus(500),
      WgError::GeoFetch(""),
      WgError::GeoCorrupt(""),
      WgError::MultiProxyNotSupported(2),
      WgError::ProtocolUrlParse(""),
      WgError::KillSwitchUnavailable(""),
      WgError::KillSwitchRequiresTun(""),
      WgError::KillSwitchUnsupported(""),
      WgError::NetworkProfileUnavailable(""),
      WgError::KillSwitchInternal(""),
      WgError::Corp(CorpFailure::Disabled()),
  };
  const std::vector<std::string_view> names = {
      "InvalidKey",
      "InvalidEndpoint",
      "InvalidCidr",
      "InvalidKeepalive",
      "ZaviraInit",
      "HandshakeTimeout",
      "AlreadyDisconnected",
      "LoggingAlreadyInitialized",
      "EventsAlreadySubscribed",
      "Clash",
      "InvalidConf",
      "WintunMissing",
      "TunCreate",
      "InterfaceSetup",
      "InsufficientPrivileges",
      "PresetNameConflict",
      "PresetParse",
      "PresetEntryInvalid",
      "PresetFetch",
      "SubscriptionFetch",
      "SubscriptionHttpStatus",
      "GeoFetch",
      "GeoCorrupt",
      "MultiProxyNotSupported",
      "ProtocolUrlParse",
      "KillSwitchUnavailable",
      "KillSwitchRequiresTun",
      "KillSwitchUnsupported",
      "NetworkProfileUnavailable",
      "KillSwitchInternal",
      "Corp",
  };
  ASSERT_EQ(in_order.size(), kWgErrorCaseCount);
  ASSERT_EQ(names.size(), kWgErrorCaseCount);
  for (std::uint32_t i = 0; i < kWgErrorCaseCount; ++i) {
    EXPECT_EQ(in_order[i].index(), i) << names[i];
    EXPECT_EQ(in_order[i].case_name(), names[i]);
    EXPECT_EQ(case_name(static_cast<WgErrorKind>(i)), names[i]);
  }

  const std::vector<CorpFailure> failures = {
      CorpFailure::UntrustedCertificate("p"),
      CorpFailure::ClientRejected(401),
      CorpFailure::HostScanRequired(),
      CorpFailure::ClientCertificateRequired(),
      CorpFailure::SsoRequired(),
      CorpFailure::Unreachable(),
      CorpFailure::TunRequired(),
      CorpFailure::NoRuntime(),
      CorpFailure::Protocol("d"),
      CorpFailure::Disabled(),
      CorpFailure::Refused(),
  };
  const std::vector<std::string_view> failure_debug = {
      R"(UntrustedCertificate { pin: "p" })",
      "ClientRejected { status: 401 }",
      "HostScanRequired",
      "ClientCertificateRequired",
      "SsoRequired",
      "Unreachable",
      "TunRequired",
      "NoRuntime",
      R"(Protocol { detail: "d" })",
      "Disabled",
      "Refused",
  };
  ASSERT_EQ(failures.size(), kCorpFailureCaseCount);
  for (std::uint32_t i = 0; i < kCorpFailureCaseCount; ++i) {
    EXPECT_EQ(failures[i].index(), i);
    EXPECT_EQ(failures[i].debug(), failure_debug[i]);
  }
}

TEST(WgError, FieldsComeInWireOrder) {
  const auto conf = WgError::InvalidConf(12, "no peer");
  auto f = conf.fields();
  ASSERT_EQ(f.count, 2u);
  EXPECT_EQ(f.items[0].type, WgFieldType::U64);
  EXPECT_EQ(f.items[0].number, 12u);
  EXPECT_EQ(f.items[1].type, WgFieldType::Text);
  EXPECT_EQ(f.items[1].text, "no peer");

  const auto endpoint = WgError::InvalidEndpoint("host", "why");
  f = endpoint.fields();
  ASSERT_EQ(f.count, 2u);
  EXPECT_EQ(f.items[0].text, "host");
  EXPECT_EQ(f.items[1].text, "why");

  const std::vector<std::pair<WgError, WgFieldType>> widths = {
      {WgError::InvalidKeepalive(70000), WgFieldType::U32},
      {WgError::HandshakeTimeout(9), WgFieldType::U64},
      {WgError::SubscriptionHttpStatus(418), WgFieldType::U16},
      {WgError::MultiProxyNotSupported(4), WgFieldType::U64},
  };
  for (const auto& [error, type] : widths) {
    f = error.fields();
    ASSERT_EQ(f.count, 1u) << error.debug();
    EXPECT_EQ(f.items[0].type, type) << error.debug();
    EXPECT_EQ(f.items[0].number, error.number());
  }

  EXPECT_EQ(WgError::WintunMissing().fields().count, 0u);

  const auto corp = WgError::Corp(CorpFailure::UntrustedCertificate("pin"));
  f = corp.fields();
  ASSERT_EQ(f.count, 1u);
  EXPECT_EQ(f.items[0].type, WgFieldType::Corp);
  ASSERT_NE(f.items[0].corp, nullptr);
  EXPECT_EQ(f.items[0].corp->kind(), CorpFailureKind::UntrustedCertificate);
  EXPECT_EQ(f.items[0].corp->pin(), "pin");
  EXPECT_EQ(WgError::Clash("x").corp(), nullptr);
}

}  // namespace
}  // namespace vexo::core::records
