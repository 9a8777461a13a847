// Resumption and 0-RTT of the browser hello against the QUIC layer's own
// listener with GnuTLS issuing tickets: the second connection resumes, with
// 0-RTT its first stream reaches the server in early packets, and after the
// server's ticket key changed it does a full handshake and its stream
// still arrives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/quic/quic_tickets.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic::browser {
namespace {

namespace asio = boost::asio;
using namespace quic::test_support;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Whether a datagram carries a 0-RTT packet (long header type 1; the
// type bits are not under header protection).
bool carries_0rtt(std::span<const std::uint8_t> d) {
  const auto varint = [&](std::size_t& at) -> std::optional<std::uint64_t> {
    if (at >= d.size()) return std::nullopt;
    const std::size_t n = std::size_t{1} << (d[at] >> 6);
    if (at + n > d.size()) return std::nullopt;
    std::uint64_t v = d[at] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = v << 8 | d[at + i];
    at += n;
    return v;
  };
  std::size_t at = 0;
  while (at + 6 < d.size() && (d[at] & 0x80)) {
    const int type = (d[at] >> 4) & 3;
    if (type == 1) return true;
    std::size_t p = at + 5;
    p += 1 + d[p];  // destination id
    if (p >= d.size()) return false;
    p += 1 + d[p];  // source id
    if (type == 0) {
      auto token = varint(p);
      if (!token) return false;
      p += *token;
    }
    auto length = varint(p);
    if (!length) return false;
    at = p + *length;
  }
  return false;
}

// Holds what the client sends until its first 0-RTT packet, then lets it
// all go in order: the server sees the early stream before it can have
// answered (on one io_context it might otherwise finish the handshake
// first, and the data would rightly go in 1-RTT).
class HeldUntil0RttSocket final : public ForwardingSocket {
 public:
  using ForwardingSocket::ForwardingSocket;
  IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    if (released_) return inner_->send_to(to, data);
    held_.emplace_back(to, Bytes(data.begin(), data.end()));
    if (carries_0rtt(data)) {
      released_ = true;
      for (const auto& [where, datagram] : held_) (void)inner_->send_to(where, datagram);
      held_.clear();
    }
    return {};
  }

 private:
  bool released_ = false;
  std::vector<std::pair<UdpEndpoint, Bytes>> held_;
};

class BrowserQuicResumptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certificates() == nullptr || !test_roots()) GTEST_SKIP() << "openssl could not make the test certificates";
    auto tickets = GnutlsServerTickets::make();
    ASSERT_TRUE(tickets) << tickets.error().message();
    tickets_ = std::move(*tickets);
    QuicListenerConfig config = listener_config();
    auto tls = make_gnutls_server_tls(engine::test_support::read_text(certificates()->cert),
                                      engine::test_support::read_text(certificates()->key), tickets_);
    ASSERT_TRUE(tls);
    config.tls = std::move(*tls);
    listener_ = listen(io_, std::move(config));
    ASSERT_TRUE(listener_);
    server_ = listener_->local_endpoints().front();
  }

  QuicClientConfig client(std::shared_ptr<QuicTicketStore> store, bool early_data) const {
    BrowserQuicTlsOptions tls;
    tls.roots = test_roots();
    QuicClientConfig config = client_config();
    config.tls = make_browser_quic_tls(std::move(tls));
    config.transport.max_datagram_frame_size = kBrowserMaxDatagramFrameSize;
    config.tickets = std::move(store);
    config.early_data = early_data;
    return config;
  }

  void go(asio::awaitable<void> task) { run_to_end(io_, std::move(task)); }

  asio::io_context io_;
  std::shared_ptr<GnutlsServerTickets> tickets_;
  std::unique_ptr<QuicListener> listener_;
  UdpEndpoint server_;
};

TEST_F(BrowserQuicResumptionTest, TheSecondConnectionResumesAndSendsItsFirstStreamIn0Rtt) {
  struct Case {
    const char* what;
    bool early_data;
    bool rotate_key;  // the server can no longer read the ticket
    bool resumed;
    bool early_accepted;
  };
  const Case cases[] = {
      {"resumed", false, false, true, false},
      {"resumed with 0-RTT", true, false, true, true},
      {"ticket refused", true, true, false, false},
  };
  go([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto store = std::make_shared<QuicTicketStore>();
      const std::string key = QuicTicketStore::key_of("localhost", server_.port());

      auto first = co_await QuicConnection::connect(loopback_socket(io_), server_, client(store, c.early_data));
      CO_ASSERT_TRUE(first.has_value());
      auto first_served = co_await listener_->accept();
      CO_ASSERT_TRUE(first_served.has_value());
      EXPECT_FALSE((*first)->stats().resumed);
      asio::co_spawn(io_, echo_connection(*first_served), asio::detached);
      {
        // The server's ticket comes right after its handshake, before any
        // answer on a stream.
        auto stream = co_await (*first)->open_bidi_stream();
        CO_ASSERT_TRUE(stream.has_value());
        const Bytes hello = text_bytes("first connection");
        auto step1 = co_await (*stream)->write(hello);
        CO_ASSERT_TRUE(step1.has_value());
        auto step2 = co_await (*stream)->shutdown();
        CO_ASSERT_TRUE(step2.has_value());
        auto back = co_await read_all(**stream);
        CO_ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, hello);
      }
      EXPECT_GE(store->count(key), 1u);
      (*first)->close(0, "done");
      if (c.rotate_key) {
        const bool rotated = tickets_->rotate().has_value();
        CO_ASSERT_TRUE(rotated);
      }

      // Without 0-RTT connect() waits for the handshake: nothing is held.
      DatagramSocketPtr socket = loopback_socket(io_);
      if (c.early_data) socket = std::make_unique<HeldUntil0RttSocket>(std::move(socket));
      auto second = co_await QuicConnection::connect(std::move(socket), server_, client(store, c.early_data));
      CO_ASSERT_TRUE(second.has_value());
      auto& conn = **second;
      EXPECT_EQ(conn.handed_out_early(), c.early_data);
      auto stream = co_await conn.open_bidi_stream();
      CO_ASSERT_TRUE(stream.has_value());
      const Bytes request = text_bytes("second connection");
      auto step3 = co_await (*stream)->write(request);
      CO_ASSERT_TRUE(step3.has_value());
      auto step4 = co_await (*stream)->shutdown();
      CO_ASSERT_TRUE(step4.has_value());

      auto served = co_await listener_->accept();
      CO_ASSERT_TRUE(served.has_value());
      auto incoming = co_await (*served)->accept_bidi_stream();
      CO_ASSERT_TRUE(incoming.has_value());
      auto got = co_await read_all(**incoming);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, request);
      const QuicStats server_saw = (*served)->stats();
      EXPECT_EQ(server_saw.resumed, c.resumed);
      EXPECT_EQ(server_saw.early_data_accepted, c.early_accepted);
      if (c.early_accepted) {
        EXPECT_EQ(server_saw.early_bytes_received, request.size());
      } else {
        EXPECT_EQ(server_saw.early_bytes_received, 0u);
      }
      const Bytes reply = text_bytes("answer");
      auto step5 = co_await (*incoming)->write(reply);
      CO_ASSERT_TRUE(step5.has_value());
      auto step6 = co_await (*incoming)->shutdown();
      CO_ASSERT_TRUE(step6.has_value());
      auto answer = co_await read_all(**stream);
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, reply);

      co_await conn.established();
      EXPECT_EQ(conn.stats().resumed, c.resumed);
      EXPECT_EQ(conn.stats().early_data_accepted, c.early_accepted);
      // A full handshake checked the certificate; a resumed one had none.
      EXPECT_EQ(conn.peer_certificates().empty(), c.resumed);
      conn.close(0, "done");
      (*served)->close(0, "done");
    }
  }());
}

}  // namespace
}  // namespace vexo::engine::quic::browser
