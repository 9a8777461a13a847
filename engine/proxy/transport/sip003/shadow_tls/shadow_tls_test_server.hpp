#pragma once
// Test support: a shadow-tls version 3 server of our own, as small as the
// tests allow, on the test's io_context. It checks the tag in the client's
// ClientHello session id, relays the handshake to a handshake server (an
// `openssl s_server` on loopback), tags and scrambles the application-data
// records that server sends, and takes the first client record that carries
// the client's data tag as the switch: from then on it speaks the data
// phase to a data server (an echo). Also the server-side record builders
// the stream tests use.

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls::test_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void put_header(Bytes& out, std::uint8_t type, std::size_t length) {
  out.insert(out.end(), {type, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
}

// A data-phase record: `payload` tagged with the chained `hmac`.
inline Bytes data_record(Hmac& hmac, std::span<const std::uint8_t> payload) {
  Bytes out;
  put_header(out, 0x17, payload.size() + kTagSize);
  hmac.update(payload);
  const Tag tag = hmac.tag();
  hmac.update(tag);
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// SHA-256 over the password and the server random.
inline std::array<std::uint8_t, 32> scramble_key(std::string_view password, const ServerRandom& random) {
  std::array<std::uint8_t, 32> key{};
  Bytes input(password.begin(), password.end());
  input.insert(input.end(), random.begin(), random.end());
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), key.data(), &length, EVP_sha256(), nullptr);
  return key;
}

// A handshake server's application-data record as the shadow-tls server
// hands it on: the payload scrambled with `key`, then tagged with the
// running (unchained) handshake `hmac`.
inline Bytes handshake_record(Hmac& hmac, const std::array<std::uint8_t, 32>& key,
                              std::span<const std::uint8_t> payload) {
  Bytes scrambled(payload.begin(), payload.end());
  for (std::size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= key[i % key.size()];
  hmac.update(scrambled);
  const Tag tag = hmac.tag();
  Bytes out;
  put_header(out, 0x17, scrambled.size() + kTagSize);
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), scrambled.begin(), scrambled.end());
  return out;
}

// Whether a ClientHello handshake message carries the tag of `password`
// in the last 4 bytes of its session id.
inline bool hello_tag_ok(std::span<const std::uint8_t> hello, std::string_view password) {
  if (hello.size() < 71 || hello[38] != 32) return false;
  Hmac hmac(bytes_of(password));
  hmac.update(hello.first(39));
  hmac.update(hello.subspan(39, 28));
  const std::uint8_t zeros[4] = {};
  hmac.update(zeros);
  hmac.update(hello.subspan(71));
  const Tag tag = hmac.tag();
  return std::equal(tag.begin(), tag.end(), hello.begin() + 67);
}

struct ServerOptions {
  std::string password;
  std::uint16_t handshake_port = 0;
  std::uint16_t data_port = 0;
  // The first data record to the client gets a wrong tag.
  bool tamper = false;
};

// What the server saw, over all its connections.
struct Seen {
  int hellos = 0;
  int tagged_hellos = 0;
  int switches = 0;         // connections that reached the data phase
  int refused_records = 0;  // client data records with a wrong tag
};

class ShadowTlsTestServer {
 public:
  ShadowTlsTestServer(asio::io_context& io, ServerOptions options)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        options_(std::make_shared<ServerOptions>(std::move(options))) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Seen& seen() const { return *seen_; }

 private:
  struct Record {
    std::array<std::uint8_t, 5> header{};
    Bytes body;
    Bytes whole() const {
      Bytes out(header.begin(), header.end());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
  };

  // One connection's shared state: its sockets, what the handshake taught,
  // and whose turn it is to write to the client.
  struct Connection {
    explicit Connection(tcp::socket c)
        : client(std::move(c)),
          upstream(client.get_executor()),
          data(client.get_executor()),
          idle(client.get_executor()) {}
    tcp::socket client;
    tcp::socket upstream;  // the handshake server
    tcp::socket data;
    std::optional<ServerRandom> random;
    std::optional<Hmac> handshake;
    std::array<std::uint8_t, 32> key{};
    bool switched = false;
    bool writing = false;
    asio::steady_timer idle;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  static asio::awaitable<std::optional<Record>> read_record(tcp::socket& socket) {
    Record record;
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(record.header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    record.body.resize(static_cast<std::size_t>(record.header[3]) << 8 | record.header[4]);
    auto [bec, m] = co_await asio::async_read(socket, asio::buffer(record.body), asio::as_tuple(asio::use_awaitable));
    if (bec) co_return std::nullopt;
    co_return record;
  }

  static asio::awaitable<bool> write_client(const ConnectionPtr& c, const Bytes& bytes) {
    while (c->writing) {
      c->idle.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await c->idle.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    c->writing = true;
    auto [ec, n] = co_await asio::async_write(c->client, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    c->writing = false;
    c->idle.cancel();
    co_return !ec;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<Connection>(std::move(socket)), options_, seen_),
                     asio::detached);
    }
  }

  // The handshake server's records to the client, until the switch.
  static asio::awaitable<void> upstream_to_client(ConnectionPtr c, std::shared_ptr<ServerOptions> options) {
    for (;;) {
      auto record = co_await read_record(c->upstream);
      if (!record || c->switched) co_return;
      Bytes out = record->whole();
      if (record->header[0] == 0x16 && record->body.size() > 38 && record->body[0] == 0x02) {
        ServerRandom random{};
        std::copy_n(record->body.begin() + 6, random.size(), random.begin());
        c->random = random;
        c->handshake = hmac_new(bytes_of(options->password), random, {});
        c->key = scramble_key(options->password, random);
      } else if (record->header[0] == 0x17 && c->handshake) {
        out = handshake_record(*c->handshake, c->key, record->body);
      }
      if (!co_await write_client(c, out)) co_return;
    }
  }

  // The data server's bytes to the client, in tagged records.
  static asio::awaitable<void> data_to_client(ConnectionPtr c, Hmac server, bool tamper) {
    Bytes buf(kMaxDataPayload);
    for (;;) {
      auto [ec, n] = co_await c->data.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      Bytes record = data_record(server, std::span<const std::uint8_t>(buf).first(n));
      if (tamper) record[5] ^= 0x01;
      tamper = false;
      if (!co_await write_client(c, record)) co_return;
    }
    boost::system::error_code ignored;
    c->client.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serve(ConnectionPtr c, std::shared_ptr<ServerOptions> options,
                                     std::shared_ptr<Seen> seen) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto hello = co_await read_record(c->client);
    if (!hello) co_return;
    ++seen->hellos;
    if (hello_tag_ok(hello->body, options->password)) ++seen->tagged_hellos;
    auto [cec] = co_await c->upstream.async_connect(tcp::endpoint(loopback, options->handshake_port),
                                                    asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    const Bytes first = hello->whole();
    auto [wec, wn] = co_await asio::async_write(c->upstream, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    asio::co_spawn(c->client.get_executor(), upstream_to_client(c, options), asio::detached);

    std::optional<Hmac> client_data;
    for (;;) {
      auto record = co_await read_record(c->client);
      if (!record) break;
      if (!client_data) {
        if (record->header[0] == 0x17 && c->random) {
          Hmac candidate = hmac_new(bytes_of(options->password), *c->random, bytes_of("C"));
          if (verify_record_tag(record->header, record->body, candidate, true)) {
            // The switch: the handshake server is done with.
            client_data = std::move(candidate);
            c->switched = true;
            ++seen->switches;
            boost::system::error_code ignored;
            c->upstream.close(ignored);
            auto [dec] = co_await c->data.async_connect(tcp::endpoint(loopback, options->data_port),
                                                        asio::as_tuple(asio::use_awaitable));
            if (dec) co_return;
            Hmac server = hmac_new(bytes_of(options->password), *c->random, bytes_of("S"));
            asio::co_spawn(c->client.get_executor(), data_to_client(c, std::move(server), options->tamper),
                           asio::detached);
            const auto payload = std::span<const std::uint8_t>(record->body).subspan(kTagSize);
            auto [pec, pn] = co_await asio::async_write(c->data, asio::buffer(payload.data(), payload.size()),
                                                        asio::as_tuple(asio::use_awaitable));
            if (pec) co_return;
            continue;
          }
        }
        const Bytes relayed = record->whole();
        auto [fec, fn] = co_await asio::async_write(c->upstream, asio::buffer(relayed),
                                                    asio::as_tuple(asio::use_awaitable));
        if (fec) co_return;
        continue;
      }
      if (record->header[0] != 0x17) continue;
      if (!verify_record_tag(record->header, record->body, *client_data, true)) {
        ++seen->refused_records;
        break;
      }
      const auto payload = std::span<const std::uint8_t>(record->body).subspan(kTagSize);
      auto [pec, pn] = co_await asio::async_write(c->data, asio::buffer(payload.data(), payload.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (pec) co_return;
    }
    boost::system::error_code ignored;
    if (c->switched) {
      c->data.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      c->upstream.close(ignored);
      c->client.close(ignored);
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<ServerOptions> options_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls::test_server
