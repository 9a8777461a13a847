#pragma once
// Test doubles shared by the connector, shared-handler and stream tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/resolver_test_base.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::utils::testing {

using vexo::engine::test_support::run;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using stream::ConnectorPtr;
using stream::OutboundHandlerPtr;
using stream::ProxyDatagramPtr;
using stream::ProxyStream;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::IoError;
using session::IoResult;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs one coroutine to its end on a private io_context.
inline asio::awaitable<Bytes> read_to_end(ProxyStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 5> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Answers every name from a fixed table; other names have no address.
class FakeResolver final : public dns::ResolverTestBase {
 public:
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool enhanced) override {
    asked.push_back(host);
    last_enhanced = enhanced;
    if (!error.empty()) co_return std::unexpected(error);
    auto it = table.find(host);
    if (it == table.end()) co_return std::optional<session::IpAddr>{};
    co_return it->second;
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool) override {
    return resolve(std::move(host), false);
  }

  std::map<std::string, session::IpAddr> table;
  std::string error;  // when set, every lookup fails with it
  std::vector<std::string> asked;
  bool last_enhanced = true;
};

// A channel that only records what is sent to it.
class NullDatagram final : public stream::ProxyDatagram {
 public:
  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override { co_return std::nullopt; }
  asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override {
    sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> close() override { co_return IoResult<void>{}; }
  std::vector<stream::UdpPacket> sent;
};

// An outbound that hands out one end of a memory pair and records what it
// was asked; its streams carry the chain [name].
class PipeHandler final : public stream::OutboundHandler {
 public:
  PipeHandler(asio::any_io_executor ex, std::string name, stream::OutboundType type = stream::OutboundType::Socks5)
      : ex_(std::move(ex)), name_(std::move(name)), type_(type) {}

  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return type_; }
  asio::awaitable<bool> support_udp() const override { co_return udp; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session& s,
                                                           const ResolverPtr& r) const override {
    return open(s, r, nullptr, "connect_stream");
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const session::Session& s,
                                                               const ResolverPtr& r) const override {
    return open_datagram(s, r, nullptr, "connect_datagram");
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override { co_return support; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(const session::Session& s,
                                                                          const ResolverPtr& r,
                                                                          const ConnectorPtr& c) const override {
    // Copies of a session normalise its destination; note the form given.
    given_domain_form.push_back(s.destination.is_domain());
    return open(s, r, c, "connect_stream_with_connector");
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram_with_connector(const session::Session& s,
                                                                              const ResolverPtr& r,
                                                                              const ConnectorPtr& c) const override {
    return open_datagram(s, r, c, "connect_datagram_with_connector");
  }

  // What the handler was asked, in call order.
  mutable std::vector<std::string> calls;
  mutable std::vector<session::Session> sessions;
  mutable std::vector<bool> given_domain_form;
  mutable ResolverPtr last_resolver;
  mutable ConnectorPtr last_connector;
  // The far end of the last stream handed out.
  mutable ProxyStreamPtr peer;
  // When set, every connect fails with it.
  std::optional<IoError> failure;
  bool udp = true;
  stream::ConnectorSupport support = stream::ConnectorSupport::TcpOnly;

 private:
  asio::awaitable<IoResult<ProxyStreamPtr>> open(session::Session s, ResolverPtr r, ConnectorPtr c,
                                                 std::string call) const {
    calls.push_back(std::move(call));
    sessions.push_back(std::move(s));
    last_resolver = std::move(r);
    last_connector = std::move(c);
    if (failure) co_return std::unexpected(*failure);
    auto [mine, theirs] = stream::make_memory_stream_pair(ex_);
    peer = std::move(theirs);
    co_return stream::new_chained_stream(std::move(mine), name_);
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> open_datagram(session::Session s, ResolverPtr r, ConnectorPtr c,
                                                            std::string call) const {
    calls.push_back(std::move(call));
    sessions.push_back(std::move(s));
    last_resolver = std::move(r);
    last_connector = std::move(c);
    if (failure) co_return std::unexpected(*failure);
    co_return stream::new_chained_datagram(std::make_unique<NullDatagram>(), name_);
  }

  asio::any_io_executor ex_;
  std::string name_;
  stream::OutboundType type_;
};

}  // namespace vexo::engine::proxy::utils::testing
