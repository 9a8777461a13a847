#pragma once
// Test support (header-only): the ECH table the QUIC outbounds (Hysteria2,
// TUIC) run against the ECH QUIC server side. ech-opts with the server's
// list: either hello carries the real name inside the offer only (the
// browser one too: leaving the setting out would send it in the clear); a
// server that cannot open the offer refuses it and the dial fails with the
// client's text.
//
// Each outbound's test gives the driver its own way to start a server and
// a client, to echo through it and to stop both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "engine/quic/ech_quic_server_test_support.hpp"
#include "engine/quic/quic_tls.hpp"
#include "engine/tls13/ech_test_server_test_support.hpp"

namespace vexo::engine::quic::testing {

struct EchHelloCase {
  const char* label;
  bool browser;  // the browser hello, else the standard one
  tls13::testing::EchServerMode mode;
  bool retry_configs;  // sent on a refusal
  const char* says;    // part of the dial's error; empty: it connects
};

inline constexpr EchHelloCase kEchHelloCases[] = {
    {"browser hello", true, tls13::testing::EchServerMode::Accept, true, ""},
    {"standard hello", false, tls13::testing::EchServerMode::Accept, true, ""},
    {"browser hello, offer refused", true, tls13::testing::EchServerMode::WrongKey, true,
     "the server rejected ECH and sent retry configurations"},
    {"standard hello, offer refused", false, tls13::testing::EchServerMode::WrongKey, true,
     "the server rejected ECH and sent retry configurations"},
    {"standard hello, refused without retry configurations", false, tls13::testing::EchServerMode::WrongKey, false,
     "the server rejected ECH and sent no retry configurations"},
};

// One outbound's side of the table.
struct EchHelloDriver {
  // A server on `tls` and a client with `extra` keys for it; false (with
  // the failure added) when either cannot start.
  std::function<bool(QuicTlsFactory tls, const std::string& extra)> start;
  // The echo of `text` through the client over TCP, or the dial's error.
  std::function<std::string(std::string text)> tcp_echo;
  // "echoed" for a 300-byte datagram that came back, else what went wrong.
  std::function<std::string()> udp_echo;
  // How many clients the server let in.
  std::function<int()> authentications;
  // Drops the client and the server.
  std::function<void()> stop;
};

inline void expect_ech_on_either_hello(const EchHelloDriver& driver) {
  using ::testing::HasSubstr;
  for (const auto& c : kEchHelloCases) {
    SCOPED_TRACE(c.label);
    tls13::testing::EchServerOptions options;
    options.inner_name = "localhost";
    options.alpn = {"h3"};
    options.mode = c.mode;
    options.send_retry_configs = c.retry_configs;
    const auto ech = make_ech_quic_server(options);
    const std::string list = encoding::base64_encode(ech.setup->config_list());
    ASSERT_TRUE(driver.start(ech.factory, fmt::format("{}, ech-opts: {{enable: true, config: '{}'}}",
                                                      c.browser ? ", client-fingerprint: chrome" : "", list)));
    const std::string got = driver.tcp_echo("behind the offer");

    const auto seen = ech.log->connections();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().outer_sni, options.public_name);
    EXPECT_TRUE(seen.front().ech_offered);
    // The standard hello goes out in the stock library's shape (its
    // encrypt_then_mac), not Chrome's.
    const auto& outer = seen.front().outer_extensions;
    EXPECT_EQ(std::find(outer.begin(), outer.end(), std::uint16_t{22}) != outer.end(), !c.browser);
    if (std::string_view(c.says).empty()) {
      EXPECT_EQ(got, "behind the offer");
      // Datagrams too: the transport parameters each hello sends match the
      // connection's own.
      EXPECT_EQ(driver.udp_echo(), "echoed");
      EXPECT_TRUE(seen.front().ech_accepted);
      EXPECT_EQ(seen.front().inner_sni, "localhost");
      EXPECT_EQ(driver.authentications(), 1);
    } else {
      EXPECT_THAT(got, HasSubstr(c.says));
      EXPECT_FALSE(seen.front().ech_accepted);
      EXPECT_EQ(seen.front().inner_sni, std::nullopt);
      EXPECT_FALSE(seen.front().handshake_ok);
      EXPECT_EQ(driver.authentications(), 0);
    }
    driver.stop();
  }
}

}  // namespace vexo::engine::quic::testing
