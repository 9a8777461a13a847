// The fetch past the tunnel against real peers in network namespaces this
// test makes: the client namespace's sockets are bound to its veth address,
// as they are to the outbound interface's; the server namespace runs a
// python3 peer with HTTP and HTTPS subscription routes, a JSON DNS
// responder and a plain UDP resolver (python3-dnslib) that answers with a
// wrong id first. Needs root and iproute2; skipped otherwise.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http_test_support.hpp"
#include "core/subscription/past_tunnel_fetch.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/tls/verifier.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::subscription {

void PrintTo(const PastTunnelFailure& failure, std::ostream* out);  // past_tunnel_fetch_test.cpp

namespace {

using namespace std::chrono_literals;
using Kind = SubscriptionFailureKind;
using platform::testing::EnterNamespace;
using platform::testing::TwoPathNetwork;
namespace ts = engine::test_support;

constexpr const char* kServer = "10.201.1.2";    // the server's veth address
constexpr const char* kServerLo = "10.201.9.9";  // on the server's loopback, reached by the veth
// On the veth's link, but its frames go to a hardware address nobody has:
// a connect there never gets an answer.
constexpr const char* kBlackHole = "10.201.1.99";

// Ports: 80 http, 443 and 8443 https (a certificate for both addresses),
// 8444 https with a certificate for another name, 53/udp the resolver.
constexpr std::string_view kPeerScript = R"PY(
import http.server, json, socket, ssl, sys, threading, time
from urllib.parse import urlsplit, parse_qs
import dnslib

JSON_NAMES = {'sub.past.test': ['10.201.1.2'], 'two.past.test': ['10.201.1.99', '10.201.1.2']}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body=b'', headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        parts = url.path.strip('/').split('/')
        try:
            if parts[0] == 'ok':
                self.answer(200, b'ok')
            elif parts[0] == 'whoami':
                self.answer(200, self.connection.getsockname()[0].encode())
            elif parts[0] == 'peer':
                self.answer(200, self.client_address[0].encode())
            elif parts[0] == 'headers':
                self.answer(200, str(self.headers).encode())
            elif parts[0] == 'big-header':
                self.answer(200, b'ok', [('vexo-auto-groups', 'g' * 200000)])
            elif parts[0] == 'redirect':
                left = int(parts[1])
                self.answer(302, headers=[('Location', '/redirect/%d' % (left - 1) if left > 1 else '/ok')])
            elif parts[0] == 'to':
                self.answer(302, headers=[('Location', query['u'][0])])
            elif parts[0] == 'status':
                self.answer(int(parts[1]), b'status body')
            elif parts[0] == 'size':
                size = int(parts[1])
                self.send_response(200)
                self.send_header('Content-Length', str(size))
                self.send_header('Connection', 'close')
                self.end_headers()
                for at in range(0, size, 65536):
                    self.wfile.write(b'x' * min(65536, size - at))
            elif parts[0] == 'chunked':
                size = int(parts[1])
                self.send_response(200)
                self.send_header('Transfer-Encoding', 'chunked')
                self.send_header('Connection', 'close')
                self.end_headers()
                for at in range(0, size, 65536):
                    chunk = b'x' * min(65536, size - at)
                    self.wfile.write(b'%x\r\n' % len(chunk) + chunk + b'\r\n')
                self.wfile.write(b'0\r\n\r\n')
            elif parts[0] == 'silent':
                time.sleep(3600)
            elif parts[0] == 'dns-query':
                if self.headers.get('Accept') != 'application/dns-json' or query.get('type') != ['A']:
                    self.answer(406)
                    return
                answer = [{'name': query['name'][0] + '.', 'type': 1, 'TTL': 60, 'data': a}
                          for a in JSON_NAMES.get(query['name'][0], [])]
                self.answer(200, json.dumps({'Status': 0, 'Answer': answer}).encode(),
                            [('Content-Type', 'application/dns-json')])
            elif parts[0] == 'fail':
                self.answer(500, b'{}')
            elif parts[0] == 'huge-dns':
                # A good answer, but longer than any JSON DNS answer may be.
                body = json.dumps({'Status': 0, 'Comment': 'p' * 70000,
                                   'Answer': [{'type': 1, 'data': '10.201.9.9'}]})
                self.answer(200, body.encode())
            else:
                self.answer(404, b'no such route')
        except (BrokenPipeError, ConnectionResetError):
            pass

def serve(port, cert=None, key=None):
    server = http.server.ThreadingHTTPServer(('0.0.0.0', port), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()

def resolver(sock):
    while True:
        data, peer = sock.recvfrom(1500)
        try:
            request = dnslib.DNSRecord.parse(data)
        except Exception:
            continue
        name = str(request.q.qname).rstrip('.')
        reply = request.reply()
        if name == 'plain.past.test':
            wrong = request.reply()
            wrong.header.id = (request.header.id + 1) % 65536
            wrong.add_answer(dnslib.RR(request.q.qname, rdata=dnslib.A('10.201.9.9'), ttl=60))
            sock.sendto(wrong.pack(), peer)
            reply.add_answer(dnslib.RR(request.q.qname, rdata=dnslib.A('10.201.1.2'), ttl=60))
        else:
            reply.header.rcode = dnslib.RCODE.NXDOMAIN
        sock.sendto(reply.pack(), peer)

cert, key, other_cert, other_key = sys.argv[1:5]
serve(80)
serve(443, cert, key)
serve(8443, cert, key)
serve(8444, other_cert, other_key)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(('10.201.1.2', 53))
threading.Thread(target=resolver, args=(udp,), daemon=True).start()
print('ready', flush=True)
while True:
    time.sleep(3600)
)PY";

const HeaderList kHeaders = {{"User-Agent", "v2rayNG/1.9.5"}, {"Accept", "*/*"}};

Ipv4Address v4(const char* text) { return boost::asio::ip::make_address_v4(text); }

records::SocketAddress plain(const char* ip, std::uint16_t port) { return {*records::parse_ip_address(ip), port}; }

// The namespaces, the peer and the client's TLS context, shared by the
// tests of the suite.
struct Lab {
  ts::ScratchDir dir{"past-tunnel"};
  std::optional<TwoPathNetwork> net;
  std::optional<ts::PeerProcess> peer;
  engine::tls::TlsVerifierPtr verifier;
  SSL_CTX* tls = nullptr;

  ~Lab() {
    peer.reset();
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  std::expected<void, std::string> start() {
    if (auto reason = platform::testing::netns_unavailable_reason()) return std::unexpected(*reason);
    auto ip = ts::require_program("ip", "iproute2");
    if (!ip) return std::unexpected(ip.error());
    auto python = ts::require_program("/usr/bin/python3", "python3");
    if (!python) return std::unexpected(python.error());
    if (!platform::testing::run_command({*python, "-c", "import dnslib"})) {
      return std::unexpected(std::string("python3-dnslib is not installed (apt-get install python3-dnslib)"));
    }
    const auto& ca = http::test::system_test_ca();
    if (!ca) return std::unexpected(ca.error());
    auto served = ts::reissue_test_certificate(*ca, dir.path(), "past.pem", "IP:10.201.1.2,IP:10.201.9.9");
    if (!served) return std::unexpected(served.error());
    auto other = http::test::other_name_certificate(dir / "other");
    if (!other) return std::unexpected(other.error());

    auto made = TwoPathNetwork::create();
    if (!made) return std::unexpected(made.error());
    net.emplace(std::move(*made));
    if (auto hole = net->client.ip(
            {"neigh", "add", kBlackHole, "lladdr", "02:00:00:00:00:99", "dev", "c1", "nud", "permanent"});
        !hole) {
      return std::unexpected(hole.error());
    }

    const auto script = dir.write("past_peer.py", kPeerScript);
    peer.emplace("past-peer", dir.path());
    if (auto started = peer->start({*ip, "netns", "exec", net->server.name(), *python, script.string(),
                                    served->cert.string(), served->key.string(), other->cert.string(),
                                    other->key.string()});
        !started) {
      return started;
    }
    if (auto ready = peer->wait_until([this] { return peer->out().find("ready") != std::string::npos; }, "start");
        !ready) {
      return ready;
    }

    // The system roots take the test CA in through SSL_CERT_FILE.
    tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) return std::unexpected(std::string("SSL_CTX_new failed"));
    verifier = engine::tls::web_pki_verifier();
    engine::tls::install_verifier(tls, *verifier);
    return {};
  }
};

class PastTunnelNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new Lab;
    if (auto started = lab_->start(); !started) skip_ = started.error();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Runs in the client namespace, so that every socket of the task is
  // made there.
  template <class T>
  static T in_client(boost::asio::awaitable<T> task) {
    EnterNamespace enter(lab_->net->client);
    if (!enter.ok()) throw std::runtime_error("cannot enter the client namespace: " + enter.error());
    return std::move(*ts::run(optional_of(std::move(task)), 60s));
  }
  // A result the future of the task runner can hold (a socket has no
  // default value).
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  static std::expected<SubscriptionHeaders, PastTunnelFailure> fetch(std::string url, LookupServers servers = {},
                                                                     PastTunnelLimits limits = {}) {
    return in_client(fetch_past_zavira(std::move(url), kHeaders, OutboundBinding{v4("10.201.1.1")}, std::move(servers),
                                       lab_->tls, limits));
  }

  static std::string https(std::string_view path) {
    return std::string("https://") + kServer + ":8443" + std::string(path);
  }
  static std::string http(std::string_view path) { return std::string("http://") + kServer + std::string(path); }

  static Lab* lab_;
  static std::string skip_;
};

Lab* PastTunnelNetns::lab_ = nullptr;
std::string PastTunnelNetns::skip_;

TEST_F(PastTunnelNetns, HttpsByAddressNeedsNoLookupAndLeavesFromTheBinding) {
  // No lookup server at all: an address needs none.
  auto ok = fetch(https("/ok"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "ok");
  auto peer = fetch(https("/peer"));
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->body, "10.201.1.1");
  // A head far over Beast's default limit.
  auto big = fetch(https("/big-header"));
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_EQ(big->server_groups, std::string(200000, 'g'));
}

TEST_F(PastTunnelNetns, HostHeaderAndHeaderOrder) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {http(":80/headers"), "10.201.1.2"},
      {https("/headers"), "10.201.1.2:8443"},
      {std::string("https://") + kServerLo + ":443/headers", "10.201.9.9"},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(c.url);
    ASSERT_TRUE(fetched) << c.url << ": " << fetched.error().text;
    EXPECT_TRUE(fetched->body.starts_with("Host: " + c.host + "\nUser-Agent: v2rayNG/1.9.5\nAccept: */*\n"))
        << fetched->body;
  }
}

TEST_F(PastTunnelNetns, ResolvesByJsonServerAndElseByPlainResolver) {
  const std::string json = std::string("https://") + kServerLo;
  auto by_json = fetch("http://sub.past.test/headers", LookupServers{{json + "/dns-query"}, {}});
  ASSERT_TRUE(by_json) << by_json.error().text;
  EXPECT_TRUE(by_json->body.starts_with("Host: sub.past.test\n")) << by_json->body;

  // Every JSON server fails (no URL, a 500, an answer over the cap, a
  // refused port, a host that is no address), and so does the first plain
  // resolver; the second sends a wrong-id answer pointing elsewhere first.
  LookupServers failing{{"not a url", json + "/fail", json + "/huge-dns", "https://10.201.1.2:1/dns-query",
                         "https://dns.past.test/dns-query"},
                        {plain(kServer, 5353), plain(kServer, 53)}};
  auto by_plain = fetch("http://plain.past.test/whoami", failing);
  ASSERT_TRUE(by_plain) << by_plain.error().text;
  EXPECT_EQ(by_plain->body, kServer);
}

TEST_F(PastTunnelNetns, NoServerGivesAnAddress) {
  const std::string json = std::string("https://") + kServerLo;
  auto fetched = fetch("http://nowhere.past.test/ok",
                       LookupServers{{json + "/dns-query", json + "/fail"}, {plain(kServer, 53)}});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), PastTunnelFailure::failed("lookup past the tunnel: no address", Kind::dns));
  EXPECT_EQ(failure_from_past_zavira(fetched.error()).kind, Kind::dns);
}

TEST_F(PastTunnelNetns, Redirects) {
  struct Case {
    std::string url;
    std::optional<std::string> refusal;  // none: "ok" is fetched
  };
  const Case cases[] = {
      {http("/redirect/10"), std::nullopt},
      {http("/redirect/11"), "request: too many redirects"},
      {http("/to?u=" + https("/ok")), std::nullopt},
      {https("/to?u=" + http("/ok")), "request: a redirect from https to http is refused"},
  };
  for (const auto& c : cases) {
    auto fetched = fetch(c.url);
    if (!c.refusal) {
      ASSERT_TRUE(fetched) << c.url << ": " << fetched.error().text;
      EXPECT_EQ(fetched->body, "ok");
    } else {
      ASSERT_FALSE(fetched) << c.url;
      EXPECT_EQ(fetched.error(), PastTunnelFailure::failed(*c.refusal)) << c.url;
    }
  }
  // Without Location a redirect status is final.
  auto no_location = fetch(http("/status/302"));
  ASSERT_FALSE(no_location);
  const auto failure = failure_from_past_zavira(no_location.error());
  EXPECT_EQ(failure.error, WgError::SubscriptionHttpStatus(302));
  EXPECT_EQ(failure.kind, Kind::http);
  EXPECT_EQ(failure.status, 302);
}

TEST_F(PastTunnelNetns, BodyCap) {
  auto at_cap = fetch(http("/size/5242880"));
  ASSERT_TRUE(at_cap) << at_cap.error().text;
  EXPECT_EQ(at_cap->body.size(), kBodyCap);
  // Announced, and found while reading.
  for (const char* path : {"/size/5242881", "/chunked/5242881"}) {
    auto over = fetch(http(path));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error(), PastTunnelFailure::failed("body too large (more than 5242880 bytes)")) << path;
  }
}

TEST_F(PastTunnelNetns, ConnectFailures) {
  const OutboundBinding binding{v4("10.201.1.1")};
  const auto to = [](const char* ip, std::uint16_t port) { return boost::asio::ip::tcp::endpoint(v4(ip), port); };

  auto silent = in_client(connect_with_limit(binding, to(kBlackHole, 80), 300ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), PastTunnelFailure::failed("connect: no answer within 300ms", Kind::timeout));

  // The first address never answers, the second does.
  PastTunnelLimits quick;
  quick.connect = 300ms;
  auto second = fetch("http://two.past.test/whoami",
                      LookupServers{{std::string("https://") + kServerLo + "/dns-query"}, {}}, quick);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, kServer);

  auto refused = fetch(http(":81/ok"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("connect: ")) << refused.error().text;
  EXPECT_EQ(refused.error().kind, Kind::refused);

  // A binding the machine does not have.
  auto foreign = in_client(connect_bound_tcp(OutboundBinding{v4("192.0.2.1")}, to(kServer, 80)));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().text.starts_with("connect: ")) << foreign.error().text;
}

TEST_F(PastTunnelNetns, CertificateForAnotherNameAndTheWholeCallLimit) {
  auto other = fetch(std::string("https://") + kServer + ":8444/ok");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), PastTunnelFailure::failed("TLS: the certificate is not valid for this host", Kind::tls));

  auto silent = in_client(fetch_past_zavira_with_limit(http("/silent"), kHeaders, OutboundBinding{v4("10.201.1.1")},
                                                       LookupServers{}, lab_->tls, 300ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), PastTunnelFailure::failed("past the tunnel: no answer within 300ms", Kind::timeout));
}

}  // namespace
}  // namespace vexo::core::subscription
