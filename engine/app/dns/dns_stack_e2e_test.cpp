// The engine's DNS stack end to end: the enhanced resolver built from a DNS
// section over two unbound instances (name-server policy, fallback with a
// network filter, pinned proxy servers, an HTTPS upstream), and the
// listeners over such a resolver asked by kdig, curl and the HTTP/3 test
// client. Everything stays on loopback; a test skips when a peer is missing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sstream>
#include <thread>

#include "base/log/log.hpp"
#include "engine/app/dns/doh3/doh3_test_client.hpp"
#include "engine/app/dns/resolver/enhanced_resolver.hpp"
#include "engine/app/dns/resolver/resolver_test_support.hpp"
#include "engine/app/dns/server/dns_listener.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/unbound_peer.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::UnboundOptions;
using test_support::UnboundPeer;
using testing::addresses_of;
using testing::query;

// A bare "127.0.0.1:53" would be read as an IPv6 text and refused: an
// address with a port needs its scheme.
std::string udp_server(std::uint16_t port) { return "udp://127.0.0.1:" + std::to_string(port); }
config::SocketAddress loopback(std::uint16_t port) { return {session::BindAddress::localhost(), port}; }

// The words of a text, one space apart (kdig aligns its columns).
std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  std::string out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The resolver and the listeners run on an io_context thread of their own
// (the upstream clients keep their sockets on the context of their first
// query); the tools run from the test thread.
class DnsStackE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    pki_.write_ca((dir_ / "ca.pem").string());
    pki_.write_server((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
  }
  void TearDown() override {
    if (listener_) {
      listener_->shutdown();
      sync(listener_->join());
    }
    io_.stop();
    thread_.join();
  }

  template <typename T>
  T sync(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  std::shared_ptr<EnhancedResolver> resolver(const config::DnsSection& section) {
    auto converted = config::convert_dns_config(section, {});
    if (!converted) throw std::runtime_error(converted.error().display());
    EnhancedResolverOptions options;
    options.trust_roots = *tls::TrustedRoots::from_pem_file(dir_ / "ca.pem");
    options.batch_limit = 2000ms;
    auto made = sync(EnhancedResolver::create(std::move(*converted), nullptr, nullptr, nullptr, options));
    if (!made) throw std::runtime_error(made.error());
    resolvers_.push_back(*made);
    return *made;
  }

  std::vector<std::string> ask(const std::shared_ptr<EnhancedResolver>& r, const std::string& name) {
    return addresses_of(sync(r->exchange_message(query(name, rtype::A))));
  }

  void listen(config::DnsListenConfig listen, DnsResolverPtr r) {
    listener_ = std::make_unique<DnsListener>(io_.get_executor(),
                                              DnsListenerSetup{std::move(listen), true, std::move(r), dir_.path()},
                                              DnsListenerOptions{2000ms, {}});
    listener_->run();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!logs_.contains("starting DNS server") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(logs_.contains("starting DNS server"));
  }

  // kdig's output (standard output and error), or why it could not run.
  std::string kdig(std::uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        *test_support::find_program("kdig"), "@127.0.0.1", "-p", std::to_string(port), "+retry=0", "+time=2"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = test_support::run_program(argv, dir_.path(), 10s);
    return ran.out + ran.err;
  }

  log::CaptureSink logs_;
  proxy::transport::testing::TestPki pki_;
  test_support::ScratchDir dir_{"dns-e2e"};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  // Released after the io_context thread has ended.
  std::vector<std::shared_ptr<EnhancedResolver>> resolvers_;
  std::unique_ptr<DnsListener> listener_;
};

// An unbound that runs, or the reason of the last of three tries (a port
// picked free can be taken by another process before unbound binds it).
std::unique_ptr<UnboundPeer> start_unbound(const UnboundOptions& options, std::string& why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto peer = std::make_unique<UnboundPeer>(options);
    why = peer->start();
    if (why.empty()) return peer;
  }
  return nullptr;
}

#define START_UNBOUND(var, ...)                                     \
  std::string var##_why;                                            \
  auto var = start_unbound(UnboundOptions{__VA_ARGS__}, var##_why); \
  if (!var) GTEST_SKIP() << "unbound: " << var##_why

TEST_F(DnsStackE2e, ResolverRoutesQuestionsAcrossTwoServers) {
  START_UNBOUND(
      first,
      {"a.vexo.test. 60 IN A 10.1.0.1", "www.policy.test. 60 IN A 10.1.0.2", "bogus.vexo.test. 60 IN A 10.99.0.5"},
      false, false, &pki_);
  START_UNBOUND(second,
                {"a.vexo.test. 60 IN A 10.2.0.1", "www.policy.test. 60 IN A 10.2.0.2",
                 "bogus.vexo.test. 60 IN A 10.2.0.5", "doh.vexo.test. 60 IN A 10.2.0.9"},
                false, true, &pki_);

  config::DnsSection section;
  section.enable = true;
  section.default_nameserver = {udp_server(first->port())};
  section.nameserver = {udp_server(first->port())};
  section.fallback = {udp_server(second->port())};
  section.fallback_filter.geoip = false;
  section.fallback_filter.ipcidr = {"10.99.0.0/16"};
  section.nameserver_policy = {{"+.policy.test", udp_server(second->port())}};
  section.proxy_server_pins = {{"pinned.vexo.test", {"192.0.2.7"}}};
  auto r = resolver(section);

  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      // Outside the filter's network: the main answer stands.
      {"a.vexo.test", {"10.1.0.1"}},
      {"www.policy.test", {"10.2.0.2"}},
      // The main answer's first address lies in the network.
      {"bogus.vexo.test", {"10.2.0.5"}},
      // Neither server knows the name (both refuse it).
      {"pinned.vexo.test", {"192.0.2.7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(r, c.name), c.addresses) << c.name << first->log() << second->log();

  section = {};
  section.enable = true;
  section.default_nameserver = {udp_server(first->port())};
  section.nameserver = {"https://127.0.0.1:" + std::to_string(second->https_port()) + "/dns-query"};
  auto doh = resolver(section);
  EXPECT_EQ(doh->main_clients().size(), 1u);
  EXPECT_EQ(ask(doh, "doh.vexo.test"), std::vector<std::string>{"10.2.0.9"}) << second->log();
}


TEST_F(DnsStackE2e, FakeIpListenersAnswerEveryTransport) {
  for (const char* tool : {"kdig", "curl"}) {
    if (!test_support::find_program(tool)) GTEST_SKIP() << tool << " is needed (knot-dnsutils, curl)";
  }
  START_UNBOUND(upstream, {"a.vexo.test. 60 IN A 10.1.0.1"}, false, false, &pki_);
  config::DnsSection section;
  section.enable = true;
  section.default_nameserver = {udp_server(upstream->port())};
  section.nameserver = {udp_server(upstream->port())};
  section.enhanced_mode = config::EnhancedMode::FakeIp;
  // The memory pool of a range lives for the whole process: a range no
  // other test uses starts at its first address.
  section.fake_ip_range = "198.18.0.1/24";
  const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
  const std::uint16_t doh_port = test_support::free_loopback_port();
  const std::uint16_t doh3_port = test_support::free_loopback_port(SOCK_DGRAM);
  config::DnsListenConfig addresses;
  addresses.udp = loopback(port);
  addresses.doh = config::DnsTlsListenOptions{loopback(doh_port), "cert.pem", "key.pem", std::nullopt};
  addresses.doh3 = config::DnsTlsListenOptions{loopback(doh3_port), "cert.pem", "key.pem", std::nullopt};
  listen(addresses, resolver(section));
  if (HasFatalFailure()) return;

  EXPECT_EQ(kdig(port, {"+short", "first.vexo.test", "A"}), "198.18.0.2\n");
  EXPECT_EQ(kdig(port, {"+short", "second.vexo.test", "A"}), "198.18.0.3\n");
  EXPECT_EQ(kdig(port, {"+short", "first.vexo.test", "A"}), "198.18.0.2\n");
  // Any other type of a fake-IP name: its A record, for a minute.
  EXPECT_EQ(words(kdig(port, {"+noall", "+answer", "first.vexo.test", "MX"})), "first.vexo.test. 60 IN A 198.18.0.2");
  // IPv6 off: no error, no record, authoritative.
  const std::string aaaa = kdig(port, {"first.vexo.test", "AAAA"});
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("Flags: qr aa rd;"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;

  const std::string ca = (dir_ / "ca.pem").string();
  const std::string https = kdig(
      doh_port, {"+https", "+tls-ca=" + ca, "+tls-hostname=test.vexo.local", "+short", "third.vexo.test", "A"});
  EXPECT_EQ(https, "198.18.0.4\n");
  const Bytes wire = *encode_dns_message(query("second.vexo.test", rtype::A));
  dir_.write("query.bin", std::string(wire.begin(), wire.end()));
  const auto curl = test_support::run_program(
      {*test_support::find_program("curl"), "-sS", "--http2", "--cacert", ca, "-o", (dir_ / "answer.bin").string(),
       "-w", "%{http_version} %{http_code}", "-H", "content-type: application/dns-message", "-H",
       "accept: application/dns-message", "--data-binary", "@" + (dir_ / "query.bin").string(),
       "https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query"},
      dir_.path(), 10s);
  EXPECT_EQ(curl.out, "2 200") << curl.err;
  const std::string body = dir_.read("answer.bin");
  auto from_curl = decode_dns_message(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(from_curl);
  EXPECT_EQ(addresses_of(*from_curl), std::vector<std::string>{"198.18.0.3"});

  testing::Doh3TestClient h3(doh3_port, proxy::transport::testing::cert_der(pki_.ca.get()));
  ASSERT_TRUE(h3.connect());
  const auto stream = h3.submit({{":method", "POST"},
                                 {":scheme", "https"},
                                 {":authority", "test.vexo.local"},
                                 {":path", "/dns-query"},
                                 {"content-type", "application/dns-message"},
                                 {"accept", "application/dns-message"}},
                                *encode_dns_message(query("third.vexo.test", rtype::A)));
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(h3.wait_all());
  EXPECT_EQ(h3.response(stream).status, 200);
  auto from_h3 = decode_dns_message(h3.response(stream).body);
  ASSERT_TRUE(from_h3);
  EXPECT_EQ(addresses_of(*from_h3), std::vector<std::string>{"198.18.0.4"});
}

TEST_F(DnsStackE2e, CachedAnswerOutlivesItsServerForQuestionsWithoutRecursion) {
  if (!test_support::find_program("kdig")) GTEST_SKIP() << "kdig is needed (apt-get install knot-dnsutils)";
  START_UNBOUND(upstream, {"a.vexo.test. 60 IN A 10.1.0.1"}, false, false, &pki_);
  config::DnsSection section;
  section.enable = true;
  section.default_nameserver = {udp_server(upstream->port())};
  section.nameserver = {udp_server(upstream->port())};
  const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
  config::DnsListenConfig addresses;
  addresses.udp = loopback(port);
  listen(addresses, resolver(section));
  if (HasFatalFailure()) return;

  EXPECT_EQ(kdig(port, {"+short", "a.vexo.test", "A"}), "10.1.0.1\n");
  upstream->stop();
  EXPECT_EQ(kdig(port, {"+short", "+nordflag", "a.vexo.test", "A"}), "10.1.0.1\n");
}

}  // namespace
}  // namespace vexo::engine::dns
