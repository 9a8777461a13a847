// The SOCKS5 client against Debian's dante server on loopback. Each server
// runs from its own configuration file on a free port; the tests skip
// when danted is not installed (apt-get install dante-server).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/proxy/inbound/tcp_stream.hpp"
#include "engine/proxy/socks/socks5.hpp"

namespace vexo::engine::proxy::socks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using session::SocketAddr;

constexpr const char* kDanted = "/usr/sbin/danted";
constexpr const char* kUnshare = "/usr/bin/unshare";

// A user that exists only inside the mount namespace of one dante server.
constexpr const char* kTestUser = "vexotest";
constexpr const char* kTestPassword = "zavira-pass";
// SHA-512 crypt of kTestPassword ("openssl passwd -6 -salt vexosalt").
constexpr const char* kTestPasswordHash =
    "$6$vexosalt$TTwQgf6opAh/p4TFuYuphqX1eIMrv/r3ZWdKlsPa0vmyigphhtvLxkXq0yAKOEP4kX0s6ssRSUfIb1aORVoWm/";

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

fs::path make_temp_dir() {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(root);
  std::string pattern = (root / "dante-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DanteServer {
 public:
  enum class Auth { None, Username, UsernameWithTestUser };

  ~DanteServer() { stop(); }

  // Empty on success, else why the server is not there.
  std::string start(Auth auth) {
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
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
          << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n";
    }
    std::vector<std::string> argv;
    if (auth == Auth::UsernameWithTestUser) {
      // The user goes into private copies of the account files, seen only
      // by this server through a mount namespace of its own.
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
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  SocketAddr addr() const { return SocketAddr{asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

// Runs `task` on `io` (with whatever else is running there) until it ends.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) result = std::move(value);
    io.stop();
  });
  io.restart();
  io.run_for(std::chrono::seconds(15));
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

// Echoes every TCP connection on loopback until the io_context stops.
std::uint16_t start_tcp_echo(asio::io_context& io) {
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

using Credentials = std::pair<std::optional<std::string>, std::optional<std::string>>;

IoResult<SocksAddr> handshake(asio::io_context& io, const SocketAddr& server, const SocksAddr& target,
                              std::uint8_t command, Credentials creds = {}) {
  return run(io, [&]() -> asio::awaitable<IoResult<SocksAddr>> {
    auto stream = co_await inbound::connect_tcp_stream(server);
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await socks5_client_handshake(**stream, target, command, creds.first, creds.second);
  }());
}

class DanteTest : public ::testing::Test {
 protected:
  void start(DanteServer::Auth auth) {
    const std::string why = dante_.start(auth);
    if (!why.empty()) GTEST_SKIP() << "SOCKS5 server not available: " << why;
  }
  DanteServer dante_;
  asio::io_context io_;
};

TEST_F(DanteTest, ConnectRelaysThroughTheServer) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  const std::uint16_t echo = start_tcp_echo(io_);
  auto echoed = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto stream = co_await inbound::connect_tcp_stream(dante_.addr());
    if (!stream) co_return std::unexpected(stream.error());
    auto bound = co_await socks5_client_handshake(**stream, SocksAddr(asio::ip::make_address("127.0.0.1"), echo),
                                                  kCmdConnect, std::nullopt, std::nullopt);
    if (!bound) co_return std::unexpected(bound.error());
    EXPECT_TRUE(bound->is_ip());
    EXPECT_NE(bound->port(), 0);
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    if (auto w = co_await (*stream)->write(hello); !w) co_return std::unexpected(w.error());
    Bytes back(hello.size());
    if (auto r = co_await read_exact(**stream, back); !r) co_return std::unexpected(r.error());
    co_return back;
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(DanteTest, RefusedConnectReportsTheReplyText) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  const SocksAddr closed(asio::ip::make_address("127.0.0.1"), free_loopback_port());
  auto r = handshake(io_, dante_.addr(), closed, kCmdConnect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SOCKS5 request failed with connection refused");
}

TEST_F(DanteTest, UdpAssociateCarriesDatagramsWithTheHeader) {
  start(DanteServer::Auth::None);
  if (IsSkipped()) return;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  udp::socket echo(io_, udp::endpoint(loopback, 0));
  const std::uint16_t echo_port = echo.local_endpoint().port();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        udp::endpoint from;
        auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);

  struct Answer {
    SocksAddr from;
    Bytes payload;
  };
  auto answer = run(io_, [&]() -> asio::awaitable<IoResult<Answer>> {
    auto control = co_await inbound::connect_tcp_stream(dante_.addr());
    if (!control) co_return std::unexpected(control.error());
    const SocksAddr target(loopback, echo_port);
    auto relay = co_await socks5_client_handshake(**control, target, kCmdUdpAssociate, std::nullopt, std::nullopt);
    if (!relay) co_return std::unexpected(relay.error());
    auto relay_addr = *relay->socket_addr();
    if (relay_addr.ip.is_unspecified()) relay_addr.ip = loopback;

    udp::socket client(co_await asio::this_coro::executor, udp::endpoint(loopback, 0));
    Bytes datagram;
    const Bytes ping{'p', 'i', 'n', 'g'};
    Socks5UdpCodec::encode(ping, target, datagram);
    (void)co_await client.async_send_to(asio::buffer(datagram), udp::endpoint(relay_addr.ip, relay_addr.port),
                                        asio::as_tuple(asio::use_awaitable));
    std::array<std::uint8_t, 2048> buf{};
    udp::endpoint from;
    auto [ec, n] = co_await client.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
    auto decoded = Socks5UdpCodec::decode(std::span<const std::uint8_t>(buf.data(), n));
    if (!decoded) co_return std::unexpected(decoded.error());
    if (!*decoded) co_return std::unexpected(session::IoError::other("short datagram"));
    co_return Answer{(*decoded)->addr, Bytes((*decoded)->payload.begin(), (*decoded)->payload.end())};
  }());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->from, SocksAddr(loopback, echo_port));
  EXPECT_EQ(answer->payload, (Bytes{'p', 'i', 'n', 'g'}));
}

TEST_F(DanteTest, UsernameServerRefusesMissingAndWrongCredentials) {
  start(DanteServer::Auth::Username);
  if (IsSkipped()) return;
  const SocksAddr target(asio::ip::make_address("127.0.0.1"), 9);
  auto none = handshake(io_, dante_.addr(), target, kCmdConnect);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported SOCKS5 authentication method");

  auto wrong = handshake(io_, dante_.addr(), target, kCmdConnect, {"nobody-here", "wrong"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "SOCKS5 authentication failed");
}

TEST_F(DanteTest, UsernameServerAcceptsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace with a test user";
  start(DanteServer::Auth::UsernameWithTestUser);
  if (IsSkipped()) return;
  const std::uint16_t echo = start_tcp_echo(io_);
  const SocksAddr target(asio::ip::make_address("127.0.0.1"), echo);
  auto ok = handshake(io_, dante_.addr(), target, kCmdConnect, {kTestUser, kTestPassword});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->is_ip());

  auto wrong = handshake(io_, dante_.addr(), target, kCmdConnect, {kTestUser, "not-the-password"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "SOCKS5 authentication failed");
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
