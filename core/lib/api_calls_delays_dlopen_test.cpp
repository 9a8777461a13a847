// The proxy selection, delay probes and subscription delay tests, called
// through the real dispatchers of the loaded library: none may answer "not
// implemented". Nothing leaves the host: the tunnel's only server and every
// tested entry are a closed local port, and the delay tests' probe URL is a
// local one.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

class DelaysApiCalls : public ApiCallsTest {
 protected:
  void SetUp() override { setenv("VEXO_TEST_DELAY_URL", "http://127.0.0.1:9/generate_204", 1); }
  void TearDown() override { unsetenv("VEXO_TEST_DELAY_URL"); }

  // The entries list argument: (name, engine YAML) pairs.
  static Args entries(Args a, int count) {
    a.i32(count);
    for (int i = 0; i < count; ++i) {
      a.text(std::string("e").append(std::to_string(i)))
          .text("proxies:\n  - {name: x, type: socks5, server: 127.0.0.1, port: 9}\n");
    }
    return a;
  }
};

TEST_F(DelaysApiCalls, SelectionProbesAndDelayTests) {
  answered("set_tun_enabled", Args{}.flag(false));
  answered("set_kill_switch_enabled", Args{}.flag(false));
  const int port = free_port();
  const std::string yaml = "mixed-port: " + std::to_string(port) +
                           "\nproxies:\n  - {name: closed, type: socks5, server: 127.0.0.1, port: 9}\n"
                           "proxy-groups:\n  - {name: PROXY, type: select, proxies: [closed, DIRECT]}\n"
                           "rules:\n  - MATCH,PROXY\n";
  const Bytes connected = answered("ZaviraHandle_connect_via_clash", Args{}.text(yaml));
  ASSERT_EQ(connected.at(0), 0) << text_at(connected, 1);
  const std::uint64_t h = handle_of(connected);

  // The engine answers a moment after the connect: the first selection may
  // find no controller yet.
  Bytes selected;
  for (int i = 0; i < 100; ++i) {
    selected = answered("ZaviraHandle_select_proxy", handle_arg(h).text("PROXY").text("closed"));
    if (selected.empty() || selected[0] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected[0], 0);
  // Refused by the engine: an error reply, not a panic.
  EXPECT_EQ(answered("ZaviraHandle_select_proxy", handle_arg(h).text("PROXY").text("no such")).at(0), 1);
  // Through the closed port: each probe fails as an error reply.
  EXPECT_EQ(answered("ZaviraHandle_test_proxy_delay", handle_arg(h).text("closed")).at(0), 1);
  EXPECT_EQ(answered("ZaviraHandle_test_member_delay", handle_arg(h).text("closed")).at(0), 1);
  EXPECT_EQ(answered("ZaviraHandle_test_subscription_delays", entries(handle_arg(h), 2)).at(0), 0);
  // One engine at a time.
  EXPECT_EQ(answered("test_subscription_delays", entries(Args{}, 1)).at(0), 1);
  EXPECT_EQ(answered("ZaviraHandle_disconnect", handle_arg(h)).at(0), 0);
  lib_.decrement(static_cast<std::uintptr_t>(h));

  EXPECT_EQ(answered("test_subscription_delays", entries(Args{}, 2)).at(0), 0);
  const std::int64_t sink = stream_port();
  EXPECT_EQ(answered("test_subscription_delays_stream", entries(Args{}, 2).text(std::to_string(sink))).at(0), 0);
  // Two results, then the stream's end.
  const auto items = inbox_.wait(sink, 3, std::chrono::seconds(30));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at(0), 0);
  EXPECT_EQ(items[1].at(0), 0);
  EXPECT_EQ(items[2].at(0), 2);
}

}  // namespace
