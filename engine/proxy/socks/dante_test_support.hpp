#pragma once
// Test support: Debian's dante SOCKS5 server on loopback, one per test,
// each from its own configuration file on a free port, with the echo peers
// the SOCKS5 tests relay to (engine/testing). Tests skip when danted is not
// installed (apt-get install dante-server).

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/session/session.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::socks::dante_test {

using test_support::free_loopback_port;
using test_support::port_accepts;
using test_support::run;
using test_support::start_tcp_echo;
using test_support::start_udp_echo;

inline constexpr const char* kUnshare = "/usr/bin/unshare";

// A user that exists only inside the mount namespace of one dante server.
inline constexpr const char* kTestUser = "vexotest";
inline constexpr const char* kTestPassword = "zavira-pass";
// SHA-512 crypt of kTestPassword ("openssl passwd -6 -salt vexosalt").
inline constexpr const char* kTestPasswordHash =
    "$6$vexosalt$TTwQgf6opAh/p4TFuYuphqX1eIMrv/r3ZWdKlsPa0vmyigphhtvLxkXq0yAKOEP4kX0s6ssRSUfIb1aORVoWm/";

// A SOCKS5 outbound to 127.0.0.1:port without authentication.
inline stream::OutboundHandlerPtr loopback_socks5(std::string name, std::uint16_t port) {
  Socks5Options options;
  options.name = std::move(name);
  options.server = "127.0.0.1";
  options.port = port;
  return std::make_shared<Socks5>(std::move(options));
}

class DanteServer {
 public:
  // UsernameWithTestUser knows kTestUser with kTestPassword; it needs root
  // for the private mount namespace that holds the account files.
  enum class Auth { None, Username, UsernameWithTestUser };
  struct Options {
    // CONNECT to 127.0.0.1 on this port is refused by a block rule.
    std::optional<std::uint16_t> blocked_port;
  };

  DanteServer() = default;
  DanteServer(const DanteServer&) = delete;
  DanteServer& operator=(const DanteServer&) = delete;
  ~DanteServer() { stop(); }

  // Empty on success, else why the server is not there.
  std::string start(Auth auth, Options options = {}) {
    stop();
    auto danted = test_support::require_program("danted", "dante-server");
    if (!danted) return danted.error();
    dir_ = std::make_unique<test_support::ScratchDir>("dante");
    port_ = free_loopback_port();
    const auto log = *dir_ / "danted.log";
    std::ostringstream conf_text;
    conf_text << "logoutput: " << log.string() << "\n"
              << "internal: 127.0.0.1 port = " << port_ << "\n"
              << "external: 127.0.0.1\n"
              << "clientmethod: none\n"
              << "socksmethod: " << (auth == Auth::None ? "none" : "username") << "\n"
              << "user.privileged: root\n"
              << "user.unprivileged: nobody\n"
              << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    // The first matching rule decides, so the block goes first.
    if (options.blocked_port) {
      conf_text << "socks block { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " << *options.blocked_port
                << " command: connect }\n";
    }
    conf_text << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
              << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n";
    const auto conf = dir_->write("danted.conf", conf_text.str());
    std::vector<std::string> argv;
    if (auth == Auth::UsernameWithTestUser) {
      // The user goes into private copies of the account files, seen only
      // by this server through a mount namespace of its own.
      if (::geteuid() != 0) return "needs root for a private mount namespace with a test user";
      if (::access(kUnshare, X_OK) != 0) return "unshare is not installed";
      const auto passwd = dir_->write("passwd", std::string("root:x:0:0:root:/root:/bin/sh\n") +
                                                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
                                                    kTestUser + ":x:64999:64999::/nonexistent:/usr/sbin/nologin\n");
      const auto shadow = dir_->write("shadow", std::string("root:*:19000:0:99999:7:::\n") +
                                                    "nobody:*:19000:0:99999:7:::\n" + kTestUser + ":" +
                                                    kTestPasswordHash + ":19000:0:99999:7:::\n");
      const std::string script = "mount --bind " + passwd.string() + " /etc/passwd && mount --bind " + shadow.string() +
                                 " /etc/shadow && exec " + *danted + " -f " + conf.string() + " -N 1";
      argv = {kUnshare, "-m", "/bin/sh", "-c", script};
    } else {
      argv = {*danted, "-f", conf.string(), "-N", "1"};
    }
    process_ = std::make_unique<test_support::PeerProcess>("danted", dir_->path());
    test_support::PeerOptions peer;
    peer.logs = {log};
    auto listening = process_->start_listening(argv, port_, peer);
    return listening ? std::string() : listening.error();
  }

  void stop() {
    process_.reset();
    dir_.reset();
  }

  std::uint16_t port() const { return port_; }
  session::SocketAddr addr() const { return session::SocketAddr{boost::asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  std::uint16_t port_ = 0;
  // The process goes before its folder.
  std::unique_ptr<test_support::ScratchDir> dir_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

}  // namespace vexo::engine::proxy::socks::dante_test
