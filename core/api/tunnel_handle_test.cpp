// The tunnel handle over a fake engine, the wire form of its values, the
// kill switch's second-phase watch, the LAN decision and the bounded LAN
// teardown, and the connect refusals that come before any run.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/dns_policy/dns_policy.hpp"
#include "core/api/tunnel_test_support.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "core/preset/preset_dns.hpp"
#include "core/preset/storage.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/fake/fake_packet_filter.hpp"
#include "platform/interface_aliases.hpp"

namespace vexo::core::api {
namespace {

using namespace test;
namespace ca = clash_adapter;
using bridge::WireReader;
using bridge::WireWriter;
using engine::test_support::hex;
using records::WgError;
using records::WgErrorKind;

// Runs `task` on `io` until it ends; its exception is rethrown.
void run_on(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(std::chrono::seconds(15));
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("task did not finish");
}

bridge::Bytes encode(const bridge::ZaviraEvent& event) {
  WireWriter w;
  bridge::wire_write(w, event);
  return w.take();
}

// GCC 12 at -O3 reads the destruction of the brace-built group records as a
// read of an unset text; every field is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(TunnelWire, EventTagsAndPayloads) {
  using E = bridge::ZaviraEvent;
  EXPECT_EQ(encode(E{bridge::ZaviraStateChanged{bridge::ZaviraState::Connected}}), hex("00000000 01000000"));
  EXPECT_EQ(encode(E{bridge::ZaviraHandshakeCompleted{5}}), hex("01000000 0500000000000000"));
  // An automatic-group switch without a previous member: a false flag for
  // `from`, then `to` and the reason.
  bridge::AutoGroupEvent group{
      "auto-k", 7, {bridge::AutoGroupSwitched{std::nullopt, "m1", bridge::AutoSwitchReason::Slow}}};
  WireWriter expected;
  expected.write_tag(5);
  expected.write_text("auto-k");
  expected.write_u64(7);
  expected.write_tag(0);
  expected.write_bool(false);
  expected.write_text("m1");
  expected.write_enum(2);
  EXPECT_EQ(encode(E{bridge::ZaviraAutoGroup{group}}), expected.bytes());

  // Everything a snapshot carries reads back as it was written.
  bridge::ProxiesSnapshot snapshot;
  snapshot.groups.push_back(
      {"PROXY",
       {bridge::ProxyGroupKind::Tag::Other, "vexo-auto"},
       "m1",
       {"m1", "m2"},
       bridge::AutoGroupState{"auto-k", "m1", {{"m1", bridge::AutoMemberStatus::Current, 1, 2, 3, 4, 5}}}});
  snapshot.groups.push_back({"sel", {bridge::ProxyGroupKind::Tag::Selector, {}}, "DIRECT", {"DIRECT"}, std::nullopt});
  snapshot.proxies.push_back({"m1", "Trojan", true});
  bridge::ZaviraStats stats{
      10, 20, 3, bridge::ConnectionsSnapshot{1, {{"c1", 1, 2, {"PROXY"}, "Match", "", "h", 80, std::nullopt}}}};
  for (const E& event : {E{bridge::ZaviraProxiesUpdated{snapshot}}, E{bridge::ZaviraStatsTick{stats}},
                         E{bridge::ZaviraRunError{"boom"}}, E{bridge::ZaviraAutoGroup{group}}}) {
    const bridge::Bytes bytes = encode(event);
    WireReader r(bytes);
    EXPECT_EQ(bridge::wire_read<E>(r), event);
    EXPECT_EQ(r.remaining(), 0u);
  }

  const bridge::Bytes past_the_end = hex("06000000");
  WireReader bad(past_the_end);
  EXPECT_THROW(bridge::wire_read<E>(bad), bridge::WireError);
}
#pragma GCC diagnostic pop

TEST(TunnelWire, AdapterEventsConvert) {
  ca::ProxiesSnapshot snapshot;
  ca::ProxyGroupInfo group;
  group.name = "PROXY";
  group.kind = ca::ProxyGroupKind::Other;
  group.other_type = "vexo-auto";
  group.current = "m2";
  group.members = {"m1", "m2"};
  group.automatic = records::GroupSnapshot{
      "auto-k", "m2", {{"m2", records::AutoMemberState::Paused, 9, std::nullopt, std::nullopt, 8, std::nullopt}}};
  snapshot.groups.push_back(group);
  const auto wire = to_wire(ca::ZaviraEvent{ca::ProxiesUpdated{snapshot}});
  const auto& groups = std::get<bridge::ZaviraProxiesUpdated>(wire.value).field0.groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].kind, (bridge::ProxyGroupKind{bridge::ProxyGroupKind::Tag::Other, "vexo-auto"}));
  ASSERT_TRUE(groups[0].auto_state);
  EXPECT_EQ(groups[0].auto_state->members,
            (std::vector<bridge::AutoMemberState>{
                {"m2", bridge::AutoMemberStatus::Paused, 9, std::nullopt, std::nullopt, 8, std::nullopt}}));

  namespace va = engine::proxy::group::vexo_auto;
  const auto paused = to_wire(ca::ZaviraEvent{
      ca::AutoGroupNotice{va::GroupEvent{"auto-k", 42, va::PausedEvent{"m1", 99, va::AutoPauseReason::Freeze}}}});
  EXPECT_EQ(
      std::get<bridge::ZaviraAutoGroup>(paused.value).field0,
      (bridge::AutoGroupEvent{"auto-k", 42, {bridge::AutoGroupPaused{"m1", 99, bridge::AutoPauseReason::Freeze}}}));
}

// ---- Kill switch ----

// Knows "VexoWGRouting" from the given lookup on.
class LateAdapter final : public platform::InterfaceAliases {
 public:
  explicit LateAdapter(int found_at) : found_at_(found_at) {}
  std::expected<std::uint64_t, platform::AliasLookupError> luid_from_alias(std::string_view alias) override {
    if (++lookups_ >= found_at_ && found_at_ > 0) return 77;
    return std::unexpected(platform::AliasLookupError::of(alias, 1168));
  }
  int lookups() const { return lookups_.load(); }

 private:
  int found_at_;
  std::atomic<int> lookups_{0};
};

TEST(TunnelKillSwitch, SecondPhaseWatch) {
  struct Case {
    std::string name;
    int found_at;  // 0: never
    bool installed;
    bool cancelled;
    std::optional<std::string> install_error;
    std::vector<std::string> events;
    std::optional<std::uint64_t> installed_luid;
    bool run_cancelled;
  };
  const std::string not_found =
      "error: kill switch phase2: TUN LUID for VexoWGRouting not found within 10s "
      "(ConvertInterfaceAliasToLuid(VexoWGRouting) failed: 0x00000490)";
  const std::vector<Case> cases{
      {"adapter comes up at the last try", 5, true, false, std::nullopt, {}, 77, false},
      {"adapter never comes up", 0, true, false, std::nullopt, {not_found}, std::nullopt, true},
      {"second phase refused",
       1,
       true,
       false,
       "no engine session",
       {"error: kill switch phase2: no engine session"},
       77,
       true},
      {"kill switch already removed", 1, false, false, std::nullopt, {}, std::nullopt, false},
      {"run already cancelled", 1, true, true, std::nullopt, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aliases = std::make_shared<LateAdapter>(c.found_at);
    platform::set_interface_aliases(aliases);
    asio::io_context io;
    Phase2Watch watch;
    if (c.cancelled) watch.stop.cancel();
    watch.kill_switch = std::make_shared<ca::AsyncLocked<ca::KillSwitchState>>();
    watch.kill_switch->value.installed = c.installed;
    watch.events = ca::make_event_channel(io.get_executor());
    watch.failure = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::uint64_t> luid;
    watch.install = [&](ca::KillSwitchState&, std::uint64_t at) -> std::expected<void, std::string> {
      luid = at;
      if (c.install_error) return std::unexpected(*c.install_error);
      return {};
    };
    watch.timing = {5, std::chrono::milliseconds(1)};
    const ca::RunToken stop = watch.stop;
    const ca::EventChannel events = watch.events;
    const ca::FailureFlag failure = watch.failure;
    run_on(io, kill_switch_phase2_watch(std::move(watch)));
    events->close();
    std::vector<ca::ZaviraEvent> seen;
    while (auto next = engine::test_support::run(io, events->pop())) seen.push_back(*next);
    EXPECT_EQ(ca::test_support::event_lines(seen), c.events);
    EXPECT_EQ(luid, c.installed_luid);
    EXPECT_EQ(stop.is_cancelled(), c.run_cancelled);
    EXPECT_EQ(failure->load(), !c.events.empty());
    EXPECT_EQ(aliases->lookups(), c.cancelled ? 0 : (c.found_at == 0 ? 5 : c.found_at));
  }
  platform::set_interface_aliases(nullptr);
}

// The watch installs the second phase into the holder's kill switch, and
// the disconnect closes it under the holder's lock.
TEST(TunnelKillSwitch, SecondPhaseAndDisconnectOverTheHolder) {
  auto filters = std::make_shared<platform::FakePacketFilters>();
  platform::set_packet_filters(filters);
  auto aliases = std::make_shared<LateAdapter>(1);
  platform::set_interface_aliases(aliases);
  asio::io_context io;
  auto first = kill_switch::kill_switch_phase1(filters->make_backend(), false);
  ASSERT_TRUE(first) << first.error();
  auto holder = std::make_shared<kill_switch::KillSwitchSlot>();
  holder->value = std::move(*first);
  auto state = std::make_shared<ca::AsyncLocked<ca::KillSwitchState>>();
  state->value = ca::KillSwitchState{true, true, holder};

  Phase2Watch watch;
  watch.kill_switch = state;
  watch.events = ca::make_event_channel(io.get_executor());
  watch.failure = std::make_shared<std::atomic<bool>>(false);
  watch.install = [](ca::KillSwitchState& s, std::uint64_t luid) -> std::expected<void, std::string> {
    return kill_switch::kill_switch_phase2(*s.holder->value, luid);
  };
  watch.timing = {5, std::chrono::milliseconds(1)};
  run_on(io, kill_switch_phase2_watch(std::move(watch)));
  ASSERT_TRUE(holder->value);
  EXPECT_EQ(holder->value->installed().size(), 18u);
  EXPECT_EQ(holder->value->installed().count("tun-in-v6"), 1u);

  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->parts.kill_switch = state;
  run_on(io, disconnect_tunnel(tunnel, ca::AdapterRuntime{io.get_executor(), io.get_executor()}));
  EXPECT_FALSE(holder->value);
  EXPECT_FALSE(state->value.holder);
  EXPECT_TRUE(filters->backends().front()->list_installed_filters().empty());
  EXPECT_EQ(filters->journal().back(), "close");
  platform::set_interface_aliases(nullptr);
  platform::set_packet_filters(nullptr);
}

class NetworkCategory final : public ca::Neighbours {
 public:
  explicit NetworkCategory(std::optional<bool> is_public) : is_public_(is_public) {}
  std::optional<bool> current_network_is_public() override { return is_public_; }

 private:
  std::optional<bool> is_public_;
};

TEST(TunnelKillSwitch, LanPermitAtInstall) {
  using records::AllowLanMode;
  struct Case {
    AllowLanMode mode;
    std::optional<bool> is_public;
    bool permitted;
  };
  for (const Case& c : {Case{AllowLanMode::Never, false, false}, Case{AllowLanMode::Always, true, true},
                        Case{AllowLanMode::Auto, false, true}, Case{AllowLanMode::Auto, true, false},
                        Case{AllowLanMode::Auto, std::nullopt, false}}) {
    ca::set_neighbours(std::make_shared<NetworkCategory>(c.is_public));
    EXPECT_EQ(network_profile_at_install(c.mode), c.permitted)
        << records::name(c.mode) << " " << (c.is_public ? (*c.is_public ? "public" : "private") : "unknown");
  }
  ca::set_neighbours(nullptr);
}

TEST(TunnelDisconnect, LanTeardownIsBounded) {
  asio::io_context io;
  auto hang = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer forever(ex, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto quick = []() -> asio::awaitable<void> { co_return; };
  const auto hanging = engine::inbound::TaskHandle::spawn(io.get_executor(), hang(io.get_executor()));
  const auto ending = engine::inbound::TaskHandle::spawn(io.get_executor(), quick());
  run_on(io, await_lan_proxy_teardown(ending, std::chrono::milliseconds(20)));
  EXPECT_TRUE(ending.is_finished());
  run_on(io, await_lan_proxy_teardown(hanging, std::chrono::milliseconds(20)));
  // Aborted after the bound: the task ends at its next step.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(hanging.is_finished());
}

// ---- Refusals before a run ----

TEST(TunnelConnect, RefusedBeforeAnyRun) {
  TunnelRuntime rt;
  struct Case {
    std::string name;
    std::function<void(records::AppState&)> settings;
    std::function<asio::awaitable<bridge::ApiResult<bridge::HandleRef, WgError>>()> connect;
    std::string display;
  };
  const std::vector<Case> cases{
      {"no such preset",
       {},
       [] {
         return bapi::Impl<bapi::id::ZaviraHandle_connect_with_routing>::call(
             "nope", {bridge::ConnectZaviraInput::Kind::ClashYaml, "proxies: []"}, true);
       },
       "preset YAML parse: preset nope not found"},
      {"corporate only, not asked for", [](records::AppState& s) { s.experiments.corporate_connections = true; },
       [] { return bapi::Impl<bapi::id::connect_corporate_only>::call(false); },
       WgError::Corp(records::CorpFailure::Disabled()).display()},
      {"corporate only, experiment off", [](records::AppState& s) { s.tun_enabled = true; },
       [] { return bapi::Impl<bapi::id::connect_corporate_only>::call(true); },
       WgError::Corp(records::CorpFailure::Disabled()).display()},
      {"corporate only without TUN", [](records::AppState& s) { s.experiments.corporate_connections = true; },
       [] { return bapi::Impl<bapi::id::connect_corporate_only>::call(true); },
       WgError::Corp(records::CorpFailure::TunRequired()).display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_settings(c.settings);
    auto refused = rt.run(c.connect());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.display);
    EXPECT_FALSE(ca::zavira_slot_taken());
  }
}

TEST(TunnelConnect, CompleteConfigDnsPolicy) {
  wrapper::DnsInputs dns;
  dns.default_dns.direct = {"192.0.2.53"};
  const std::string own = "dns:\n  enable: true\n  nameserver: [192.0.2.1]\nproxies: []\n";
  EXPECT_EQ(dns_policy::build_dns_section(own, dns.default_dns), own);
  EXPECT_EQ(dns_policy::build_dns_section("mixed-port: [1\n", dns.default_dns), "mixed-port: [1\n");
  // A section that is off counts as none: the policy's replaces it.
  for (const std::string text : {"dns:\n  enable: false\n  nameserver: [192.0.2.1]\n", "mode: rule\n"}) {
    SCOPED_TRACE(text);
    const std::string out = dns_policy::build_dns_section(text, dns.default_dns);
    auto doc = engine::schema::parse_yaml(out);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(preset::dns_enabled(*doc));
    EXPECT_NE(out.find("192.0.2.53"), std::string::npos) << out;
    EXPECT_EQ(out.find("192.0.2.1\n"), std::string::npos) << out;
  }
}

// ---- The handle over a fake engine ----

// A fake engine that answers every request, the tunnel's runtime, and the
// handle methods over it.
struct OverFakeEngine {
  std::shared_ptr<ca::test_support::FakeEngine> engine = std::make_shared<ca::test_support::FakeEngine>(
      [](const std::string&) { return std::optional<ca::test_support::Reply>(ca::test_support::Reply{}); });
  ca::test_support::EngineSeams seams{engine, ca::test_support::quick_timings()};
  TunnelRuntime rt;
  Calls calls{rt};
};

// The settings of a test on a free mixed port, and a stored preset "Home".
void save_settings_with_home_preset() {
  save_settings([](records::AppState& s) { s.mixed_port = engine::test_support::free_loopback_port(); });
  preset::PresetRecord preset;
  preset.name = "Home";
  ASSERT_TRUE(preset::save_preset_file(preset).has_value());
}

// A WireGuard configuration whose peer is `peer_host`:51820.
bridge::ConnectZaviraInput wireguard_text(const std::string& peer_host) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  return {bridge::ConnectZaviraInput::Kind::WireguardConfText,
          "[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + key +
              "\nEndpoint = " + peer_host + ":51820\nAllowedIPs = 0.0.0.0/0\n"};
}

TEST(TunnelHandle, MethodsOverAFakeEngine) {
  OverFakeEngine run;
  auto& rt = run.rt;
  auto& calls = run.calls;
  save_settings();
  const std::string yaml = fmt::format(
      "mixed-port: {}\nproxies:\n  - {{name: PROXY, type: socks5, server: 127.0.0.1, port: 9}}\n"
      "rules:\n  - MATCH,PROXY\n",
      engine::test_support::free_loopback_port());
  auto handle = rt.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({yaml}));
  ASSERT_TRUE(handle.has_value()) << handle.error().display();
  EXPECT_EQ(calls.kind(*handle), bridge::ZaviraBackendKind::Clash);

  auto& inbox = Inbox::get();
  auto first = inbox.new_sink();
  auto second = inbox.new_sink();
  const std::int64_t first_port = first->port();
  const std::int64_t second_port = second->port();
  ASSERT_TRUE(calls.events(*handle, std::move(first)).has_value());
  // The second subscriber's stream ends with the refusal.
  auto refused = calls.events(*handle, std::move(second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WgErrorKind::EventsAlreadySubscribed);
  EXPECT_EQ(inbox.lines(second_port),
            (std::vector<std::string>{"stream error: events stream already subscribed", "end"}));
  ASSERT_TRUE(inbox.wait_for(first_port, "connected"));

  // No adapter in TUN-off mode.
  auto luid = calls.tun_luid(*handle);
  ASSERT_FALSE(luid.has_value());
  EXPECT_EQ(luid.error().kind(), WgErrorKind::TunCreate);

  // The counters never wait: a busy run lock gives zeros.
  const auto tunnel = tunnel_of(*handle);
  tunnel->parts.session->value->traffic->download_total = 5;
  {
    auto held = rt.run(tunnel->parts.session->lock.write());
    EXPECT_EQ(calls.stats(*handle), bridge::ZaviraStats{});
  }
  EXPECT_EQ(calls.stats(*handle).rx_bytes, 5u);

  ASSERT_TRUE(calls.disconnect(*handle).has_value());
  ASSERT_TRUE(inbox.wait_for(first_port, "end"));
  EXPECT_EQ(inbox.state_lines(first_port),
            (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected", "end"}));
  ASSERT_TRUE(calls.disconnect(*handle).has_value());
  EXPECT_EQ(calls.tun_luid(*handle).error().kind(), WgErrorKind::AlreadyDisconnected);
  EXPECT_EQ(calls.stats(*handle), bridge::ZaviraStats{});
  EXPECT_EQ(calls.kind(*handle), bridge::ZaviraBackendKind::Clash);
  EXPECT_FALSE(ca::zavira_slot_taken());
}

// The kind follows the input, through a stored preset or none.
TEST(TunnelHandle, RoutingKindFollowsTheInput) {
  OverFakeEngine run;
  auto& rt = run.rt;
  auto& calls = run.calls;
  save_settings_with_home_preset();
  const bridge::ConnectZaviraInput wireguard = wireguard_text("127.0.0.1");
  const bridge::ConnectZaviraInput yaml{bridge::ConnectZaviraInput::Kind::ClashYaml,
                                        "proxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: 9}\n"};
  struct Case {
    bool routing;
    bridge::ConnectZaviraInput input;
    bridge::ZaviraBackendKind kind;
  };
  for (const Case& c : {Case{true, wireguard, bridge::ZaviraBackendKind::WireguardViaClashRouting},
                        Case{true, yaml, bridge::ZaviraBackendKind::ProxyViaClashRouting},
                        Case{false, yaml, bridge::ZaviraBackendKind::ProxyViaClashRouting}}) {
    SCOPED_TRACE(fmt::format("routing {} kind {}", c.routing, static_cast<int>(c.kind)));
    auto handle = c.routing
                      ? rt.run(bapi::Impl<bapi::id::ZaviraHandle_connect_with_routing>::call("Home", c.input, true))
                      : rt.run(bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(c.input));
    ASSERT_TRUE(handle.has_value()) << handle.error().display();
    EXPECT_EQ(calls.kind(*handle), c.kind);
    ASSERT_TRUE(calls.disconnect(*handle).has_value());
  }
  EXPECT_EQ(run.engine->launches(), 3);
}

// The connect names its servers' hosts to the start: the peer of a
// WireGuard configuration, the servers of a proxy list (ascending, once
// each), none for a complete configuration.
TEST(TunnelHandle, ServerHostsReachTheStart) {
  OverFakeEngine run;
  auto& rt = run.rt;
  auto& calls = run.calls;
  save_settings_with_home_preset();
  const bridge::ConnectZaviraInput wireguard = wireguard_text("127.0.0.7");
  const bridge::ConnectZaviraInput one{bridge::ConnectZaviraInput::Kind::ClashYaml,
                                       "proxies:\n  - {name: s, type: socks5, server: 127.0.0.5, port: 9}\n"};
  const bridge::ConnectZaviraInput list{bridge::ConnectZaviraInput::Kind::ClashYaml,
                                        "proxies:\n  - {name: a, type: socks5, server: 127.0.0.9, port: 9}\n"
                                        "  - {name: b, type: socks5, server: 127.0.0.3, port: 9}\n"
                                        "  - {name: c, type: socks5, server: 127.0.0.9, port: 10}\n"
                                        "proxy-groups:\n  - {name: PROXY, type: url-test, proxies: [a, b, c]}\n"};
  const std::string complete = fmt::format(
      "mixed-port: {}\nproxies:\n  - {{name: PROXY, type: socks5, server: 127.0.0.4, port: 9}}\n"
      "rules:\n  - MATCH,PROXY\n",
      engine::test_support::free_loopback_port());
  struct Case {
    std::string label;
    std::function<asio::awaitable<bridge::ApiResult<bridge::HandleRef, WgError>>()> connect;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases{
      {"WireGuard through a preset",
       [&] { return bapi::Impl<bapi::id::ZaviraHandle_connect_with_routing>::call("Home", wireguard, true); },
       {"127.0.0.7"}},
      {"one proxy, passthrough",
       [&] { return bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(one); },
       {"127.0.0.5"}},
      {"a url-test list through a preset",
       [&] { return bapi::Impl<bapi::id::ZaviraHandle_connect_with_routing>::call("Home", list, true); },
       {"127.0.0.3", "127.0.0.9"}},
      {"a url-test list, passthrough",
       [&] { return bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash_passthrough>::call(list); },
       {"127.0.0.3", "127.0.0.9"}},
      {"a complete configuration",
       [&] { return bapi::Impl<bapi::id::ZaviraHandle_connect_via_clash>::call({complete}); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto handle = rt.run(c.connect());
    ASSERT_TRUE(handle.has_value()) << handle.error().display();
    const auto tunnel = tunnel_of(*handle);
    ASSERT_TRUE(tunnel->parts.session->value.has_value());
    EXPECT_EQ(tunnel->parts.session->value->server_hosts, c.hosts);
    ASSERT_TRUE(calls.disconnect(*handle).has_value());
  }
}

TEST(TunnelHandle, HelperStatusIsUnsupported) {
  TunnelRuntime rt;
  EXPECT_EQ(rt.run(bapi::Impl<bapi::id::tun_helper_status>::call()), bridge::TunHelperStatus::Unsupported);
}

}  // namespace
}  // namespace vexo::core::api
