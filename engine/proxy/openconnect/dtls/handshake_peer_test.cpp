// The PSK handshake against `openssl s_server` on loopback: a second PSK
// peer, one that answers the first hello with a HelloVerifyRequest.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/proxy/openconnect/dtls/handshake.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::openconnect::dtls {
namespace dtls_handshake_peer_test {  // file-own: unity builds batch files

namespace ts = vexo::engine::test_support;
using Bytes = std::vector<std::uint8_t>;

// A connected UDP socket to the peer; reads wait at most a second so a
// lost datagram leads to a resend, as the channel's timer would.
struct PeerSocket {
  int fd = -1;
  explicit PeerSocket(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto sa = ts::loopback_address(port);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PeerSocket() { ::close(fd); }
  void send(const Bytes& datagram) const { (void)::send(fd, datagram.data(), datagram.size(), 0); }
  std::optional<Bytes> receive() const {
    Bytes buffer(65536);
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
};

bool peer_sent_hello_verify(const Bytes& datagram) {
  // One handshake record at epoch 0 whose first fragment is type 3.
  return datagram.size() > 13 && datagram[0] == 22 && datagram[13] == kHsHelloVerifyRequest;
}

TEST(DtlsHandshakePeer, PskHandshakeWithOpensslServer) {
  auto openssl = ts::require_program("openssl", "openssl");
  if (!openssl) GTEST_SKIP() << openssl.error();
  struct Case {
    const char* cipher;
    std::uint16_t suite;
  };
  for (const Case c : {Case{"PSK-AES128-GCM-SHA256", 0x00A8}, Case{"PSK-AES256-GCM-SHA384", 0x00A9}}) {
    SCOPED_TRACE(c.cipher);
    ts::ScratchDir dir("dtls-peer");
    const std::uint16_t port = ts::free_loopback_port(SOCK_DGRAM);
    const Bytes psk(32, 0x5A);
    std::string psk_hex;
    for (int i = 0; i < 32; ++i) psk_hex += "5a";
    ts::PeerProcess server("s_server", dir.path());
    // s_server ends its DTLS connection when its input ends: the shell
    // keeps a pipe open before it (every word here is the test's own).
    const std::string command = "tail -f /dev/null | exec '" + *openssl +
                                "' s_server -dtls1_2 -listen -accept 127.0.0.1:" + std::to_string(port) +
                                " -nocert -psk " + psk_hex + " -psk_identity psk -cipher " + c.cipher + " -naccept 1";
    auto started = server.start({"/bin/sh", "-c", command});
    ASSERT_TRUE(started) << started.error();
    // The server is ready once it says so (probing its port by binding it
    // could take the port from under it).
    for (int i = 0; i < 250 && ts::read_text(dir / "s_server.log").find("ACCEPT") == std::string::npos; ++i)
      ::usleep(20000);
    ASSERT_NE(ts::read_text(dir / "s_server.log").find("ACCEPT"), std::string::npos)
        << ts::read_text(dir / "s_server.log");

    Random client_random;
    client_random.fill(0x21);
    auto made = DtlsHandshake::create(DtlsModePsk{{1, 2, 3, 4, 5, 6, 7, 8}}, psk, client_random);
    ASSERT_TRUE(made) << made.error().text;
    auto& hs = *made;
    PeerSocket socket(port);
    bool verify_seen = false;
    std::optional<DtlsSession> session;
    for (int round = 0; round < 12 && !session; ++round) {
      socket.send(*hs.flight());
      while (auto datagram = socket.receive()) {
        verify_seen = verify_seen || peer_sent_hello_verify(*datagram);
        auto step = hs.dtls_handshake(*datagram);
        ASSERT_FALSE(handshake_failed(step)) << step << "\n" << ts::read_text(dir / "s_server.log");
        if (auto* done = std::get_if<HandshakeDone>(&step)) {
          session.emplace(std::move(done->session));
          break;
        }
        if (std::holds_alternative<HandshakeFlightChanged>(step)) socket.send(*hs.flight());
      }
    }
    ASSERT_TRUE(session) << ts::read_text(dir / "s_server.log");
    EXPECT_TRUE(verify_seen);
    EXPECT_EQ(session->suite->id, c.suite);

    // Application data reaches the server, which prints it; our close
    // notify, sealed after it, is answered by the server's own.
    Bytes out;
    const std::string line = "hello over dtls\n";
    ASSERT_TRUE(seal_app_data(*session, '>', Bytes(line.begin(), line.end()), out));
    socket.send(out);
    for (int i = 0; i < 250 && ts::read_text(dir / "s_server.log").find(">hello over dtls") == std::string::npos; ++i)
      ::usleep(20000);
    EXPECT_NE(ts::read_text(dir / "s_server.log").find(">hello over dtls"), std::string::npos);
    Bytes close;
    ASSERT_TRUE(seal_record(session->write, 21, kDtls12Version, session->write_sequence++, Bytes{1, 0}, close));
    socket.send(close);
    std::optional<std::uint8_t> alert;
    for (int i = 0; i < 5 && !alert; ++i) {
      auto datagram = socket.receive();
      if (datagram) alert = open_datagram(*session, *datagram).alert;
    }
    EXPECT_EQ(alert, std::optional<std::uint8_t>(0));
  }
}

}  // namespace dtls_handshake_peer_test
}  // namespace vexo::engine::proxy::openconnect::dtls

namespace vexo::engine::proxy::openconnect::dtls {
namespace dtls_handshake_peer_test {  // file-own: unity builds batch files

// A TLS 1.2 PSK pair over memory BIOs: the exporter needs a finished session.
unsigned int export_test_client_psk(SSL*, const char*, char* identity, unsigned int max_identity, unsigned char* psk,
                                    unsigned int max_psk) {
  std::snprintf(identity, max_identity, "psk");
  std::memset(psk, 0x7E, 16 <= max_psk ? 16 : 0);
  return 16;
}
unsigned int export_test_server_psk(SSL*, const char*, unsigned char* psk, unsigned int max_psk) {
  std::memset(psk, 0x7E, 16 <= max_psk ? 16 : 0);
  return 16;
}

TEST(DtlsHandshakePeer, ExportedPskMatchesTheGatewaySide) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  for (auto* ctx : {client_ctx, server_ctx}) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
  }
  SSL_CTX_set_psk_client_callback(client_ctx, export_test_client_psk);
  SSL_CTX_set_psk_server_callback(server_ctx, export_test_server_psk);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);

  // Before the handshake there is nothing to export.
  auto early = export_dtls_psk(client);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().rfind("the TLS session cannot export the DTLS key: ", 0), 0u) << early.error();
  EXPECT_EQ(export_dtls_psk(nullptr).error().rfind("the TLS session cannot export the DTLS key: ", 0), 0u);

  BIO* to_server = BIO_new(BIO_s_mem());
  BIO* to_client = BIO_new(BIO_s_mem());
  BIO_up_ref(to_server);
  BIO_up_ref(to_client);
  SSL_set_bio(client, to_client, to_server);
  SSL_set_bio(server, to_server, to_client);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  ASSERT_TRUE(SSL_is_init_finished(client) && SSL_is_init_finished(server));

  auto key = export_dtls_psk(client);
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), kExportedPskSize);
  std::array<std::uint8_t, 32> gateway{};
  static constexpr std::string_view kLabel = "EXPORTER-openconnect-psk";
  ASSERT_EQ(
      SSL_export_keying_material(server, gateway.data(), gateway.size(), kLabel.data(), kLabel.size(), nullptr, 0, 0),
      1);
  EXPECT_TRUE(std::equal(gateway.begin(), gateway.end(), key->span().begin()));
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
}

}  // namespace dtls_handshake_peer_test
}  // namespace vexo::engine::proxy::openconnect::dtls
