#pragma once
// Test support (header-only): a Hysteria2 server on loopback, written from
// the wire format on our own QUIC listener and HTTP/3 server (GnuTLS, the
// test CA's certificate for "localhost"). It listens on one or more UDP
// ports (for hopping clients), with salamander or gecko when asked,
// answers /auth with 233 or with a scripted fault, relays 0x401 streams to
// their TCP targets and UDP messages (fragmented both ways) to their UDP
// targets, and records what it saw. It runs on a thread of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/proxy/hysteria2/hysteria2_wire.hpp"
#include "engine/proxy/hysteria2/obfs/gecko.hpp"
#include "engine/proxy/hysteria2/obfs/salamander.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"
#include "engine/quic/h3/h3_server.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::hysteria2::test_server {

namespace asio = boost::asio;
using quic::QuicConnectionPtr;
using quic::QuicStreamPtr;

// How the server answers /auth.
enum class AuthScript : std::uint8_t {
  Accept,        // 233, CC-RX "auto", UDP as `udp`
  Status200,     // 200
  NoUdpHeader,   // 233 without Hysteria-UDP
  RxUpperAuto,   // 233 with CC-RX "AUTO"
  UdpUpperTrue,  // 233 with UDP "TRUE"
};

// How the server answers a TCP request.
enum class TcpScript : std::uint8_t {
  Relay,        // status 0, then the bytes both ways
  Refuse,       // status 1 "refused by the test server"
  LongMessage,  // a message length of 2049, nothing more
  CloseAtOnce,  // ends the stream before any response
};

struct ServerSettings {
  std::string password = "hy2-test-password";
  std::size_t ports = 1;
  // "salamander" or "gecko" with obfs_password; empty: none.
  std::string obfs;
  std::string obfs_password = "hy2-obfs-password";
  obfs::GeckoSizes gecko{};
  bool udp = true;
  AuthScript auth = AuthScript::Accept;
  TcpScript tcp = TcpScript::Relay;
  // Replies are cut into fragments of at most this many bytes per datagram.
  std::size_t reply_datagram = 1200;
  // The server's TLS side; the GnuTLS one with the certificates when null
  // (tests of Encrypted Client Hello give the ECH test server's).
  quic::QuicTlsFactory tls;
};

// What the server saw.
struct Record {
  int connections = 0;
  int authentications = 0;
  std::vector<std::string> auth_headers;  // "name: value" of the last /auth
  std::set<std::uint16_t> ports_used;     // local ports datagrams came to
  std::vector<std::string> tcp_targets;
  std::vector<std::string> udp_targets;
};

// A listener socket that notes the local port every datagram came to.
class RecordingSocket final : public quic::DatagramSocket {
 public:
  RecordingSocket(quic::DatagramSocketPtr inner, std::function<void(std::uint16_t)> note)
      : inner_(std::move(inner)), note_(std::move(note)) {
    auto local = inner_->local_endpoint();
    port_ = local ? local->port() : 0;
  }
  quic::IoResult<void> send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    return inner_->send_to(to, data);
  }
  quic::IoResult<std::size_t> try_receive(std::span<quic::RecvSlot> slots) override {
    auto n = inner_->try_receive(slots);
    if (n && *n > 0) note_(port_);
    return n;
  }
  asio::awaitable<quic::IoResult<void>> wait_readable() override { co_return co_await inner_->wait_readable(); }
  quic::IoResult<quic::UdpEndpoint> local_endpoint() const override { return inner_->local_endpoint(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }
  asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 private:
  quic::DatagramSocketPtr inner_;
  std::function<void(std::uint16_t)> note_;
  std::uint16_t port_ = 0;
};

class Hysteria2TestServer {
  // An io_context whose tasks can be dropped before it is destroyed.
 public:
  // Certificates from the test support of engine/testing; `ok()` false
  // (with why()) when the listener could not start.
  Hysteria2TestServer(const engine::test_support::TestCertificates& certs, ServerSettings settings)
      : settings_(std::move(settings)) {
    auto tls = quic::make_gnutls_server_tls(engine::test_support::read_text(certs.cert),
                                            engine::test_support::read_text(certs.key));
    if (!tls) {
      why_ = tls.error().message();
      return;
    }
    std::vector<quic::DatagramSocketPtr> sockets;
    for (std::size_t i = 0; i < settings_.ports; ++i) {
      asio::ip::udp::socket socket(io_, quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(socket.local_endpoint().port());
      quic::DatagramSocketPtr layered = std::make_unique<RecordingSocket>(
          quic::make_udp_datagram_socket(std::move(socket)), [this](std::uint16_t port) {
            std::lock_guard lock(mutex_);
            record_.ports_used.insert(port);
          });
      if (settings_.obfs == "salamander") {
        layered = std::make_unique<obfs::Salamander>(std::move(layered), settings_.obfs_password);
      } else if (settings_.obfs == "gecko") {
        layered = obfs::make_gecko_socket(std::move(layered), settings_.obfs_password, settings_.gecko);
      }
      sockets.push_back(std::move(layered));
    }
    quic::QuicListenerConfig config;
    config.alpn = {"h3"};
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

  ~Hysteria2TestServer() {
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
  std::uint16_t port() const { return ports_.front(); }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  Record record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set_tcp(TcpScript script) { tcp_.store(script); }

 private:
  struct Connection {
    QuicConnectionPtr conn;
    std::unique_ptr<quic::h3::H3Server> h3;
    std::map<std::uint32_t, UdpReassembly> reassembly;
    std::map<std::uint32_t, std::shared_ptr<asio::ip::udp::socket>> udp;
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await listener_->accept();
      if (!conn) co_return;
      auto state = std::make_shared<Connection>();
      state->conn = *conn;
      {
        std::lock_guard lock(mutex_);
        ++record_.connections;
        connections_.push_back(state);
      }
      asio::co_spawn(io_, serve(state), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> state) {
    auto h3 = co_await quic::h3::H3Server::start(
        state->conn, [this](const quic::h3::H3Request& request) { return answer_auth(request); },
        [this](std::uint64_t type, QuicStreamPtr stream) {
          if (type != kTcpRequestId) return;
          asio::co_spawn(io_, relay_tcp(std::shared_ptr<quic::QuicStream>(std::move(stream))), asio::detached);
        });
    if (!h3) co_return;
    state->h3 = std::move(*h3);
    for (;;) {
      auto datagram = co_await state->conn->read_datagram();
      if (!datagram) co_return;
      co_await relay_udp_out(state, *datagram);
    }
  }

  quic::h3::H3Answer answer_auth(const quic::h3::H3Request& request) {
    quic::h3::H3Answer answer;
    std::string auth;
    {
      std::lock_guard lock(mutex_);
      record_.auth_headers.clear();
      for (const auto& h : request.headers) {
        record_.auth_headers.push_back(h.name + ": " + h.value);
        if (h.name == "hysteria-auth") auth = h.value;
      }
    }
    if (request.path != "/auth" || auth != settings_.password) {
      answer.status = 404;
      return answer;
    }
    {
      std::lock_guard lock(mutex_);
      ++record_.authentications;
    }
    answer.status = 233;
    const std::string udp = settings_.udp ? "true" : "false";
    switch (settings_.auth) {
      case AuthScript::Accept:
        answer.headers = {{"hysteria-udp", udp}, {"hysteria-cc-rx", "auto"}};
        break;
      case AuthScript::Status200:
        answer.status = 200;
        break;
      case AuthScript::NoUdpHeader:
        answer.headers = {{"hysteria-cc-rx", "auto"}};
        break;
      case AuthScript::RxUpperAuto:
        answer.headers = {{"hysteria-udp", udp}, {"hysteria-cc-rx", "AUTO"}};
        break;
      case AuthScript::UdpUpperTrue:
        answer.headers = {{"hysteria-udp", "TRUE"}, {"hysteria-cc-rx", "auto"}};
        break;
    }
    answer.headers.push_back({"hysteria-padding", random_padding(256, 2047)});
    return answer;
  }

  // Reads the rest of the request (after 0x401): the address and padding.
  static asio::awaitable<std::optional<std::string>> read_request(quic::QuicStream& stream, Bytes& buffer) {
    for (;;) {
      std::span<const std::uint8_t> rest(buffer);
      auto len = quic::browser::tparams::read_quic_varint(rest);
      if (len && rest.size() >= *len) {
        const std::string address(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*len));
        rest = rest.subspan(*len);
        auto padding = quic::browser::tparams::read_quic_varint(rest);
        if (padding && rest.size() >= *padding) {
          rest = rest.subspan(*padding);
          buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(rest.size()));
          co_return address;
        }
      }
      Bytes chunk(4096);
      auto n = co_await stream.read_some(chunk);
      if (!n || *n == 0) co_return std::nullopt;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  static Bytes tcp_response(std::uint8_t status, std::string_view message) {
    Bytes out{status};
    quic::browser::tparams::write_quic_varint(out, message.size());
    out.insert(out.end(), message.begin(), message.end());
    const std::string padding = random_padding(0, 64);
    quic::browser::tparams::write_quic_varint(out, padding.size());
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
  }

  asio::awaitable<void> relay_tcp(std::shared_ptr<quic::QuicStream> stream) {
    Bytes buffer;
    auto address = co_await read_request(*stream, buffer);
    if (!address) co_return;
    {
      std::lock_guard lock(mutex_);
      record_.tcp_targets.push_back(*address);
    }
    const TcpScript script = tcp_.load();
    if (script == TcpScript::CloseAtOnce) {
      co_await stream->shutdown();
      co_return;
    }
    if (script == TcpScript::Refuse || script == TcpScript::LongMessage) {
      Bytes answer = script == TcpScript::Refuse ? tcp_response(1, "refused by the test server") : Bytes{0, 0x48, 0x01};
      co_await stream->write(answer);
      co_await stream->flush();
      Bytes sink(4096);
      while (true) {
        auto n = co_await stream->read_some(sink);
        if (!n || *n == 0) break;
      }
      co_return;
    }
    const std::size_t colon = address->rfind(':');
    std::string host = address->substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, address->substr(colon + 1),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    auto target = std::make_shared<asio::ip::tcp::socket>(io_);
    if (!ec) co_await asio::async_connect(*target, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    Bytes answer = ec ? tcp_response(1, ec.message()) : tcp_response(0, "hello from the test server");
    co_await stream->write(answer);
    co_await stream->flush();
    if (ec) co_return;
    co_await quic::test_support::relay_to_tcp(stream, target, std::move(buffer));
  }

  asio::awaitable<void> relay_udp_out(std::shared_ptr<Connection> state, const Bytes& datagram) {
    auto message = decode_udp_message(datagram);
    if (!message) co_return;
    UdpPacket packet;
    if (state->reassembly[message->session_id].feed(*message, packet) != UdpReassembly::Outcome::Complete) co_return;
    const std::uint32_t id = message->session_id;
    {
      std::lock_guard lock(mutex_);
      record_.udp_targets.push_back(address_text(packet.address));
    }
    const auto* ip = packet.address.socket_addr();
    if (ip == nullptr) co_return;  // the tests send to addresses only
    auto& socket = state->udp[id];
    if (!socket) {
      socket = std::make_shared<asio::ip::udp::socket>(io_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      asio::co_spawn(io_, relay_udp_back(state, id, socket), asio::detached);
    }
    boost::system::error_code ec;
    socket->send_to(asio::buffer(packet.data), asio::ip::udp::endpoint(ip->ip, ip->port), 0, ec);
  }

  asio::awaitable<void> relay_udp_back(std::shared_ptr<Connection> state, std::uint32_t id,
                                       std::shared_ptr<asio::ip::udp::socket> socket) {
    Bytes buf(65536);
    std::uint32_t counter = 0;
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->conn->close_reason()) co_return;
      const session::SocksAddr source(from.address(), from.port());
      const std::size_t largest = std::min(settings_.reply_datagram, state->conn->max_datagram_size().value_or(1200));
      (void)fragment_udp_packet(id, udp_packet_id(counter++), source, std::span(buf.data(), n), largest,
                                [&](std::span<const std::uint8_t> d) { return state->conn->send_datagram(d); });
    }
  }

  ServerSettings settings_;
  std::atomic<TcpScript> tcp_{settings_.tcp};
  quic::test_support::ServerContext io_;
  std::unique_ptr<quic::QuicListener> listener_;
  std::vector<std::uint16_t> ports_;
  std::string why_;
  mutable std::mutex mutex_;
  Record record_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace vexo::engine::proxy::hysteria2::test_server
