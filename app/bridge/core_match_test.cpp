// The UI reads what the core writes and the core reads what the UI writes:
// the core's own codecs (linked into this test only) against the UI's.

#include <gtest/gtest.h>

#include "app/bridge/reply.hpp"
#include "app/bridge/types_checks.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::app::bridge {
namespace {

namespace core = vexo::core::records;
namespace cb = vexo::bridge;

// Builds a success reply as the core's codec writes it: a lead byte of 0, then the value.
// decode_reply consumes that byte and returns the value.
template <class CoreT>
Bytes core_reply(const CoreT& v) {
  vexo::bridge::WireWriter w;
  w.write_u8(0);
  vexo::bridge::wire_write(w, v);
  return w.take();
}

// The UI codec's counterpart of core_reply. It writes the same lead byte, so the two buffers can
// be compared whole.
template <class T>
Bytes ui_reply(const T& v) {
  Encoder e;
  e.w.write_u8(0);
  e.put(v);
  return e.finish();
}

// Decodes the core's bytes with the UI codec, encodes the result again and expects identical
// bytes, first for the defaults and then for a changed state. The byte comparison reaches every
// encoded field, but it would still pass if the UI swapped two fields of one type in both reading
// and writing. The checks on named fields are there for that.
TEST(CoreMatch, AppStateAsTheCoreWritesIt) {
  core::AppState s;  // the core's defaults
  const Bytes defaults = core_reply(s);
  const AppState read = decode_reply<AppState>(defaults, ErrorKind::none);
  EXPECT_EQ(ui_reply(read), defaults);
  EXPECT_EQ(read.mixed_port, 7890);
  EXPECT_EQ(read.allow_lan_mode, AllowLanMode::auto_);
  // Compared with the core's own default instead of a literal, so changing that default does not
  // break the test.
  EXPECT_EQ(read.default_dns.remote, s.default_dns.remote);

  // Gives optional and enum fields set values, so that their filled form crosses too. The
  // snapshot's last member stays empty, which puts an empty optional inside a filled record.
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
  // Enumerators are checked by name because a number survives the round trip unchanged even if the
  // two sides list their enumerators in a different order.
  EXPECT_EQ(again.lan_proxy_mode, LanProxyMode::auto_);
  EXPECT_EQ(again.log_level, LogLevel::trace);
  ASSERT_TRUE(again.lan_proxy_auth);
  EXPECT_EQ(again.lan_proxy_auth->user, "user");
}

// The opposite direction: the UI encodes and the core decodes. Arguments carry no lead byte and
// follow one another in a single buffer, so the reads below must keep the order and types of the
// puts: probe, optional auth, outcome kind.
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
  // The list is kept by hand: a case added to the core's WgError is covered only once it has an
  // entry here. Corp wraps a second choice, so each CorpFailure form used has its own entry. The
  // payloads matter as well: 70000 does not fit in 16 bits, so a UI field of that width would hold
  // 4464 and the comparisons below would fail.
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
    // A lead byte of 1 marks an error reply. Together with ErrorKind::wgError it makes
    // decode_reply read the rest as a WgError and throw it.
    w.write_u8(1);
    vexo::bridge::wire_write(w, error);
    const Bytes reply = w.take();
    try {
      decode_reply<void>(reply, ErrorKind::wgError);
      // Reached only if decode_reply returns normally. ADD_FAILURE records that and lets the loop
      // go on to the remaining errors, where FAIL would leave the test.
      ADD_FAILURE() << error.debug();
    } catch (const WgErrorException& e) {
      // The index is the position of the case, so both sides must declare their cases in the same
      // order.
      EXPECT_EQ(e.error().value.index(), error.index()) << error.debug();
      EXPECT_EQ(display_text(e.error()), error.display()) << error.debug();
      // Encoding the caught error again also compares payload that the display text may not show.
      Encoder back;
      back.w.write_u8(1);
      back.put(e.error());
      EXPECT_EQ(back.finish(), reply) << error.debug();
    }
  }
}

// The tunnel, tests, live settings and checks answers, both ways.
template <class UiT, class CoreT>
void same_bytes(const CoreT& v) {
  // Callers name UiT, while CoreT is deduced from the argument. The value goes from the core's
  // bytes to a UI value and back to bytes, which must be equal.
  cb::WireWriter w;
  w.write_u8(0);
  cb::wire_write(w, v);
  const Bytes core_bytes = w.take();
  const UiT ui = decode_reply<UiT>(core_bytes, ErrorKind::none);
  Encoder e;
  e.w.write_u8(0);
  e.put(ui);
  EXPECT_EQ(e.finish(), core_bytes) << to_text(ui);
  // And back: the core reads the UI's bytes.
  Encoder back;
  // A fresh encoder without the lead byte, because the core reads this as a plain value and not as
  // a reply.
  back.put(ui);
  const Bytes args = back.finish();
  cb::WireReader r(args);
  // The core may have only a writer for a type. For such a type this branch is dropped at compile
  // time and the byte comparison above is the whole test. A type with a reader also needs
  // operator== for the check inside.
  if constexpr (requires { cb::WireCodec<CoreT>::read(r); }) {
    EXPECT_EQ(cb::wire_read<CoreT>(r), v);
  }
}

TEST(TunnelMatch, Events) {
  // Used twice: wrapped in a StatsTick event and, at the end of the test, as a bare value.
  cb::ZaviraStats stats{
      10, 20, 3,
      cb::ConnectionsSnapshot{
          7, {cb::ConnectionInfo{"c1", 1, 2, {"DIRECT"}, "MATCH", "p", "h", 443, "2024-05-01T10:20:30Z"}}}};
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::StatsTick{stats}});
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::StateChanged{cb::ZaviraState::Disconnecting}});
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::HandshakeCompleted{77}});
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::Error{"boom"}});
  // The tag selects the case and field0 carries its text, so the two are set together.
  cb::ProxyGroupKind other;
  other.tag = cb::ProxyGroupKind::Tag::Other;
  other.field0 = "relay";
  // Nests lists, an optional state and enums in one value. The member's numbers 1 to 5 all differ,
  // so a UI codec that read them in one order and wrote them in another would produce different
  // bytes.
  cb::ProxiesSnapshot snap{
      {cb::ProxyGroupInfo{
          "G",
          other,
          "a",
          {"a"},
          cb::AutoGroupState{
              "k", "a", {cb::AutoMemberState{"a", cb::AutoMemberStatus::AwaitingCheck, 1, 2, 3, 4, 5}}}}},
      {cb::ProxyInfo{"a", "vless", true}}};
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::ProxiesUpdated{snap}});
  // Choices are nested here: the event holds a group event, whose kind is itself a choice.
  // Switched and Paused take different branches of that inner choice, and the nullopt sends an
  // empty optional through it.
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::AutoGroup{cb::AutoGroupEvent{
      "G", 9, cb::AutoGroupEventKind{cb::AutoGroupSwitched{std::nullopt, "b", cb::AutoSwitchReason::Marked}}}}});
  same_bytes<ZaviraEvent>(cb::ZaviraEvent{cb::ZaviraEvent::AutoGroup{
      cb::AutoGroupEvent{"G", 9, cb::AutoGroupEventKind{cb::AutoGroupPaused{"m", 5, cb::AutoPauseReason::Freeze}}}}});
  same_bytes<ZaviraStats>(stats);
}

// One value per type is enough for layout, not for every enumerator or case. Lists are filled, so
// their elements are encoded and not just a length of zero.
TEST(TunnelMatch, TestsLiveChecks) {
  same_bytes<ConnectionTestResult>(cb::ConnectionTestResult{true, 5, 12.5, std::nullopt});
  same_bytes<ReachDefaults>(cb::ReachDefaults{{"a"}, {"b"}});
  same_bytes<KillSwitchState>(
      cb::KillSwitchState{true, cb::AllowLanMode::Always, vexo::core::records::NetworkProfile::Domain});
  same_bytes<FirewallRuleStatus>(cb::FirewallRuleStatus{true, "x"});
  same_bytes<RoutingGaps>(
      cb::RoutingGaps{{cb::MissingSource{"u", cb::SourceRole::GeoipDat}}, {"i"}, {cb::GapDetail{"k", "t"}}});
  same_bytes<ConnectionShape>(cb::ConnectionShape{"vless", "ws", "reality", std::nullopt, "xtls", "h2,http/1.1"});
  same_bytes<ParsedProtocolUrl>(cb::ParsedProtocolUrl{"p", "n"});
  same_bytes<TelegramProxyLink>(
      cb::TelegramProxyLink{cb::TelegramProxyKind::socks, "s", 1080, "n", "tg://socks?server=s&port=1080"});
  same_bytes<ClashYamlValidation>(cb::ClashYamlValidation{{"DIRECT", "REJECT"}, 3, 7890});
  same_bytes<WgConfInfo>(
      vexo::core::wg_conf_parser::WgConfInfo{"a", "b", "c", "d", 25, {"0.0.0.0/0"}, "10.0.0.2/32", 1420, {"1.1.1.1"}});
  // The vector type is spelled out because CoreT is deduced from the argument, and a bare braced
  // list would give nothing to deduce from.
  same_bytes<std::vector<RedactionTarget>>(std::vector<vexo::core::records::RedactionTarget>{{"v", "k"}});
}

}  // namespace
}  // namespace vexo::app::bridge
