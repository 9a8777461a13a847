#pragma once
// For tests: Debian's unbound as a name server on loopback, answering only
// the `local-data:` records a test gives it and refusing everything else,
// so it never asks the Internet. Plain DNS on one port (UDP and TCP), and
// optionally DNS over TLS and DNS over HTTPS (HTTP/2, "/dns-query") with
// the test certificate of tls_test_peer.hpp. stop() and start() again keep
// the same ports, so a client can see its server go away and come back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::test_support {

struct UnboundOptions {
  // unbound's `local-data:` texts, such as "a.vexo.test. 60 IN A 10.1.2.3".
  std::vector<std::string> records;
  // A DNS-over-TLS port and a DNS-over-HTTPS port, with the server
  // certificate of `pki` (for "test.vexo.local" and 127.0.0.1).
  bool tls = false;
  bool https = false;
  const proxy::transport::testing::TestPki* pki = nullptr;
};

class UnboundPeer {
 public:
  explicit UnboundPeer(UnboundOptions options) : options_(std::move(options)) {
    port_ = free_loopback_port_both();  // unbound serves UDP and TCP on it
    if (options_.tls) tls_port_ = free_loopback_port();
    if (options_.https) https_port_ = free_loopback_port();
  }

  // Empty when it runs and answers, else why not (a test then skips).
  std::string start() {
    auto binary = require_program("unbound", "unbound");
    if (!binary) return binary.error();
    if ((options_.tls || options_.https) && options_.pki == nullptr) return "a TLS port needs the test PKI";
    std::ostringstream conf;
    conf << "server:\n"
         << "  directory: \"" << dir_.path().string() << "\"\n"
         << "  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n"
         << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
         << "  num-threads: 1\n  so-reuseport: no\n"
         << "  interface: 127.0.0.1@" << port_ << "\n"
         << "  do-not-query-localhost: yes\n"
         << "  module-config: \"iterator\"\n"
         << "  local-zone: \".\" refuse\n";
    if (options_.tls || options_.https) {
      const auto cert = dir_ / "server.pem";
      const auto key = dir_ / "server.key";
      options_.pki->write_server(cert.string(), key.string());
      conf << "  tls-service-pem: \"" << cert.string() << "\"\n"
           << "  tls-service-key: \"" << key.string() << "\"\n";
    }
    if (options_.tls) {
      conf << "  interface: 127.0.0.1@" << tls_port_ << "\n  tls-port: " << tls_port_ << "\n";
    }
    if (options_.https) {
      conf << "  interface: 127.0.0.1@" << https_port_ << "\n  https-port: " << https_port_ << "\n"
           << "  http-endpoint: \"/dns-query\"\n";
    }
    for (const auto& record : options_.records) conf << "  local-data: \"" << record << "\"\n";
    conf << "remote-control:\n  control-enable: no\n";
    const auto file = dir_.write("unbound.conf", conf.str());
    process_ = std::make_unique<PeerProcess>("unbound", dir_.path());
    if (auto started = process_->start({*binary, "-d", "-c", file.string()}); !started) return started.error();
    if (auto bound = process_->wait_udp(port_, std::chrono::seconds(5)); !bound) return bound.error();
    for (std::uint16_t port : {tls_port_, https_port_}) {
      if (port == 0) continue;
      if (auto listening = process_->wait_tcp(port, std::chrono::seconds(5)); !listening) return listening.error();
    }
    // A query for the root's NS records: refused, but answered.
    static const std::vector<std::uint8_t> probe = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
    for (int i = 0; i < 50; ++i) {
      if (udp_exchange(port_, probe, 100)) return {};
    }
    return "unbound does not answer:\n" + process_->log_tail();
  }

  void stop() { process_.reset(); }

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::string log() const { return process_ ? process_->log_tail() : std::string(); }

 private:
  UnboundOptions options_;
  ScratchDir dir_{"unbound"};
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace vexo::engine::test_support
