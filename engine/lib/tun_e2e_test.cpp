// The TUN inbound end to end, in the lab of engine/testing/netns_tun_lab.hpp:
// the built vexo_engine captures its namespace's traffic through its TUN
// adapter (route-all), and curl, kdig and sockets of this test reach nginx,
// dnsmasq and danted in the server namespace through it: DIRECT, SOCKS5 by
// rule, the DNS hijack, multicast, process rules, the routes and their
// removal at SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns_message.hpp"
#include "engine/testing/netns_tun_lab.hpp"
#include "platform/testing/resolved_peer.hpp"

namespace vexo::engine::lib {
namespace {

using namespace test_support::tun_lab;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct UdpReply {
  std::string from;  // "address:port"
  std::vector<std::uint8_t> bytes;
};

// One datagram from a fresh unconnected socket in `ns` (so the reply's real
// source is seen) to ip:port; the first reply within `timeout_ms`.
// `multicast_if`: the local address multicast leaves by.
std::optional<UdpReply> udp_exchange(const NetNamespace& ns, const char* ip, int port,
                                     std::span<const std::uint8_t> payload, int timeout_ms,
                                     const char* multicast_if = nullptr) {
  EnterNamespace inside(ns);
  if (!inside.ok()) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (multicast_if != nullptr) {
    in_addr local{};
    ::inet_pton(AF_INET, multicast_if, &local);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  std::optional<UdpReply> reply;
  pollfd p{fd, POLLIN, 0};
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0 &&
      timeout_ms > 0 && ::poll(&p, 1, timeout_ms) == 1) {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      buf.resize(static_cast<std::size_t>(n));
      reply = UdpReply{fmt::format("{}:{}", text, ntohs(from.sin_port)), std::move(buf)};
    }
  }
  ::close(fd);
  return reply;
}

std::vector<std::uint8_t> a_query(std::uint16_t id, const std::string& name) {
  dns::DnsMessage query;
  query.header.id = id;
  query.header.rd = true;
  query.questions.push_back(dns::DnsQuestion{*dns::DnsName::parse(name)});
  return *dns::encode_dns_message(query);
}

// The A addresses of a DNS answer, or the reason it is none.
std::string a_records(const dns::DnsMessage& answer) {
  std::string out;
  for (const auto& record : answer.answers) {
    if (auto a = record.a()) out += (out.empty() ? "" : " ") + a->to_string();
  }
  return out;
}

class TunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TunLab::unavailable_reason()) GTEST_SKIP() << *reason;
    for (auto step : {&TunLab::start, &TunLab::start_dnsmasq, &TunLab::start_dante}) {
      auto done = (lab_.*step)();
      ASSERT_TRUE(done) << done.error();
    }
    auto nginx = lab_.start_nginx();
    ASSERT_TRUE(nginx) << nginx.error();
  }

  void start_engine(std::string_view tun_extra, std::string_view rules) {
    auto started = lab_.start_engine(TunLab::engine_yaml(tun_extra, rules));
    ASSERT_TRUE(started) << started.error() << "\n" << lab_.engine_log();
  }

  // Until the engine's log has a line with every one of `parts`.
  bool logged_within(std::initializer_list<std::string_view> parts, std::chrono::milliseconds limit = 5s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has_line_with(lab_.engine_log(), parts)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TunLab lab_{VEXO_ENGINE_BINARY};
};

TEST_F(TunEndToEnd, RoutesEverythingThroughTheTunAndRemovesItAtInterrupt) {
  ASSERT_NO_FATAL_FAILURE(
      start_engine("  gateway-v6: 'fd00:198:18::1/64'\n  dns-hijack: false\n", "  - MATCH,DIRECT\n"));
  using Route = TunLab::Route;
  EXPECT_THAT(lab_.tun_routes(false),
              UnorderedElementsAre(AllOf(Field(&Route::destination, "0.0.0.0/1"), Field(&Route::metric, 0)),
                                   AllOf(Field(&Route::destination, "128.0.0.0/1"), Field(&Route::metric, 0))))
      << lab_.engine_log();
  // Linux keeps an IPv6 route asked for at metric 0 at its default, 1024.
  EXPECT_THAT(lab_.tun_routes(true),
              UnorderedElementsAre(Field(&Route::destination, "::/1"), Field(&Route::destination, "8000::/1")))
      << lab_.engine_log();
  EXPECT_EQ(lab_.curl(kSrvInner, kNginxPort).out, kBody) << lab_.engine_log();

  const auto status = lab_.interrupt_engine();
  ASSERT_TRUE(status) << "vexo_engine did not end at SIGINT\n" << lab_.engine_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << lab_.engine_log();
  EXPECT_FALSE(lab_.tun_device_exists());
  EXPECT_THAT(lab_.tun_routes(false), IsEmpty());
  const auto routes = lab_.run_in_app({lab_.program("ip"), "-4", "route", "show"});
  EXPECT_EQ(routes.out.find("0.0.0.0/1"), std::string::npos) << routes.out;
  EXPECT_NE(routes.out.find("default via 10.210.0.2 dev va"), std::string::npos) << routes.out;
}

// With the hijack on, the TUN is the system resolver's way out: Debian's
// systemd-resolved in "app", on a private bus, has the TUN's server and the
// route-only root domain while the engine runs. They go at SIGINT; what an
// engine killed outright left in the ledger the next run takes back.
TEST_F(TunEndToEnd, HijackGivesSystemdResolvedTheTunsServerForTheRun) {
  if (auto reason = platform::testing::resolved_unavailable_reason()) GTEST_SKIP() << *reason;
  auto resolved = platform::testing::ResolvedPeer::start(lab_.app());
  ASSERT_TRUE(resolved) << resolved.error();
  lab_.use_system_bus((*resolved)->bus());
  const fs::path ledger = lab_.dir().path() / "run" / "adapter_dns";
  const auto pointed = [&] {
    const std::string status = (*resolved)->status();
    return has_line_with(status, {"Link ", "(vz-tun0)"}) && has_line_with(status, {"DNS Servers: 1.1.1.1"}) &&
           has_line_with(status, {"DNS Domain: ~."});
  };
  const auto eventually = [](auto ready) {
    for (int i = 0; i < 100; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const auto ledger_lines = [&] {
    std::ifstream in(ledger);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  ASSERT_NO_FATAL_FAILURE(start_engine("  dns-hijack: [any:53]\n", "  - MATCH,DIRECT\n"));
  EXPECT_TRUE(eventually(pointed)) << (*resolved)->status() << "\n" << lab_.engine_log();
  EXPECT_TRUE(logged_within({"DNS servers of vz-tun0 go to systemd-resolved"})) << lab_.engine_log();
  EXPECT_EQ(ledger_lines().size(), 1u) << lab_.engine_log();
  const auto status = lab_.interrupt_engine();
  ASSERT_TRUE(status) << lab_.engine_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << lab_.engine_log();
  EXPECT_TRUE(logged_within({"took back the DNS servers of vz-tun0"})) << lab_.engine_log();
  EXPECT_EQ((*resolved)->status().find("1.1.1.1"), std::string::npos) << (*resolved)->status();
  EXPECT_FALSE(fs::exists(ledger));

  ASSERT_NO_FATAL_FAILURE(start_engine("  dns-hijack: [any:53]\n", "  - MATCH,DIRECT\n"));
  EXPECT_TRUE(eventually(pointed)) << (*resolved)->status();
  const pid_t killed = lab_.engine()->pid();
  ASSERT_TRUE(lab_.engine()->signal(SIGKILL));
  ASSERT_TRUE(lab_.engine()->wait_exit(10s));
  EXPECT_EQ(ledger_lines().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(start_engine("  dns-hijack: [any:53]\n", "  - MATCH,DIRECT\n"));
  EXPECT_TRUE(eventually(pointed)) << (*resolved)->status();
  const auto lines = ledger_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(" " + std::to_string(killed) + " "), std::string::npos) << lines[0];
  ASSERT_TRUE(lab_.interrupt_engine());
  EXPECT_EQ((*resolved)->status().find("1.1.1.1"), std::string::npos) << (*resolved)->status();
  EXPECT_FALSE(fs::exists(ledger));
}

TEST_F(TunEndToEnd, CarriesTcpDirectOrThroughSocksByRuleAndUdpDnsWithoutHijack) {
  ASSERT_NO_FATAL_FAILURE(start_engine("  dns-hijack: false\n", "  - DST-PORT,8081,socks\n  - MATCH,DIRECT\n"));
  EXPECT_THAT(lab_.tun_routes(true), IsEmpty());

  // DIRECT leaves by the veth: nginx sees the app namespace's own address.
  const auto direct = lab_.curl(kSrvInner, kNginxPort);
  EXPECT_EQ(direct.out, kBody) << direct.err << "\n" << lab_.engine_log();
  EXPECT_TRUE(has_line_with(lab_.nginx_log(), {"10.210.0.1 8080 GET /hello.txt"})) << lab_.nginx_log();
  // Through danted, nginx sees danted's address and danted logs the connect.
  const auto socks = lab_.curl(kSrvInner, kNginxSecondPort);
  EXPECT_EQ(socks.out, kBody) << socks.err << "\n" << lab_.engine_log();
  EXPECT_TRUE(has_line_with(lab_.nginx_log(), {"10.210.0.2 8081 GET /hello.txt"})) << lab_.nginx_log();
  EXPECT_TRUE(has_line_with(lab_.dante_log(), {"connect", "10.211.0.1.8081"})) << lab_.dante_log();

  // Without the hijack a question is a UDP flow like any other: dnsmasq
  // answers it through DIRECT, and one to an address nobody serves goes
  // unanswered.
  const auto dig = lab_.kdig(kSrvInner, kOnlyDnsmasqKnows);
  EXPECT_EQ(dig.out, std::string(kOnlyDnsmasqAnswer) + "\n") << dig.err << "\n" << lab_.engine_log();
  EXPECT_TRUE(logged_within({"[UDP]", "-> 10.211.0.1:53"})) << lab_.engine_log();
  EXPECT_FALSE(udp_exchange(lab_.app(), "203.0.113.53", 53, a_query(0x5151, kOnlyDnsmasqKnows), 1500));
}

TEST_F(TunEndToEnd, HijackAnswersQuestionsToAnyAddressAndDropsMulticast) {
  ASSERT_NO_FATAL_FAILURE(start_engine("  dns-hijack: [any:53]\n", "  - MATCH,DIRECT\n"));
  // Nobody serves DNS at these addresses; the engine answers with what
  // dnsmasq, its name server, knows.
  const std::vector<std::string> servers{"203.0.113.53", "192.168.1.1"};
  std::uint16_t id = 0x7a00;
  for (const auto& server : servers) {
    SCOPED_TRACE(server);
    const auto reply = udp_exchange(lab_.app(), server.c_str(), 53, a_query(++id, kOnlyDnsmasqKnows), 3000);
    ASSERT_TRUE(reply) << lab_.engine_log();
    EXPECT_EQ(reply->from, server + ":53");
    const auto answer = dns::decode_dns_message(reply->bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.id, id);
    EXPECT_TRUE(answer->header.qr);
    EXPECT_EQ(a_records(*answer), kOnlyDnsmasqAnswer) << lab_.engine_log();
  }

  // TCP to port 53 is a connection like any other: dnsmasq answers what it
  // knows, and nothing answers at an address nobody serves.
  const auto tcp = lab_.kdig(kSrvInner, kOnlyDnsmasqKnows, true);
  EXPECT_EQ(tcp.out, std::string(kOnlyDnsmasqAnswer) + "\n") << tcp.err << "\n" << lab_.engine_log();
  EXPECT_TRUE(logged_within({"[TCP]", "-> 10.211.0.1:53"})) << lab_.engine_log();
  EXPECT_EQ(lab_.kdig("203.0.113.53", kOnlyDnsmasqKnows, true).out, "");

  // Multicast into the TUN never reaches the dispatcher; the unicast flow
  // sent after it on the same path does.
  const std::vector<std::uint8_t> payload{'M', '-', 'S', 'E', 'A', 'R', 'C', 'H'};
  const long before = lab_.tun_packets_out();
  (void)udp_exchange(lab_.app(), "239.255.255.250", 1900, payload, 0, "198.18.0.1");
  EXPECT_GT(lab_.tun_packets_out(), before) << "the multicast datagram did not enter the TUN";
  (void)udp_exchange(lab_.app(), kSrvInner, 9999, payload, 0);
  EXPECT_TRUE(logged_within({"[UDP]", "-> 10.211.0.1:9999"})) << lab_.engine_log();
  EXPECT_EQ(lab_.engine_log().find("239.255.255.250"), std::string::npos) << lab_.engine_log();
}

TEST_F(TunEndToEnd, ProcessRulesMatchTheProgramThatOwnsTheSocket) {
  ASSERT_NO_FATAL_FAILURE(start_engine(
      "  dns-hijack: false\n", "  - PROCESS-NAME,curl,DIRECT\n  - PROCESS-NAME,kdig,DIRECT\n  - MATCH,REJECT\n"));
  // The same programs under other names.
  const fs::path fetcher = lab_.dir() / "fetcher";
  const fs::path asker = lab_.dir() / "asker";
  fs::copy_file(lab_.program("curl"), fetcher);
  fs::copy_file(lab_.program("kdig"), asker);
  for (const auto& copy : {fetcher, asker}) fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);

  const auto curl = lab_.curl(kSrvInner, kNginxPort);
  EXPECT_EQ(curl.out, kBody) << curl.err << "\n" << lab_.engine_log();
  const auto renamed = lab_.curl(kSrvInner, kNginxPort, fetcher.string());
  EXPECT_NE(renamed.exit_code, 0);
  EXPECT_NE(renamed.out, kBody) << lab_.engine_log();

  // A UDP socket that never connected is found through the wildcard retry.
  const auto dig = lab_.kdig(kSrvInner, kOnlyDnsmasqKnows);
  EXPECT_EQ(dig.out, std::string(kOnlyDnsmasqAnswer) + "\n") << dig.err << "\n" << lab_.engine_log();
  const auto other = lab_.run_in_app(
      {asker.string(), std::string("@") + kSrvInner, "+notcp", "+short", "+time=2", "+retry=0", kOnlyDnsmasqKnows}, 8s);
  EXPECT_EQ(other.out.find(kOnlyDnsmasqAnswer), std::string::npos) << lab_.engine_log();
}

}  // namespace
}  // namespace vexo::engine::lib
