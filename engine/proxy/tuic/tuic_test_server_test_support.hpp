#pragma once
// Test support (header-only): a TUIC version 5 server on loopback, written
// from the protocol on our own QUIC listener (GnuTLS, the test CA's
// certificate for "localhost"). It checks each client's Authenticate with
// its own TLS exporter and closes the connection on a wrong UUID or token,
// relays Connect streams to their TCP targets and Packet commands (as
// datagrams or on unidirectional streams, fragments reassembled) to their
// UDP targets, sends the replies back the way the packet came (fragmented
// to the client's datagram size), takes Dissociate and Heartbeat, and
// records what it saw (each handshake too: resumed, 0-RTT, the SNI). With
// tickets it resumes sessions and takes 0-RTT; rotating the ticket key
// makes it refuse the tickets it gave. A test can also script streams and datagrams of any
// command towards the client. It runs on a thread of its own.
//
// The wire code here is the server's own, independent of the client's
// codec, so that the two check each other.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::tuic::test_server {

namespace asio = boost::asio;
using quic::Bytes;
using quic::QuicConnectionPtr;
using quic::QuicStreamPtr;

inline constexpr std::uint8_t kVersion = 0x05;
enum class Command : std::uint8_t { Authenticate = 0, Connect = 1, Packet = 2, Dissociate = 3, Heartbeat = 4 };

// The UUID of the tests' outbound, b831381d-6324-4d53-ad4f-8cda48b30811.
inline constexpr std::array<std::uint8_t, 16> kTestUuid = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                           0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
inline constexpr const char* kTestUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The application error code the server closes a refused client with.
inline constexpr std::uint64_t kAuthFailedCode = 0xfe;

// ---- The wire, as the server writes and reads it ----

// An address of the protocol: none, a domain with a port, or an IP with a port.
struct WireAddress {
  enum class Kind : std::uint8_t { None, Domain, Ip } kind = Kind::None;
  std::string domain;
  asio::ip::address ip;
  std::uint16_t port = 0;

  static WireAddress none() { return {}; }
  static WireAddress of(const asio::ip::udp::endpoint& e) { return {Kind::Ip, {}, e.address(), e.port()}; }
  static WireAddress of_domain(std::string name, std::uint16_t port) {
    return {Kind::Domain, std::move(name), {}, port};
  }

  std::string text() const {
    switch (kind) {
      case Kind::None:
        return "none";
      case Kind::Domain:
        return fmt::format("{}:{}", domain, port);
      case Kind::Ip:
        return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
    }
    return {};
  }
};

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

inline void put_address(Bytes& out, const WireAddress& a) {
  switch (a.kind) {
    case WireAddress::Kind::None:
      out.push_back(0xff);
      return;
    case WireAddress::Kind::Domain:
      out.push_back(0x00);
      out.push_back(static_cast<std::uint8_t>(a.domain.size()));
      out.insert(out.end(), a.domain.begin(), a.domain.end());
      break;
    case WireAddress::Kind::Ip:
      if (a.ip.is_v4()) {
        out.push_back(0x01);
        const auto b = a.ip.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      } else {
        out.push_back(0x02);
        const auto b = a.ip.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
      }
      break;
  }
  put_u16(out, a.port);
}

inline Bytes command_header(Command c) { return {kVersion, static_cast<std::uint8_t>(c)}; }

// One Packet command: the header and the payload.
struct WirePacket {
  std::uint16_t assoc = 0;
  std::uint16_t packet = 0;
  std::uint8_t total = 1;
  std::uint8_t fragment = 0;
  WireAddress address;
  Bytes payload;
};

inline Bytes encode_packet(const WirePacket& p) {
  Bytes out = command_header(Command::Packet);
  put_u16(out, p.assoc);
  put_u16(out, p.packet);
  out.push_back(p.total);
  out.push_back(p.fragment);
  put_u16(out, static_cast<std::uint16_t>(p.payload.size()));
  put_address(out, p.address);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

inline Bytes encode_heartbeat() { return command_header(Command::Heartbeat); }
inline Bytes encode_dissociate(std::uint16_t assoc) {
  Bytes out = command_header(Command::Dissociate);
  put_u16(out, assoc);
  return out;
}
inline Bytes encode_connect(const WireAddress& a) {
  Bytes out = command_header(Command::Connect);
  put_address(out, a);
  return out;
}
inline Bytes encode_authenticate(std::span<const std::uint8_t> uuid, std::span<const std::uint8_t> token) {
  Bytes out = command_header(Command::Authenticate);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

// The fragments of one packet whose every datagram is at most `largest`
// bytes; the address goes with the first fragment only.
inline std::vector<Bytes> fragment_packet(std::uint16_t assoc, std::uint16_t packet_id, const WireAddress& address,
                                          std::span<const std::uint8_t> data, std::size_t largest) {
  Bytes probe;
  put_address(probe, address);
  const std::size_t fixed = 10;  // version, type, assoc, packet, total, fragment, size
  const std::size_t first_room = largest > fixed + probe.size() ? largest - fixed - probe.size() : 1;
  const std::size_t other_room = largest > fixed + 1 ? largest - fixed - 1 : 1;
  std::vector<Bytes> out;
  if (data.size() <= first_room) {
    out.push_back(encode_packet({assoc, packet_id, 1, 0, address, Bytes(data.begin(), data.end())}));
    return out;
  }
  const std::size_t total = 1 + (data.size() - first_room + other_room - 1) / other_room;
  std::size_t at = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t n = std::min(i == 0 ? first_room : other_room, data.size() - at);
    out.push_back(encode_packet(
        {assoc, packet_id, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(i),
         i == 0 ? address : WireAddress::none(),
         Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n))}));
    at += n;
  }
  return out;
}

// Reads what a stream brings, a piece at a time, with what was read ahead.
class StreamReader {
 public:
  explicit StreamReader(stream::ProxyStream& stream) : stream_(stream) {}
  asio::awaitable<std::optional<Bytes>> exact(std::size_t n) {
    while (buffer_.size() < n) {
      Bytes chunk(std::max<std::size_t>(n - buffer_.size(), 4096));
      auto got = co_await stream_.read_some(chunk);
      if (!got || *got == 0) co_return std::nullopt;
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
  }
  asio::awaitable<std::optional<std::uint16_t>> u16() {
    auto b = co_await exact(2);
    if (!b) co_return std::nullopt;
    co_return static_cast<std::uint16_t>(((*b)[0] << 8) | (*b)[1]);
  }
  asio::awaitable<std::optional<WireAddress>> address() {
    auto kind = co_await exact(1);
    if (!kind) co_return std::nullopt;
    WireAddress a;
    switch ((*kind)[0]) {
      case 0xff:
        co_return a;
      case 0x00: {
        auto len = co_await exact(1);
        if (!len) co_return std::nullopt;
        auto name = co_await exact((*len)[0]);
        if (!name) co_return std::nullopt;
        a.kind = WireAddress::Kind::Domain;
        a.domain.assign(name->begin(), name->end());
        break;
      }
      case 0x01: {
        auto ip = co_await exact(4);
        if (!ip) co_return std::nullopt;
        std::array<std::uint8_t, 4> b{};
        std::copy(ip->begin(), ip->end(), b.begin());
        a.kind = WireAddress::Kind::Ip;
        a.ip = asio::ip::address_v4(b);
        break;
      }
      case 0x02: {
        auto ip = co_await exact(16);
        if (!ip) co_return std::nullopt;
        std::array<std::uint8_t, 16> b{};
        std::copy(ip->begin(), ip->end(), b.begin());
        a.kind = WireAddress::Kind::Ip;
        a.ip = asio::ip::address_v6(b);
        break;
      }
      default:
        co_return std::nullopt;
    }
    auto port = co_await u16();
    if (!port) co_return std::nullopt;
    a.port = *port;
    co_return a;
  }
  // The rest of the packet after its type byte; none on a short or bad one.
  asio::awaitable<std::optional<WirePacket>> packet_body() {
    WirePacket p;
    auto assoc = co_await u16();
    auto id = co_await u16();
    auto counts = co_await exact(2);
    auto size = co_await u16();
    if (!assoc || !id || !counts || !size) co_return std::nullopt;
    auto address = co_await this->address();
    if (!address) co_return std::nullopt;
    auto payload = co_await exact(*size);
    if (!payload) co_return std::nullopt;
    co_return WirePacket{*assoc, *id, (*counts)[0], (*counts)[1], std::move(*address), std::move(*payload)};
  }
  Bytes take_buffer() { return std::exchange(buffer_, {}); }

 private:
  stream::ProxyStream& stream_;
  Bytes buffer_;
};

// A datagram read the same way as a stream, from memory.
class MemoryStream final : public stream::ProxyStream {
 public:
  explicit MemoryStream(Bytes data) : data_(std::move(data)) {}
  asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<session::IoResult<void>> write(std::span<const std::uint8_t>) override {
    co_return session::IoResult<void>{};
  }
  asio::awaitable<session::IoResult<void>> shutdown() override { co_return session::IoResult<void>{}; }

 private:
  Bytes data_;
  std::size_t at_ = 0;
};

// ---- The server ----

struct ServerSettings {
  std::array<std::uint8_t, 16> uuid = kTestUuid;
  std::string password = "tuic-test-password";
  // Replies are cut into fragments of at most this many bytes per datagram
  // (and never more than the client's datagram size).
  std::size_t reply_datagram = 1200;
  std::vector<std::string> alpn = {"h3"};
  // Session tickets after each handshake, and 0-RTT on resumption.
  bool tickets = false;
  // The server's TLS side; the GnuTLS one with the certificates when null
  // (tests of Encrypted Client Hello give the ECH test server's).
  quic::QuicTlsFactory tls;
};

// One connection's handshake as the server saw it.
struct Handshake {
  bool resumed = false;
  bool early_data_accepted = false;
  std::uint64_t early_bytes = 0;           // stream bytes in 0-RTT packets, as of its latest Connect
  std::optional<std::string> server_name;  // the SNI, if sent
};

// What the server saw.
struct Record {
  int connections = 0;
  int authentications = 0;  // Authenticate commands with the right UUID and token
  int refused_authentications = 0;
  std::vector<std::string> connects;     // Connect targets, as text
  std::vector<std::string> packets;      // "native|quic assoc=N packet=N fragment=I/T to=<address>"
  std::vector<std::string> udp_targets;  // of reassembled packets
  std::vector<std::uint16_t> dissociates;
  int heartbeats = 0;
  std::vector<std::string> unexpected;     // commands the server does not take where they came
  std::vector<std::string> close_reasons;  // of connections that ended
  std::vector<Handshake> handshakes;       // per connection, in the order accepted
};

class TuicTestServer {
 public:
  TuicTestServer(const engine::test_support::TestCertificates& certs, ServerSettings settings)
      : settings_(std::move(settings)) {
    if (settings_.tickets) {
      auto tickets = quic::GnutlsServerTickets::make();
      if (!tickets) {
        why_ = tickets.error().message();
        return;
      }
      tickets_ = std::move(*tickets);
    }
    auto tls = quic::make_gnutls_server_tls(engine::test_support::read_text(certs.cert),
                                            engine::test_support::read_text(certs.key), tickets_);
    if (!tls) {
      why_ = tls.error().message();
      return;
    }
    asio::ip::udp::socket socket(io_, quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = socket.local_endpoint().port();
    std::vector<quic::DatagramSocketPtr> sockets;
    sockets.push_back(quic::make_udp_datagram_socket(std::move(socket)));
    quic::QuicListenerConfig config;
    config.alpn = settings_.alpn;
    config.tls = settings_.tls ? settings_.tls : std::move(*tls);
    auto listener = quic::QuicListener::bind(std::move(sockets), std::move(config));
    if (!listener) {
      why_ = listener.error().message();
      return;
    }
    listener_ = std::move(*listener);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    io_.start();
  }

  ~TuicTestServer() {
    io_.stop_serving([this] {
      if (listener_) listener_->close();
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) c->conn->close(0, "server ends");
    });
    std::lock_guard lock(mutex_);
    connections_.clear();
    listener_.reset();
  }

  bool ok() const { return listener_ != nullptr; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  const ServerSettings& settings() const { return settings_; }
  Record record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Scripts towards the client, on the latest connection: a datagram, a
  // unidirectional stream, a bidirectional stream, each carrying `bytes`
  // (and then ended). False when there is no connection yet.
  bool send_datagram(Bytes bytes) {
    return with_latest([bytes = std::move(bytes)](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      (void)c->conn->send_datagram(bytes);
      co_return;
    });
  }
  bool open_uni(Bytes bytes) {
    return with_latest([bytes = std::move(bytes)](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto s = co_await c->conn->open_uni_stream();
      if (!s) co_return;
      (void)co_await (*s)->write(bytes);
      (void)co_await (*s)->shutdown();
      c->held.push_back(std::move(*s));
    });
  }
  bool open_bidi(Bytes bytes) {
    return with_latest([bytes = std::move(bytes)](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto s = co_await c->conn->open_bidi_stream();
      if (!s) co_return;
      (void)co_await (*s)->write(bytes);
      (void)co_await (*s)->flush();
      c->held.push_back(std::move(*s));
    });
  }
  // A new ticket key: the tickets given so far resume nothing.
  bool rotate_ticket_key() { return tickets_ && tickets_->rotate().has_value(); }

  // Ends every connection with an application close.
  void close_connections() {
    asio::post(io_, [this] {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) c->conn->close(0, "closed by the test server");
    });
  }

 private:
  struct Fragments {
    std::uint8_t total = 0;
    std::map<std::uint8_t, Bytes> parts;
    WireAddress address;
  };
  struct Connection {
    QuicConnectionPtr conn;
    std::size_t index = 0;  // in the record's handshakes
    bool authenticated = false;
    std::unique_ptr<asio::steady_timer> auth_wait;
    std::map<std::pair<std::uint16_t, std::uint16_t>, Fragments> reassembly;
    std::map<std::uint16_t, std::shared_ptr<asio::ip::udp::socket>> udp;
    std::vector<QuicStreamPtr> held;
  };

  template <typename F>
  bool with_latest(F task) {
    std::shared_ptr<Connection> latest;
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) return false;
      latest = connections_.back();
    }
    asio::co_spawn(
        io_, [task = std::move(task), latest]() mutable { return task(latest); }, asio::detached);
    return true;
  }

  void note(auto&& change) {
    std::lock_guard lock(mutex_);
    change(record_);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await listener_->accept();
      if (!conn) co_return;
      auto state = std::make_shared<Connection>();
      state->conn = *conn;
      state->auth_wait = std::make_unique<asio::steady_timer>(io_);
      const quic::QuicStats stats = state->conn->stats();
      {
        std::lock_guard lock(mutex_);
        ++record_.connections;
        state->index = record_.handshakes.size();
        record_.handshakes.push_back(Handshake{stats.resumed, stats.early_data_accepted, stats.early_bytes_received,
                                               state->conn->requested_server_name()});
        connections_.push_back(state);
      }
      asio::co_spawn(io_, uni_loop(state), asio::detached);
      asio::co_spawn(io_, bidi_loop(state), asio::detached);
      asio::co_spawn(io_, datagram_loop(state), asio::detached);
      asio::co_spawn(io_, watch_close(state), asio::detached);
    }
  }

  asio::awaitable<void> watch_close(std::shared_ptr<Connection> state) {
    co_await state->conn->closed();
    note([&](Record& r) { r.close_reasons.push_back(state->conn->close_reason().value_or("")); });
    for (auto& [id, socket] : state->udp) socket->close();
    state->auth_wait->cancel();
  }

  // Waits (up to 10 s) for the connection's Authenticate; false without one.
  static asio::awaitable<bool> authenticated(Connection& state) {
    if (!state.authenticated) {
      state.auth_wait->expires_after(std::chrono::seconds(10));
      boost::system::error_code ec;
      co_await state.auth_wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return state.authenticated && !state.conn->close_reason();
  }

  asio::awaitable<void> uni_loop(std::shared_ptr<Connection> state) {
    for (;;) {
      auto stream = co_await state->conn->accept_uni_stream();
      if (!stream) co_return;
      asio::co_spawn(io_, serve_uni(state, std::shared_ptr<quic::QuicStream>(std::move(*stream))), asio::detached);
    }
  }

  asio::awaitable<void> bidi_loop(std::shared_ptr<Connection> state) {
    for (;;) {
      auto stream = co_await state->conn->accept_bidi_stream();
      if (!stream) co_return;
      asio::co_spawn(io_, serve_bidi(state, std::shared_ptr<quic::QuicStream>(std::move(*stream))), asio::detached);
    }
  }

  asio::awaitable<void> datagram_loop(std::shared_ptr<Connection> state) {
    for (;;) {
      auto datagram = co_await state->conn->read_datagram();
      if (!datagram) co_return;
      MemoryStream memory(std::move(*datagram));
      StreamReader reader(memory);
      auto head = co_await reader.exact(2);
      if (!head || (*head)[0] != kVersion) {
        note([](Record& r) { r.unexpected.push_back("datagram: not a command"); });
        continue;
      }
      const auto type = static_cast<Command>((*head)[1]);
      if (type == Command::Heartbeat) {
        note([](Record& r) { ++r.heartbeats; });
      } else if (type == Command::Packet) {
        auto packet = co_await reader.packet_body();
        if (packet) co_await take_fragment(state, std::move(*packet), false);
      } else {
        note([&](Record& r) { r.unexpected.push_back(fmt::format("datagram: command {}", (*head)[1])); });
      }
    }
  }

  asio::awaitable<void> serve_uni(std::shared_ptr<Connection> state, std::shared_ptr<quic::QuicStream> stream) {
    StreamReader reader(*stream);
    auto head = co_await reader.exact(2);
    if (!head || (*head)[0] != kVersion) co_return;
    switch (static_cast<Command>((*head)[1])) {
      case Command::Authenticate: {
        auto uuid = co_await reader.exact(16);
        auto token = co_await reader.exact(32);
        if (!uuid || !token) co_return;
        const std::string label(uuid->begin(), uuid->end());
        const std::span password(reinterpret_cast<const std::uint8_t*>(settings_.password.data()),
                                 settings_.password.size());
        auto expected = state->conn->export_keying_material(label, password, 32);
        const bool right = std::equal(uuid->begin(), uuid->end(), settings_.uuid.begin()) && expected &&
                           *expected == *token;
        if (!right) {
          note([](Record& r) { ++r.refused_authentications; });
          state->conn->close(kAuthFailedCode, "authentication failed");
          co_return;
        }
        note([](Record& r) { ++r.authentications; });
        state->authenticated = true;
        state->auth_wait->cancel();
        co_return;
      }
      case Command::Packet: {
        auto packet = co_await reader.packet_body();
        if (packet) co_await take_fragment(state, std::move(*packet), true);
        co_return;
      }
      case Command::Dissociate: {
        auto assoc = co_await reader.u16();
        if (!assoc) co_return;
        note([&](Record& r) { r.dissociates.push_back(*assoc); });
        if (auto it = state->udp.find(*assoc); it != state->udp.end()) {
          it->second->close();
          state->udp.erase(it);
        }
        co_return;
      }
      default:
        note([&](Record& r) { r.unexpected.push_back(fmt::format("uni stream: command {}", (*head)[1])); });
        co_return;
    }
  }

  asio::awaitable<void> serve_bidi(std::shared_ptr<Connection> state, std::shared_ptr<quic::QuicStream> stream) {
    StreamReader reader(*stream);
    auto head = co_await reader.exact(2);
    if (!head || (*head)[0] != kVersion || static_cast<Command>((*head)[1]) != Command::Connect) {
      if (head) note([&](Record& r) { r.unexpected.push_back(fmt::format("bidi stream: command {}", (*head)[1])); });
      co_return;
    }
    auto address = co_await reader.address();
    if (!address || address->kind == WireAddress::Kind::None) co_return;
    const std::uint64_t early = state->conn->stats().early_bytes_received;
    note([&](Record& r) {
      r.connects.push_back(address->text());
      r.handshakes[state->index].early_bytes = early;
    });
    if (!co_await authenticated(*state)) co_return;
    const std::string host = address->kind == WireAddress::Kind::Domain ? address->domain : address->ip.to_string();
    asio::ip::tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(address->port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    auto target = std::make_shared<asio::ip::tcp::socket>(io_);
    if (!ec) co_await asio::async_connect(*target, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream->reset(0);
      co_return;
    }
    co_await quic::test_support::relay_to_tcp(stream, target, reader.take_buffer());
  }

  asio::awaitable<void> take_fragment(std::shared_ptr<Connection> state, WirePacket packet, bool quic_mode) {
    note([&](Record& r) {
      r.packets.push_back(fmt::format("{} assoc={} packet={} fragment={}/{} to={}", quic_mode ? "quic" : "native",
                                      packet.assoc, packet.packet, packet.fragment + 1, packet.total,
                                      packet.address.text()));
    });
    if (packet.total == 0 || packet.fragment >= packet.total) co_return;
    auto& parts = state->reassembly[{packet.assoc, packet.packet}];
    parts.total = packet.total;
    if (packet.fragment == 0) parts.address = packet.address;
    parts.parts[packet.fragment] = std::move(packet.payload);
    if (parts.parts.size() < parts.total) co_return;
    Bytes data;
    for (auto& [i, part] : parts.parts) data.insert(data.end(), part.begin(), part.end());
    const WireAddress to = parts.address;
    state->reassembly.erase({packet.assoc, packet.packet});
    note([&](Record& r) { r.udp_targets.push_back(to.text()); });
    if (!co_await authenticated(*state)) co_return;
    asio::ip::udp::endpoint target;
    if (to.kind == WireAddress::Kind::Ip) {
      target = {to.ip, to.port};
    } else if (to.kind == WireAddress::Kind::Domain) {
      asio::ip::udp::resolver resolver(io_);
      boost::system::error_code ec;
      auto found = co_await resolver.async_resolve(asio::ip::udp::v4(), to.domain, std::to_string(to.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || found.empty()) co_return;
      target = *found.begin();
    } else {
      co_return;
    }
    auto& socket = state->udp[packet.assoc];
    if (!socket) {
      socket = std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      asio::co_spawn(io_, relay_back(state, packet.assoc, socket, quic_mode), asio::detached);
    }
    boost::system::error_code ec;
    socket->send_to(asio::buffer(data), target, 0, ec);
  }

  asio::awaitable<void> relay_back(std::shared_ptr<Connection> state, std::uint16_t assoc,
                                   std::shared_ptr<asio::ip::udp::socket> socket, bool quic_mode) {
    Bytes buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->conn->close_reason()) co_return;
      const std::size_t largest = std::min(settings_.reply_datagram, state->conn->max_datagram_size().value_or(1200));
      const auto fragments = fragment_packet(assoc, packet_counter_++, WireAddress::of(from), std::span(buf.data(), n),
                                             largest);
      for (const auto& f : fragments) {
        if (!quic_mode) {
          (void)state->conn->send_datagram(f);
          continue;
        }
        auto s = co_await state->conn->open_uni_stream();
        if (!s) co_return;
        (void)co_await (*s)->write(f);
        (void)co_await (*s)->shutdown();
        state->held.push_back(std::move(*s));
      }
    }
  }

  ServerSettings settings_;
  quic::test_support::ServerContext io_;
  std::shared_ptr<quic::GnutlsServerTickets> tickets_;
  std::unique_ptr<quic::QuicListener> listener_;
  std::uint16_t port_ = 0;
  std::uint16_t packet_counter_ = 0;
  std::string why_;
  mutable std::mutex mutex_;
  Record record_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace vexo::engine::proxy::tuic::test_server
