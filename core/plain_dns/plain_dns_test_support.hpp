#pragma once
// A plain DNS server over UDP for the lookups' tests, on loopback: python3
// with dnslib, answers planned per asked name, stray datagrams on purpose.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/doh/doh_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::plain_dns::test {

// Plans by asked name (lower case, without the final dot); a name without
// one gets NXDOMAIN:
//   ok <address>...   the addresses as A and AAAA records (both kinds)
//   stray             first a datagram with another id, one that is no
//                     DNS message, answers that repeat the question with
//                     another type and with another class, and a query
//                     with the right id; then the answer 203.0.113.10
//   bare <address>... the answer without its question section
//   silent            no answer at all
//   servfail          response code SERVFAIL
//   truncated         the truncation flag set, with an answer record
//   many              150 A records (a datagram past 512 bytes)
inline constexpr std::string_view kPlainDnsScript = R"PY(
import socket, sys
from dnslib import DNSRecord, DNSHeader, DNSQuestion, RR, A, AAAA, QTYPE, RCODE, CLASS

PLANS = {
    'good.test': 'ok 203.0.113.9 2001:db8::9',
    'udp.test': 'ok 203.0.113.40',
    'stray.test': 'stray',
    'bare.test': 'bare 203.0.113.11',
    'silent.test': 'silent',
    'servfail.test': 'servfail',
    'truncated.test': 'truncated',
    'fake.test': 'ok 198.18.0.5',
    'local.test': 'ok 10.1.2.3',
    'v6only.test': 'ok 2001:db8::99',
    'many.test': 'many',
}

def records(reply, name, words):
    for text in words:
        if ':' in text:
            reply.add_answer(RR(name, QTYPE.AAAA, rdata=AAAA(text), ttl=60))
        else:
            reply.add_answer(RR(name, QTYPE.A, rdata=A(text), ttl=60))

host, port = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((host, port))
while True:
    data, peer = sock.recvfrom(65535)
    try:
        request = DNSRecord.parse(data)
    except Exception:
        continue
    name = str(request.q.qname).rstrip('.').lower()
    words = PLANS.get(name, 'nxdomain').split()
    kind, rest = words[0], words[1:]
    qname, qtype = request.q.qname, request.q.qtype
    if kind == 'ok':
        reply = request.reply()
        records(reply, qname, rest)
    elif kind == 'stray':
        wrong = request.reply()
        wrong.header.id = (request.header.id + 1) % 65536
        records(wrong, qname, ['192.0.2.66'])
        sock.sendto(wrong.pack(), peer)
        sock.sendto(b'\x12\x34 not a dns message', peer)
        other_type = DNSRecord(DNSHeader(id=request.header.id, qr=1, ra=1),
                               q=DNSQuestion(qname, QTYPE.MX if qtype != QTYPE.MX else QTYPE.TXT))
        records(other_type, qname, ['192.0.2.67'])
        sock.sendto(other_type.pack(), peer)
        other_class = DNSRecord(DNSHeader(id=request.header.id, qr=1, ra=1),
                                q=DNSQuestion(qname, qtype, CLASS.CH))
        records(other_class, qname, ['192.0.2.68'])
        sock.sendto(other_class.pack(), peer)
        query = DNSRecord(DNSHeader(id=request.header.id, qr=0), q=DNSQuestion(qname, qtype))
        records(query, qname, ['192.0.2.69'])
        sock.sendto(query.pack(), peer)
        reply = request.reply()
        records(reply, qname, ['203.0.113.10'])
    elif kind == 'bare':
        reply = DNSRecord(DNSHeader(id=request.header.id, qr=1, ra=1))
        records(reply, qname, rest)
    elif kind == 'silent':
        continue
    elif kind == 'servfail':
        reply = request.reply()
        reply.header.rcode = RCODE.SERVFAIL
    elif kind == 'truncated':
        reply = request.reply()
        reply.header.tc = 1
        records(reply, qname, ['203.0.113.13'])
    elif kind == 'many':
        reply = request.reply()
        records(reply, qname, ['203.0.113.%d' % (i + 1) for i in range(150)])
    else:
        reply = request.reply()
        reply.header.rcode = RCODE.NXDOMAIN
    sock.sendto(reply.pack(), peer)
)PY";

// The script on a free UDP port of `host` ("127.0.0.1" or "::1").
class PlainDnsServer {
 public:
  explicit PlainDnsServer(const std::filesystem::path& dir, std::string host = "127.0.0.1")
      : dir_(dir), host_(std::move(host)), process_("plain-dns-server", dir) {}

  std::expected<void, std::string> start() {
    auto python = doh::test::dns_python();
    if (!python) return std::unexpected(python.error());
    const auto script = dir_ / "plain_dns_server.py";
    engine::test_support::write_text(script, kPlainDnsScript);
    port_ = engine::test_support::free_loopback_port(SOCK_DGRAM);
    if (auto started = process_.start({*python, script.string(), host_, std::to_string(port_)}); !started) {
      return started;
    }
    if (host_ == "127.0.0.1") return process_.wait_udp(port_);
    // udp_port_bound looks at IPv4 only: wait until an answer comes back.
    return process_.wait_until([this] { return answers(); }, "answer on [" + host_ + "]:" + std::to_string(port_));
  }

  boost::asio::ip::udp::endpoint endpoint() const { return {boost::asio::ip::make_address(host_), port_}; }

 private:
  // Whether a query gets any datagram back within a moment.
  bool answers() const {
    const auto query = doh::make_query("good.test", doh::Family::V4, 1);
    if (!query) return false;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval wait{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port_);
    to.sin6_addr = in6addr_loopback;
    char buffer[4096];
    const bool got = ::sendto(fd, query->wire.data(), query->wire.size(), 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof to) > 0 &&
                     ::recv(fd, buffer, sizeof buffer, 0) > 0;
    ::close(fd);
    return got;
  }

  std::filesystem::path dir_;
  std::string host_;
  engine::test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vexo::core::plain_dns::test
