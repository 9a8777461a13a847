#pragma once
// For the engine's end-to-end tests of proxy outbounds (header-only): a
// fixture that runs a loopback nginx with a served file and an engine whose
// one proxy (the test's YAML entry, named "p") takes every connection, and
// fetches the file with curl through the engine's mixed port; a thread for
// the test's own relay servers; and a TLS server context for them. A DNS
// question goes through the mixed port's UDP relay to dnsmasq.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::lib::testing {

// A thread that runs the relay servers of a test.
class RelayThread {
 public:
  RelayThread() : thread_([this] { io_.run(); }) {}
  ~RelayThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// A TLS server context for the relays: the test CA's certificate for
// "localhost", ALPN "h2".
struct ServerTls {
  explicit ServerTls(const test_support::TestCertificates& certs) : ctx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM);
    proxy::transport::testing::select_only_h2(ctx);
  }
  ~ServerTls() { SSL_CTX_free(ctx); }
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  SSL_CTX* ctx;
};

// Starts `engine` in `dir` on a free mixed port of 127.0.0.1 (put in
// `mixed`), the rest of its document from `rest`, and waits until the port
// accepts: the listeners bind in the background.
inline void start_engine_on_mixed_port(const std::string& rest, const std::filesystem::path& dir, std::uint16_t& mixed,
                                       std::unique_ptr<EngineRuntime>& engine) {
  mixed = test_support::free_loopback_port();
  auto loaded = load_config(config::ConfigText{
      fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n{}", mixed, rest)});
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto started = EngineRuntime::start(std::move(*loaded), dir);
  ASSERT_TRUE(started) << started.error().display();
  engine = std::move(*started);
  for (int i = 0; i < 200 && !test_support::port_accepts(mixed); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class EngineThroughProxy : public ::testing::Test {
 protected:
  static constexpr std::size_t kFileSize = 300 * 1024;

  void SetUp() override {
    if (!test_support::find_program("curl")) GTEST_SKIP() << "curl is not installed";
  }

  // nginx with the served file; `setup` adds its own locations first.
  void start_nginx(const std::function<void(test_support::Nginx&)>& setup = nullptr) {
    if (setup) setup(nginx_);
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("file", std::string(kFileSize, 'f'));
  }

  void start_engine(const std::string& proxy) {
    start_engine_with(fmt::format("proxies:\n  - {}\nrules:\n  - MATCH,p\n", proxy));
  }

  // An engine with the mixed port and the rest of its document from `rest`.
  void start_engine_with(const std::string& rest) { start_engine_on_mixed_port(rest, dir_.path(), mixed_, engine_); }

  // Fetches the file through the mixed port (or the proxy URL given); its
  // size, or curl's complaint.
  std::string fetch(const std::string& proxy = "") {
    const auto ran = test_support::run_program(
        {*test_support::find_program("curl"), "-sS", "--max-time", "15", "-o", "/dev/null", "-w", "%{size_download}",
         "--proxy", proxy.empty() ? fmt::format("http://127.0.0.1:{}", mixed_) : proxy, nginx_.http("file")},
        dir_.path());
    return ran.exit_code == 0 ? ran.out : "curl failed: " + ran.err + ran.out;
  }

  // A DNS question to dnsmasq through the mixed port's SOCKS5 UDP relay is
  // answered; nothing is checked without dnsmasq.
  void expect_dns() {
    const test_support::DnsmasqPeer dns({proxy::shadowsocks::ss_test::kDnsmasqRecord},
                                        proxy::shadowsocks::ss_test::dns_question());
    if (dns.port() == 0) return;
    std::optional<std::vector<std::uint8_t>> answer;
    for (int i = 0; i < 5 && !answer; ++i) {
      answer = proxy::shadowsocks::ss_test::socks5_udp_exchange(mixed_, dns.port(),
                                                                proxy::shadowsocks::ss_test::dns_question(), 2000);
    }
    EXPECT_TRUE(proxy::shadowsocks::ss_test::answers_dns_question(answer));
  }

  // Two fetches (the second one reuses what the first left: a pooled
  // connection or nothing) both carry the whole file.
  void expect_fetches() {
    const std::string want = std::to_string(kFileSize);
    EXPECT_EQ(fetch(), want);
    EXPECT_EQ(fetch(), want);
  }

  test_support::ScratchDir dir_{"proxy_e2e"};
  test_support::Nginx nginx_{dir_.path()};
  std::uint16_t mixed_ = 0;
  std::unique_ptr<EngineRuntime> engine_;
};

// The engine through a test server that takes the test certificates (the
// QUIC protocols' servers: `Server(certificates, settings)`, ok(), why()).
// `cert_dir` names the scratch folder of the certificates.
template <class Server>
class EngineThroughCertifiedServer : public EngineThroughProxy {
 protected:
  explicit EngineThroughCertifiedServer(const char* cert_dir) : cert_dir_(cert_dir) {}

  void SetUp() override {
    EngineThroughProxy::SetUp();
    if (IsSkipped()) return;
    certs_ = test_support::make_test_certificates(cert_dir_.path());
    if (!certs_) GTEST_SKIP() << certs_.error();
  }
  void TearDown() override {
    engine_.reset();
    server_.reset();
  }

  template <class Settings>
  void start_server(Settings settings) {
    server_ = std::make_unique<Server>(*certs_, std::move(settings));
    ASSERT_TRUE(server_->ok()) << server_->why();
  }

  test_support::ScratchDir cert_dir_;
  std::expected<test_support::TestCertificates, std::string> certs_;
  std::unique_ptr<Server> server_;
};

}  // namespace vexo::engine::lib::testing
