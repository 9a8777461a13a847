// The transport carrier: dial, then the TLS layer, then the network layer,
// all under one handshake deadline counted from the TCP connection.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/log/log.hpp"
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/transport/stream_transport.hpp"

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session::IoError;
using session::IoErrorKind;

namespace {

// The carrier tests compare this target string, so it has to change together with them.
constexpr log::Logger kLog("vexo_wg_core::carrier");

// One switch for the whole process, on from the start.
std::atomic<bool> g_pool_enabled{true};

// "15" for whole seconds, "0.2" for a test's shorter deadline.
std::string seconds_text(std::chrono::milliseconds deadline) {
  // 15000 ms gives "15" and 1000 ms gives "1"; 200 ms leaves a remainder and gives "0.2".
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000);
  return fmt::format("{}", static_cast<double>(deadline.count()) / 1000.0);
}

// Names the layer that was at work, so that a timeout can say which handshake stalled.
enum class Phase : std::uint8_t { Tls, Network };

// Runs the TLS slot and then the network slot, skipping a null one. `phase` refers to a variable
// of the caller and is set before each wait, so the caller can still read it after this coroutine
// was cancelled; it must outlive the coroutine.
asio::awaitable<IoResult<SplicableStream>> run_layers(ProxyStreamPtr stream, StreamTransportPtr tls,
                                                      StreamTransportPtr network, bool splice, Phase& phase) {
  SplicableStream out{std::move(stream), std::nullopt};
  if (tls) {
    // A layer in the TLS slot that is not TLS names its stall as the
    // transport's.
    phase = tls->is_tls() ? Phase::Tls : Phase::Network;
    // Only the TLS slot is asked for a splicable stream. Its switches stay in `out` while a
    // network layer replaces just the stream.
    if (splice) {
      auto wrapped = co_await tls->proxy_stream_splicable(std::move(out.stream));
      if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
      out = std::move(*wrapped);
    } else {
      auto wrapped = co_await tls->proxy_stream(std::move(out.stream));
      if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
      out.stream = std::move(*wrapped);
    }
  }
  // Set only after TLS has finished, so a stall from here on is blamed on the transport.
  phase = Phase::Network;
  if (network) {
    auto wrapped = co_await network->proxy_stream(std::move(out.stream));
    if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
    out.stream = std::move(*wrapped);
  }
  co_return out;
}

}  // namespace

// Runs the ordinary handshake and reports no switches, so a caller that asked for splicing still
// gets a working stream.
asio::awaitable<IoResult<SplicableStream>> StreamTransport::proxy_stream_splicable(ProxyStreamPtr inner) const {
  auto wrapped = co_await proxy_stream(std::move(inner));
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  co_return SplicableStream{std::move(*wrapped), std::nullopt};
}

bool set_connection_pool_enabled(bool enabled) {
  // The exchange reads and sets in one atomic step, so of several callers making the same change
  // at once only one sees the old value and logs. The returned value lets a caller restore the
  // setting.
  const bool old = g_pool_enabled.exchange(enabled, std::memory_order_seq_cst);
  if (old != enabled) kLog.info(enabled ? "HTTP/2 connection pool on" : "HTTP/2 connection pool off");
  return old;
}

bool connection_pool_enabled() { return g_pool_enabled.load(std::memory_order_seq_cst); }

// Of the interface facts only the index is mixed in. That is allowed, since unequal keys may share
// a hash while equal keys must not differ in theirs. An absent name or absent facts add nothing.
std::size_t PoolKeyHash::operator()(const PoolKey& key) const {
  std::size_t h = std::hash<const void*>{}(key.connector);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (key.interface_name) mix(std::hash<std::string>{}(*key.interface_name));
  if (key.interface_facts) mix(std::hash<std::uint32_t>{}(key.interface_facts->index) + 1);
  return h;
}

PoolKey make_pool_key(const stream::InterfacePtr& iface, const stream::ConnectorPtr& connector) {
  PoolKey key;
  if (iface) {
    key.interface_name = iface->name;
    key.interface_facts = *iface;
    // The name already has its own member, so it is cleared in the copied facts and the key holds
    // it once. The interface itself is not changed.
    key.interface_facts->name.clear();
  }
  // The raw address serves as identity only; the key does not keep the connector alive.
  key.connector = connector.get();
  return key;
}

namespace {

// A coroutine of its own, so that what it dials with sits in its frame and
// not in the function object that started it.
asio::awaitable<IoResult<ProxyStreamPtr>> dial_for_pool(stream::ConnectorPtr connector, stream::ResolverPtr resolver,
                                                        std::string host, std::uint16_t port,
                                                        stream::InterfacePtr iface, StreamTransportPtr tls) {
  auto dialled = co_await connector->connect_stream(resolver, host, port, iface);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  // Without a TLS layer the dialled stream is the pool's connection as it stands.
  if (!tls) co_return std::move(*dialled);
  auto handshake = tls->proxy_stream(std::move(*dialled));
  co_return co_await std::move(handshake);
}

}  // namespace

PoolDial make_pool_dial(stream::ConnectorPtr connector, stream::ResolverPtr resolver, std::string host,
                        std::uint16_t port, stream::InterfacePtr iface, StreamTransportPtr tls) {
  // The lambda passes copies of its captures to each dial and moves nothing out of them, so the
  // pool can call it again for a further connection.
  return [connector = std::move(connector), resolver = std::move(resolver), host = std::move(host), port,
          iface = std::move(iface),
          tls = std::move(tls)] { return dial_for_pool(connector, resolver, host, port, iface, tls); };
}

asio::awaitable<IoResult<CarrierResult>> transport_carrier(stream::ConnectorPtr connector, stream::ResolverPtr resolver,
                                                           std::string host, std::uint16_t port,
                                                           stream::InterfacePtr iface, StreamTransportPtr tls,
                                                           StreamTransportPtr network, bool splice,
                                                           std::chrono::milliseconds deadline) {
  // A null connector means the direct one, and only then is the pool considered; a connector given
  // by the caller skips it even with pooling on.
  if (!connector) {
    connector = proxy::direct::shared_direct_connector();
    // The pooled face is asked for only if there is a network layer and the switch is on. It may
    // be null, and then the ordinary path below is taken.
    const PooledTransport* face = network && connection_pool_enabled() ? network->pooled() : nullptr;
    if (face) {
      // A stream on a shared HTTP/2 connection: the pool dials (and runs
      // the TLS layer) when it needs a connection, and bounds its dials.
      auto key = make_pool_key(iface, connector);
      // `host` and `tls` may be moved away because this branch always returns.
      auto dial = make_pool_dial(connector, resolver, std::move(host), port, iface, std::move(tls));
      auto getting = face->get(std::move(key), std::move(dial));
      auto got = co_await std::move(getting);
      if (!got) co_return std::unexpected(std::move(got.error()));
      // A pooled stream carries no switches, even if splicing was asked for.
      co_return CarrierResult{std::move(got->stream), std::nullopt, std::move(got->probe), true};
    }
  }
  auto dialled = co_await connector->connect_stream(resolver, host, port, iface);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));

  // The deadline counts from here: the TCP connection stands.
  Phase phase = tls && tls->is_tls() ? Phase::Tls : Phase::Network;
  // The timer is armed before any layer runs: an awaitable starts only when awaited, so run_layers
  // does nothing until the race below.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto layers = run_layers(std::move(*dialled), std::move(tls), std::move(network), splice, phase);
  // With as_tuple a cancelled wait hands back its error code as a value instead of throwing.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The first side to finish without an exception wins and the other is cancelled. A handshake
  // error is an ordinary value here, so a failed layer ends the race at once and does not wait for
  // the deadline.
  auto raced = std::move(layers) || std::move(expiry);
  auto outcome = co_await std::move(raced);
  // Index 1 is the timer. The operator waits for the cancelled side too, so `phase` is no longer
  // being written when it is read here.
  if (outcome.index() == 1) {
    // The losing handshake was cancelled and its stream dropped, which
    // closes the connection.
    const char* what = phase == Phase::Tls ? "the TLS handshake" : "the transport's handshake";
    co_return std::unexpected(
        IoError(IoErrorKind::TimedOut,
                fmt::format("{} did not finish within {} s of the TCP connection", what, seconds_text(deadline))));
  }
  // Index 0 holds the layers' own result, so a handshake error reaches the caller unchanged.
  auto finished = std::move(std::get<0>(outcome));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return CarrierResult{std::move(finished->stream), std::move(finished->switches), nullptr, false};
}

}  // namespace vexo::engine::proxy::transport
