#pragma once
// Test peers of the core's own lookups, on loopback: a python3 DNS-over-
// HTTPS server (http.server over TLS with the test CA's certificate,
// python3-dnslib for the messages) whose answers are planned per asked
// name and per endpoint. Its three endpoints are the paths "/a/dns-query",
// "/b/dns-query" and "/c/dns-query" of one server.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/doh/doh_resolver.hpp"
#include "core/http/http_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::doh::test {

using engine::test_support::TestCertificates;

// The python that has dnslib: Debian's python3-dnslib is for
// /usr/bin/python3.
inline std::expected<std::string, std::string> dns_python() {
  if (std::filesystem::exists("/usr/bin/python3")) return std::string("/usr/bin/python3");
  return engine::test_support::require_program("python3", "python3-dnslib");
}

// The plan of each name (the asked name, lower case, without the final
// dot), by endpoint ("*": every endpoint). Words of a plan:
//   ok <address>...     the addresses as A and AAAA records (both kinds,
//                       whatever was asked)
//   bare <address>...   the same without the question section
//   after <endpoint>    first waits until that endpoint has answered the
//                       same name, then 0.2 s, so that the client has read
//                       the earlier answer (the order of arrivals)
//   status <code>       that status, no body
//   large               200 with a 70000-byte body
//   garbage             200 with a body that is no DNS message
//   other-question      an answer to another name
//   nxdomain, servfail  an answer with that response code
//   sleep               no answer for 30 seconds
// A name without a plan gets status 404. A request that is not a POST with
// "application/dns-message" as content-type and accept gets 415.
inline constexpr std::string_view kDohServerScript = R"PY(
import http.server, ssl, sys, threading, time
from dnslib import DNSRecord, DNSHeader, DNSQuestion, RR, A, AAAA, QTYPE, RCODE

PLANS = {
    'good.test': {'*': 'ok 203.0.113.7 2001:db8::7'},
    'v6.test': {'*': 'ok 2001:db8::5'},
    'secure.test': {'*': 'ok 203.0.113.70'},
    'mixed.test': {'a': 'ok 203.0.113.7 127.0.0.1', 'b': 'after a ok 198.51.100.9', 'c': 'after b status 403'},
    'unusable.test': {'a': 'ok 127.0.0.1', 'b': 'after a ok 203.0.113.7 10.1.2.3', 'c': 'after b ok 192.168.1.1'},
    'forbidden.test': {'a': 'status 403', 'b': 'after a ok 198.51.100.10', 'c': 'after b status 403'},
    'large.test': {'a': 'large', 'b': 'after a ok 198.51.100.11', 'c': 'after b status 500'},
    'failing.test': {'a': 'status 403', 'b': 'after a status 404', 'c': 'after b status 503'},
    'slow.test': {'*': 'sleep'},
    'nx.test': {'*': 'nxdomain'},
    'servfail.test': {'*': 'servfail'},
    'garbage.test': {'*': 'garbage'},
    'stranger.test': {'*': 'other-question'},
    'bare.test': {'*': 'bare 203.0.113.12'},
}

answered = {}
answered_lock = threading.Lock()

def answered_event(name, endpoint):
    with answered_lock:
        return answered.setdefault((name, endpoint), threading.Event())

def records(reply, name, words):
    for text in words:
        if ':' in text:
            reply.add_answer(RR(name, QTYPE.AAAA, rdata=AAAA(text), ttl=60))
        else:
            reply.add_answer(RR(name, QTYPE.A, rdata=A(text), ttl=60))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body=b''):
        self.send_response(code)
        self.send_header('Content-Type', 'application/dns-message')
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        self.answer(415)

    def do_POST(self):
        try:
            self.serve()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def serve(self):
        parts = self.path.strip('/').split('/')
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if (len(parts) != 2 or parts[1] != 'dns-query' or
                self.headers.get('Content-Type') != 'application/dns-message' or
                self.headers.get('Accept') != 'application/dns-message'):
            self.answer(415)
            return
        endpoint = parts[0]
        request = DNSRecord.parse(body)
        name = str(request.q.qname).rstrip('.').lower()
        plans = PLANS.get(name, {})
        words = plans.get(endpoint, plans.get('*', 'status 404')).split()
        try:
            self.follow(request, words)
        finally:
            answered_event(name, endpoint).set()

    def follow(self, request, words):
        if words[0] == 'after':
            answered_event(str(request.q.qname).rstrip('.').lower(), words[1]).wait(20)
            # The earlier answer is written, not yet read: on a loaded machine
            # the client could read this one first.
            time.sleep(0.2)
            words = words[2:]
        kind, rest = words[0], words[1:]
        if kind == 'ok':
            reply = request.reply()
            records(reply, request.q.qname, rest)
            self.answer(200, reply.pack())
        elif kind == 'bare':
            reply = DNSRecord(DNSHeader(id=request.header.id, qr=1, ra=1))
            records(reply, request.q.qname, rest)
            self.answer(200, reply.pack())
        elif kind == 'status':
            self.answer(int(rest[0]))
        elif kind == 'large':
            self.answer(200, b'\0' * 70000)
        elif kind == 'garbage':
            self.answer(200, b'not a dns message')
        elif kind == 'other-question':
            reply = DNSRecord(DNSHeader(id=request.header.id, qr=1, ra=1),
                              q=DNSQuestion('other.test', request.q.qtype))
            records(reply, 'other.test', ['203.0.113.99'])
            self.answer(200, reply.pack())
        elif kind in ('nxdomain', 'servfail'):
            reply = request.reply()
            reply.header.rcode = RCODE.NXDOMAIN if kind == 'nxdomain' else RCODE.SERVFAIL
            self.answer(200, reply.pack())
        elif kind == 'sleep':
            time.sleep(30)

server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

// The script on a free loopback port with the certificate of `tls`.
class DohServer {
 public:
  DohServer(const std::filesystem::path& dir, TestCertificates tls)
      : dir_(dir), tls_(std::move(tls)), process_("doh-server", dir) {}

  // Skips (the reason as the error) without python3 and dnslib.
  std::expected<void, std::string> start() {
    auto python = dns_python();
    if (!python) return std::unexpected(python.error());
    const auto script = dir_ / "doh_server.py";
    engine::test_support::write_text(script, kDohServerScript);
    port_ = engine::test_support::free_loopback_port();
    return process_.start_listening(
        {*python, script.string(), std::to_string(port_), tls_.cert.string(), tls_.key.string()}, port_);
  }

  // "https://127.0.0.1:<port>/<name>/dns-query".
  std::string endpoint(std::string_view name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name) + "/dns-query";
  }

  // The three endpoints a, b and c with a generous limit, trusting the
  // test CA whatever the process's system store holds.
  DohOptions options(std::chrono::nanoseconds limit = std::chrono::seconds(10)) const {
    DohOptions out;
    out.endpoints = {endpoint("a"), endpoint("b"), endpoint("c")};
    out.limit = limit;
    if (auto roots = engine::tls::TrustedRoots::from_pem_file(tls_.ca)) out.roots = *roots;
    return out;
  }

 private:
  std::filesystem::path dir_;
  TestCertificates tls_;
  engine::test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vexo::core::doh::test
