// The UI reads what the core writes and the core reads what the UI writes:
// the core's own codecs (linked into this test only) against the UI's.

#include <gtest/gtest.h>

#include "app/bridge/reply.hpp"
#include "app/bridge/types_settings.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::app::bridge {
namespace {

namespace core = vexo::core::records;

template <class CoreT>
Bytes core_reply(const CoreT& v) {
  vexo::bridge::WireWriter w;
  w.write_u8(0);
  vexo::bridge::wire_write(w, v);
  return w.take();
}

template <class T>
Bytes ui_reply(const T& v) {
  Encoder e;
  e.w.write_u8(0);
  e.put(v);
  return e.finish();
}

TEST(CoreMatch, AppStateAsTheCoreWritesIt) {
  core::AppState s;  // the core's defaults
  const Bytes defaults = core_reply(s);
  const AppState read = decode_reply<AppState>(defaults, ErrorKind::none);
  EXPECT_EQ(ui_reply(read), defaults);
  EXPECT_EQ(read.mixed_port, 7890);
  EXPECT_EQ(read.allow_lan_mode, AllowLanMode::auto_);
  EXPECT_EQ(read.default_dns.remote, s.default_dns.remote);

  s.active_preset_id = "p1";
  s.system_proxy_snapshot = core::SystemProxySnapshot{1, "127.0.0.1:7890", std::nullopt};
  s.lan_proxy_mode = core::LanProxyMode::Auto;
  s.lan_proxy_auth = core::LanProxyAuth{"user", "secret"};
  s.log_level = core::LogLevel::Trace;
  s.experiments.auto_select = true;
  s.reach_probe.country = "de";
  const Bytes changed = core_reply(s);
  const AppState again = decode_reply<AppState>(changed, ErrorKind::none);
  EXPECT_EQ(ui_reply(again), changed);
  EXPECT_EQ(again.lan_proxy_mode, LanProxyMode::auto_);
  EXPECT_EQ(again.log_level, LogLevel::trace);
  ASSERT_TRUE(again.lan_proxy_auth);
  EXPECT_EQ(again.lan_proxy_auth->user, "user");
}

TEST(CoreMatch, ArgumentsAsTheCoreReadsThem) {
  const ReachProbe probe{{"a", "b"}, {"c"}, "ru", true};
  Encoder e;
  e.put(probe);
  e.put(std::optional<LanProxyAuth>(LanProxyAuth{"u", "p"}));
  e.put(RecoveryOutcomeKind::gone);
  const Bytes args = e.finish();
  vexo::bridge::WireReader r(args);
  const auto core_probe = vexo::bridge::wire_read<core::ReachProbe>(r);
  EXPECT_EQ(core_probe.global, probe.global);
  EXPECT_EQ(core_probe.country, probe.country);
  EXPECT_TRUE(core_probe.download_check_off);
  const auto auth = vexo::bridge::wire_read<std::optional<core::LanProxyAuth>>(r);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->password, "p");
  EXPECT_EQ(vexo::bridge::wire_read<vexo::bridge::RecoveryOutcomeKind>(r), vexo::bridge::RecoveryOutcomeKind::Gone);
  r.finish();
}

// Every case of the core's WgError reaches the UI as the same case with the
// same display text.
TEST(CoreMatch, EveryWgErrorCase) {
  const core::WgError errors[] = {
      core::WgError::InvalidKey("k"),
      core::WgError::InvalidEndpoint("h:0", "bad port"),
      core::WgError::InvalidCidr("10/33", "prefix"),
      core::WgError::InvalidKeepalive(70000),
      core::WgError::ZaviraInit("x"),
      core::WgError::HandshakeTimeout(5),
      core::WgError::AlreadyDisconnected(),
      core::WgError::LoggingAlreadyInitialized(),
      core::WgError::EventsAlreadySubscribed(),
      core::WgError::Clash("another clash tunnel is already running"),
      core::WgError::InvalidConf(3, "no [Peer] section found"),
      core::WgError::WintunMissing(),
      core::WgError::TunCreate("x"),
      core::WgError::InterfaceSetup("x"),
      core::WgError::InsufficientPrivileges(),
      core::WgError::PresetNameConflict("x"),
      core::WgError::PresetParse("app_state write: x"),
      core::WgError::PresetEntryInvalid("x"),
      core::WgError::PresetFetch("x"),
      core::WgError::SubscriptionFetch("x"),
      core::WgError::SubscriptionHttpStatus(503),
      core::WgError::GeoFetch("x"),
      core::WgError::GeoCorrupt("x"),
      core::WgError::MultiProxyNotSupported(4),
      core::WgError::ProtocolUrlParse("x"),
      core::WgError::KillSwitchUnavailable("x"),
      core::WgError::KillSwitchRequiresTun("x"),
      core::WgError::KillSwitchUnsupported("x"),
      core::WgError::NetworkProfileUnavailable("x"),
      core::WgError::KillSwitchInternal("x"),
      core::WgError::Corp(core::CorpFailure::UntrustedCertificate("pin\"1")),
      core::WgError::Corp(core::CorpFailure::ClientRejected(403)),
      core::WgError::Corp(core::CorpFailure::HostScanRequired()),
      core::WgError::Corp(core::CorpFailure::Protocol("bad")),
      core::WgError::Corp(core::CorpFailure::Refused()),
  };
  for (const auto& error : errors) {
    vexo::bridge::WireWriter w;
    w.write_u8(1);
    vexo::bridge::wire_write(w, error);
    const Bytes reply = w.take();
    try {
      decode_reply<void>(reply, ErrorKind::wgError);
      ADD_FAILURE() << error.debug();
    } catch (const WgErrorException& e) {
      EXPECT_EQ(e.error().value.index(), error.index()) << error.debug();
      EXPECT_EQ(display_text(e.error()), error.display()) << error.debug();
      Encoder back;
      back.w.write_u8(1);
      back.put(e.error());
      EXPECT_EQ(back.finish(), reply) << error.debug();
    }
  }
}

}  // namespace
}  // namespace vexo::app::bridge
