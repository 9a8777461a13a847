#pragma once
// H2Pool: the shared HTTP/2 connections of one gRPC or XHTTP transport
// instance. A checkout takes one HTTP/2 stream on a pooled connection of its
// key, dialling (one dial at a time per key and network epoch, with
// back-off) when no connection has room; the pool rotates spent connections
// out, retires those of an older network and those gone silent, and every
// connection has a driver task that watches it with PINGs
// (pool_driver.hpp).
//
// One mutex over all entries, never held across a wait; waiters of a dial
// wake through WaitPoints. Every instant is a millisecond of the pool's
// clock, so tests run the pool on a clock of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/proxy/transport/h2_pool/liveness.hpp"
#include "engine/proxy/transport/h2_pool/pool_clock.hpp"
#include "engine/proxy/transport/h2_pool/pool_config.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

namespace h2 = transport::h2;
using session::IoError;
using session::IoResult;

// Opens one HTTP/2 connection: the byte stream, then the client handshake.
using ConnectionDial = std::function<boost::asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>>()>;
// The HTTP/2 client handshake over a dialled stream (h2::client_handshake).
using Handshake = std::function<boost::asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>>(stream::ProxyStreamPtr,
                                                                                                h2::ClientSettings)>;
// The request head of one checkout.
using BuildRequest = std::function<h2::RequestHead()>;

// Dials through `dial`, then runs `handshake` with `settings` on the stream.
// A dial error comes back as an HTTP/2 error of kind Io carrying it; a
// handshake error unchanged.
boost::asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>> open_pooled_connection(PoolDial dial,
                                                                                       Handshake handshake,
                                                                                       h2::ClientSettings settings);

// The I/O error under an HTTP/2 error, else one of kind Other with the
// error's text ("h2 io error" when it has none).
IoError h2_io_error(const h2::H2Error& error);

// One HTTP/2 stream on a pooled connection.
struct PoolCheckout {
  h2::H2RequestStreamPtr stream;
  LivenessPtr liveness;
  // Absent when this checkout dialled the connection itself.
  std::shared_ptr<ProbeHandle> probe;
  // The stream's place in the connection's count: keep it as long as the
  // stream runs.
  ActiveStream active;
  std::uint64_t connection_id = 0;
};

// The facts of the stream a checkout carries: the probe as its handle, and
// the stream's place in the count, taken out of `call`, kept with it.
h2::InnerFacts pooled_stream_facts(PoolCheckout& call);

struct PoolSources {
  std::shared_ptr<PoolClock> clock{};  // the steady clock when null
  RandomSource random{};               // a seeded generator when null
  // The production handshake is h2::client_handshake; without one every
  // dial fails with "no HTTP/2 client in this build".
  Handshake handshake;
};

class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  // Registers the pool (weakly) in the process's PoolRegistry.
  static std::shared_ptr<H2Pool> create(std::string label, H2PoolConfig config, h2::ClientSettings settings,
                                        PoolSources sources = {});
  // Connections without streams close as their drivers see the pool gone;
  // the others when their last stream ends.
  ~H2Pool();
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  const std::string& label() const { return label_; }
  const H2PoolConfig& config() const { return config_; }
  const h2::ClientSettings& client_settings() const { return settings_; }
  const std::shared_ptr<PoolClock>& clock() const { return clock_; }
  const RandomSource& random() const { return random_; }

  // The connection dial of a pooled face: `dial`, then this pool's
  // handshake with its client settings.
  ConnectionDial connection_dial(PoolDial dial) const;

  // Removes every connection of every entry that has no active streams,
  // whether or not it still takes streams; "{}: closed {} idle
  // connection(s)" when any went.
  void close_idle_connections();
  // The connection takes no new streams: "{}: connection #{} takes no new
  // streams: {} ({} active)".
  void retire_connection(const PoolKey& key, std::uint64_t id, std::string_view reason);
  // After a network change: back-off cleared, dials of older epochs
  // released, connections of older epochs retired.
  void on_network_change();

  // Connections whose drivers still run.
  std::size_t live_connections() const { return live_->load(); }

  // What the pool holds for a key, for tests and debug views.
  struct ConnectionState {
    std::uint64_t id = 0;
    bool has_sender = false;
    bool rotating = false;
    bool suspended = false;
    std::uint64_t active = 0;
    std::optional<std::uint64_t> budget;
    std::optional<std::uint64_t> reusable_until;
  };
  struct EntryState {
    std::vector<ConnectionState> connections;
    std::uint64_t total_failed = 0;
    std::uint32_t consecutive_failed = 0;
    std::optional<std::uint64_t> dial_not_before;
    std::optional<std::uint64_t> background_not_before;
    bool dial_pending = false;
    bool pending_background = false;
    std::uint64_t streams_taken = 0;
  };
  EntryState entry_state(const PoolKey& key) const;

  // The driver's check of its own connection: the sweep rules for it, then,
  // when it has no sender and no active stream, its removal (Dropped).
  // Gone: the pool no longer holds it.
  enum class OwnCheck : std::uint8_t { Keep, Dropped, Gone };
  OwnCheck own_check(const PoolKey& key, std::uint64_t id);
  // The driver ended: the connection leaves its entry.
  void forget_connection(const PoolKey& key, std::uint64_t id);

 private:
  H2Pool(std::string label, H2PoolConfig config, h2::ClientSettings settings, PoolSources sources);

  // What the checkout, the dial task and the sweep share (h2_pool.cpp).
  struct Internals;
  friend boost::asio::awaitable<IoResult<PoolCheckout>> h2_pool_checkout(std::shared_ptr<H2Pool>, PoolKey, BuildRequest,
                                                                         ConnectionDial);

  struct PooledConnection {
    bool has_budget = false;
    std::uint64_t budget = 0;
    bool has_deadline = false;
    std::uint64_t reusable_until = 0;
    LivenessPtr liveness;
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
    std::uint64_t dial_id = 0;  // the dial that made it
    h2::H2ClientConnectionPtr sender;
    // The connection itself, to close it when the pool drops it.
    h2::H2ClientConnectionPtr connection;
    bool rotating = false;

    bool suspended() const { return liveness->suspended.load(std::memory_order_acquire); }
    bool usable() const { return sender && !rotating && !suspended(); }
    bool fallback() const { return sender && rotating && !suspended(); }
    std::uint64_t active() const { return liveness->active.load(std::memory_order_acquire); }
  };

  struct DialBroadcast {
    bool done = false;  // under the pool's mutex
    stream::WaitPoints waiters;
  };

  struct PendingDial {
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
    bool background = false;
    std::shared_ptr<DialBroadcast> broadcast;
  };

  struct PoolEntry {
    std::vector<PooledConnection> connections;
    std::optional<IoError> last_error;
    std::optional<std::uint64_t> last_failure_at;
    std::uint64_t total_failed = 0;
    std::uint32_t consecutive_failed = 0;
    bool quick_failure = false;
    std::optional<std::uint64_t> dial_not_before;
    std::optional<std::uint64_t> background_not_before;
    std::optional<PendingDial> pending;
    std::uint64_t streams_taken = 0;
  };

  std::string label_;
  H2PoolConfig config_;
  h2::ClientSettings settings_;
  std::shared_ptr<PoolClock> clock_;
  RandomSource random_;
  Handshake handshake_;
  std::atomic<std::uint64_t> next_connection_id_{1};
  std::atomic<std::uint64_t> next_dial_id_{1};
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable std::mutex mutex_;
  std::unordered_map<PoolKey, PoolEntry, PoolKeyHash> entries_;
};

// A stream on a pooled connection of `key`: the opened request (its head
// from `build_request`, the body left open), the connection's liveness, the
// probe handle (absent when this checkout dialled the connection) and the
// stream's count. Fails with the last dial error (or "dial failed"), "{}
// backing off: {}", "dial timed out after 15 s" (TimedOut), "{}: no usable
// connection after 8 dials" (ConnectionAborted) or an HTTP/2 error as an
// I/O error.
boost::asio::awaitable<IoResult<PoolCheckout>> h2_pool_checkout(std::shared_ptr<H2Pool> pool, PoolKey key,
                                                                BuildRequest build_request, ConnectionDial dial);

inline constexpr std::uint64_t kDialLimitMs = 15000;
inline constexpr int kMaxDialsWaited = 8;

}  // namespace vexo::engine::proxy::transport::h2_pool
