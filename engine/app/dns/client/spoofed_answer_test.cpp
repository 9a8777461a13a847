// Forged answers on loopback (python3-scapy, raw sockets: root only): before
// the server's real answer, the client gets one with a wrong id from the
// server's address, one with the right id from another address, and one
// with the right id for another question. It drops the three and answers
// with the real one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/log/log.hpp"
#include "engine/app/dns/client/build_clients.hpp"
#include "engine/app/dns/client/client_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using client_test::first_a;
using client_test::name_server;
using client_test::query;

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kForger = R"(
import socket, sys, time
from scapy.all import IP, UDP, DNS, DNSQR, DNSRR, conf, send
from scapy.supersocket import L3RawSocket
conf.L3socket = L3RawSocket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(port))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    data, (host, cport) = s.recvfrom(4096)
    q = DNS(data)
    name = q.qd.qname
    def forged(src, id, qd, addr):
        send(IP(src=src, dst=host) / UDP(sport=port, dport=cport) /
             DNS(id=id, qr=1, qd=qd, an=DNSRR(rrname=qd.qname, rdata=addr)), verbose=0)
    forged("127.0.0.1", (q.id + 1) & 0xffff, q.qd, "6.6.6.1")
    forged("127.0.0.2", q.id, q.qd, "6.6.6.2")
    forged("127.0.0.1", q.id, DNSQR(qname="evil.vexo.test"), "6.6.6.3")
    time.sleep(0.3)
    s.sendto(bytes(DNS(id=q.id, qr=1, aa=1, qd=q.qd, an=DNSRR(rrname=name, rdata="10.1.2.3"))), (host, cport))
)";

TEST(SpoofedAnswers, AreDroppedAndTheRealAnswerIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging source addresses needs raw sockets (root)";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  test_support::ScratchDir dir("dns-spoof");
  const auto script = dir.write("forger.py", kForger);
  const auto port_file = dir / "port";
  test_support::PeerProcess forger("forger", dir.path());
  ASSERT_TRUE(forger.start({kPython, script.string(), port_file.string()}));
  auto ready = forger.wait_until([&] { return std::filesystem::exists(port_file); }, "write its port",
                                 std::chrono::seconds(20));
  if (!ready && forger.log_tail().find("No module named 'scapy'") != std::string::npos) {
    GTEST_SKIP() << "python3-scapy is not installed";
  }
  ASSERT_TRUE(ready) << ready.error();
  const auto port = static_cast<std::uint16_t>(std::stoi(test_support::read_text(port_file)));

  log::set_max_level(log::Level::Debug);
  log::CaptureSink capture;
  asio::io_context io;
  std::vector<config::NameServer> servers = {name_server(config::DnsNetMode::Udp, port)};
  auto clients = test_support::run(io, build_dns_clients(servers, nullptr, std::make_shared<stream::HandlerMap>(), {}));
  ASSERT_EQ(clients.size(), 1u);
  auto answer = test_support::run(io, clients[0]->exchange(query("a.vexo.test", rtype::A, 0x1111)));
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(answer) << answer.error() << forger.log_tail();
  EXPECT_EQ(first_a(*answer), "10.1.2.3");
  EXPECT_EQ(answer->header.id, 0x1111);
  EXPECT_TRUE(capture.contains("dropped a DNS datagram from 127.0.0.2:" + std::to_string(port) +
                               " (the server is 127.0.0.1:" + std::to_string(port) + ")"));
  std::size_t unmatched = 0;
  for (const auto& event : capture.events()) {
    if (event.message.starts_with("dropped a DNS answer that matches no query in flight")) ++unmatched;
  }
  EXPECT_EQ(unmatched, 2u);
}

}  // namespace
}  // namespace vexo::engine::dns
