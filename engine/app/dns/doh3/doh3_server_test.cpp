/*
 * Runs the real server on a loopback port and talks to it with an HTTP/3 client, so each test
 * crosses QUIC, TLS, HTTP/3 and the DNS codec together. The fixture starts the server on a thread
 * of its own, while the test body drives the client and reads what the handler recorded under a
 * mutex. The tests cover answered and refused requests, malformed datagrams, the limits, and
 * closing. A last test needs no running server: it offers identities that GnuTLS must refuse.
 */
#include "engine/app/dns/doh3/doh3_server.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding/base64.hpp"
#include "engine/app/dns/doh3/doh3_limits.hpp"
#include "engine/app/dns/doh3/doh3_test_client.hpp"
#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::Doh3TestClient;
using proxy::transport::testing::cert_der;
using Pki = proxy::transport::testing::TestPki;

// With a null output pointer the encoder allocates the buffer itself. It is copied into Bytes and
// then has to go back through OPENSSL_free.
Bytes key_pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

// Built once and shared by the tests, so the server's certificate and the CA given to the client
// come from the same set.
const Pki& pki() {
  static const Pki instance;
  return instance;
}

// The chain holds just the server's own certificate. The client gets the CA separately, as its
// trust anchor.
DnsServerIdentity identity() { return {{cert_der(pki().server.get())}, key_pkcs8_der(pki().server_key.get())}; }

// The name must parse and the query must encode, as both results are used unchecked.
Bytes query_wire(std::uint16_t id, std::string_view name) {
  DnsMessage query;
  query.header.id = id;
  query.header.rd = true;
  query.questions.push_back({*DnsName::parse(name), rtype::A, rclass::IN});
  return *encode_dns_message(query);
}

// What the handler saw.
struct Seen {
  std::mutex mutex;
  std::vector<DnsServerRequest> requests;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// Answers "none.test." with nothing and every other A question with
// 192.0.2.1.
asio::awaitable<std::optional<DnsMessage>> answer(Seen* seen, DnsServerRequest request) {
  {
    std::lock_guard lock(seen->mutex);
    seen->requests.push_back(request);
  }
  if (request.message.questions.empty() || request.message.questions[0].name.to_string() == "none.test.") {
    co_return std::nullopt;
  }
  DnsMessage reply;
  // Copying the header keeps the query's ID, which expect_answer compares; only the response bit
  // is changed.
  reply.header = request.message.header;
  reply.header.qr = true;
  reply.questions = request.message.questions;
  reply.answers.push_back(
      DnsRecord::make_a(request.message.questions[0].name, 60, asio::ip::make_address_v4("192.0.2.1")));
  co_return reply;
}

// The server on 127.0.0.1, served by an io_context on a thread of its own.
class Doh3ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, read back before the socket is moved away. The
  // coroutine is spawned before the thread starts, because run() returns at once when it has no
  // work.
  void start(std::optional<std::string> hostname = "test.vexo.local", Doh3Limits limits = {}) {
    udp::socket socket(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = socket.local_endpoint().port();
    auto server = make_doh3_server(
        std::move(socket), identity(), std::move(hostname),
        [this](DnsServerRequest r) { return answer(&seen_, std::move(r)); }, limits);
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // close() comes first: the thread ends only when run() has nothing left to do. A test that
  // joined the thread itself is covered by the joinable check.
  void TearDown() override {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }

  // A request that passes the checks as it stands. Tests change one field at a time to see that
  // field refused.
  static Doh3TestClient::Headers post_head(std::string authority = "test.vexo.local") {
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", std::move(authority)},
            {":path", "/dns-query"},
            {"content-type", "application/dns-message"},
            {"accept", "application/dns-message"}};
  }

  static void expect_answer(const Doh3TestClient::Response& response, std::uint16_t id) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/dns-message");
    const auto message = decode_dns_message(response.body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header.id, id);
    EXPECT_TRUE(message->header.qr);
    ASSERT_EQ(message->answers.size(), 1u);
    EXPECT_EQ(message->answers[0].a(), asio::ip::make_address_v4("192.0.2.1"));
  }

  // One POST query on `client`'s connection, answered.
  static void expect_answered(Doh3TestClient& client, std::uint16_t id) {
    const auto stream = client.submit(post_head(), query_wire(id, "example.org"));
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(client.wait_all());
    expect_answer(client.response(stream), id);
  }

  Bytes ca() const { return cert_der(pki().ca.get()); }

  // Declared first and so destroyed last, after the server whose socket belongs to it.
  asio::io_context io_;
  std::uint16_t port_ = 0;
  Seen seen_;
  Doh3ServerPtr server_;
  std::future<std::expected<void, std::string>> served_;
  std::thread thread_;
};

TEST_F(Doh3ServerTest, PostQueryIsAnsweredThroughTheHandler) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  // The authority names port 443 while the configured hostname has none; the request must still be
  // accepted.
  const auto id = client.submit(post_head("test.vexo.local:443"), query_wire(0x1234, "example.org"));
  ASSERT_TRUE(client.wait_all());
  expect_answer(client.response(id), 0x1234);
  std::lock_guard lock(seen_.mutex);
  ASSERT_EQ(seen_.requests.size(), 1u);
  EXPECT_EQ(seen_.requests[0].transport, DnsTransport::H3);
  EXPECT_EQ(seen_.requests[0].client.ip, asio::ip::make_address("127.0.0.1"));
  // The port proves that the handler is told the client's real address and not the server's own.
  EXPECT_EQ(seen_.requests[0].client.port, client.local_port());
}

TEST_F(Doh3ServerTest, GetQueryAndTwoRequestsShareOneConnection) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  const auto wire = query_wire(7, "get.example");
  // The query string takes the URL-safe alphabet without padding, so no character of it needs
  // escaping.
  const std::string path = "/dns-query?dns=" + encoding::base64_encode(wire, encoding::Base64Alphabet::UrlSafe, false);
  const auto get = client.submit({{":method", "GET"},
                                  {":scheme", "https"},
                                  {":authority", "TEST.vexo.local"},
                                  {":path", path},
                                  {"accept", "text/html, application/*;q=0.5"}});
  // Submitted before the first answer is awaited, so both requests are open on the connection
  // together. The IDs 7 and 8 would show answers that got swapped.
  const auto post = client.submit(post_head(), query_wire(8, "post.example"));
  ASSERT_TRUE(client.wait_all());
  expect_answer(client.response(get), 7);
  expect_answer(client.response(post), 8);
  EXPECT_EQ(seen_.count(), 2u);
}

TEST_F(Doh3ServerTest, RefusedRequestsNeverReachTheHandler) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  // One changed field per case, so the status can only come from the check on that field.
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong path", ":path", "/other", 404},    {"other host", ":authority", "other.example", 421},
      {"plain http", ":scheme", "http", 400},    {"text body", "content-type", "text/plain", 415},
      {"html only", "accept", "text/html", 406}, {"other method", ":method", "PUT", 405},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    auto head = post_head();
    for (auto& [name, value] : head) {
      if (name == c.name) value = c.value;
    }
    ids.push_back(client.submit(head, query_wire(1, "example.org")));
  }
  // Not a DNS message, though the request is well formed.
  const auto garbage = client.submit(post_head(), Bytes{1, 2, 3});
  ASSERT_TRUE(client.wait_all());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(client.response(ids[i]).status, cases[i].status) << cases[i].what;
    EXPECT_TRUE(client.response(ids[i]).body.empty()) << cases[i].what;
  }
  EXPECT_EQ(client.response(garbage).status, 400);
  // Seven requests were sent and answered, and none of them got as far as the handler.
  EXPECT_EQ(seen_.count(), 0u);
}

TEST_F(Doh3ServerTest, AnyAuthorityWithoutHostname) {
  // Without a configured name an address with a port will do as authority, though the same request
  // would be refused under a hostname.
  start(std::nullopt);
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  const auto id = client.submit(post_head("192.0.2.55:8443"), query_wire(3, "example.org"));
  ASSERT_TRUE(client.wait_all());
  expect_answer(client.response(id), 3);
}

TEST_F(Doh3ServerTest, HandlerWithoutAnswerGivesServerError) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  const auto id = client.submit(post_head(), query_wire(9, "none.test"));
  ASSERT_TRUE(client.wait_all());
  EXPECT_EQ(client.response(id).status, 500);
  EXPECT_TRUE(client.response(id).body.empty());
  // The count separates this 500 from a refusal: the handler was asked and had nothing to give.
  EXPECT_EQ(seen_.count(), 1u);
}

TEST_F(Doh3ServerTest, OversizedBodyIsRefusedByItsBound) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  // Crosses the bound by 100 bytes, so the refusal comes while the body is arriving and its
  // content is never decoded.
  const auto id = client.submit(post_head(), Bytes(doh::kMaxDnsMessage + 100, 0));
  ASSERT_TRUE(client.wait_all());
  EXPECT_EQ(client.response(id).status, 413);
  // The connection still serves.
  expect_answered(client, 5);
  // Only the later, well-formed query was counted.
  EXPECT_EQ(seen_.count(), 1u);
}

TEST_F(Doh3ServerTest, MalformedDatagramsAreDropped) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  Doh3TestClient::send_raw(port_, {});
  Doh3TestClient::send_raw(port_, {0xc0});
  Doh3TestClient::send_raw(port_, {0xc0, 0, 0, 0, 1, 0x20});  // a DCID length past the end
  // Full size for a client's first packet, so it is not turned away merely for being short.
  Bytes initial(1200, 0xab);
  initial[0] = 0xc3;  // a long-header Initial whose content is noise
  initial[1] = initial[2] = initial[3] = 0;
  initial[4] = 1;
  initial[5] = 8;
  Doh3TestClient::send_raw(port_, initial);
  Bytes other_version = initial;
  other_version[4] = 0x2a;  // a version we do not speak
  Doh3TestClient::send_raw(port_, other_version);
  Doh3TestClient::send_raw(port_, Bytes(40, 0x41));  // a short header of no connection
  // Short headers naming the live connection, from elsewhere, that do not
  // decrypt.
  const Bytes cid = client.server_cid();
  // The smallest size is a header with nothing behind it; the others carry content that fails
  // decryption. They name a live connection, so the listener passes them on and the connection
  // itself has to drop them.
  for (const std::size_t size : {cid.size() + 1, std::size_t{64}, std::size_t{1300}}) {
    Bytes forged(size, 0x5a);
    // The top bit is clear, which marks a short header, and the connection ID follows directly
    // after this byte.
    forged[0] = 0x40;
    std::copy(cid.begin(), cid.end(), forged.begin() + 1);
    Doh3TestClient::send_raw(port_, forged);
  }

  expect_answered(client, 11);
  std::lock_guard lock(seen_.mutex);
  ASSERT_EQ(seen_.requests.size(), 1u);
  // The forged packets came from another port. The request still shows the client's own, so they
  // did not move the connection to their address.
  EXPECT_EQ(seen_.requests[0].client.port, client.local_port());
}

TEST_F(Doh3ServerTest, ConnectionsBeyondTheCapAreNotOpened) {
  Doh3Limits limits;
  limits.max_connections = 1;
  start("test.vexo.local", limits);
  Doh3TestClient first(port_, ca());
  ASSERT_TRUE(first.connect());
  Doh3TestClient second(port_, ca());
  // The server sends no refusal, so the attempt can only run out of time. The wait is kept short
  // for that reason.
  EXPECT_FALSE(second.connect(std::chrono::milliseconds(400)));
  expect_answered(first, 12);
}

TEST_F(Doh3ServerTest, AnIdleConnectionGivesUpItsPlace) {
  Doh3Limits limits;
  limits.max_connections = 1;
  // The pause of 500 ms below is well past this timeout. The second client gets in only if the
  // expired connection has really left the listener's map, as the cap is 1.
  limits.idle_timeout = std::chrono::milliseconds(200);
  start("test.vexo.local", limits);
  Doh3TestClient first(port_, ca());
  ASSERT_TRUE(first.connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Doh3TestClient second(port_, ca());
  ASSERT_TRUE(second.connect());
  expect_answered(second, 13);
}

TEST_F(Doh3ServerTest, FinishedRequestsMakeRoomForMoreStreams) {
  Doh3Limits limits;
  // Six requests follow one another on a connection that allows two streams. They pass only if
  // each finished stream raises the client's allowance; otherwise the third would find no stream
  // to open.
  limits.max_streams = 2;
  start("test.vexo.local", limits);
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  for (std::uint16_t id = 20; id < 26; ++id) expect_answered(client, id);
}

TEST_F(Doh3ServerTest, WrongServerNameFailsTheClientsCheck) {
  start();
  // The CA is the right one, so the name is the only thing the client can object to. The handshake
  // fails on the client's side and no request is sent.
  Doh3TestClient client(port_, ca(), "other.vexo.local");
  EXPECT_FALSE(client.connect(std::chrono::milliseconds(1000)));
  EXPECT_EQ(seen_.count(), 0u);
}

TEST_F(Doh3ServerTest, CloseEndsServeAndFreesThePort) {
  start();
  Doh3TestClient client(port_, ca());
  ASSERT_TRUE(client.connect());
  server_->close();
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Closing on purpose is reported as success, not as the error of the receive it interrupted.
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_TRUE(client.wait_closed(std::chrono::milliseconds(1000)));
  // Once run() has returned, no work on that thread can still hold the socket, so the port can be
  // checked. TearDown then finds nothing to join.
  thread_.join();
  EXPECT_FALSE(test_support::udp_port_bound(port_));
}

TEST(Doh3ServerIdentity, RefusedByGnuTls) {
  asio::io_context io;
  // A second key set, whose server key is well formed but belongs to a different certificate. That
  // case reaches the check that key and certificate match, which the malformed ones do not.
  const Pki other;
  struct Case {
    const char* what;
    DnsServerIdentity identity;
  };
  const std::vector<Case> cases = {
      {"no chain", {{}, key_pkcs8_der(pki().server_key.get())}},
      {"chain not DER", {{Bytes{1, 2, 3}}, key_pkcs8_der(pki().server_key.get())}},
      {"key not DER", {{cert_der(pki().server.get())}, Bytes{4, 5, 6}}},
      {"key of another certificate", {{cert_der(pki().server.get())}, key_pkcs8_der(other.server_key.get())}},
  };
  for (const auto& c : cases) {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The refusal comes from the factory itself, so the io_context never has to run and the
    // handler is never called.
    const auto server = make_doh3_server(
        std::move(socket), c.identity, std::nullopt,
        [](DnsServerRequest) -> asio::awaitable<std::optional<DnsMessage>> { co_return std::nullopt; });
    EXPECT_FALSE(server) << c.what;
  }
}

}  // namespace
}  // namespace vexo::engine::dns
