/*
 * Checks the adapter choice on hand-built listings, then the awaitable reader against a
 * replaceable platform listing. The first part calls reading_of_adapters directly and compares
 * both the reading and, where a case names one, the log line. The second part swaps the
 * process-wide network DNS object, runs the reader on an io_context with a separate one-thread
 * pool, and counts listings to see whether the platform was asked at all. Log filter and platform
 * object are shared by the whole process, so each test puts them back.
 */
#include "core/network_dns/network_dns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>

#include "base/log/log.hpp"
#include "platform/fake/fake_network_dns.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::core::network_dns {
namespace {

using platform::DnsAdapter;
namespace asio = boost::asio;

// Gives the platform's byte form for the input side; nd_addresses parses the same kind of text
// into the asio form that a reading holds.
std::vector<platform::IpBytes> nd_ips(std::initializer_list<const char*> texts) {
  std::vector<platform::IpBytes> out;
  for (const char* t : texts) out.push_back(platform::testing::ip_bytes(t));
  return out;
}

std::vector<asio::ip::address> nd_addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// An adapter with an IPv4 gateway when `v4` is set, an IPv6 one when `v6`.
DnsAdapter nd_adapter(std::string name, std::uint32_t type, std::optional<std::uint32_t> v4,
                      std::optional<std::uint32_t> v6, std::initializer_list<const char*> servers, bool up = true) {
  // The gateway list, not the metric, makes an adapter a candidate. An absent metric becomes 0
  // below, yet adapter "a" with only an IPv6 metric of 30 does not win as an IPv4 adapter with
  // metric 0, because it has no IPv4 gateway.
  std::vector<platform::IpBytes> gateways;
  if (v4) gateways.push_back(platform::testing::ip_bytes("192.0.2.254"));
  if (v6) gateways.push_back(platform::testing::ip_bytes("fe80::1"));
  return DnsAdapter{std::move(name), up, type, v4.value_or(0), v6.value_or(0), gateways, nd_ips(servers)};
}

TEST(NetworkDns, KindsAndTheirTexts) {
  struct Case {
    std::uint32_t type;
    const char* text;
  };
  // Written as plain numbers rather than the platform constants, so a changed constant shows up
  // here. Types 1 and 131 take the default branch.
  const Case cases[] = {{71, "Wi-Fi"},     {6, "Ethernet"}, {243, "cellular"},
                        {244, "cellular"}, {1, "other"},    {131, "other"}};
  for (const auto& c : cases) EXPECT_EQ(network_kind_text(network_kind_of(c.type)), c.text) << c.type;
}

TEST(NetworkDns, DefaultAdapterChoice) {
  using Listing = std::vector<DnsAdapter>;
  struct Case {
    const char* label;
    Listing adapters;
    std::optional<NetworkReading> reading;
    // Null when the case does not check the log.
    const char* log;
  };
  const Case cases[] = {
      {"the routing adapter is never the default",
       {nd_adapter("VexoWGRouting", 71, 5, {}, {"10.8.0.1"}), nd_adapter("Wi-Fi", 71, 35, {}, {"192.168.1.1"})},
       NetworkReading{nd_addresses({"192.168.1.1"}), NetworkKind::WiFi},
       "network DNS: read 1 servers from the default adapter (Wi-Fi)"},
      {"lowest IPv4 metric, the first listed on a tie",
       {nd_adapter("eth0", 6, 20, {}, {"10.0.0.1"}), nd_adapter("eth1", 6, 10, {}, {"10.1.0.1"}),
        nd_adapter("eth2", 6, 10, {}, {"10.2.0.1"})},
       NetworkReading{nd_addresses({"10.1.0.1"}), NetworkKind::Ethernet},
       nullptr},
      {"an adapter that is down is no candidate",
       {nd_adapter("eth0", 6, 1, {}, {"10.0.0.1"}, false), nd_adapter("wwan0", 243, 50, {}, {"10.3.0.1"})},
       NetworkReading{nd_addresses({"10.3.0.1"}), NetworkKind::Cellular},
       nullptr},
      {"IPv6 gateways only when no IPv4 one",
       {nd_adapter("a", 1, {}, 30, {"2001:db8::1"}), nd_adapter("b", 6, {}, 20, {"2001:db8::2", "192.0.2.1"})},
       NetworkReading{nd_addresses({"2001:db8::2", "192.0.2.1"}), NetworkKind::Ethernet},
       nullptr},
      {"unusable servers and duplicates dropped",
       {nd_adapter("eth0", 6, 1, {},
                   {"0.0.0.0", "127.0.0.53", "::", "fe80::1", "febf::1", "192.0.2.7", "192.0.2.7", "fec0::1"})},
       NetworkReading{nd_addresses({"192.0.2.7"}), NetworkKind::Ethernet},
       nullptr},
      {"only the resolver stub",
       {nd_adapter("eth0", 6, 1, {}, {"127.0.0.53"})},
       std::nullopt,
       "network DNS: the default adapter hands out no usable server"},
      {"no gateway anywhere",
       {nd_adapter("eth0", 6, {}, {}, {"192.0.2.1"})},
       std::nullopt,
       "network DNS: no adapter with a gateway is up"},
  };
  for (const auto& c : cases) {
    // The line with the server count is logged at debug level, so the filter must let it through
    // before the reading is made.
    log::set_filter("debug");
    // A fresh sink for each case, so a line from an earlier case cannot satisfy this one.
    log::CaptureSink logs;
    EXPECT_EQ(reading_of_adapters(c.adapters), c.reading) << c.label;
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.label;
    }
    log::set_filter("info");
  }
  log::CaptureSink logs;
  EXPECT_EQ(reading_of_adapters(std::unexpected(platform::SocketError{"netlink: refused", 13})), std::nullopt);
  const auto events = logs.events();
  // Stops the test here on a wrong count, since the lines below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "network DNS: adapters could not be read");
  EXPECT_EQ(events[0].fields.at(0).value, "netlink: refused");
}

class NetworkDnsRead : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<platform::FakeNetworkDns>();
    platform::set_network_dns(fake_);
  }
  void TearDown() override {
    // Joining first lets work on the pool finish while the platform object it uses is still
    // installed.
    pool_.join();
    platform::set_network_dns(nullptr);
  }
  std::optional<NetworkReading> read(records::DirectMode mode) {
    records::DefaultDns settings;
    settings.direct_mode = mode;
    asio::io_context io;
    auto done = asio::co_spawn(io, read_network_dns(settings, pool_.get_executor()), asio::use_future);
    // Returns once the coroutine has finished, including its wait for the pool, so the future is
    // ready afterwards. An exception that escaped the reader would be rethrown by get().
    io.run();
    return done.get();
  }
  std::shared_ptr<platform::FakeNetworkDns> fake_;
  asio::thread_pool pool_{1};
};

TEST_F(NetworkDnsRead, ReadsOnThePoolExceptInCustomMode) {
  fake_->set_adapters({nd_adapter("eth0", 6, 1, {}, {"192.0.2.53"})});
  EXPECT_EQ(read(records::DirectMode::Network), (NetworkReading{nd_addresses({"192.0.2.53"}), NetworkKind::Ethernet}));
  EXPECT_EQ(fake_->listings(), 1);
  EXPECT_EQ(read(records::DirectMode::Custom), std::nullopt);
  // Still 1 after the second read: custom mode did not reach the platform.
  EXPECT_EQ(fake_->listings(), 1);
}

// A listing that throws: the reading counts as not read.
class ThrowingNetworkDns final : public platform::NetworkDns {
 public:
  std::expected<std::vector<DnsAdapter>, platform::SocketError> list_dns_adapters() override {
    // Not a boost system_error, so it lands in the reader's catch-all and is logged as "panicked"
    // rather than "was cancelled".
    throw std::runtime_error("broken listing");
  }
};

TEST_F(NetworkDnsRead, ReaderThatThrowsIsNotFound) {
  // Replaces the fake from SetUp; TearDown clears whichever object is installed.
  platform::set_network_dns(std::make_shared<ThrowingNetworkDns>());
  log::CaptureSink logs;
  // The exception is thrown on the pool thread and comes out at the reader's co_await, where it is
  // caught.
  EXPECT_EQ(read(records::DirectMode::Network), std::nullopt);
  EXPECT_TRUE(logs.contains("network DNS: the reader panicked; read as not found"));
}

}  // namespace
}  // namespace vexo::core::network_dns
