#pragma once
// Test doubles for the group kinds: a provider whose member list a test
// replaces (a reload), and an outbound that answers URL tests itself after
// a set delay, or fails them, so that the proxy manager's records are
// written without any network.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/utils/connect_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::proxy::group::test {

namespace asio = boost::asio;
using stream::OutboundHandlerPtr;
using utils::testing::PipeHandler;
using vexo::engine::test_support::run;

class ListProvider final : public stream::ProxyProvider {
 public:
  explicit ListProvider(std::vector<OutboundHandlerPtr> members = {}) : members_(std::move(members)) {}
  void replace(std::vector<OutboundHandlerPtr> members) {
    std::lock_guard lock(mutex_);
    members_ = std::move(members);
  }
  int touches() const {
    std::lock_guard lock(mutex_);
    return touches_;
  }

  std::string_view provider_name() const override { return "list"; }
  stream::VehicleType vehicle_type() const override { return stream::VehicleType::Compatible; }
  stream::ProviderType provider_type() const override { return stream::ProviderType::Proxy; }
  asio::awaitable<std::expected<void, std::string>> initialize() override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> refresh() override { co_return std::expected<void, std::string>{}; }
  asio::awaitable<nlohmann::ordered_json> provider_json() const override { co_return nlohmann::ordered_json::object(); }
  asio::awaitable<std::vector<OutboundHandlerPtr>> proxies() const override {
    std::lock_guard lock(mutex_);
    co_return members_;
  }
  asio::awaitable<void> touch() const override {
    std::lock_guard lock(mutex_);
    ++touches_;
    co_return;
  }
  asio::awaitable<void> healthcheck() const override { co_return; }

 private:
  mutable std::mutex mutex_;
  std::vector<OutboundHandlerPtr> members_;
  mutable int touches_ = 0;
};

// Answers any HTTP request with an empty 204, `delay` after reading its
// head; with `dead` set every connect fails.
class TestedOutbound final : public stream::OutboundHandler {
 public:
  TestedOutbound(asio::any_io_executor ex, std::string name) : ex_(std::move(ex)), name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(const session::Session&,
                                                                            const stream::ResolverPtr&) const override {
    if (dead) co_return std::unexpected(session::IoError::other("refused"));
    auto [mine, theirs] = stream::make_memory_stream_pair(ex_);
    asio::co_spawn(ex_, answer(std::move(theirs), delay), asio::detached);
    co_return stream::new_chained_stream(std::move(mine), name_);
  }
  asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session&, const stream::ResolverPtr&) const override {
    co_return std::unexpected(session::IoError::other("no udp"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }

  std::chrono::milliseconds delay{0};
  bool dead = false;

 private:
  static asio::awaitable<void> answer(stream::ProxyStreamPtr peer, std::chrono::milliseconds delay) {
    std::string head;
    std::array<std::uint8_t, 512> buf{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await peer->read_some(buf);
      if (!n || *n == 0) co_return;
      head.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await peer->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    co_await peer->shutdown();
  }

  asio::any_io_executor ex_;
  std::string name_;
};

// One URL test of each outbound, written into `manager`'s records.
inline void test_all(asio::io_context& io, const proxy_manager::ProxyManager& manager,
                     const std::vector<std::shared_ptr<TestedOutbound>>& outbounds) {
  for (const auto& outbound : outbounds) {
    (void)run(io, manager.url_test_sampled(outbound, "http://127.0.0.1/generate_204", std::chrono::seconds(5), 1));
  }
}

inline std::string name_of(const OutboundHandlerPtr& handler) {
  return handler ? std::string(handler->handler_name()) : std::string("(none)");
}

inline std::vector<std::string> chain_of(const stream::ProxyStream& stream) {
  auto chain = stream.chain();
  return chain ? chain->names() : std::vector<std::string>{};
}

}  // namespace vexo::engine::proxy::group::test
