#pragma once
// Test support: Debian's trojan server on loopback, over TLS with a
// certificate of a test CA made by the openssl tool, on a free port; what
// it cannot authenticate goes to the given fallback port. Several servers
// may share one CA: each is then given the certificates to serve. Tests
// skip when trojan or openssl is not installed (apt-get install trojan
// openssl).

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::trojan::trojan_test {

inline constexpr const char* kPassword = "zavira-trojan-pass";

class TrojanServer {
 public:
  // The address the server listens on (before start): a test namespace may
  // open it to the addresses it gave its own loopback device.
  void listen_on(std::string address) { listen_ = std::move(address); }

  // Empty on success, else why the server is not there. Without
  // `certificates` the server makes a CA and a certificate of its own.
  std::string start(std::uint16_t fallback_port,
                    const std::optional<engine::test_support::TestCertificates>& certificates = std::nullopt) {
    auto trojan = engine::test_support::require_program("trojan", "trojan");
    if (!trojan) return trojan.error();
    auto certs = certificates ? std::expected<engine::test_support::TestCertificates, std::string>(*certificates)
                              : engine::test_support::make_test_certificates(dir_.path());
    if (!certs) return certs.error();
    ca_file_ = certs->ca.string();

    port_ = engine::test_support::free_loopback_port();
    std::ostringstream conf;
    conf << R"({"run_type": "server", "local_addr": ")" << listen_ << R"(", "local_port": )" << port_
         << R"(, "remote_addr": "127.0.0.1", "remote_port": )" << fallback_port << R"(, "password": [")" << kPassword
         << R"("], "log_level": 1, "ssl": {"cert": ")" << certs->cert.string() << R"(", "key": ")"
         << certs->key.string() << R"(", "key_password": "", "alpn": ["http/1.1"], "prefer_server_cipher": true,)"
         << R"( "reuse_session": true, "session_ticket": false, "plain_http_response": "",)"
         << R"( "curves": "", "dhparam": ""}, "tcp": {"prefer_ipv4": false, "no_delay": true,)"
         << R"( "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20},)"
         << R"( "mysql": {"enabled": false}})";
    const auto file = dir_.write("config.json", conf.str());
    auto listening = process_.start_listening({*trojan, "-c", file.string()}, port_);
    return listening ? std::string() : listening.error();
  }

  // The server goes away (its port stops answering); log() stays readable.
  void stop() { process_.stop(); }

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string log() const { return process_.out(); }

 private:
  engine::test_support::ScratchDir dir_{"trojan"};
  engine::test_support::PeerProcess process_{"trojan", dir_.path()};
  std::uint16_t port_ = 0;
  std::string listen_ = "127.0.0.1";
  std::string ca_file_;
};

}  // namespace vexo::engine::proxy::trojan::trojan_test
