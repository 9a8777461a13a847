// The configuration step end to end: an engine started from the text
// apply_lan_proxy_to_config made (mode always, user u, password p) in a
// namespace of the test's own, a peer namespace on a veth that uses its
// mixed port as an HTTP proxy, and a small HTTP server behind it. A LAN
// client needs the credentials; a client on the engine's loopback does not.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>

#include "core/lan_proxy/config.hpp"
#include "engine/lib/load.hpp"
#include "engine/lib/engine.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::lan_proxy {
namespace {

using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;

constexpr std::uint16_t kLanMixedPort = 17890;
constexpr std::uint16_t kLanWebPort = 18080;
constexpr const char* kLanEngineAddress = "10.204.0.1";

// Answers every connection with one fixed page; its socket belongs to the
// namespace of the thread that made it.
class LanTinyWebServer {
 public:
  LanTinyWebServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kLanWebPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::pipe(wake_) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        char buf[4096];
        (void)::read(conn, buf, sizeof buf);
        const std::string page = "HTTP/1.0 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nhello-lan";
        (void)!::write(conn, page.data(), page.size());
        ::close(conn);
      }
    });
  }
  ~LanTinyWebServer() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return thread_.joinable(); }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

bool lan_port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(LanProxyEndToEnd, LanClientsNeedTheCredentialsLoopbackClientsDoNot) {
  if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  auto curl = engine::test_support::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  auto ip = engine::test_support::find_program("ip");
  if (!ip) GTEST_SKIP() << "iproute2's ip is not installed";
  auto engine_ns = NetNamespace::create("lane");
  ASSERT_TRUE(engine_ns) << engine_ns.error();
  auto peer_ns = NetNamespace::create("lanp");
  ASSERT_TRUE(peer_ns) << peer_ns.error();
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"link", "add", "lan_e", "type", "veth", "peer", "name", "lan_p", "netns", peer_ns->name()},
           {"addr", "add", "10.204.0.1/24", "dev", "lan_e"},
           {"link", "set", "lan_e", "up"},
       }) {
    auto done = engine_ns->ip(step);
    ASSERT_TRUE(done) << done.error();
  }
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.204.0.2/24", "dev", "lan_p"},
           {"link", "set", "lan_p", "up"},
       }) {
    auto done = peer_ns->ip(step);
    ASSERT_TRUE(done) << done.error();
  }

  engine::test_support::ScratchDir dir("lan_e2e");
  EnterNamespace inside(*engine_ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  LanTinyWebServer web;
  ASSERT_TRUE(web.ok());

  const std::string base = "mixed-port: " + std::to_string(kLanMixedPort) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
  const std::string text = apply_lan_proxy_to_config(
      base, {records::LanProxyMode::Always, true, records::LanProxyAuth{"u", "p"}});
  auto loaded = engine::lib::load_config(engine::config::ConfigText{text});
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto started = engine::lib::EngineRuntime::start(std::move(*loaded), dir.path());
  ASSERT_TRUE(started) << started.error().display();
  std::unique_ptr<engine::lib::EngineRuntime> engine = std::move(*started);
  for (int i = 0; i < 3000 && !lan_port_accepts(kLanMixedPort); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(lan_port_accepts(kLanMixedPort)) << "the mixed listener never came up";

  struct Case {
    const char* what;
    const NetNamespace* from;
    std::string proxy;
    std::optional<std::string> credentials;
    std::string status;
  };
  const std::string lan_proxy = "http://" + std::string(kLanEngineAddress) + ":" + std::to_string(kLanMixedPort);
  const std::string loop_proxy = "http://127.0.0.1:" + std::to_string(kLanMixedPort);
  const Case cases[] = {
      {"LAN peer with u:p", &*peer_ns, lan_proxy, "u:p", "200"},
      {"LAN peer without credentials", &*peer_ns, lan_proxy, std::nullopt, "407"},
      {"LAN peer with a wrong password", &*peer_ns, lan_proxy, "u:q", "407"},
      {"loopback without credentials", &*engine_ns, loop_proxy, std::nullopt, "200"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{*ip,  "netns", "exec", c.from->name(),   *curl, "-sS",
                                  "-m", "20",    "-w",   "\n%{http_code}", "-x",  c.proxy};
    if (c.credentials) argv.insert(argv.end(), {"--proxy-user", *c.credentials});
    argv.push_back("http://127.0.0.1:" + std::to_string(kLanWebPort) + "/");
    const auto ran = engine::test_support::run_program(argv, dir.path());
    const auto cut = ran.out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << c.what << ": " << ran.err;
    EXPECT_EQ(ran.out.substr(cut + 1), c.status) << c.what << ": " << ran.out << ran.err;
    if (c.status == "200") {
      EXPECT_EQ(ran.out.substr(0, cut), "hello-lan") << c.what;
    }
  }
  engine.reset();
}

}  // namespace
}  // namespace vexo::core::lan_proxy
