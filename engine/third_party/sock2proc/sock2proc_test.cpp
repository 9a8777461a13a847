#include "engine/third_party/sock2proc/sock2proc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/socket_owner.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace vexo::engine::third_party::sock2proc {
namespace {

using platform::UniqueFd;
using session::IoErrorKind;
using session::SocketAddr;

std::string exe_of(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr{boost::asio::ip::make_address(ip), port}; }

// A socket of `type` bound to ip:0; `bound` is its local address.
UniqueFd bound_socket(int type, const char* ip, SocketAddr& bound) {
  const auto address = boost::asio::ip::make_address(ip);
  UniqueFd fd(::socket(address.is_v6() ? AF_INET6 : AF_INET, type, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.is_v6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const std::uint16_t port = ntohs(address.is_v6() ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  bound = SocketAddr{address, port};
  return fd;
}

// A TCP listener on ip and a client connected to it.
struct TcpPair {
  UniqueFd listener;
  UniqueFd client;
  SocketAddr listen_addr;
  SocketAddr client_addr;
};

TcpPair connected_pair(const char* ip) {
  TcpPair pair;
  pair.listener = bound_socket(SOCK_STREAM, ip, pair.listen_addr);
  EXPECT_EQ(::listen(pair.listener.get(), 4), 0);
  pair.client = bound_socket(SOCK_STREAM, ip, pair.client_addr);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(pair.listener.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
  return pair;
}

TEST(FindProcessBySocket, FindsThisProcessForItsOwnSockets) {
  const std::string self = exe_of(::getpid());
  ASSERT_FALSE(self.empty());
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    TcpPair tcp = connected_pair(ip);
    EXPECT_EQ(find_process_by_socket(tcp.client_addr, std::nullopt, kProtocolTcp), self);
    EXPECT_EQ(find_process_by_socket(tcp.client_addr, tcp.listen_addr, kProtocolTcp), self);
    // Only a destination: the row whose remote side it is, the client's.
    EXPECT_EQ(find_process_by_socket(std::nullopt, tcp.listen_addr, kProtocolTcp), self);
    // The listener is a row of its own.
    EXPECT_EQ(find_process_by_socket(tcp.listen_addr, std::nullopt, kProtocolTcp), self);
  }
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    SCOPED_TRACE(ip);
    SocketAddr bound;
    UniqueFd udp = bound_socket(SOCK_DGRAM, ip, bound);
    EXPECT_EQ(find_process_by_socket(bound, std::nullopt, kProtocolUdp), self);
    // Any protocol number other than 6 is UDP.
    EXPECT_EQ(find_process_by_socket(bound, std::nullopt, 0), self);
  }
}

// An IPv4 peer on an AF_INET6 socket: /proc/net/tcp6 and udp6 list it as
// ::ffff:a.b.c.d, and the lookup by its IPv4 address still finds it.
TEST(FindProcessBySocket, FindsDualStackSocketsByTheirIpv4Address) {
  const std::string self = exe_of(::getpid());
  SocketAddr listen_addr;
  UniqueFd listener = bound_socket(SOCK_STREAM, "127.0.0.1", listen_addr);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    UniqueFd client(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    const int off = 0;
    ASSERT_EQ(::setsockopt(client.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(listen_addr.port);
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const SocketAddr source = addr("127.0.0.1", ntohs(local.sin6_port));
    const std::uint8_t protocol = type == SOCK_STREAM ? kProtocolTcp : kProtocolUdp;
    EXPECT_EQ(find_process_by_socket(source, std::nullopt, protocol), self);
    if (type == SOCK_STREAM) { EXPECT_EQ(find_process_by_socket(source, listen_addr, protocol), self); }
  }
}

TEST(FindProcessBySocket, FindsTheChildThatHoldsTheSocket) {
  SocketAddr bound;
  UniqueFd udp = bound_socket(SOCK_DGRAM, "127.0.0.1", bound);
  // The socket is inherited by `sleep` (no close-on-exec); this process
  // then lets go of its own descriptor, so the child is the only holder.
  std::vector<char*> argv{const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  udp.reset();
  const std::string expected = exe_of(child);
  auto found = find_process_by_socket(bound, std::nullopt, kProtocolUdp);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, expected);
  EXPECT_NE(*found, exe_of(::getpid()));
}

TEST(FindProcessBySocket, RefusesOrMissesWithItsTexts) {
  struct Case {
    std::optional<SocketAddr> source;
    std::optional<SocketAddr> destination;
    std::uint8_t protocol;
    IoErrorKind kind;
    const char* text;
  };
  // Port 1 on loopback: nothing here binds it.
  const Case cases[] = {
      {addr("127.0.0.1", 5000), addr("::1", 80), kProtocolTcp, IoErrorKind::InvalidInput, "Invalid input"},
      {addr("::1", 5000), addr("127.0.0.1", 80), kProtocolUdp, IoErrorKind::InvalidInput, "Invalid input"},
      {std::nullopt, std::nullopt, kProtocolTcp, IoErrorKind::InvalidInput, "Invalid input"},
      {addr("127.0.0.1", 1), std::nullopt, kProtocolTcp, IoErrorKind::NotFound, "Process not found for TCP connection"},
      {addr("::1", 1), std::nullopt, kProtocolUdp, IoErrorKind::NotFound, "Process not found for UDP socket"},
  };
  for (const Case& c : cases) {
    auto result = find_process_by_socket(c.source, c.destination, c.protocol);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.text);
  }
}

// Rows and owners as given, to see which row is chosen and what becomes of
// the owner's failures.
class ScriptedOwners final : public platform::SocketOwners {
 public:
  std::vector<platform::SocketRow> rows;
  std::optional<platform::OsError> open_failure;
  std::expected<std::vector<platform::SocketRow>, platform::OsError> table(platform::SocketProtocol, bool) override {
    return rows;
  }
  std::expected<std::uint32_t, platform::OsError> owner_pid(const platform::SocketRow& row) override {
    if (open_failure) return std::unexpected(*open_failure);
    return static_cast<std::uint32_t>(row.owner);
  }
  std::expected<std::string, platform::OsError> image_path(std::uint32_t pid) override {
    if (pid == 9) return std::string("/opt/bad\xff.bin");
    return "/bin/p" + std::to_string(pid);
  }
};

class ScriptedTable : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_socket_owners(owners_); }
  void TearDown() override { platform::set_socket_owners(nullptr); }
  static platform::SocketRow row(std::array<std::uint8_t, 4> local, std::uint16_t lport, std::array<std::uint8_t, 4> remote,
                                 std::uint16_t rport, std::uint64_t owner) {
    return {platform::IpBytes::v4_of(local), lport, platform::IpBytes::v4_of(remote), rport, owner};
  }
  std::shared_ptr<ScriptedOwners> owners_ = std::make_shared<ScriptedOwners>();
};

TEST_F(ScriptedTable, TakesTheFirstMatchingRowAndPassesOnOwnerFailures) {
  owners_->rows = {row({10, 0, 0, 2}, 5000, {1, 1, 1, 1}, 443, 1), row({10, 0, 0, 2}, 5000, {2, 2, 2, 2}, 80, 2),
                   row({10, 0, 0, 2}, 5000, {2, 2, 2, 2}, 80, 3), row({0, 0, 0, 0}, 53, {0, 0, 0, 0}, 0, 9)};
  EXPECT_EQ(find_process_by_socket(addr("10.0.0.2", 5000), std::nullopt, kProtocolTcp), "/bin/p1");
  EXPECT_EQ(find_process_by_socket(addr("10.0.0.2", 5000), addr("2.2.2.2", 80), kProtocolTcp), "/bin/p2");
  // UDP looks at the local side only.
  EXPECT_EQ(find_process_by_socket(addr("10.0.0.2", 5000), std::nullopt, kProtocolUdp), "/bin/p1");
  // A server on all addresses, and a path that is not UTF-8.
  EXPECT_EQ(find_process_by_socket(addr("0.0.0.0", 53), std::nullopt, kProtocolUdp), "/opt/bad\xef\xbf\xbd.bin");
  // The same address on another port is another socket.
  EXPECT_FALSE(find_process_by_socket(addr("10.0.0.2", 5001), std::nullopt, kProtocolTcp).has_value());

  // The owner exited between the table read and the open.
  owners_->open_failure = platform::OsError{"find the holder of socket:[1]", ENOENT};
  auto gone = find_process_by_socket(addr("10.0.0.2", 5000), std::nullopt, kProtocolTcp);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(gone.error().message(), owners_->open_failure->message());
}

}  // namespace
}  // namespace vexo::engine::third_party::sock2proc
