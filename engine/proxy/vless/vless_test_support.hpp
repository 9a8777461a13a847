#pragma once
// Test support for the VLESS folder (header-only): the test's user ID, a
// stream setup, and a small VLESS server with the Vision flow of our own.
//
// VisionTestServer listens on 127.0.0.1 (port 0), over TLS with a server
// context of the caller's (else plain TCP). Per connection it reads the
// VLESS request (its user ID must be the test's; the destination must be
// a loopback IPv4 address), connects to the destination, answers 00 00 and
// relays both ways with Vision frames: the client's frames are taken
// apart (user ID, padding, the end and direct commands), the target's bytes
// go out in frames of its own (the first padded, the direct command for a
// chunk that starts with 0x17). After the direct command a direction
// passes raw bytes on the TCP connection, past the server's TLS. What each
// connection saw is kept for the test. Everything runs on one strand of
// the given executor.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/proxy/vless/vless_stream.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::proxy::vless {

inline constexpr const char* kUserIdText = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline const UserId kUserId = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                               0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
inline const Bytes kUserIdBytes(kUserId.begin(), kUserId.end());

// A TCP stream to `destination` of outbound "vl", with the test's user ID.
inline VlessStreamSetup test_setup(SocksAddr destination) {
  VlessStreamSetup setup;
  setup.user_id = kUserId;
  setup.destination = std::move(destination);
  setup.outbound_name = "vl";
  return setup;
}

// One read of `s` (a memory stream hands out one write per read); empty at
// its end or on an error.
inline boost::asio::awaitable<Bytes> one_read(stream::ProxyStream& s) {
  Bytes buf(256 * 1024);
  auto n = co_await s.read_some(buf);
  buf.resize(n.value_or(0));
  co_return buf;
}

class VisionTestServer : public std::enable_shared_from_this<VisionTestServer> {
 public:
  struct Seen {
    bool request_ok = false;
    std::string flow;                           // of the request's addons
    std::vector<std::uint8_t> client_commands;  // of the client's frames, in order
    std::vector<std::size_t> client_paddings;
    bool client_direct = false;       // the client sent the direct command
    std::size_t raw_from_client = 0;  // bytes read past the server's TLS
    bool sent_direct = false;
    std::size_t raw_to_client = 0;  // bytes written past the server's TLS
    std::size_t relayed_up = 0;     // content bytes to the target
  };
  using SeenPtr = std::shared_ptr<Seen>;

  // `tls`: a server context (certificate and key); null for plain TCP.
  static std::shared_ptr<VisionTestServer> start(const boost::asio::any_io_executor& executor, SSL_CTX* tls) {
    namespace asio = boost::asio;
    auto self = std::shared_ptr<VisionTestServer>(new VisionTestServer(asio::make_strand(executor), tls));
    self->acceptor_.open(asio::ip::tcp::v4());
    self->acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    self->acceptor_.listen();
    self->port_ = self->acceptor_.local_endpoint().port();
    asio::co_spawn(self->strand_, accept_loop(self), asio::detached);
    return self;
  }

  std::uint16_t port() const { return port_; }
  // Read on the server's strand, or after the context stopped.
  const std::vector<SeenPtr>& connections() const { return seen_; }
  void stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  // The client side of one connection: TLS (when there is a context) or
  // the TCP stream itself, with the raw face of either.
  struct Client {
    stream::ProxyStreamPtr plain;
    std::unique_ptr<transport::TlsStream> tls;
    bool read_raw = false;
    bool write_raw = false;
    Bytes held;  // read and not yet parsed

    boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) {
      if (!tls) co_return co_await plain->read_some(buf);
      if (read_raw) co_return co_await tls->raw_read(buf);
      co_return co_await tls->read_some(buf);
    }
    boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) {
      if (!tls) co_return co_await plain->write(data);
      if (write_raw) co_return co_await tls->raw_write(data);
      co_return co_await tls->write(data);
    }
    boost::asio::awaitable<IoResult<void>> end() {
      if (!tls) co_return co_await plain->shutdown();
      if (write_raw) co_return co_await tls->raw_shutdown();
      co_return co_await tls->shutdown();
    }
    // At least n bytes held; false at the end.
    boost::asio::awaitable<bool> hold(std::size_t n) {
      Bytes buf(16 * 1024);
      while (held.size() < n) {
        auto got = co_await read(buf);
        if (!got || *got == 0) co_return false;
        held.insert(held.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      co_return true;
    }
    Bytes take(std::size_t n) {
      Bytes out(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      return out;
    }
  };
  using ClientPtr = std::shared_ptr<Client>;
  using SocketPtr = std::shared_ptr<Socket>;

  VisionTestServer(boost::asio::any_io_executor strand, SSL_CTX* tls)
      : strand_(std::move(strand)), tls_(tls), acceptor_(strand_) {}

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<VisionTestServer> self) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto seen = std::make_shared<Seen>();
      self->seen_.push_back(seen);
      asio::co_spawn(self->strand_, serve(self, std::move(socket), seen), asio::detached);
    }
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<VisionTestServer> self, Socket socket, SeenPtr seen) {
    namespace asio = boost::asio;
    auto client = std::make_shared<Client>();
    client->plain = std::make_unique<stream::TcpStream>(std::move(socket));
    if (self->tls_ != nullptr) {
      client->tls = std::make_unique<transport::TlsStream>(self->strand_, transport::SslPtr(SSL_new(self->tls_)),
                                                           std::move(client->plain));
      // The client's raw bytes follow its last record once it splices.
      client->tls->read_one_record_at_a_time();
      if (!co_await client->tls->accept()) co_return;
    }
    // version, ID, addons length
    if (!co_await client->hold(18)) co_return;
    const Bytes head = client->take(18);
    if (head[0] != 0 || !std::equal(kUserId.begin(), kUserId.end(), head.begin() + 1)) co_return;
    const std::size_t addons = head[17];
    if (!co_await client->hold(addons + 4)) co_return;
    const Bytes addon_bytes = client->take(addons);
    if (addons >= 2 && addon_bytes[0] == 0x0A) seen->flow.assign(addon_bytes.begin() + 2, addon_bytes.end());
    const Bytes target = client->take(4);  // command, port, address type
    if (target[0] != kCommandTcp || target[3] != 1 || !co_await client->hold(4)) co_return;
    const Bytes address = client->take(4);
    if (address[0] != 127) co_return;  // loopback only
    const asio::ip::tcp::endpoint to(asio::ip::address_v4({address[0], address[1], address[2], address[3]}),
                                     static_cast<std::uint16_t>(target[1] << 8 | target[2]));
    auto upstream = std::make_shared<Socket>(self->strand_);
    auto [cec] = co_await upstream->async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    seen->request_ok = true;
    const Bytes response{0, 0};
    if (!co_await client->write(response)) co_return;
    asio::co_spawn(self->strand_, up(client, upstream, seen), asio::detached);
    co_await down(client, upstream, seen);
  }

  // The client's frames to the target; raw bytes after the direct command.
  static boost::asio::awaitable<void> up(ClientPtr client, SocketPtr target, SeenPtr seen) {
    namespace asio = boost::asio;
    auto send = [&](const Bytes& bytes) -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(*target, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return !ec;
    };
    bool framed = true;
    if (!co_await client->hold(16 + 5)) framed = false;
    if (framed) {
      const Bytes id = client->take(16);
      framed = std::equal(kUserId.begin(), kUserId.end(), id.begin());
    }
    while (framed) {
      if (!co_await client->hold(5)) break;
      const std::size_t content = static_cast<std::size_t>(client->held[1]) << 8 | client->held[2];
      const std::size_t padding = static_cast<std::size_t>(client->held[3]) << 8 | client->held[4];
      if (!co_await client->hold(5 + content + padding)) break;
      const Bytes header = client->take(5);
      const Bytes body = client->take(content);
      client->take(padding);
      seen->client_commands.push_back(header[0]);
      seen->client_paddings.push_back(padding);
      seen->relayed_up += body.size();
      if (!co_await send(body)) co_return;
      if (header[0] == 1 || header[0] == 2) {
        framed = false;
        if (header[0] == 2 && client->tls) {
          // The client writes past its TLS from here: what TLS still holds
          // first, then the TCP connection itself.
          seen->client_direct = true;
          Bytes rest = client->tls->take_buffered();
          client->held.insert(client->held.end(), rest.begin(), rest.end());
          seen->raw_from_client += rest.size();
          client->read_raw = true;
        }
        seen->client_direct = seen->client_direct || header[0] == 2;
        if (!client->held.empty()) {
          const Bytes left = client->take(client->held.size());
          if (!co_await send(left)) co_return;
        }
      }
    }
    Bytes buf(16 * 1024);
    for (;;) {
      auto got = co_await client->read(buf);
      if (!got || *got == 0) break;
      if (client->read_raw) seen->raw_from_client += *got;
      const Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      if (!co_await send(chunk)) co_return;
    }
    boost::system::error_code ignored;
    target->shutdown(Socket::shutdown_send, ignored);
  }

  // The target's bytes to the client, in frames until one goes direct.
  static boost::asio::awaitable<void> down(ClientPtr client, SocketPtr target, SeenPtr seen) {
    namespace asio = boost::asio;
    Bytes buf(16 * 1024);
    bool first = true;
    bool framed = true;
    for (;;) {
      auto [ec, n] = co_await target->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      const std::span<const std::uint8_t> chunk(buf.data(), n);
      if (!framed) {
        if (client->tls) seen->raw_to_client += n;
        if (!co_await client->write(chunk)) co_return;
        continue;
      }
      Bytes frame;
      std::uint16_t padding = 0;
      if (first) {
        frame.insert(frame.end(), kUserId.begin(), kUserId.end());
        padding = static_cast<std::uint16_t>(1 + (n * 31) % 256);
        first = false;
      }
      const bool direct = chunk.front() == 0x17;
      append_vision_frame(frame, direct ? VisionCommand::Direct : VisionCommand::Continue, chunk, padding);
      if (!co_await client->write(frame)) co_return;
      if (direct) {
        framed = false;
        seen->sent_direct = true;
        client->write_raw = true;
      }
    }
    (void)co_await client->end();
  }

  boost::asio::any_io_executor strand_;
  SSL_CTX* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<SeenPtr> seen_;
};

}  // namespace vexo::engine::proxy::vless
