// Every API function of the tunnel, settings, checks and tests themes, called
// through the real dispatchers of the loaded library with well-formed
// arguments: none may answer "not implemented". No call reaches beyond
// loopback: the reach targets are stored as loopback addresses, the download
// check is switched off and the tunnel's only server is a closed local port.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

// Two tests drive the exports with byte-encoded arguments. The first walks through settings,
// checks and parsers, mostly asking only that a reply comes back and is not a panic; an error
// reply passes too, unless the line reads the tag itself. The second follows one tunnel handle
// from connect through its calls and event stream to disconnect, then connects again. Settings
// live in the loaded library, so a value set by one call is still in place for the later ones.
TEST_F(ApiCallsTest, StartUpSettingsAndChecks) {
  answered("init_app");
  answered("init_state", Args{}.flag(false));
  answered("get_app_state");
  answered("init_logging_client", Args{}.text("900").i32(2));
  // After init_logging_client, both other logging starts must answer with tag 1, an error reply;
  // the order of these three calls matters.
  EXPECT_EQ(answered("init_logging_both", Args{}.text("901").i32(2)).at(0), 1);
  EXPECT_EQ(answered("init_logging_stderr", Args{}.i32(2)).at(0), 1);
  answered("set_log_level", Args{}.i32(3));
  answered("panic_log_path");
  answered("check_admin");
  // relaunch_as_admin_now ends the process when the elevated start works; the
  // in-process table test calls it with the elevation faked.

  answered("set_routing_enabled", Args{}.flag(true));
  // none() writes a single 0 byte, the absent optional; some_text further down writes 1, then the
  // length and the text.
  answered("set_active_preset", Args{}.none());
  answered("set_allow_lan_mode", Args{}.i32(2));
  answered("set_auto_connect_on_launch", Args{}.flag(false));
  answered("set_reconnect_on_network_change", Args{}.flag(true));
  answered("set_last_active_zavira_id", Args{}.some_text("t1"));
  answered("set_tun_enabled", Args{}.flag(false));
  answered("set_system_proxy_mode", Args{}.i32(0));
  // The port travels as two little-endian bytes: 7890 is 0x1ED2, sent as D2 1E.
  answered("set_mixed_port", Args{}.u16(7890));
  answered("set_system_proxy_bypass", Args{}.text("localhost").flag(true));
  answered("set_default_dns", Args{}.texts({"127.0.0.1"}).texts({}).i32(0));
  answered("reset_default_dns");
  // Reach targets on loopback and no download check: nothing leaves the host.
  answered("set_reach_probe", Args{}.texts({"http://127.0.0.1:9/generate_204"}).texts({}).none().flag(true));
  answered("set_experiment_ai_via_comss", Args{}.flag(false));
  answered("set_experiment_auto_select", Args{}.flag(false));
  answered("set_experiment_corporate_connections", Args{}.flag(false));
  answered("set_dns_context", Args{}.text("home"));

  answered("apply_system_proxy_live", Args{}.i32(0));
  answered("apply_system_proxy_bypass_live");
  answered("set_kill_switch_enabled", Args{}.flag(false));
  answered("get_kill_switch_state");
  answered("init_kill_switch_recovery");
  answered("kill_switch_tripped");
  answered("release_kill_switch");
  answered("set_lan_proxy", Args{}.i32(0).none());
  answered("lan_proxy_firewall_status");
  answered("set_lan_network_trusted", Args{}.text("net1").text("aa:bb").flag(false).flag(true).flag(true));
  answered("lan_trusted_networks");
  answered("lan_current_network");
  answered("take_routing_gaps");
  answered("rule_provider_load_failures");
  answered("note_reach_check", Args{}.flag(true).none());

  answered("reach_defaults", Args{}.text("ru"));
  // The recovery calls share the key "k"; only the fact that each answers is checked, not the
  // delays or verdicts.
  answered("recovery_note_start", Args{}.text("k").flag(false));
  answered("recovery_admit_ms", Args{}.text("k").flag(false));
  answered("recovery_ran", Args{}.text("k").i32(1).flag(false));
  answered("recovery_next_repeat_ms", Args{}.text("k"));
  answered("recovery_may_reconnect", Args{}.text("k").flag(false));
  answered("recovery_same_proxy", Args{}.text("type: socks5").text("type: socks5"));
  answered("recovery_same_auto_group", Args{}.text("a: 1").text("a: 1"));

  const std::string_view link = "trojan://secret-pass@127.0.0.1:9?sni=example.test#t";
  answered("extract_redaction_targets", Args{}.texts({link}));
  answered("extract_connection_shape", Args{}.text(link));
  answered("proxy_endpoint_key", Args{}.text(link));
  // The same trojan link also goes to the Telegram parser, and parse_wg_conf gets a bare section
  // header: an error reply is enough there, since only tag 3 or silence fails.
  answered("parse_protocol_url", Args{}.text(link));
  answered("parse_telegram_proxy_link", Args{}.text(link));
  answered("parse_wg_conf", Args{}.text("[Interface]\n"));
  answered("validate_clash_yaml", Args{}.text("proxies: []\nrules: [MATCH,DIRECT]\n"));
}

TEST_F(ApiCallsTest, TunnelFromConnectToDisconnect) {
  // Set again here so that the tunnel settings do not depend on the first test, which a filter may
  // leave out.
  answered("set_tun_enabled", Args{}.flag(false));
  answered("set_kill_switch_enabled", Args{}.flag(false));
  answered("set_reach_probe", Args{}.texts({"http://127.0.0.1:9/generate_204"}).texts({}).none().flag(true));
  const int port = free_port();
  // The stored port and the YAML's mixed-port carry the same number, picked by the system in
  // free_port.
  answered("set_mixed_port", Args{}.u16(static_cast<std::uint16_t>(port)));
  const std::string yaml = "mixed-port: " + std::to_string(port) +
                           "\nproxies:\n  - {name: PROXY, type: socks5, server: 127.0.0.1, port: 9}\n"
                           "rules:\n  - MATCH,PROXY\n";

  // An unknown preset must come back as an error reply, even though the YAML beside it is the one
  // that connects below.
  EXPECT_EQ(
      answered("ZaviraHandle_connect_with_routing", Args{}.text("no-such-preset").i32(1).text(yaml).flag(true)).at(0),
      1);
  EXPECT_EQ(answered("connect_corporate_only", Args{}.flag(true)).at(0), 1);
  answered("tun_helper_status");

  const Bytes connected = answered("ZaviraHandle_connect_via_clash", Args{}.text(yaml));
  // Has to be an ASSERT: handle_of reads the eight bytes after the tag, which hold a handle only
  // in a success reply. On failure the error text is printed.
  ASSERT_EQ(connected.at(0), 0) << text_at(connected, 1);
  const std::uint64_t h = handle_of(connected);

  // handle_arg raises the strong count before every call that takes the handle. Port 950 lies
  // below 1000, where next_port_ starts, so no reply lands among the events.
  EXPECT_EQ(answered("ZaviraHandle_events", handle_arg(h).text("950")).at(0), 0);
  answered("ZaviraHandle_backend_kind", handle_arg(h));
  answered("ZaviraHandle_stats", handle_arg(h));
  answered("ZaviraHandle_tun_luid", handle_arg(h));
  answered("ZaviraHandle_test_connection", handle_arg(h));
  answered("ZaviraHandle_download_check", handle_arg(h).text("t").flag(false));
  answered("ZaviraHandle_reach_verdict", handle_arg(h));
  EXPECT_EQ(answered("ZaviraHandle_disconnect", handle_arg(h)).at(0), 0);
  // The events stream ends with the run.
  const auto items = inbox_.wait(950, 1, std::chrono::seconds(30));
  ASSERT_FALSE(items.empty());
  // Other events may precede the end item, tag 2, so the newest item is polled up to 50 times, 100
  // ms apart: about 5 s before the check below decides.
  for (std::size_t i = 0; i < 50 && inbox_.wait(950, 1).back().at(0) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(inbox_.wait(950).back().at(0), 2);
  // Gives back the reference that came with the connect reply, after the last use of h.
  lib_.decrement(static_cast<std::uintptr_t>(h));

  // Reuses the same YAML and port, so it has to come after the first tunnel's disconnect.
  const Bytes again = answered("ZaviraHandle_connect_via_clash_passthrough", Args{}.i32(1).text(yaml));
  ASSERT_EQ(again.at(0), 0) << text_at(again, 1);
  const std::uint64_t h2 = handle_of(again);
  EXPECT_EQ(answered("ZaviraHandle_disconnect", handle_arg(h2)).at(0), 0);
  lib_.decrement(static_cast<std::uintptr_t>(h2));
}

}  // namespace
