#pragma once
// Test support: Debian's dante SOCKS5 server on loopback, one per test,
// each from its own configuration file on a free port, and the small
// loopback peers the SOCKS5 tests relay to. Tests skip when danted is not
// installed (apt-get install dante-server).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::proxy::socks::dante_test {

using test_support::free_loopback_port;
using test_support::port_accepts;

inline constexpr const char* kDanted = "/usr/sbin/danted";
inline constexpr const char* kUnshare = "/usr/bin/unshare";

// A user that exists only inside the mount namespace of one dante server.
inline constexpr const char* kTestUser = "vexotest";
inline constexpr const char* kTestPassword = "zavira-pass";
// SHA-512 crypt of kTestPassword ("openssl passwd -6 -salt vexosalt").
inline constexpr const char* kTestPasswordHash =
    "$6$vexosalt$TTwQgf6opAh/p4TFuYuphqX1eIMrv/r3ZWdKlsPa0vmyigphhtvLxkXq0yAKOEP4kX0s6ssRSUfIb1aORVoWm/";

inline std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("VEXO_TEST_TMP");
  std::filesystem::path root = base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string pattern = (root / "dante-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
    namespace fs = std::filesystem;
    if (::access(kDanted, X_OK) != 0) return "danted is not installed (apt-get install dante-server)";
    dir_ = make_temp_dir();
    if (dir_.empty()) return "no temporary folder";
    port_ = free_loopback_port();
    const fs::path conf = dir_ / "danted.conf";
    {
      std::ofstream out(conf);
      out << "logoutput: " << (dir_ / "danted.log").string() << "\n"
          << "internal: 127.0.0.1 port = " << port_ << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\n"
          << "socksmethod: " << (auth == Auth::None ? "none" : "username") << "\n"
          << "user.privileged: root\n"
          << "user.unprivileged: nobody\n"
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
      // The first matching rule decides, so the block goes first.
      if (options.blocked_port) {
        out << "socks block { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " << *options.blocked_port
            << " command: connect }\n";
      }
      out << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
          << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n";
    }
    std::vector<std::string> argv;
    if (auth == Auth::UsernameWithTestUser) {
      // The user goes into private copies of the account files, seen only
      // by this server through a mount namespace of its own.
      if (::geteuid() != 0) return "needs root for a private mount namespace with a test user";
      if (::access(kUnshare, X_OK) != 0) return "unshare is not installed";
      std::ofstream(dir_ / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                     << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                     << kTestUser << ":x:64999:64999::/nonexistent:/usr/sbin/nologin\n";
      std::ofstream(dir_ / "shadow") << "root:*:19000:0:99999:7:::\n"
                                     << "nobody:*:19000:0:99999:7:::\n"
                                     << kTestUser << ":" << kTestPasswordHash << ":19000:0:99999:7:::\n";
      const std::string script = "mount --bind " + (dir_ / "passwd").string() + " /etc/passwd && mount --bind " +
                                 (dir_ / "shadow").string() + " /etc/shadow && exec " + kDanted + " -f " +
                                 conf.string() + " -N 1";
      argv = {kUnshare, "-m", "/bin/sh", "-c", script};
    } else {
      argv = {kDanted, "-f", conf.string(), "-N", "1"};
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Ends with the test process even when that one is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) return "fork failed";
    for (int i = 0; i < 200; ++i) {
      if (port_accepts(port_)) return {};
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "danted exited: " + read_file(dir_ / "stdout") + read_file(dir_ / "danted.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "danted did not start listening";
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  std::uint16_t port() const { return port_; }
  session::SocketAddr addr() const {
    return session::SocketAddr{boost::asio::ip::make_address("127.0.0.1"), port_};
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

// Runs `task` on `io` (with whatever else is running there) until it ends.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) failure = e;
    else result = std::move(value);
    io.stop();
  });
  io.restart();
  io.run_for(std::chrono::seconds(15));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

// Echoes every TCP connection on loopback until the io_context stops.
inline std::uint16_t start_tcp_echo(boost::asio::io_context& io) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acceptor->get_executor(),
              [s = std::move(socket)]() mutable -> asio::awaitable<void> {
                std::array<char, 512> buf{};
                for (;;) {
                  auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (rec) co_return;
                  auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
                  (void)m;
                  if (wec) co_return;
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

// Echoes every UDP datagram it receives on loopback to its sender until
// the io_context stops; answers its port.
inline std::uint16_t start_udp_echo(boost::asio::io_context& io) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  auto socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [socket]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        for (;;) {
          udp::endpoint from;
          auto [ec, n] =
              co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          (void)co_await socket->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  return socket->local_endpoint().port();
}

}  // namespace vexo::engine::proxy::socks::dante_test
