#pragma once
// Test support (header-only): Debian's shadowsocks-libev as the peer of our
// Shadowsocks code on loopback. ss-server (optionally behind obfs-server,
// a SIP003 plugin it starts itself) serves our
// outbound; ss-local is a client of our inbound, with a SOCKS5 port for
// curl and a blocking SOCKS5 UDP exchange for its UDP relay. Tests skip
// when a program is not installed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/session/session.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::shadowsocks::ss_test {

namespace ts = engine::test_support;

inline const session::IpAddr kLoopback = boost::asio::ip::make_address("127.0.0.1");

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A session to 127.0.0.1:port.
inline session::Session to_loopback(std::uint16_t port, session::Network network = session::Network::Tcp) {
  session::Session s;
  s.network = network;
  s.destination = session::SocksAddr(kLoopback, port);
  return s;
}

inline constexpr const char* kPassword = "vexo-ss-test-password";
// 2022 keys (base64 of 16 and 32 bytes): a server key and two user keys.
inline constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
inline constexpr const char* kUserKey16 = "EBESExQVFhcYGRobHB0eHw==";
inline constexpr const char* kOtherKey16 = "ICEiIyQlJicoKSorLC0uLw==";
inline constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kUserKey32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

struct SsServerOptions {
  std::string cipher = "aes-128-gcm";
  std::string password = kPassword;
  bool udp = false;
  // A SIP003 server plugin ss-server starts in front of itself, with its
  // options ("obfs=http"; "server;path=/ws" for ss-v2ray-plugin).
  std::string plugin;
  std::string plugin_opts;
};

// ss-server on 127.0.0.1 on a free port (the plugin's port when there is
// one).
class SsServer {
 public:
  // Empty on success, else why the server is not there.
  std::string start(const SsServerOptions& options) {
    auto binary = ts::require_program("ss-server", "shadowsocks-libev");
    if (!binary) return binary.error();
    if (!options.plugin.empty()) {
      const char* package = options.plugin == "ss-v2ray-plugin" ? "shadowsocks-v2ray-plugin" : "simple-obfs";
      auto plugin = ts::require_program(options.plugin, package);
      if (!plugin) return plugin.error();
    }
    port_ = ts::free_loopback_port_both();
    std::vector<std::string> argv{
        *binary, "-s",           "127.0.0.1", "-p", std::to_string(port_), "-k", options.password,
        "-m",    options.cipher, "-t",        "60"};
    if (options.udp) argv.push_back("-u");
    if (!options.plugin.empty()) {
      argv.insert(argv.end(), {"--plugin", options.plugin, "--plugin-opts", options.plugin_opts});
    }
    auto up = process_.start_listening(argv, port_);
    if (up && options.udp) up = process_.wait_udp(port_);
    return up ? std::string() : up.error();
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const { return process_.log_tail(); }

 private:
  ts::ScratchDir dir_{"ss-server"};
  ts::PeerProcess process_{"ss-server", dir_.path()};
  std::uint16_t port_ = 0;
};

// ss-local towards a server on 127.0.0.1:server_port, its SOCKS5 port on
// 127.0.0.1 (with "-u" its UDP relay too).
class SsLocal {
 public:
  std::string start(std::uint16_t server_port, const std::string& cipher, const std::string& password, bool udp) {
    auto binary = ts::require_program("ss-local", "shadowsocks-libev");
    if (!binary) return binary.error();
    // A parallel test can take the chosen port's UDP side between the pick
    // and ss-local's bind; ss-local then serves TCP only, so try a new port.
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = ts::free_loopback_port_both();
      std::vector<std::string> argv{*binary,
                                    "-s",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(server_port),
                                    "-l",
                                    std::to_string(port_),
                                    "-b",
                                    "127.0.0.1",
                                    "-k",
                                    password,
                                    "-m",
                                    cipher,
                                    "-t",
                                    "60",
                                    "-v"};
      if (udp) argv.push_back("-u");
      auto up = process_.start_listening(argv, port_);
      if (up && udp) up = process_.wait_udp(port_);
      if (up && process_.log_tail().find("Address already in use") == std::string::npos) return {};
      why = up ? "ss-local could not bind its UDP relay" : up.error();
      process_.stop();
    }
    return why;
  }

  std::uint16_t socks_port() const { return port_; }
  std::string log() const { return process_.log_tail(); }

 private:
  ts::ScratchDir dir_{"ss-local"};
  ts::PeerProcess process_{"ss-local", dir_.path()};
  std::uint16_t port_ = 0;
};

// One datagram through a SOCKS5 server's UDP relay (UDP ASSOCIATE, no
// authentication) to 127.0.0.1:target and the first answer within
// `timeout_ms`, its SOCKS5 UDP header removed.
inline std::optional<std::vector<std::uint8_t>> socks5_udp_exchange(std::uint16_t socks_port, std::uint16_t target,
                                                                    std::span<const std::uint8_t> payload,
                                                                    int timeout_ms = 5000) {
  const int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in proxy = ts::loopback_address(socks_port);
  std::optional<std::vector<std::uint8_t>> answer;
  std::uint8_t reply[10] = {};
  const std::uint8_t hello[] = {5, 1, 0};
  // The client's address is not known in advance: 0.0.0.0:0.
  const std::uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  const bool associated = ::connect(control, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0 &&
                          ts::send_all(control, hello, sizeof hello) && ts::recv_exact(control, reply, 2) &&
                          reply[1] == 0 && ts::send_all(control, associate, sizeof associate) &&
                          ts::recv_exact(control, reply, 10) && reply[1] == 0 && reply[3] == 1;
  if (associated) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);
    // A relay on the unspecified address is reached on loopback.
    if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::uint8_t> datagram{
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8), static_cast<std::uint8_t>(target & 0xff)};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = ts::loopback_address(0);
    pollfd p{udp, POLLIN, 0};
    if (::bind(udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) >=
            0 &&
        ::poll(&p, 1, timeout_ms) == 1) {
      std::vector<std::uint8_t> buf(65536);
      const ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      if (n > 10) answer = std::vector<std::uint8_t>(buf.begin() + 10, buf.begin() + n);
    }
    ::close(udp);
  }
  ::close(control);
  return answer;
}

// A DNS question for "vexo.test" A (id 0x5a5a); the tests' dnsmasq
// (kDnsmasqRecord) answers 10.1.2.3.
inline constexpr const char* kDnsmasqRecord = "--address=/vexo.test/10.1.2.3";
inline std::vector<std::uint8_t> dns_question() {
  return {0x5a, 0x5a, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 'v',
          'e',  'x',  'o',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};
}
// Whether `answer` is dnsmasq's answer to dns_question().
inline bool answers_dns_question(const std::optional<std::vector<std::uint8_t>>& answer) {
  return answer && answer->size() > 12 && (*answer)[0] == 0x5a && (*answer)[1] == 0x5a &&
         std::vector<std::uint8_t>(answer->end() - 4, answer->end()) == std::vector<std::uint8_t>{10, 1, 2, 3};
}

}  // namespace vexo::engine::proxy::shadowsocks::ss_test
