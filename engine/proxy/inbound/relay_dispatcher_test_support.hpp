#pragma once
// For the local inbounds' tests (header-only): the engine's io_context on a
// thread of its own, and a dispatcher that relays what an inbound hands it
// on loopback.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::proxy::inbound::test_support {

namespace asio = boost::asio;
using asio::ip::udp;
using session::SocketAddr;
using session::SocksAddr;
using stream::ProxyDatagram;
using stream::ProxyStream;
using stream::UdpPacket;

// Runs the engine's io_context on a thread of its own while the test
// thread plays the clients.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Stands in for the engine's dispatcher on loopback. A stream is dialled at
// its destination ("localhost" meaning 127.0.0.1) and relayed both ways; a
// UDP flow sends each packet to its destination from a socket of its own
// and passes the answers back through the channel.
class RelayDispatcher final : public InboundDispatcher {
 public:
  asio::awaitable<void> dispatch_stream(session::Session session, stream::ProxyStreamPtr stream) const override {
    SocketAddr target;
    {
      std::lock_guard lock(mutex_);
      streams_.push_back(session);
    }
    if (const SocketAddr* ip = session.destination.socket_addr()) {
      target = *ip;
    } else if (*session.destination.domain_name() == "localhost") {
      target = SocketAddr{asio::ip::make_address("127.0.0.1"), session.destination.port()};
    } else {
      co_return;  // never leaves this machine
    }
    auto dialled = co_await stream::connect_tcp_stream(target);
    if (!dialled) co_return;
    std::shared_ptr<ProxyStream> client(std::move(stream));
    std::shared_ptr<ProxyStream> server(std::move(*dialled));
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, pump(client, server), asio::detached);
    auto down = pump(server, client);
    co_await std::move(down);
  }

  asio::awaitable<FlowCloseHandle> dispatch_datagram(session::Session session,
                                                     stream::ProxyDatagramPtr channel) const override {
    const auto executor = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mutex_);
      flows_.push_back(session);
    }
    std::shared_ptr<ProxyDatagram> shared(std::move(channel));
    {
      std::lock_guard lock(mutex_);
      channels_.emplace_back(executor, shared);
    }
    auto out = std::make_shared<udp::socket>(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = std::make_shared<std::optional<SocksAddr>>();
    asio::co_spawn(executor, forward(shared, out, client), asio::detached);
    asio::co_spawn(executor, answer(shared, out, client), asio::detached);
    co_return FlowCloseHandle([this, executor, shared, out] {
      {
        std::lock_guard lock(mutex_);
        ++flows_closed_;
      }
      boost::system::error_code ec;
      out->close(ec);
      asio::co_spawn(executor, close_channel(shared), asio::detached);
    });
  }

  std::vector<session::Session> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  std::vector<session::Session> flows() const {
    std::lock_guard lock(mutex_);
    return flows_;
  }
  std::vector<UdpPacket> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  int receives_ended() const {
    std::lock_guard lock(mutex_);
    return receives_ended_;
  }
  int flows_closed() const {
    std::lock_guard lock(mutex_);
    return flows_closed_;
  }
  // Closes every flow's channel on its own executor, as the engine's
  // dispatcher does when a flow ends on its side.
  void end_flows() const {
    std::lock_guard lock(mutex_);
    for (const auto& [executor, weak] : channels_) {
      if (auto channel = weak.lock()) asio::co_spawn(executor, close_channel(std::move(channel)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> pump(std::shared_ptr<ProxyStream> from, std::shared_ptr<ProxyStream> to) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await from->read_some(buf);
      if (!n || *n == 0) break;
      const std::span<const std::uint8_t> chunk = std::span(buf).first(*n);
      if (!co_await to->write(chunk)) break;
    }
    (void)co_await to->shutdown();
  }

  asio::awaitable<void> forward(std::shared_ptr<ProxyDatagram> channel, std::shared_ptr<udp::socket> out,
                                std::shared_ptr<std::optional<SocksAddr>> client) const {
    for (;;) {
      auto packet = co_await channel->recv_from();
      if (!packet) break;
      {
        std::lock_guard lock(mutex_);
        packets_.push_back(*packet);
      }
      *client = packet->src_addr;
      const SocketAddr* to = packet->dst_addr.socket_addr();
      if (to == nullptr) continue;
      auto [ec, n] = co_await out->async_send_to(asio::buffer(packet->data), stream::to_udp_endpoint(*to),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)ec;
      (void)n;
    }
    std::lock_guard lock(mutex_);
    ++receives_ended_;
  }

  static asio::awaitable<void> answer(std::shared_ptr<ProxyDatagram> channel, std::shared_ptr<udp::socket> out,
                                      std::shared_ptr<std::optional<SocksAddr>> client) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await out->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!*client) continue;
      UdpPacket reply;
      reply.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      reply.src_addr = SocksAddr(stream::from_endpoint(from));
      reply.dst_addr = **client;
      (void)co_await channel->send_to(std::move(reply));
    }
  }

  static asio::awaitable<void> close_channel(std::shared_ptr<ProxyDatagram> channel) {
    (void)co_await channel->close();
  }

  mutable std::mutex mutex_;
  mutable std::vector<session::Session> streams_;
  mutable std::vector<session::Session> flows_;
  mutable std::vector<UdpPacket> packets_;
  mutable int receives_ended_ = 0;
  mutable int flows_closed_ = 0;
  mutable std::vector<std::pair<asio::any_io_executor, std::weak_ptr<ProxyDatagram>>> channels_;
};

}  // namespace vexo::engine::proxy::inbound::test_support
