/*
 * Runs the client side of a TUIC connection over QUIC and keeps the slot through which callers
 * share one such connection. A connection spawns detached tasks that authenticate, keep time, and
 * accept streams and datagrams; each holds a shared pointer to it. UDP packets arrive as datagrams
 * or on unidirectional streams, depending on the configured mode, and both paths meet in
 * incoming_fragment, which reassembles them and pushes the result to the queue registered for the
 * association id. The session map and the reassembly table each have their own mutex.
 * ConnectionSlot builds its endpoint once, then hands out the held connection until it has closed
 * or the network epoch has moved on, and dials again after that.
 */
#include "engine/proxy/tuic/tuic_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::tuic {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tuic");

// Size of one stream read, not a limit on a command: a 10,000-byte command takes at least three
// reads (4096, 4096 and 1808 bytes).
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kTokenSize = 32;

}  // namespace

// The width of 6 counts the "0x" prefix, so id 5 prints as 0x0005 and 65535 as 0xffff.
std::string tuic_id_text(std::uint16_t id) { return fmt::format("{:#06x}", id); }

std::string_view udp_relay_mode_text(UdpRelayMode mode) { return mode == UdpRelayMode::Native ? "native" : "quic"; }

// ---------------------------------------------------------------- connection

TuicConnection::TuicConnection(quic::QuicConnectionPtr quic, ConnectionSettings settings, std::uint64_t dial_epoch)
    : quic_(std::move(quic)), settings_(std::move(settings)), dial_epoch_(dial_epoch) {}

TuicConnection::~TuicConnection() = default;

std::size_t TuicConnection::udp_sessions() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// Registering an id that is already present replaces its delivery and closes the old queue. For a
// new id, operator[] makes an empty entry, so there is nothing to close.
void TuicConnection::register_session(std::uint16_t id, UdpDelivery delivery) {
  std::shared_ptr<UdpInboundQueue> replaced;
  {
    std::lock_guard lock(sessions_mutex_);
    auto& entry = sessions_[id];
    // The old queue has to be moved out before the assignment below overwrites it, or it would be
    // let go without being closed.
    replaced = std::move(entry.queue);
    entry = std::move(delivery);
  }
  // Closed after the lock is released, so whatever close() sets off does not run under
  // sessions_mutex_.
  if (replaced) replaced->close();
}

// Removing an unknown id does nothing. As in register_session, the queue is closed only once the
// mutex is free.
void TuicConnection::remove_session(std::uint16_t id) {
  std::shared_ptr<UdpInboundQueue> queue;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    queue = std::move(it->second.queue);
    sessions_.erase(it);
  }
  if (queue) queue->close();
}

bool TuicConnection::has_session(std::uint16_t id) const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.contains(id);
}

// Returns a copy, so the caller can use the delivery without the lock. Its shared pointer keeps
// the queue alive even if the session is removed meanwhile, though the queue may then be closed.
std::optional<UdpDelivery> TuicConnection::find_session(std::uint16_t id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- tasks

void TuicConnection::start_tasks() {
  kLog.info("connection established");
  // shared_from_this needs a shared pointer that already owns the object, so the tasks cannot be
  // started from the constructor.
  auto self = shared_from_this();
  const auto executor = quic_->get_executor();
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->authenticate(); }, asio::detached);
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->timers(); }, asio::detached);
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->accept_streams(false); }, asio::detached);
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->accept_streams(true); }, asio::detached);
  asio::co_spawn(
      executor, [self]() -> asio::awaitable<void> { co_await self->accept_datagrams(); }, asio::detached);
}

// A failure here is only logged: it neither closes the connection nor stops the other tasks, which
// run alongside without waiting for it.
asio::awaitable<void> TuicConnection::authenticate() {
  // In 0-RTT the exporter has no secret yet, and the token must not be
  // replayable: the Authenticate waits for the full handshake.
  if (quic_->handed_out_early()) {
    kLog.debug("[auth] waiting for connection to be fully established");
    co_await quic_->established();
  }
  kLog.debug("[auth] sending authentication");
  auto sent = co_await send_authentication();
  // The outbound's name, never the user's UUID, goes to the log.
  if (sent) {
    kLog.info("[auth] success: outbound `{}`", settings_.outbound);
  } else {
    kLog.warn("[auth] authentication sending error: {}", sent.error().message());
  }
}

// The token comes from the TLS exporter, with the raw UUID bytes (not their text form) as label
// and the password as context, so the password itself is not put in the command. The command then
// goes out alone on a new unidirectional stream, and shutdown marks its end.
asio::awaitable<IoResult<void>> TuicConnection::send_authentication() {
  const auto& uuid = settings_.uuid.bytes;
  const std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  const std::span<const std::uint8_t> context(reinterpret_cast<const std::uint8_t*>(settings_.password.data()),
                                              settings_.password.size());
  auto exported = quic_->export_keying_material(label, context, kTokenSize);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  // The copy below goes into a fixed array: a longer result would overrun it and a shorter one
  // would leave zeros at the end of the token.
  if (exported->size() != kTokenSize) co_return std::unexpected(IoError::other("the TLS exporter gave a short token"));
  std::array<std::uint8_t, kTokenSize> token{};
  std::copy(exported->begin(), exported->end(), token.begin());
  auto stream = co_await quic_->open_uni_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  const codec::Bytes command = codec::encode_authenticate(settings_.uuid, token);
  if (auto written = co_await (*stream)->write(command); !written) co_return written;
  co_return co_await (*stream)->shutdown();
}

// One timer serves two deadlines by sleeping until the earlier. With a heartbeat every 3 s and
// collection every 10 s, it wakes at about 0, 3, 6, 9, 10 and 12 s.
asio::awaitable<void> TuicConnection::timers() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  using Clock = std::chrono::steady_clock;
  // Both fire once at the start.
  Clock::time_point next_heartbeat = Clock::now();
  Clock::time_point next_gc = next_heartbeat;
  for (;;) {
    timer.expires_at(std::min(next_heartbeat, next_gc));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = Clock::now();
    // The close is noticed only on waking, so this task can keep the connection object alive until
    // the next deadline after it.
    if (quic_->close_reason()) co_return;
    if (now >= next_heartbeat) {
      // Counted from now and not from the missed deadline, so a late wake-up does not cause a
      // burst of heartbeats.
      next_heartbeat = now + settings_.heartbeat_interval;
      // An idle connection sends no heartbeat, but its deadline still moves on; otherwise the
      // timer would expire at once, over and over.
      if (tcp_relays() > 0 || udp_sessions() > 0) {
        if (auto sent = quic_->send_datagram(codec::encode_heartbeat()); sent) {
          kLog.debug("[tuic heartbeat] - {}", settings_.server);
        } else {
          kLog.error("[tuic heartbeat] - {}", sent.error().message());
        }
      }
    }
    if (now >= next_gc) {
      next_gc = now + settings_.gc_interval;
      kLog.trace("[gc]");
      collect_garbage();
    }
  }
}

// Takes the same mutex as incoming_fragment, because the timer task and the receiving tasks share
// the reassembly table.
std::size_t TuicConnection::collect_garbage() {
  std::lock_guard lock(reassembly_mutex_);
  return reassembly_.collect_garbage(settings_.gc_lifetime, codec::Reassembly::Clock::now());
}

void TuicConnection::accept_failed(const IoError& error) {
  // The accept loops all tend to fail when the connection ends; the exchange lets only the first
  // of them log it.
  if (accept_ended_.exchange(true)) return;
  kLog.warn("connection error: {}", error.message());
}

asio::awaitable<void> TuicConnection::accept_streams(bool bidi) {
  const std::string_view kind = bidi ? "bidirectional" : "unidirectional";
  for (;;) {
    // Seen only between accepts: a loop already waiting in one leaves when that accept itself
    // fails.
    if (accept_ended_.load()) co_return;
    IoResult<quic::QuicStreamPtr> stream;
    if (bidi) {
      stream = co_await quic_->accept_bidi_stream();
    } else {
      stream = co_await quic_->accept_uni_stream();
    }
    if (!stream) co_return accept_failed(stream.error());
    auto self = shared_from_this();
    // Each stream has a handler task of its own.
    asio::co_spawn(
        quic_->get_executor(),
        [self, bidi, kind, s = std::move(*stream)]() mutable -> asio::awaitable<void> {
          // kind views a string literal, so the handler may use it even after the accepting loop
          // has returned.
          kLog.debug("[relay] incoming {} stream", kind);
          IoResult<void> handled;
          if (bidi) {
            handled = co_await self->handle_bidi(std::move(s));
          } else {
            handled = co_await self->handle_uni(std::move(s));
          }
          // An error on one stream ends only its handler; the loop goes on accepting.
          if (!handled) kLog.warn("[relay] incoming {} stream error: {}", kind, handled.error().message());
        },
        asio::detached);
  }
}

// Datagrams are handled inline, one after another, without a task for each. A bad one is logged
// and the loop continues; only a failed read ends it.
asio::awaitable<void> TuicConnection::accept_datagrams() {
  for (;;) {
    if (accept_ended_.load()) co_return;
    auto datagram = co_await quic_->read_datagram();
    if (!datagram) co_return accept_failed(datagram.error());
    kLog.debug("[relay] incoming datagram");
    if (auto handled = handle_datagram(*datagram); !handled) {
      kLog.warn("[relay] incoming datagram error: {}", handled.error().message());
    }
  }
}

// The decoded payload points into the datagram, so it has to be used before the caller's buffer
// goes away; incoming_fragment does so without suspending.
IoResult<void> TuicConnection::handle_datagram(std::span<const std::uint8_t> datagram) {
  auto decoded = codec::decode_datagram(datagram);
  if (!decoded) return std::unexpected(codec::to_io_error(decoded.error()));
  const auto* packet = std::get_if<codec::Packet>(&decoded->command);
  if (packet == nullptr)
    return std::unexpected(IoError::other("Datagram shouldn't receive any data expect UDP packet"));
  // With the Quic mode configured, packets are accepted only from unidirectional streams;
  // handle_uni makes the opposite check.
  if (settings_.mode == UdpRelayMode::Quic) return std::unexpected(IoError::other("wrong packet source"));
  incoming_fragment(*packet, decoded->payload, UdpRelayMode::Native);
  return {};
}

// Takes exactly one command from the stream. The reader is asked before each read, so a command
// spread over several reads is picked up as soon as its last byte is in, and anything after it is
// ignored.
asio::awaitable<IoResult<void>> TuicConnection::handle_uni(quic::QuicStreamPtr stream) {
  codec::CommandReader reader;
  std::array<std::uint8_t, kReadChunk> buffer{};
  for (;;) {
    auto frame = reader.next();
    if (!frame) co_return std::unexpected(codec::to_io_error(frame.error()));
    if (*frame) {
      const auto* packet = std::get_if<codec::Packet>(&(*frame)->command);
      if (packet == nullptr) {
        co_return std::unexpected(
            IoError::other(fmt::format("unexpected {} command on a unidirectional stream",
                                       codec::command_name(codec::command_type((*frame)->command)))));
      }
      if (settings_.mode == UdpRelayMode::Native) co_return std::unexpected(IoError::other("wrong packet source"));
      incoming_fragment(*packet, (*frame)->payload, UdpRelayMode::Quic);
      co_return IoResult<void>{};
    }
    auto n = co_await stream->read_some(buffer);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A read of zero bytes is the end of the stream. finish() reports a command cut off halfway;
    // the error after it covers a stream that ended with nothing buffered.
    if (*n == 0) {
      if (auto finished = reader.finish(); !finished) co_return std::unexpected(codec::to_io_error(finished.error()));
      co_return std::unexpected(IoError(session::IoErrorKind::UnexpectedEof, "the stream ended before a command"));
    }
    reader.append(std::span(buffer).first(*n));
  }
}

// Has no successful outcome: it reads just enough to name the command in the error, then resets
// the stream. Only the header is decoded, so no payload is waited for.
asio::awaitable<IoResult<void>> TuicConnection::handle_bidi(quic::QuicStreamPtr stream) {
  codec::Bytes bytes;
  std::array<std::uint8_t, kReadChunk> buffer{};
  for (;;) {
    auto header = codec::decode_header(bytes);
    if (!header) co_return std::unexpected(codec::to_io_error(header.error()));
    if (*header) {
      stream->reset(0);
      co_return std::unexpected(IoError::other(
          fmt::format("the server opened a bidirectional stream with a {} command, which the client does not accept",
                      codec::command_name(codec::command_type((*header)->command)))));
    }
    auto n = co_await stream->read_some(buffer);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0)
      co_return std::unexpected(IoError(session::IoErrorKind::UnexpectedEof, "the stream ended before a command"));
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Feeds one fragment to the reassembly and, once that yields a whole packet, delivers it to its
// session. Failures are logged and the packet dropped, so a bad packet does not end the calling
// accept loop.
void TuicConnection::incoming_fragment(const codec::Packet& packet, std::span<const std::uint8_t> payload,
                                       UdpRelayMode mode) {
  const std::string prefix = fmt::format("[udp] [{}] [from-{}] [{}]", tuic_id_text(packet.assoc_id),
                                         udp_relay_mode_text(mode), tuic_id_text(packet.pkt_id));
  // Fragment ids start at zero: id 0 of 3 is logged as 1/3.
  kLog.info("{} fragment {}/{}", prefix, static_cast<unsigned>(packet.frag_id) + 1,
            static_cast<unsigned>(packet.frag_total));
  codec::CodecResult<std::optional<codec::ReassembledPacket>> accepted;
  {
    // Held for the accept alone, so this mutex and the sessions one, taken later in find_session,
    // are never held together here.
    std::lock_guard lock(reassembly_mutex_);
    accepted = reassembly_.accept(packet, payload, codec::Reassembly::Clock::now());
  }
  if (!accepted) {
    kLog.error("{} packet receiving error: {}", prefix, accepted.error().message);
    return;
  }
  // No error and no packet: more fragments are needed.
  if (!*accepted) return;
  codec::ReassembledPacket& whole = **accepted;
  auto from = whole.address.to_socks();
  if (!from) {
    kLog.error("{} packet receiving error: {}, dropped", prefix, from.error().message);
    return;
  }
  kLog.info("{} from {}", prefix, codec::to_string(whole.address));
  auto delivery = find_session(packet.assoc_id);
  if (!delivery) {
    kLog.error("{} unable to find udp session", prefix);
    return;
  }
  // This empties the payload of whole, so its address is logged before and it is not used
  // afterwards. The session's source becomes the destination of the packet.
  stream::UdpPacket out{std::move(whole.payload), std::move(*from), session::SocksAddr(delivery->source), std::nullopt};
  // Nothing here waits for room in the queue, so a slow session loses packets and does not hold up
  // the others on this connection.
  if (delivery->queue->try_push(out)) return;
  if (delivery->queue->is_open()) {
    kLog.debug("{} the session's queue is full; packet dropped", prefix);
  } else {
    kLog.error("{} failed sending packet: the session is gone", prefix);
  }
}

// ---------------------------------------------------------------- slot

ConnectionSlot::ConnectionSlot(std::string name, std::chrono::milliseconds request_timeout, ConnectionSettings settings,
                               TuicDial dial)
    : name_(std::move(name)),
      request_timeout_(request_timeout),
      settings_(std::move(settings)),
      dial_(std::move(dial)) {}

// Only reports what is held: null before the first successful dial, and possibly a connection that
// has since closed.
TuicConnectionPtr ConnectionSlot::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

asio::awaitable<IoResult<TuicConnectionPtr>> ConnectionSlot::get_connection(session::Session session,
                                                                            stream::ResolverPtr resolver) {
  {
    // Concurrent first callers wait for the one build; a failed build is
    // tried again by the next call.
    auto guard = co_await endpoint_lock_.write();
    if (!endpoint_built_) {
      auto built = co_await dial_->build_endpoint(session, resolver);
      if (!built) co_return std::unexpected(std::move(built.error()));
      endpoint_built_ = true;
    }
  }
  // The task and its bounded form are named before the co_await: GCC 12
  // releases a lambda's captures twice when it is converted inside one.
  std::function<asio::awaitable<IoResult<TuicConnectionPtr>>()> task =
      [this, resolver]() -> asio::awaitable<IoResult<TuicConnectionPtr>> { co_return co_await get_or_dial(resolver); };
  // The timeout covers the wait for lock_ as well as the dial, so a caller queued behind a slow
  // dial can time out without dialling; building the endpoint above is outside it. The task
  // captures this, so the slot must outlive it.
  auto bounded = stream::with_timeout<IoResult<TuicConnectionPtr>>(std::move(task), request_timeout_);
  auto result = co_await std::move(bounded);
  // Two layers: the outer one is empty on a timeout, the inner one carries the result of the dial.
  if (!result) co_return std::unexpected(IoError(session::IoErrorKind::TimedOut, "timed out"));
  co_return std::move(*result);
}

// Holding lock_ across the dial makes concurrent callers share one: the second waits, then finds
// the new connection through current().
asio::awaitable<IoResult<TuicConnectionPtr>> ConnectionSlot::get_or_dial(const stream::ResolverPtr& resolver) {
  auto guard = co_await lock_.write();
  // Read before dialling, so a change during the dial is not missed. If the epoch goes from 4 to 5
  // meanwhile, the connection carries 4 and the next call replaces it.
  const std::uint64_t epoch = stream::network_epoch();
  bool rebind = false;
  if (auto held = current()) {
    // Set whenever an earlier connection exists, closed or outdated, so only dials before the
    // first success pass false.
    rebind = true;
    if (held->quic().close_reason()) {
      kLog.debug("tuic {}: its connection has closed; dialling a new one", name_);
    } else if (held->dial_epoch() == epoch) {
      co_return held;
    } else {
      // The outdated connection is not closed here; relays that hold it can carry on with it.
      kLog.debug("tuic {}: the network changed since its connection was dialled; new streams go to a new connection",
                 name_);
    }
  }
  auto quic = co_await dial_->dial(resolver, rebind);
  // current_ is left as it was, so the next call makes the same checks and dials again.
  if (!quic) co_return std::unexpected(std::move(quic.error()));
  auto connection = std::make_shared<TuicConnection>(std::move(*quic), settings_, epoch);
  connection->start_tasks();
  {
    // current() reads without taking lock_, so the pointer needs this short mutex of its own,
    // which is not held across a co_await.
    std::lock_guard lock(current_mutex_);
    current_ = connection;
  }
  co_return connection;
}

}  // namespace vexo::engine::proxy::tuic
