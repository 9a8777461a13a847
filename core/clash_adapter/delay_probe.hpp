#pragma once
// Delay probes through the running engine's controller, and the connection
// test: a probe through "PROXY" followed by a download through the run's
// local mixed port.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/auto_group/reprobe.hpp"
#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::core::clash_adapter {

using records::DelayOutcome;

inline constexpr std::uint32_t kProbeTimeLimitMs = 5000;

// "/proxies/<name>/delay?url=<url>&timeout=<ms>", "&samples=<n>" for n of 2
// or more; the name and the URL percent-encoded.
std::string delay_query_path(std::string_view name, std::string_view url, std::uint32_t time_limit_ms,
                             std::uint8_t samples);

// The controller's delay for one request through `name`, or why there is
// none ("ipc transport: ...", "clash delay (<status>): <body>", "parse delay
// response: ..."). No retry and no log.
boost::asio::awaitable<DelayOutcome> probe_delay(std::string pipe_name, std::string secret, std::string name,
                                                 std::string url, std::uint32_t time_limit_ms,
                                                 std::uint8_t samples = 1);

// The test of a named proxy and of an automatic-group member (two
// samples), both against delay_test_url(): the one probe target of every
// delay test, so a lab points them all at one loopback peer. Neither logs: the API layer
// says which failures the log shows.
boost::asio::awaitable<DelayOutcome> test_proxy_delay(std::string pipe_name, std::string secret, std::string proxy);
boost::asio::awaitable<DelayOutcome> test_member_delay(std::string pipe_name, std::string secret, std::string member);

// probe_delay as the automatic group's re-probe takes it (one sample; a
// failure as WgError::Clash).
auto_group::ProbeDelay reprobe_delay_probe();

// The text followed by " -> <cause>" for at most eight causes; " -> ..."
// when there are more.
std::string error_chain_text(std::string_view text, std::span<const std::string> causes);

// Megabits per second; 0 for no elapsed time.
double throughput_mbps(std::uint64_t bytes, std::uint64_t elapsed_secs, std::uint32_t elapsed_nanos);

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// A local proxy setting for an HTTP client: "http://127.0.0.1:<port>"
// without credentials, "socks5h://127.0.0.1:<port>" with them (names
// resolved by the proxy).
struct ProxySetting {
  std::string url;
  std::uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;
  bool socks() const { return credentials.has_value(); }
};
std::expected<ProxySetting, std::string> mixed_port_proxy(std::uint16_t port,
                                                          std::optional<ProxyCredentials> credentials = {});

// The bounds of the download leg: `reading` is the window for sending the
// request and receiving the head, and then again for reading the body.
struct DownloadLegLimits {
  std::chrono::nanoseconds reading = std::chrono::seconds(10);
  std::uint64_t max_bytes = 400ull * 1024 * 1024;
};

// GETs `url` through the local mixed port with the core's TLS client
// settings and answers the throughput of what arrived within the bounds
// ("no mixed-port (local proxy not listening)" without a port).
boost::asio::awaitable<std::expected<double, std::string>> download_through_mixed_port(
    std::optional<std::uint16_t> mixed_port, std::string url, DownloadLegLimits limits = {});

struct ConnectionTestOutcome {
  DelayOutcome reach;
  std::expected<double, std::string> download;  // megabits per second
};

// The reachability leg through "PROXY" (the second connectivity check),
// then the download leg (the large test file); each leg's failure logged,
// but not the missing mixed port.
boost::asio::awaitable<ConnectionTestOutcome> test_connection(std::string pipe_name, std::string secret,
                                                              std::optional<std::uint16_t> mixed_port,
                                                              DownloadLegLimits limits = {});

}  // namespace vexo::core::clash_adapter
