#pragma once
// For tests: a gRPC tunnel server on nghttp2 that relays each call to a TCP
// target, as a gun server in front of a plain proxy server would. It
// listens on 127.0.0.1 (port 0, cleartext HTTP/2 with prior knowledge),
// takes POST calls to any path ending in "/Tun", unwraps the gun messages
// of the request body and writes their payloads to a fresh TCP connection
// to the target, and sends what the target answers back as gun messages,
// ending the call with the trailer "grpc-status: 0" when the target closes.
// With a TLS server context it speaks HTTP/2 over TLS instead.
// Everything runs on one strand of the given executor. Header-only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/transport/grpc/gun.hpp"
#include "engine/proxy/transport/h2/h2_test_relay.hpp"
#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/proxy/transport/tls_stream.hpp"

namespace vexo::engine::proxy::transport::grpc {

struct GrpcTestServerOptions {
  std::string target_host = "127.0.0.1";
  std::uint16_t target_port = 0;
  // Send the response head only together with the first message back, as
  // servers do that answer their head lazily.
  bool head_with_first_message = false;
  // With a server context (certificate, key, ALPN "h2"; the caller's), the
  // calls come over TLS.
  SSL_CTX* tls = nullptr;
};

class GrpcTestServer : public std::enable_shared_from_this<GrpcTestServer> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static std::shared_ptr<GrpcTestServer> start(const boost::asio::any_io_executor& executor,
                                               GrpcTestServerOptions options) {
    namespace asio = boost::asio;
    auto self = std::shared_ptr<GrpcTestServer>(new GrpcTestServer(asio::make_strand(executor), std::move(options)));
    self->port_ = h2::listen_on_loopback(self->acceptor_);
    asio::co_spawn(self->strand_, accept_loop(self), asio::detached);
    return self;
  }

  std::uint16_t port() const { return port_; }
  // Paths of the calls taken so far (read on the server's strand, or after
  // the context stopped).
  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<std::shared_ptr<h2::H2TestServer>>& connections() const { return connections_; }

  // Closes the listener and every connection (posted to the strand).
  void stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      for (auto& c : self->connections_) c->drop();
      self->calls_.clear();
    });
  }

 private:
  struct Call : h2::TargetLeg {
    using TargetLeg::TargetLeg;
    std::int32_t id = 0;
    std::shared_ptr<h2::H2TestServer> h2;
    GunDecoder decoder;
    bool headed = false;

    void head() {
      if (headed || closed) return;
      headed = true;
      h2->respond(id, 200, {{"content-type", "application/grpc"}});
    }
  };
  using CallPtr = std::shared_ptr<Call>;

  GrpcTestServer(boost::asio::any_io_executor strand, GrpcTestServerOptions options)
      : strand_(std::move(strand)), options_(std::move(options)), acceptor_(strand_) {}

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<GrpcTestServer> self) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto link = co_await h2::accept_link(self->strand_, std::move(socket), self->options_.tls);
      if (!link) continue;
      auto server = h2::H2TestServer::create(self->strand_, std::move(link));
      std::weak_ptr<GrpcTestServer> weak = self;
      server->on_request = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) me->take_call(s, r);
      };
      server->on_data = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r, std::span<const std::uint8_t> data) {
        if (auto me = weak.lock()) me->call_data(s, r, data);
      };
      server->on_end = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) {
          if (auto call = me->find(s, r)) call->end_upload();
        }
      };
      server->on_close = [weak](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        if (auto me = weak.lock()) {
          if (auto call = me->find(s, r)) call->close();
        }
      };
      self->connections_.push_back(server);
      server->start();
    }
  }

  // The call of stream `r` on connection `s` (every connection numbers its
  // streams from 1).
  CallPtr find(const h2::H2TestServer& s, const h2::H2TestServer::Request& r) {
    auto it = calls_.find({server_key(s), r.id});
    return it == calls_.end() ? nullptr : it->second;
  }

  static const void* server_key(const h2::H2TestServer& s) { return &s; }

  void take_call(h2::H2TestServer& s, h2::H2TestServer::Request& r) {
    const bool tunnel = r.method == "POST" && r.path.size() >= 4 && r.path.compare(r.path.size() - 4, 4, "/Tun") == 0;
    if (!tunnel) {
      s.respond(r.id, 404, {}, true);
      return;
    }
    paths_.push_back(r.path);
    auto call = std::make_shared<Call>(strand_);
    call->id = r.id;
    call->h2 = s.shared_from_this();
    calls_[{server_key(s), r.id}] = call;
    if (!options_.head_with_first_message) call->head();
    boost::asio::co_spawn(strand_, relay(shared_from_this(), call), boost::asio::detached);
  }

  void call_data(const h2::H2TestServer& s, h2::H2TestServer::Request& r, std::span<const std::uint8_t> data) {
    auto call = find(s, r);
    if (!call) return;
    while (!data.empty()) {
      auto step = call->decoder.step(data, data.size());
      if (!step) {
        call->h2->reset(call->id, NGHTTP2_PROTOCOL_ERROR);
        call->close();
        return;
      }
      if (!step->payload.empty()) call->to_target.emplace_back(step->payload.begin(), step->payload.end());
      data = data.subspan(step->consumed);
    }
    call->wake.cancel();
  }

  static boost::asio::awaitable<void> relay(std::shared_ptr<GrpcTestServer> self, CallPtr call) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    const tcp::endpoint target(asio::ip::make_address(self->options_.target_host), self->options_.target_port);
    auto [ec] = co_await call->target.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      call->target.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    if (ec) {
      call->head();
      call->h2->trailers(call->id, {{"grpc-status", "14"}, {"grpc-message", "target unreachable"}});
      co_return;
    }
    asio::co_spawn(self->strand_, h2::upload_to_target(call), asio::detached);
    std::array<std::uint8_t, 16 * 1024> buf{};
    for (;;) {
      auto [rec, n] = co_await call->target.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (call->closed) co_return;
      if (rec) break;
      call->head();
      const auto message = encode_gun_message(std::span<const std::uint8_t>(buf.data(), n));
      call->h2->send(call->id, message);
    }
    call->head();
    call->h2->trailers(call->id, {{"grpc-status", "0"}});
  }

  boost::asio::any_io_executor strand_;
  GrpcTestServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<h2::H2TestServer>> connections_;
  std::map<std::pair<const void*, std::int32_t>, CallPtr> calls_;
  std::vector<std::string> paths_;
};

}  // namespace vexo::engine::proxy::transport::grpc
