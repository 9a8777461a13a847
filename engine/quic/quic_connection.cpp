/*
 * Runs a QUIC connection, client or server, on ngtcp2 with a pluggable TLS backend. Datagrams
 * arrive from the client's receive loop or, for a server, through core_receive; feed passes them
 * to ngtcp2, whose callbacks fill the stream and datagram queues, and flush_locked writes what is
 * to be sent. Stream and connection handles work on the same QuicCore under its mutex, taken
 * through Guard, which wakes waiting tasks and the driver after unlocking. The driver handles
 * timers and sends until the state is Closed, then finish sends the close and frees the socket and
 * routes. Initialisation must succeed before start.
 */
#include "engine/quic/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/quic/quic_server_side.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/stream/wait_points.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::quic {

namespace asio = boost::asio;
using stream::WaitPoints;

namespace {

constexpr log::Logger kLog("vexo_wg_core::quic");

// Length of the connection IDs this side picks for itself when it creates a connection.
constexpr std::size_t kCidLength = 16;
// Packets written in one go before the driver lets other tasks run.
constexpr int kBurst = 64;
// Datagrams taken from the socket in one call.
constexpr std::size_t kRecvSlots = 16;
// What a stream keeps of written data until the peer acknowledges it; a
// write waits while this much is outstanding.
constexpr std::uint64_t kStreamSendBuffer = 4 * 1024 * 1024;
// Received DATAGRAM frames not read yet; when full the oldest is dropped,
// as a late datagram is the least useful one.
constexpr std::size_t kDatagramQueue = 1024;
// DATAGRAM frames waiting for a packet; a new one beyond this is dropped, as
// the network would drop it.
constexpr std::size_t kDatagramSendQueue = 1024;
// Chunks offered to ngtcp2 in one call. With 20 unsent chunks the first call offers 16 and leaves
// the FIN out, as that may go only with the last chunk.
constexpr int kMaxStreamVecs = 16;
// The largest UDP payload path MTU discovery tries: an Ethernet path's
// (1500 bytes less the IPv6 and UDP headers).
constexpr std::size_t kDiscoveryCeiling = 1452;

// Monotonic time in nanoseconds. The timestamps given to ngtcp2 and the expiry compared with them
// must come from this one clock.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Negative durations count as zero, since the cast to unsigned would turn them into huge ones. 30
// ms becomes 30,000,000.
std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)) * NGTCP2_MILLISECONDS;
}

// False when the generator fails; the buffer must then not be used as an ID or token.
bool random_bytes(std::uint8_t* dest, std::size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0; }

// Copies the raw socket address, cut to what the endpoint can hold, so the result does not depend
// on ngtcp2's storage.
UdpEndpoint endpoint_of(const ngtcp2_addr& addr) {
  UdpEndpoint ep;
  const std::size_t len = std::min<std::size_t>(addr.addrlen, ep.capacity());
  std::memcpy(ep.data(), addr.addr, len);
  ep.resize(len);
  return ep;
}

// Bytes a QUIC variable-length integer takes: 63 needs 1, 64 needs 2, 16383 still 2, 16384 needs
// 4, and from 2^30 on it is 8.
std::size_t varint_size(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

IoError aborted(const std::string& reason) { return IoError(IoErrorKind::ConnectionAborted, reason); }

// Cubic leaves the switch and shares the last return, which also serves a value outside the enum.
ngtcp2_cc_algo cc_of(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Reno:
      return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::Bbr:
      return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::Cubic:
      break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// Words for the peer's CONNECTION_CLOSE. Application code 7 with the reason "bye" gives "closed by
// peer: bye (application error 7)". Transport codes from NGTCP2_CRYPTO_ERROR up to 255 above it
// carry a TLS alert in the low byte; the others are shown as numbers.
std::string peer_close_text(const ngtcp2_connection_close_error& ccerr) {
  const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text = "closed by peer: ";
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (reason.empty()) return text + "application error " + std::to_string(ccerr.error_code);
    return text + reason + " (application error " + std::to_string(ccerr.error_code) + ")";
  }
  if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 256) {
    text += "TLS alert " + tls13::alert::name(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
  } else {
    text += "transport error " + std::to_string(ccerr.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

// The bytes of a connection ID as a map key. The length is passed on because an ID may contain
// zero bytes.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// One stream's state, kept by the connection while ngtcp2 knows the stream
// and by the stream's handle while the application holds it.
struct StreamState {
  // Not fixed for life: after refused 0-RTT the stream is opened again and may get another number.
  std::int64_t id = -1;
  bool local = false;
  bool has_read = true;
  bool has_write = true;
  // Sending: written chunks, the front ones possibly acknowledged in part;
  // `unsent_*` marks what ngtcp2 has not taken yet.
  std::deque<Bytes> chunks;
  // Acknowledged bytes of chunks.front(). The chunk stays whole until its last byte is
  // acknowledged, because ngtcp2 points into it for retransmission.
  std::size_t front_acked = 0;
  // Index and offset of the first byte ngtcp2 has not taken. The index equals chunks.size() when
  // everything has been handed over.
  std::size_t unsent_idx = 0;
  std::size_t unsent_off = 0;
  std::uint64_t buffered = 0;  // written and not acknowledged
  // Bytes from the unsent position to the end of chunks. It is part of `buffered`, which also
  // counts what is in flight.
  std::uint64_t unsent = 0;
  // The application has ended its writing; fin_sent follows once ngtcp2 has taken the FIN behind
  // the last byte.
  bool fin_requested = false;
  bool fin_sent = false;
  // The stream is in ready_. Guards against a second entry there.
  bool queued = false;
  // The peer's flow control stopped the stream. It stays out of ready_ until more credit arrives,
  // even when more is written.
  bool blocked = false;
  bool write_closed = false;  // the peer stopped it, or ngtcp2 shut it
  // Receiving.
  std::deque<Bytes> rchunks;
  // Bytes of rchunks.front() already read by the application.
  std::size_t rfront_off = 0;
  // Received bytes not read yet, over the whole of rchunks. The credit for them has not gone back
  // to the peer.
  std::size_t rbytes = 0;
  bool fin_received = false;
  // The peer's reset with its code; what arrived before it can still be read first.
  std::optional<std::uint64_t> reset_code;
  // Ours.
  bool local_reset = false;
  bool detached = false;  // the handle is gone
  bool closed = false;    // ngtcp2 closed it
  // The stream's reader and writer wait here, so a change to one stream
  // wakes its own tasks only.
  WaitPoints waiters;
  // The stream is already listed in touched_ for the current lock holder.
  bool touched = false;
};
using StreamStatePtr = std::shared_ptr<StreamState>;

// One connection, either side. The ngtcp2 connection and everything
// around it sit behind one mutex, which streams and callers on any executor
// take for a moment; the socket, the driver's timer and the receive loop
// belong to the strand. A change (data in, room to write, a new stream) is
// told to the tasks that wait for it when the lock is released, and what is
// to be sent is written by the receive path at once or by the driver, which
// a kick wakes.
class QuicCore : public std::enable_shared_from_this<QuicCore> {
 public:
  // Moves forward only: Handshaking to Open to Closed, or straight to Closed when the handshake
  // fails.
  enum class State : std::uint8_t { Handshaking, Open, Closed };

  QuicCore(asio::any_io_executor strand, bool server) : strand_(std::move(strand)), timer_(strand_), server_(server) {}
  // The ngtcp2 connection outlives the end of the QUIC connection, so that handles can still ask
  // for statistics; it goes with the last reference to the core.
  ~QuicCore() {
    if (conn_) ngtcp2_conn_del(conn_);
  }

  // ------------------------------------------------------------ the lock
  // Holds the mutex; on release wakes the waiters a change armed and kicks
  // the driver when there is something to send.
  class Guard {
   public:
    // The mutex is not recursive: code holding a Guard must use the functions marked as locked and
    // not those that take the lock themselves.
    explicit Guard(QuicCore& core) : core_(core), lock_(core.mu_) {}
    ~Guard() {
      // The wakeups are gathered while the lock is held and run after it is released, so a woken
      // task does not run into a mutex its waker still holds.
      WaitPoints::Wakeups wake;
      if (core_.wake_) {
        core_.wake_ = false;
        wake = core_.waiters_.take();
      }
      std::vector<WaitPoints::Wakeups> streams;
      for (const auto& st : core_.touched_) {
        st->touched = false;
        auto w = st->waiters.take();
        if (!w.empty()) streams.push_back(std::move(w));
      }
      core_.touched_.clear();
      // Cleared under the lock, so one release sends at most one kick however many changes asked
      // for it.
      const bool kick = std::exchange(core_.kick_, false);
      lock_.unlock();
      wake.run();
      for (auto& w : streams) w.run();
      if (kick) core_.kick_driver();
    }

   private:
    QuicCore& core_;
    std::unique_lock<std::mutex> lock_;
  };

  // Locked: the stream's tasks look again once the lock is released.
  void touch(const StreamStatePtr& st) {
    // A stream changed several times under one lock, say by several frames of one packet, is
    // listed once.
    if (st->touched) return;
    st->touched = true;
    touched_.push_back(st);
  }
  StreamStatePtr find_ptr(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // May be called from any thread: the timer belongs to the strand, so the cancel is dispatched
  // there. The captured pointer keeps the core alive until it has run.
  void kick_driver() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Waits for the end, or (with `handshake`) for the handshake too.
  asio::awaitable<void> wait_for(bool handshake) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        std::lock_guard lock(mu_);
        if (state_ == State::Closed || (handshake && handshake_done_)) co_return;
        // Armed under the same lock as the check above, so a change that comes after the check
        // finds the waiter and is not lost. The loop then checks again, as a wake does not say
        // what changed.
        timer = waiters_.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  // ------------------------------------------------------------ set-up
  IoResult<void> init_common(const QuicSettings& s, const QuicTlsRequest& request, const QuicTlsFactory& factory,
                             ngtcp2_settings& settings, ngtcp2_transport_params& params, ngtcp2_callbacks& cb) {
    // The backend is made first: it supplies part of the callback table, and without it there is
    // nothing to set up.
    auto backend = factory(request);
    if (!backend) return std::unexpected(backend.error());
    tls_ = std::move(*backend);
    settings_ = s;
    // ngtcp2 0.12 reads max_tx_udp_payload_size as the ceiling of path MTU
    // discovery, which starts at 1200 bytes. Without discovery, packets of
    // the initial size go out from the start (no shaping to 1200).
    const std::size_t mtu = std::clamp<std::size_t>(s.initial_mtu, 1200, 65527);
    const std::size_t ceiling = s.mtu_discovery ? std::max<std::size_t>(mtu, kDiscoveryCeiling) : mtu;
    send_buf_.resize(ceiling);
    // Room for one received datagram. The peer is told this size as max_udp_payload_size, so the
    // two must stay the same.
    slot_size_ = std::max<std::size_t>(ceiling, 2048);

    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.cc_algo = cc_of(s.congestion);
    settings.max_tx_udp_payload_size = ceiling;
    settings.no_pmtud = s.mtu_discovery ? 0 : 1;
    settings.no_tx_udp_payload_size_shaping = s.mtu_discovery ? 0 : 1;
    if (s.initial_rtt) settings.initial_rtt = to_ns(*s.initial_rtt);
    settings.max_window = s.connection_window;
    settings.max_stream_window = s.stream_window;
    // The handshake gets as long as an idle connection would.
    settings.handshake_timeout = to_ns(s.max_idle_timeout);
    settings.rand_ctx.native_handle = nullptr;
    // Turned on just for the lost packet count, as ngtcp2 has to write its event log as text for
    // it.
    if (s.count_lost_packets) settings.qlog.write = &QuicCore::on_qlog;

    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = s.stream_window;
    params.initial_max_stream_data_bidi_remote = s.stream_window;
    params.initial_max_stream_data_uni = s.stream_window;
    params.initial_max_data = s.connection_window;
    params.initial_max_streams_bidi = s.max_streams_bidi;
    params.initial_max_streams_uni = s.max_streams_uni;
    params.max_idle_timeout = to_ns(s.max_idle_timeout);
    params.active_connection_id_limit = 8;
    params.max_datagram_frame_size = s.max_datagram_frame_size;
    params.max_udp_payload_size = slot_size_;

    // The order matters: the table is emptied, the backend fills in its TLS callbacks, and ours
    // come last so that they stand where both set one.
    cb = ngtcp2_callbacks{};
    tls_->set_callbacks(cb);
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_local_streams_uni = on_extend_max_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.recv_datagram = on_recv_datagram;
    cb.early_data_rejected = on_early_data_rejected;
    // Every callback finds its core through this pointer, so it must be set before the ngtcp2
    // connection is created with &ref_ as user data.
    ref_.owner = this;
    return {};
  }

  // Runs after the ngtcp2 connection exists and before any packet is read or written. The TLS
  // pointer is published only when the backend has attached.
  IoResult<void> attach_tls() {
    ref_.conn = conn_;
    if (auto ok = tls_->attach(ref_); !ok) return ok;
    ref_.tls = tls_.get();
    if (settings_.keep_alive) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(*settings_.keep_alive));
    return {};
  }

  // Client set-up, called under the lock and before start(). A failure leaves the core unstarted;
  // the caller drops it, and the destructor frees whatever had been created.
  IoResult<void> init_client(std::shared_ptr<DatagramSocket> socket, const UdpEndpoint& server,
                             const QuicClientConfig& config) {
    auto local = socket->local_endpoint();
    if (!local) return std::unexpected(local.error());
    socket_ = std::move(socket);
    local_ = *local;
    remote_ = server;
    QuicTlsFactory factory = config.tls;
    if (!factory) factory = make_gnutls_client_tls(tls::make_default_tls_verifier(std::nullopt, false));
    QuicTlsRequest request{config.version, false, config.server_name, config.alpn, config.send_server_name};
    wants_alpn_ = !config.alpn.empty();
    std::optional<QuicTicket> ticket;
    if (config.tickets) {
      tickets_ = config.tickets;
      ticket_key_ = QuicTicketStore::key_of(config.server_name, server.port());
      ticket = tickets_->take(ticket_key_);
      if (ticket) request.session_data = ticket->tls_session;
      // 0-RTT needs both the setting and a ticket. A ticket alone still resumes the session.
      request.early_data = config.early_data && ticket.has_value();
      // Holds a plain `this`: the core owns the backend, and a shared pointer kept inside the
      // backend would keep both alive for good.
      request.on_session_data = [this](Bytes session) { keep_ticket(std::move(session)); };
    }
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ngtcp2_callbacks cb;
    if (auto ok = init_common(config.transport, request, factory, settings, params, cb); !ok) return ok;
    ngtcp2_cid dcid{}, scid{};
    // The client makes up the first destination ID too; the server answers with an ID of its own,
    // which replaces it.
    dcid.datalen = 18;
    scid.datalen = kCidLength;
    if (!random_bytes(dcid.data, dcid.datalen) || !random_bytes(scid.data, scid.datalen)) {
      return std::unexpected(IoError::other("no random bytes for a connection ID"));
    }
    settings.qlog.odcid = dcid;
    const ngtcp2_path path = path_of(local_, remote_);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, config.version, &cb, &settings, &params, nullptr,
                                        &ref_);
        rv != 0) {
      // Makes sure the destructor does not free a connection that was not created.
      conn_ = nullptr;
      return std::unexpected(IoError::other(std::string("QUIC connection: ") + ngtcp2_strerror(rv)));
    }
    if (auto ok = attach_tls(); !ok) return ok;
    if (request.early_data) {
      // The limits the server gave with the ticket bound what 0-RTT may
      // send; a ticket whose parameters do not read back resumes in 1-RTT.
      ngtcp2_transport_params remembered;
      ngtcp2_transport_params_default(&remembered);
      if (ngtcp2_decode_transport_params(&remembered, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                         ticket->transport_params.data(), ticket->transport_params.size()) == 0) {
        ngtcp2_conn_set_early_remote_transport_params(conn_, &remembered);
        // Set only when the remembered limits could be read. connect() then returns before the
        // handshake is done, so that streams opened at once can go out early.
        early_attempt_ = true;
      }
    }
    return {};
  }

  // Locked (GnuTLS reads the ticket inside ngtcp2's receive): a ticket,
  // kept with the server's transport parameters of this connection.
  void keep_ticket(Bytes session) {
    const ngtcp2_transport_params* params = conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
    if (!params || !tickets_) return;
    // The first call, with no buffer, gives the encoded length, and the second writes it. If
    // either fails the ticket is not kept, since 0-RTT could not use it without the parameters.
    const ngtcp2_ssize size = ngtcp2_encode_transport_params(nullptr, 0,
                                                             NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, params);
    if (size <= 0) return;
    Bytes encoded(static_cast<std::size_t>(size));
    if (ngtcp2_encode_transport_params(encoded.data(), encoded.size(),
                                       NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, params) != size) {
      return;
    }
    tickets_->put(ticket_key_, QuicTicket{std::move(session), std::move(encoded)});
  }

  // Locked: after the server refused the 0-RTT data, ngtcp2 has forgotten
  // every stream opened before the handshake; each is opened again, in the
  // order it was, and what was written goes out once more.
  void reopen_early_streams() {
    // Only our own streams are taken over. They are collected first, because the loop further down
    // changes streams_ under their new ids.
    std::vector<StreamStatePtr> local;
    for (const auto& [id, st] : streams_) {
      if (st->local) local.push_back(st);
    }
    // The map has no order, and new ids are given in the order of opening, so sorting by the old
    // id keeps the streams in sequence.
    std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    for (const auto& st : local) streams_.erase(st->id);
    // The flags must be cleared along with the queue: enqueue() skips a stream that still claims
    // to be queued, and its data would not go out.
    for (auto& st : ready_) st->queued = false;
    ready_.clear();
    for (const auto& st : local) {
      std::int64_t id = -1;
      const bool bidi = ngtcp2_is_bidi_stream(st->id);
      // A stream reset by us meanwhile is not opened again; -1 sends it down the failure branch.
      // The ids after it can move: with 0, 4 and 8 open and 4 reset, 8 may come back as 4.
      const int rv = st->local_reset ? -1
                     : bidi          ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                     : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv != 0) {
        // Reset, or beyond what the server allows now: the stream ends.
        st->closed = true;
        drop_send_data(*st);
        touch(st);
        continue;
      }
      st->id = id;
      streams_[id] = st;
      if (st->front_acked > 0 && !st->chunks.empty()) {
        Bytes& front = st->chunks.front();
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(st->front_acked));
        st->front_acked = 0;
      }
      // Everything kept counts as unsent again, so the next flush starts at the first byte, and
      // the FIN is repeated if it was asked for.
      st->unsent_idx = st->unsent_off = 0;
      st->unsent = 0;
      for (const auto& c : st->chunks) st->unsent += c.size();
      st->buffered = st->unsent;
      st->fin_sent = false;
      st->blocked = false;
      if (st->unsent > 0 || st->fin_requested) enqueue(st);
      touch(st);
    }
    kLog.debug("QUIC connection to {}: 0-RTT was refused; early streams sent again in 1-RTT: {}",
               remote_.address().to_string(), local.size());
    wake_ = true;
    kick_ = true;
  }

  // Server set-up for a client's first packet, called under the lock. There is no socket here:
  // packets leave through the host, and datagrams arrive by connection ID.
  IoResult<void> init_server(std::shared_ptr<QuicServerHost> host, const ngtcp2_pkt_hd& hd, const UdpEndpoint& local,
                             const UdpEndpoint& remote, const QuicServerParams& p) {
    host_ = std::move(host);
    local_ = local;
    remote_ = remote;
    QuicTlsRequest request{hd.version, true, {}, p.alpn};
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ngtcp2_callbacks cb;
    if (!p.tls) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no TLS backend for the server"));
    if (auto ok = init_common(p.transport, request, p.tls, settings, params, cb); !ok) return ok;
    ngtcp2_cid scid{};
    scid.datalen = kCidLength;
    params.stateless_reset_token_present = 1;
    if (!random_bytes(scid.data, scid.datalen) ||
        !random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token)) {
      return std::unexpected(IoError::other("no random bytes for a connection ID"));
    }
    // QUIC has the server repeat the destination ID of the client's first packet in its
    // parameters; a client that does not find it there ends the handshake.
    params.original_dcid = hd.dcid;
    settings.qlog.odcid = hd.dcid;
    const ngtcp2_path path = path_of(local_, remote_);
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                        &ref_);
        rv != 0) {
      conn_ = nullptr;
      return std::unexpected(IoError::other(std::string("QUIC connection: ") + ngtcp2_strerror(rv)));
    }
    if (auto ok = attach_tls(); !ok) return ok;
    // Both IDs lead to this core: the client goes on using the one it made up until it has learned
    // ours. cids_ records what has been added, so that it can be removed at the end.
    for (const auto& key : {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
      cids_.push_back(key);
      host_->add_cid(key, shared_from_this());
    }
    return {};
  }

  // Each coroutine holds a shared pointer, so the core lives at least until they end. A server
  // core has no socket and gets the driver alone.
  void start() {
    asio::co_spawn(strand_, drive(shared_from_this()), asio::detached);
    if (socket_) asio::co_spawn(strand_, read_loop(shared_from_this(), socket_, local_), asio::detached);
  }

  // The result points into path_local_ and path_remote_, so it is valid until the next call and
  // must be used under the lock.
  ngtcp2_path path_of(const UdpEndpoint& local, const UdpEndpoint& remote) {
    path_local_ = local;
    path_remote_ = remote;
    ngtcp2_path path{};
    path.local.addr = path_local_.data();
    path.local.addrlen = static_cast<ngtcp2_socklen>(path_local_.size());
    path.remote.addr = path_remote_.data();
    path.remote.addrlen = static_cast<ngtcp2_socklen>(path_remote_.size());
    return path;
  }

  // ------------------------------------------------------------ receiving
  // Locked: one datagram into ngtcp2.
  void feed(const UdpEndpoint& local, const UdpEndpoint& from, std::span<const std::uint8_t> data) {
    if (state_ == State::Closed || !conn_) return;
    const ngtcp2_path path = path_of(local, from);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data.data(), data.size(), now_ns());
    // Set whatever the result: a read moves ngtcp2's timers, so the driver has to look at the
    // expiry again or see that the connection has ended.
    kick_ = true;
    // The callback for refused early data only sets the flag. The streams are opened again here,
    // after ngtcp2 has returned from the packet, and not while it is still working on its own
    // stream table.
    if (std::exchange(early_rejected_, false) && rv == 0) reopen_early_streams();
    if (rv == 0) return;
    switch (rv) {
      // The peer has closed. QUIC allows no more packets from a draining connection, so nothing is
      // sent back.
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        end_locked(handshake_prefix() + peer_close_text(ccerr), false);
        return;
      }
      // ngtcp2 asks for the connection to go without a word, so no close is prepared.
      case NGTCP2_ERR_DROP_CONN:
        end_locked(handshake_prefix() + "dropped", false);
        return;
      case NGTCP2_ERR_CRYPTO:
        fail_locked(rv);
        return;
      default:
        fail_locked(rv);
        return;
    }
  }

  std::string handshake_prefix() const { return handshake_done_ ? "" : "handshake failed: "; }

  // Locked: ends with a transport error of ours, told to the peer.
  void fail_locked(int liberr) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    std::string reason;
    // Our own refusal comes first: ngtcp2 reports it as a plain callback failure, which would tell
    // neither side that the application protocol was the problem.
    if (refusal_) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, tls13::alert::kNoApplicationProtocol, nullptr,
                                                                  0);
      reason = *refusal_;
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
      // The backend's explanation is preferred, as it can say more than the name of the alert.
      if (auto why = tls_->failure()) reason = *why;
      else reason = "TLS alert " + tls13::alert::name(alert);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
      reason = std::string("protocol error: ") + ngtcp2_strerror(liberr);
    }
    // Only stored here. finish() writes it on the strand once the driver has left its loop.
    pending_close_ = error;
    end_locked(handshake_prefix() + reason, true);
  }

  // Locked: the connection is over; waiters see `reason`. The driver sends
  // the CONNECTION_CLOSE (when `tell_peer`) and lets go of the socket.
  void end_locked(std::string reason, bool tell_peer) {
    // The first end wins: later errors neither replace the reason nor the stored close.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    close_reason_ = std::move(reason);
    if (!tell_peer) pending_close_.reset();
    kLog.debug("QUIC connection to {} ended: {}", remote_.address().to_string(), *close_reason_);
    accept_bidi_.clear();
    accept_uni_.clear();
    dgram_out_.clear();
    ready_.clear();
    // Readers and writers of each stream wait on the stream, the others on the connection, so both
    // groups are woken and see Closed.
    for (const auto& [id, st] : streams_) touch(st);
    wake_ = true;
    kick_ = true;
  }

  // ------------------------------------------------------------ sending
  void send_packet(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
    ++packets_sent_;
    if (socket_) {
      // A full send buffer loses the packet, as the network might; so do
      // other errors once the connection stands (a network change passes).
      // Before that a refused send (no route, a wrong address family)
      // would only end in the handshake's timeout: it ends the attempt.
      auto sent = socket_->send_to(endpoint_of(path.remote), data);
      if (!sent && sent.error().kind() != IoErrorKind::WouldBlock && !handshake_done_) {
        // This closes the connection in the middle of flush_locked, which therefore looks at the
        // state after each packet.
        end_locked("handshake failed: cannot send: " + sent.error().message(), false);
      }
    } else if (host_) {
      // Answers leave by the listener socket the latest datagram came in on.
      host_->send_packet(via_, endpoint_of(path.remote), data);
    }
  }

  // Locked: writes what ngtcp2 has to send, up to a burst.
  void flush_locked() {
    // Datagrams go first, then streams in turn, then whatever ngtcp2 has of its own. The MORE
    // flags let several frames share a packet: NGTCP2_ERR_WRITE_MORE means the frame was taken and
    // the packet still has room, so the loop goes round without sending.
    if (state_ == State::Closed || !conn_) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp ts = now_ns();
    // The whole buffer: ngtcp2 keeps packets to the path's size itself and
    // needs the room for its discovery probes.
    const std::size_t max = send_buf_.size();
    int packets = 0;
    while (packets < kBurst) {
      ngtcp2_ssize n = 0;
      if (!dgram_out_.empty() && handshake_done_) {
        Bytes& d = dgram_out_.front();
        ngtcp2_vec vec{d.data(), d.size()};
        int accepted_flag = 0;
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, send_buf_.data(), max, &accepted_flag,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id_, &vec, 1, ts);
        if (n == NGTCP2_ERR_WRITE_MORE) {
          sent_datagram();
          continue;
        }
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // Larger than the peer takes now: lost.
          dgram_out_.pop_front();
          continue;
        }
        if (n < 0) {
          fail_locked(static_cast<int>(n));
          return;
        }
        // A packet can come out without the datagram, for instance when it was filled with other
        // frames. The datagram then stays in front for the next packet.
        if (accepted_flag) sent_datagram();
      } else if (!ready_.empty()) {
        StreamStatePtr st = ready_.front();
        ngtcp2_vec vecs[kMaxStreamVecs];
        std::size_t count = 0;
        // Works on copies of the position: ngtcp2 may take less than it is offered, and advance()
        // moves the real one by what was taken.
        std::size_t idx = st->unsent_idx, off = st->unsent_off;
        while (idx < st->chunks.size() && count < kMaxStreamVecs) {
          Bytes& c = st->chunks[idx];
          vecs[count++] = ngtcp2_vec{c.data() + off, c.size() - off};
          ++idx;
          off = 0;
        }
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // The FIN may be offered only when the call reaches the last chunk, as it marks the final
        // byte of the stream.
        const bool all = idx >= st->chunks.size();
        if (all && st->fin_requested && !st->fin_sent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, send_buf_.data(), max, &accepted, flags, st->id, vecs,
                                      count, ts);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // No credit for this stream. It leaves the queue so that others can send, and
          // on_extend_max_stream_data puts it back.
          st->blocked = true;
          dequeue_front();
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The stream takes no more data, so what is left is dropped and a writer waiting for
          // room is woken to get the error.
          st->write_closed = true;
          drop_send_data(*st);
          dequeue_front();
          touch(st);
          continue;
        }
        if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) {
          fail_locked(static_cast<int>(n));
          return;
        }
        // Stays at -1 when no frame of this stream went into the packet. Zero is a real result: a
        // FIN without data.
        if (accepted >= 0)
          advance(*st, static_cast<std::size_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        // Round robin: a stream with more to send goes to the back.
        dequeue_front();
        if ((st->unsent > 0 || (st->fin_requested && !st->fin_sent)) && !st->blocked) enqueue(st);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
      } else {
        // No stream or datagram is waiting: stream -1 lets ngtcp2 write ACKs, handshake data and
        // retransmissions, and finish a packet that an earlier round left open.
        n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, send_buf_.data(), max, nullptr,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
        if (n < 0) {
          fail_locked(static_cast<int>(n));
          return;
        }
      }
      // Nothing left to write, or congestion control and pacing allow no more now; an ACK or the
      // expiry timer starts the next pass.
      if (n == 0) break;
      send_packet(ps.path, std::span<const std::uint8_t>(send_buf_.data(), static_cast<std::size_t>(n)));
      if (state_ == State::Closed) return;
      ++packets;
    }
    // Tells ngtcp2 when this run was sent, from which it works out the pacing of the next.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // A full burst probably left something behind. The driver then treats the expiry as due now
    // and comes straight back after other tasks have had a turn.
    if (packets == kBurst) rerun_ = true;
    sample_stats();
  }

  // Called when ngtcp2 has put the front datagram into a packet. The id moves on only then, so a
  // datagram offered again keeps its id.
  void sent_datagram() {
    datagram_bytes_sent_ += dgram_out_.front().size();
    dgram_out_.pop_front();
    ++next_dgram_id_;
  }

  // Safe to call repeatedly for a stream already in the queue. A closed one is left out, because
  // ngtcp2 no longer knows its id.
  void enqueue(const StreamStatePtr& st) {
    if (st->queued || st->closed) return;
    st->queued = true;
    ready_.push_back(st);
  }
  void dequeue_front() {
    ready_.front()->queued = false;
    ready_.pop_front();
  }

  // Resets positions and counters along with the chunks; a position left behind would point past
  // the end of the empty queue.
  static void drop_send_data(StreamState& st) {
    st.chunks.clear();
    st.front_acked = st.unsent_idx = st.unsent_off = 0;
    st.buffered = st.unsent = 0;
  }

  // Moves the unsent position past n bytes. With chunks of 5 and 10 bytes and n = 8, it goes
  // through the first chunk and ends at index 1, offset 3, with 7 bytes unsent.
  static void advance(StreamState& st, std::size_t n, bool fin_flag) {
    st.unsent -= n;
    while (n > 0 && st.unsent_idx < st.chunks.size()) {
      const std::size_t left = st.chunks[st.unsent_idx].size() - st.unsent_off;
      const std::size_t take = std::min(left, n);
      st.unsent_off += take;
      n -= take;
      if (st.unsent_off == st.chunks[st.unsent_idx].size()) {
        ++st.unsent_idx;
        st.unsent_off = 0;
      }
    }
    // ngtcp2 may take fewer bytes than offered, and then the FIN did not go with them; it counts
    // as sent only when no byte is left.
    if (fin_flag && st.unsent == 0) st.fin_sent = true;
  }

  // Counts by comparing with the sample before. A new start time of recovery is one congestion
  // event, while 0 and UINT64_MAX mean that none is under way.
  void sample_stats() {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (cs.congestion_recovery_start_ts != last_recovery_ts_ && cs.congestion_recovery_start_ts != UINT64_MAX &&
        cs.congestion_recovery_start_ts != 0) {
      ++congestion_events_;
    }
    last_recovery_ts_ = cs.congestion_recovery_start_ts;
    const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // A path size that shrinks, say from 1452 to 1200, counts once. last_mtu_ starts at 0, so the
    // first sample cannot count.
    if (mtu < last_mtu_) ++black_holes_;
    last_mtu_ = mtu;
  }

  // ------------------------------------------------------------ tasks
  // The driver: timers, sending, the close, on the strand.
  asio::awaitable<void> drive(std::shared_ptr<QuicCore> /*keeps it alive*/) {
    for (;;) {
      ngtcp2_tstamp expiry = 0;
      {
        Guard g(*this);
        if (state_ == State::Closed) break;
        const ngtcp2_tstamp now = now_ns();
        // Covers loss detection, delayed ACKs, keep-alive and the timeouts. It runs before the
        // flush because an expiry often leaves something to send.
        if (ngtcp2_conn_get_expiry(conn_) <= now) {
          const int rv = ngtcp2_conn_handle_expiry(conn_, now);
          // QUIC ends an idle connection silently, so the peer is not told.
          if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            end_locked(handshake_done_ ? "idle timeout" : "handshake failed: idle timeout", false);
            break;
          }
          if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            end_locked("handshake failed: timed out", false);
            break;
          }
          if (rv != 0) {
            fail_locked(rv);
            break;
          }
        }
        flush_locked();
        if (state_ == State::Closed) break;
        expiry = std::exchange(rerun_, false) ? now : ngtcp2_conn_get_expiry(conn_);
        kick_ = false;  // this pass has sent what there was
      }
      const ngtcp2_tstamp now = now_ns();
      // The comparison keeps the unsigned difference from wrapping: an expiry in the past gives 0.
      // The cap of one hour keeps UINT64_MAX, ngtcp2's "no timer", within what the clock's
      // duration can hold.
      const ngtcp2_tstamp delay = std::min<ngtcp2_tstamp>(expiry > now ? expiry - now : 0, 3600 * NGTCP2_SECONDS);
      timer_.expires_after(std::chrono::nanoseconds(delay));
      // Expiry and kick both end the wait and lead to the same full pass. The cancel runs on the
      // strand like this coroutine, so it cannot fall between setting the timer and waiting on it.
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    finish();
  }

  // On the strand, after the end: the CONNECTION_CLOSE, then the socket
  // and the routes go.
  void finish() {
    std::shared_ptr<DatagramSocket> socket;
    std::vector<std::string> cids;
    {
      Guard g(*this);
      // When ngtcp2 is already closing or draining, a close has been sent or received and another
      // must not be started.
      if (pending_close_ && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
          !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, send_buf_.data(),
                                                                  send_buf_.size(), &*pending_close_, now_ns());
        if (n > 0) send_packet(ps.path, std::span<const std::uint8_t>(send_buf_.data(), static_cast<std::size_t>(n)));
      }
      pending_close_.reset();
      // Taken out under the lock and closed after it, so later sends find no socket. The stream
      // handles keep their own states, so clearing the map does not pull these away from them.
      socket = std::move(socket_);
      cids.swap(cids_);
      streams_.clear();
    }
    timer_.cancel();
    if (socket) socket->close();
    if (host_) {
      // The host's routes go last; once they are removed, datagrams for these IDs no longer reach
      // this core.
      for (const auto& cid : cids) host_->remove_cid(cid);
    }
  }

  // Locked: the connection moves to `next` (RFC 9000 migration, at once:
  // the path is validated while it is in use). Sends take the new socket
  // from here on; the old one closes on the strand, where its receive loop
  // runs, and the new one's loop starts there.
  IoResult<void> migrate(std::shared_ptr<DatagramSocket> next, const UdpEndpoint& local) {
    // Only the local end changes. If ngtcp2 refuses the move, the function returns before touching
    // the socket, and the connection carries on as it was.
    const ngtcp2_path path = path_of(local, remote_);
    if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ns()); rv != 0) {
      return std::unexpected(IoError::other(std::string("cannot move the connection: ") + ngtcp2_strerror(rv)));
    }
    std::shared_ptr<DatagramSocket> old = std::exchange(socket_, next);
    local_ = local;
    // Makes the old socket's receive loop stop quietly: closing that socket wakes it with an error
    // that would otherwise end the connection.
    ++socket_generation_;
    kick_ = true;
    asio::dispatch(strand_, [self = shared_from_this(), old = std::move(old), next = std::move(next), local] {
      if (old) old->close();
      asio::co_spawn(self->strand_, self->read_loop(self, next, local), asio::detached);
    });
    return {};
  }

  // The receive loop of a client connection's socket, on the strand.
  asio::awaitable<void> read_loop(std::shared_ptr<QuicCore> /*keeps it alive*/, std::shared_ptr<DatagramSocket> socket,
                                  UdpEndpoint local) {
    // The loop belongs to one socket. It compares this number after each wait and each receive,
    // and leaves once a migration has raised it.
    const std::uint64_t generation = socket_generation_;
    // One block cut into kRecvSlots pieces: with a slot size of 2048, 32 KiB per loop.
    std::vector<std::uint8_t> storage(kRecvSlots * slot_size_);
    std::vector<RecvSlot> slots(kRecvSlots);
    for (;;) {
      auto readable = co_await socket->wait_readable();
      // Must come before the error check, since a replaced socket reports an error when it is
      // closed.
      if (generation != socket_generation_) co_return;
      if (!readable) {
        Guard g(*this);
        end_locked("socket error: " + readable.error().message(), false);
        co_return;
      }
      for (;;) {
        for (std::size_t i = 0; i < kRecvSlots; ++i) {
          slots[i].buf = std::span(storage.data() + i * slot_size_, slot_size_);
        }
        auto n = socket->try_receive(slots);
        if (generation != socket_generation_) co_return;
        Guard g(*this);
        if (state_ == State::Closed) co_return;
        if (!n) {
          end_locked("socket error: " + n.error().message(), false);
          co_return;
        }
        // Nothing there after all: back to waiting until the socket is readable.
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) feed_slot(local, slots[i]);
        // Answer at once (ACKs, the handshake's last flight), before any
        // task the datagrams woke runs; the kick re-arms the driver's timer.
        flush_locked();
        // Fewer datagrams than slots means the socket was drained, which saves a call that would
        // return nothing.
        if (*n < kRecvSlots) break;
      }
    }
  }

  void feed_slot(const UdpEndpoint& local, const RecvSlot& slot) {
    // One slot may hold several datagrams of equal size, the last perhaps shorter: 3000 bytes with
    // a stride of 1200 are fed as 1200, 1200 and 600. A stride of 0 means a single datagram, and
    // an empty slot feeds nothing.
    const std::size_t stride = slot.stride == 0 ? slot.len : slot.stride;
    for (std::size_t off = 0; off < slot.len; off += stride) {
      feed(local, slot.from, slot.buf.subspan(off, std::min(stride, slot.len - off)));
    }
  }

  // ------------------------------------------------------------ callbacks
  static QuicCore& of(void* user) { return *static_cast<QuicCore*>(static_cast<QuicConnRef*>(user)->owner); }

  static void on_qlog(void* user, std::uint32_t, const void* data, std::size_t len) {
    // The only use of the event log: ngtcp2 counts lost packets nowhere else.
    static constexpr std::string_view kLost = "packet_lost";
    // The log comes in pieces of text; a piece that names the event counts as one lost packet.
    const std::string_view text(static_cast<const char*>(data), len);
    if (text.find(kLost) != std::string_view::npos) ++of(user).packets_lost_;
  }

  // Runs inside ngtcp2's packet handling, under the lock. A failure returned here comes back to
  // feed() as an error and ends the connection through fail_locked().
  static int on_handshake_completed(ngtcp2_conn* conn, void* user) {
    QuicCore& c = of(user);
    // QUIC requires ALPN (RFC 9001, 8.1): a server that chose none is
    // refused as TLS refuses one.
    if (!c.server_ && c.wants_alpn_ && !c.tls_->alpn()) {
      c.refusal_ = "the server chose no application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (auto done = c.tls_->handshake_completed(); !done) {
      kLog.debug("QUIC handshake with {}: {}", c.remote_.address().to_string(), done.error().message());
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // GnuTLS tells whether the server took the 0-RTT data only now; a
    // refusal (or a ticket that allowed none) makes ngtcp2 drop the early
    // streams, which are then sent again.
    if (c.early_attempt_ && !c.tls_->early_data_accepted() && !ngtcp2_conn_get_early_data_rejected(conn)) {
      if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshake_done_ = true;
    // The test keeps a connection that has already ended from being opened again.
    if (c.state_ == State::Handshaking) c.state_ = State::Open;
    // For a server only: core_receive sees the flag after unlocking and hands the connection to
    // the host.
    c.announce_ = c.server_;
    c.wake_ = true;
    return 0;
  }

  // Registers a stream of either side. A unidirectional one can be written only by the side that
  // opened it and read only by the other; a bidirectional one keeps both defaults.
  StreamStatePtr make_stream(std::int64_t id, bool local) {
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = local;
    const bool uni = !ngtcp2_is_bidi_stream(id);
    if (uni) {
      st->has_read = !local;
      st->has_write = local;
    }
    streams_[id] = st;
    return st;
  }

  // The peer's stream is known and can take data before the application accepts it.
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
    QuicCore& c = of(user);
    auto st = c.make_stream(id, false);
    (ngtcp2_is_bidi_stream(id) ? c.accept_bidi_ : c.accept_uni_).push_back(st);
    c.wake_ = true;
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user, void*) {
    QuicCore& c = of(user);
    if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) c.early_bytes_received_ += len;
    StreamStatePtr st = c.find_ptr(id);
    if (st == nullptr || st->detached || st->local_reset) {
      // Nobody reads it: the credit goes back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    if (len > 0) {
      // Copied, as ngtcp2's buffer is valid only during the callback. The credit is not given back
      // here but when the application reads, so a slow reader holds the peer back to the windows
      // set.
      st->rchunks.emplace_back(data, data + len);
      st->rbytes += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    c.touch(st);
    return 0;
  }

  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
    QuicCore& c = of(user);
    StreamStatePtr st = c.find_ptr(id);
    if (st == nullptr) return 0;
    // ngtcp2 reports acknowledged data in order from the front.
    std::uint64_t n = len;
    // Takes acknowledged bytes off the front. With chunks of 5 and 10 bytes, an acknowledgement of
    // 7 removes the first, leaves front_acked at 2 and lowers `buffered` from 15 to 8.
    while (n > 0 && !st->chunks.empty()) {
      const std::size_t left = st->chunks.front().size() - st->front_acked;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
      st->front_acked += take;
      n -= take;
      st->buffered -= take;
      if (st->front_acked == st->chunks.front().size()) {
        st->chunks.pop_front();
        st->front_acked = 0;
        // The chunks moved up by one place, so the index follows to keep pointing at the same
        // unsent byte.
        if (st->unsent_idx > 0) --st->unsent_idx;
      }
    }
    // Room has been made, so a writer waiting at the buffer limit looks again.
    c.touch(st);
    return 0;
  }

  static int on_early_data_rejected(ngtcp2_conn*, void* user) {
    QuicCore& c = of(user);
    c.early_rejected_ = true;
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    QuicCore& c = of(user);
    // The early streams ngtcp2 forgets are opened again, not closed.
    if (c.early_rejected_ && ngtcp2_conn_is_local_stream(conn, id)) return 0;
    auto it = c.streams_.find(id);
    if (it != c.streams_.end()) {
      // The handle may still hold the state: data already received stays readable, while unsent
      // data has nowhere to go. Taking the stream out of the map also ends lookups by an id ngtcp2
      // has let go.
      it->second->closed = true;
      drop_send_data(*it->second);
      c.touch(it->second);
      c.streams_.erase(it);
    }
    // A finished stream of the peer's makes room for its next one.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    c.wake_ = true;
    return 0;
  }

  // Only records the code. The reader gets it after the bytes that had arrived, and our sending
  // side is left alone.
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    QuicCore& c = of(user);
    if (StreamStatePtr st = c.find_ptr(id)) {
      st->reset_code = code;
      c.touch(st);
    }
    return 0;
  }

  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    if (!random_bytes(dest, len)) std::memset(dest, 0, len);
  }

  // ngtcp2 wants a further ID for the peer to use. A server must route it before the peer can send
  // to it; a client has its own socket and needs no route.
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    QuicCore& c = of(user);
    if (cidlen > NGTCP2_MAX_CIDLEN || !random_bytes(cid->data, cidlen) ||
        !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    if (c.host_) {
      auto key = cid_key(cid->data, cidlen);
      c.cids_.push_back(key);
      c.host_->add_cid(key, c.shared_from_this());
    }
    return 0;
  }

  // The peer has retired the ID. The list is kept in step with the host, so finish() does not
  // remove a route twice.
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    QuicCore& c = of(user);
    if (c.host_) {
      const auto key = cid_key(cid->data, cid->datalen);
      std::erase(c.cids_, key);
      c.host_->remove_cid(key);
    }
    return 0;
  }

  // Wakes the tasks in open() that wait for the peer to allow another stream.
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
    of(user).wake_ = true;
    return 0;
  }

  // Only a stream stopped for lack of credit needs to go back into the queue. The data itself goes
  // out with the flush that follows the packet.
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    QuicCore& c = of(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end() && it->second->blocked) {
      it->second->blocked = false;
      c.enqueue(it->second);
    }
    return 0;
  }

  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
    QuicCore& c = of(user);
    ++c.datagrams_received_;
    c.datagram_bytes_received_ += len;
    if (c.dgram_in_.size() >= kDatagramQueue) c.dgram_in_.pop_front();
    c.dgram_in_.emplace_back(data, data + len);
    c.wake_ = true;
    return 0;
  }

  // ------------------------------------------------------------ state
  std::mutex mu_;
  // Tasks waiting on the connection as a whole: for its handshake or end, a stream to open or
  // accept, or a datagram.
  WaitPoints waiters_;
  // Set under the lock when those tasks should look again; the Guard clears it on release. kick_
  // does the same for the driver.
  bool wake_ = false;
  bool kick_ = false;
  bool rerun_ = false;
  bool announce_ = false;

  asio::any_io_executor strand_;
  asio::steady_timer timer_;  // the driver's, on the strand
  bool server_;
  State state_ = State::Handshaking;
  bool handshake_done_ = false;
  std::optional<std::string> close_reason_;
  bool wants_alpn_ = false;
  std::optional<std::string> refusal_;  // why our own check ended the handshake
  std::optional<ngtcp2_connection_close_error> pending_close_;
  std::vector<std::uint8_t> close_text_;  // the reason pending_close_ points at

  QuicSettings settings_;
  // The user data of the ngtcp2 callbacks. ngtcp2 keeps its address, so it has to stay in place as
  // long as conn_ lives.
  QuicConnRef ref_;
  ngtcp2_conn* conn_ = nullptr;
  QuicTlsBackendPtr tls_;

  std::shared_ptr<DatagramSocket> socket_;           // client side
  std::atomic<std::uint64_t> socket_generation_{0};  // which socket's receive loop is current
  std::shared_ptr<QuicServerHost> host_;             // server side
  std::size_t via_ = 0;                              // the listener's socket of the latest datagram
  // The IDs routed to this core through the host; empty for a client.
  std::vector<std::string> cids_;
  UdpEndpoint local_, remote_;
  UdpEndpoint path_local_, path_remote_;  // what the last ngtcp2_path points at
  std::vector<std::uint8_t> send_buf_;
  std::size_t slot_size_ = 2048;

  // Streams ngtcp2 knows, by their current id. A stream leaves when ngtcp2 closes it, though its
  // handle may live on.
  std::unordered_map<std::int64_t, StreamStatePtr> streams_;
  std::vector<StreamStatePtr> touched_;  // streams whose tasks are to be woken
  // Streams with data or a FIN for ngtcp2 to take, served from the front in turn.
  std::deque<StreamStatePtr> ready_;
  std::deque<StreamStatePtr> accept_bidi_, accept_uni_;
  std::deque<Bytes> dgram_in_, dgram_out_;
  std::uint64_t next_dgram_id_ = 0;

  std::uint64_t packets_sent_ = 0;
  std::uint64_t packets_lost_ = 0;
  std::uint64_t datagrams_received_ = 0;
  std::uint64_t datagram_bytes_received_ = 0;
  std::uint64_t datagram_bytes_sent_ = 0;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t black_holes_ = 0;
  std::uint64_t early_bytes_received_ = 0;
  // Client resumption: where tickets go, and whether this connection
  // started in 0-RTT and had it refused.
  std::shared_ptr<QuicTicketStore> tickets_;
  std::string ticket_key_;
  bool early_attempt_ = false;
  bool early_rejected_ = false;
  ngtcp2_tstamp last_recovery_ts_ = UINT64_MAX;
  std::size_t last_mtu_ = 0;
};

namespace {

// ---------------------------------------------------------------- streams

class QuicStreamImpl final : public QuicStream {
 public:
  QuicStreamImpl(std::shared_ptr<QuicCore> core, StreamStatePtr st) : core_(std::move(core)), st_(std::move(st)) {}

  // Dropping the handle gives up the stream but not what was properly ended. `detached` is set
  // first, so later data is credited and discarded on arrival. Nothing goes to ngtcp2 for a stream
  // or connection that is already over.
  ~QuicStreamImpl() override {
    QuicCore::Guard g(*core_);
    StreamState& st = *st_;
    st.detached = true;
    if (core_->state_ == QuicCore::State::Closed || st.closed || !core_->conn_) return;
    // What was received and not read goes back as connection credit.
    if (st.rbytes > 0) ngtcp2_conn_extend_max_offset(core_->conn_, st.rbytes);
    st.rchunks.clear();
    st.rbytes = 0;
    const bool read_done = !st.has_read || st.fin_received || st.reset_code;
    const bool write_done = !st.has_write || st.fin_requested || st.write_closed || st.local_reset;
    if (!read_done) ngtcp2_conn_shutdown_stream_read(core_->conn_, st.id, 0);
    // Written data and its FIN still go out; an open sending side is reset.
    if (!write_done) {
      ngtcp2_conn_shutdown_stream_write(core_->conn_, st.id, 0);
      QuicCore::drop_send_data(st);
    }
    core_->kick_ = true;
  }

  std::int64_t id() const override { return st_->id; }

  std::size_t buffered_bytes() const override {
    QuicCore::Guard g(*core_);
    return st_->rbytes;
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // An empty buffer is answered at once, since for other reads a result of 0 means the end of
    // the stream.
    if (buf.empty()) co_return std::size_t{0};
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        QuicCore::Guard g(*core_);
        StreamState& st = *st_;
        if (!st.has_read) co_return std::size_t{0};
        // Buffered bytes go before any end or error, so data that arrived before a FIN, a reset or
        // the close of the connection is still delivered.
        if (st.rbytes > 0) co_return take(buf);
        if (st.fin_received) co_return std::size_t{0};
        if (st.reset_code) {
          co_return std::unexpected(IoError(IoErrorKind::ConnectionReset,
                                            "stream reset by peer (code " + std::to_string(*st.reset_code) + ")"));
        }
        if (st.local_reset) co_return std::unexpected(IoError(IoErrorKind::ConnectionReset, "stream was reset"));
        if (core_->state_ == QuicCore::State::Closed) co_return std::unexpected(aborted(*core_->close_reason_));
        // ngtcp2 has closed the stream without a FIN or reset being recorded here; the reader sees
        // a plain end.
        if (st.closed) co_return std::size_t{0};
        timer = st.waiters.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  // Returns when the data is in the stream's buffer, not when it has been sent or acknowledged.
  // Writing 5 MiB to an empty stream queues 4 MiB and waits until acknowledgements make room for
  // the rest. After an error, an earlier part of the data may already have been queued.
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    const auto executor = co_await asio::this_coro::executor;
    while (!data.empty()) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        QuicCore::Guard g(*core_);
        if (auto bad = write_error()) co_return std::unexpected(*bad);
        StreamState& st = *st_;
        if (st.buffered < kStreamSendBuffer) {
          const std::size_t take = static_cast<std::size_t>(
              std::min<std::uint64_t>(data.size(), kStreamSendBuffer - st.buffered));
          // A chunk is not changed once queued, because ngtcp2 keeps pointers into it until it is
          // acknowledged.
          st.chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
          st.buffered += take;
          st.unsent += take;
          data = data.subspan(take);
          if (!st.blocked) core_->enqueue(st_);
          core_->kick_ = true;
          // Leaves the scope first, so the Guard unlocks and kicks the driver between two
          // portions.
          continue;
        }
        timer = st.waiters.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> shutdown() override {
    QuicCore::Guard g(*core_);
    StreamState& st = *st_;
    // Comes before the error check, which would report a second shutdown as a write after the end;
    // repeating it is harmless.
    if (st.fin_requested) co_return IoResult<void>{};
    if (auto bad = write_error()) co_return std::unexpected(*bad);
    st.fin_requested = true;
    // Needed even without unsent data, as the FIN travels through the same queue. A blocked stream
    // sends it once credit arrives.
    if (!st.blocked) core_->enqueue(st_);
    core_->kick_ = true;
    co_return IoResult<void>{};
  }

  void reset(std::uint64_t code) override {
    QuicCore::Guard g(*core_);
    StreamState& st = *st_;
    if (st.local_reset || st.closed || core_->state_ == QuicCore::State::Closed || !core_->conn_) return;
    st.local_reset = true;
    // Ends both directions: the peer gets a reset for what we send and a request to stop sending
    // to us.
    ngtcp2_conn_shutdown_stream(core_->conn_, st.id, code);
    QuicCore::drop_send_data(st);
    core_->kick_ = true;
    // Our own tasks waiting on this stream must wake to find local_reset set.
    core_->touch(st_);
  }

 private:
  // Locked: why no more may be written, if so.
  std::optional<IoError> write_error() const {
    // The end of the connection goes first, as it explains the stream's state better than the
    // stream's own flags do.
    const StreamState& st = *st_;
    if (core_->state_ == QuicCore::State::Closed) return aborted(*core_->close_reason_);
    if (!st.has_write) return IoError(IoErrorKind::Unsupported, "the peer's unidirectional stream takes no data");
    if (st.local_reset) return IoError(IoErrorKind::ConnectionReset, "stream was reset");
    if (st.write_closed || st.closed) return IoError(IoErrorKind::ConnectionReset, "stream stopped by peer");
    if (st.fin_requested) return IoError(IoErrorKind::BrokenPipe, "write after shutdown");
    return std::nullopt;
  }

  // Locked: copies out what is buffered and gives the credit back.
  std::size_t take(std::span<std::uint8_t> buf) {
    StreamState& st = *st_;
    std::size_t n = 0;
    while (n < buf.size() && !st.rchunks.empty()) {
      Bytes& c = st.rchunks.front();
      // The smaller of the room left in the caller's buffer and the rest of the chunk. Reading 8
      // bytes from chunks of 5 and 10 copies 5, drops that chunk, copies 3 and leaves rfront_off
      // at 3.
      const std::size_t k = std::min(buf.size() - n, c.size() - st.rfront_off);
      std::memcpy(buf.data() + n, c.data() + st.rfront_off, k);
      n += k;
      st.rfront_off += k;
      if (st.rfront_off == c.size()) {
        st.rchunks.pop_front();
        st.rfront_off = 0;
      }
    }
    st.rbytes -= n;
    if (core_->conn_ && core_->state_ != QuicCore::State::Closed) {
      // A stream that ngtcp2 has closed has no window of its own left, but the connection's window
      // still has to get the bytes back.
      if (!st.closed) ngtcp2_conn_extend_max_stream_offset(core_->conn_, st.id, n);
      ngtcp2_conn_extend_max_offset(core_->conn_, n);
      // The new limits reach the peer only in a packet, so the driver has to run; otherwise a peer
      // out of credit could stay stuck.
      core_->kick_ = true;
    }
    return n;
  }

  std::shared_ptr<QuicCore> core_;
  StreamStatePtr st_;
};

// ---------------------------------------------------------------- connection

class QuicConnectionImpl final : public QuicConnection {
 public:
  explicit QuicConnectionImpl(std::shared_ptr<QuicCore> core) : core_(std::move(core)) {}
  // Dropping the handle closes the connection with code 0, also for streams still held elsewhere.
  // After an earlier close this does nothing.
  ~QuicConnectionImpl() override { close_with(0, {}, "local close"); }

  asio::awaitable<IoResult<QuicStreamPtr>> open_bidi_stream() override { return open(true); }
  asio::awaitable<IoResult<QuicStreamPtr>> open_uni_stream() override { return open(false); }
  asio::awaitable<IoResult<QuicStreamPtr>> accept_bidi_stream() override { return accept(true); }
  asio::awaitable<IoResult<QuicStreamPtr>> accept_uni_stream() override { return accept(false); }

  IoResult<void> send_datagram(std::span<const std::uint8_t> data) override {
    QuicCore::Guard g(*core_);
    if (core_->state_ == QuicCore::State::Closed) return std::unexpected(aborted(*core_->close_reason_));
    // The limit can change with the path, so it is asked for at each send rather than remembered.
    const auto max = max_datagram_locked();
    if (!max) return std::unexpected(IoError(IoErrorKind::Unsupported, "the peer takes no datagrams"));
    if (data.size() > *max) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "datagram of " + std::to_string(data.size()) +
                                                                    " bytes is larger than " + std::to_string(*max)));
    }
    // Reported as success: a datagram may be lost anyway, and the caller is not meant to wait.
    if (core_->dgram_out_.size() >= kDatagramSendQueue) return {};
    core_->dgram_out_.emplace_back(data.begin(), data.end());
    core_->kick_ = true;
    return {};
  }

  asio::awaitable<IoResult<Bytes>> read_datagram() override {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        QuicCore::Guard g(*core_);
        // Looked at before the state, so datagrams received before the end can still be read after
        // it.
        if (!core_->dgram_in_.empty()) {
          Bytes out = std::move(core_->dgram_in_.front());
          core_->dgram_in_.pop_front();
          co_return out;
        }
        if (core_->state_ == QuicCore::State::Closed) co_return std::unexpected(aborted(*core_->close_reason_));
        timer = core_->waiters_.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  std::optional<std::size_t> max_datagram_size() const override {
    QuicCore::Guard g(*core_);
    return max_datagram_locked();
  }

  std::optional<std::string> close_reason() const override {
    QuicCore::Guard g(*core_);
    return core_->close_reason_;
  }

  void close(std::uint64_t app_error_code, std::string_view reason) override {
    close_with(app_error_code, reason,
               reason.empty() ? std::string("local close") : "local close: " + std::string(reason));
  }

  asio::awaitable<void> closed() override { co_await core_->wait_for(false); }

  QuicStats stats() const override {
    QuicCore::Guard g(*core_);
    QuicStats out;
    out.packets_sent = core_->packets_sent_;
    out.packets_lost = core_->packets_lost_;
    out.datagrams_received = core_->datagrams_received_;
    out.datagram_bytes_received = core_->datagram_bytes_received_;
    out.datagram_bytes_sent = core_->datagram_bytes_sent_;
    out.congestion_events = core_->congestion_events_;
    out.black_holes = core_->black_holes_;
    out.early_bytes_received = core_->early_bytes_received_;
    // What TLS says about resumption is settled only with the handshake; until then the defaults
    // stand.
    if (core_->tls_ && core_->handshake_done_) {
      out.resumed = core_->tls_->resumed();
      out.early_data_accepted = core_->tls_->early_data_accepted();
    }
    if (core_->conn_) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(core_->conn_, &cs);
      out.smoothed_rtt = std::chrono::microseconds(cs.smoothed_rtt / NGTCP2_MICROSECONDS);
      out.latest_rtt = std::chrono::microseconds(cs.latest_rtt / NGTCP2_MICROSECONDS);
      out.cwnd = cs.cwnd;
      out.path_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(core_->conn_);
    }
    return out;
  }

  std::optional<std::string> alpn() const override {
    QuicCore::Guard g(*core_);
    return core_->tls_ ? core_->tls_->alpn() : std::nullopt;
  }

  std::vector<Bytes> peer_certificates() const override {
    QuicCore::Guard g(*core_);
    return core_->tls_ ? core_->tls_->peer_certificates() : std::vector<Bytes>{};
  }

  IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length) const override {
    QuicCore::Guard g(*core_);
    if (!core_->handshake_done_) return std::unexpected(IoError(IoErrorKind::NotConnected, "handshake not done"));
    return core_->tls_->export_keying_material(label, context, length);
  }

  IoResult<void> rebind(DatagramSocketPtr socket) override {
    if (!socket) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no socket"));
    if (core_->server_) return std::unexpected(IoError(IoErrorKind::Unsupported, "a server does not migrate"));
    // Asked before the lock is taken, so a socket without a usable address fails without touching
    // the connection.
    auto local = socket->local_endpoint();
    if (!local) return std::unexpected(local.error());
    QuicCore::Guard g(*core_);
    if (core_->state_ == QuicCore::State::Closed) return std::unexpected(aborted(*core_->close_reason_));
    return core_->migrate(std::shared_ptr<DatagramSocket>(std::move(socket)), *local);
  }

  asio::any_io_executor get_executor() const override { return core_->strand_; }

  // Says that the handle was given out before the handshake, and stays true if the server then
  // refuses the early data.
  bool handed_out_early() const override { return core_->early_attempt_; }
  asio::awaitable<void> established() override { co_await core_->wait_for(true); }
  std::optional<std::string> requested_server_name() const override {
    QuicCore::Guard g(*core_);
    return core_->tls_ ? core_->tls_->requested_server_name() : std::nullopt;
  }

 private:
  void close_with(std::uint64_t code, std::string_view reason, std::string text) {
    QuicCore::Guard g(*core_);
    // Also keeps close_text_ unchanged once a close is pending, since the stored error points into
    // it.
    if (core_->state_ == QuicCore::State::Closed || !core_->conn_) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    // ngtcp2 keeps the pointer until the close is written: the text lives
    // in the core.
    core_->close_text_.assign(reason.begin(), reason.end());
    ngtcp2_connection_close_error_set_application_error(&error, code, core_->close_text_.data(),
                                                        core_->close_text_.size());
    core_->pending_close_ = error;
    core_->end_locked(std::move(text), true);
  }

  std::optional<std::size_t> max_datagram_locked() const {
    ngtcp2_conn* conn = core_->conn_;
    if (!conn || !core_->handshake_done_ || core_->state_ == QuicCore::State::Closed) return std::nullopt;
    // Both sides must have announced datagrams, and the peer's word is known only from its
    // transport parameters.
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn);
    if (!params || params->max_datagram_frame_size == 0 || core_->settings_.max_datagram_frame_size == 0) {
      return std::nullopt;
    }
    const std::uint64_t frame = params->max_datagram_frame_size;
    // Takes the frame's type byte and length field off the peer's limit: 65535 needs a 4-byte
    // length and leaves 65530. The comparison keeps the unsigned result from wrapping.
    const std::uint64_t by_frame = frame > 1 + varint_size(frame) ? frame - 1 - varint_size(frame) : 0;
    // A short header (flags, the peer's connection ID, a packet number of up
    // to 4 bytes), the AEAD tag, and the frame's type and length.
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    // With a 16-byte connection ID this is 40 bytes, so a path of 1452 carries a datagram of 1412.
    // The smaller of this and the frame limit counts.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 2;
    const std::uint64_t by_packet = path > overhead ? path - overhead : 0;
    const std::uint64_t max = std::min(by_frame, by_packet);
    if (max == 0) return std::nullopt;
    return static_cast<std::size_t>(max);
  }

  asio::awaitable<IoResult<QuicStreamPtr>> open(bool bidi) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        QuicCore::Guard g(*core_);
        if (core_->state_ == QuicCore::State::Closed) co_return std::unexpected(aborted(*core_->close_reason_));
        ngtcp2_conn* conn = core_->conn_;
        // Zero while the peer's limit is used up or not yet known; the task then waits for a new
        // limit or the end of the connection.
        const std::uint64_t left = bidi ? ngtcp2_conn_get_streams_bidi_left(conn)
                                        : ngtcp2_conn_get_streams_uni_left(conn);
        if (left > 0) {
          std::int64_t id = -1;
          const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr)
                              : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
          if (rv == 0) {
            // Nothing is sent for the opening itself: the peer learns of the stream from its first
            // data, FIN or reset.
            auto st = core_->make_stream(id, true);
            co_return std::make_unique<QuicStreamImpl>(core_, std::move(st));
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
            co_return std::unexpected(IoError::other(std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
          }
        }
        timer = core_->waiters_.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  asio::awaitable<IoResult<QuicStreamPtr>> accept(bool bidi) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<WaitPoints::Timer> timer;
      {
        QuicCore::Guard g(*core_);
        auto& queue = bidi ? core_->accept_bidi_ : core_->accept_uni_;
        // Streams are given out in the order ngtcp2 reported them. end_locked empties the queue,
        // so after the end this falls through to the error.
        if (!queue.empty()) {
          auto st = std::move(queue.front());
          queue.pop_front();
          co_return std::make_unique<QuicStreamImpl>(core_, std::move(st));
        }
        if (core_->state_ == QuicCore::State::Closed) co_return std::unexpected(aborted(*core_->close_reason_));
        timer = core_->waiters_.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  std::shared_ptr<QuicCore> core_;
};

}  // namespace

asio::awaitable<IoResult<std::shared_ptr<QuicConnection>>> QuicConnection::connect(DatagramSocketPtr socket,
                                                                                   UdpEndpoint server,
                                                                                   QuicClientConfig config) {
  if (!socket) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "no socket"));
  // The client makes its own strand on the socket's executor; the driver, its timer and the
  // receive loop rely on not running at the same time.
  auto strand = asio::make_strand(socket->get_executor());
  auto core = std::make_shared<QuicCore>(strand, false);
  {
    QuicCore::Guard g(*core);
    auto made = core->init_client(std::shared_ptr<DatagramSocket>(std::move(socket)), server, config);
    if (!made) co_return std::unexpected(made.error());
  }
  // Only after the Guard has gone and set-up has succeeded: the driver uses conn_ without asking
  // whether it exists.
  core->start();
  // 0-RTT: the caller's streams go out with the first flight.
  if (core->early_attempt_) co_return std::make_shared<QuicConnectionImpl>(core);
  // Returns for success and failure alike, so the state has to be read afterwards to tell which it
  // was.
  co_await core->wait_for(true);
  std::optional<std::string> failed;
  {
    QuicCore::Guard g(*core);
    if (core->state_ == QuicCore::State::Closed) failed = core->close_reason_;
  }
  if (failed) co_return std::unexpected(aborted(*failed));
  co_return std::make_shared<QuicConnectionImpl>(core);
}

IoResult<std::shared_ptr<QuicCore>> make_server_core(asio::any_io_executor executor,
                                                     std::shared_ptr<QuicServerHost> host, const ngtcp2_pkt_hd& hd,
                                                     const UdpEndpoint& local, const UdpEndpoint& remote,
                                                     const QuicServerParams& params) {
  // The executor is used as the strand as it is, so it must not run two handlers at once;
  // connect() makes one of its own for this.
  auto core = std::make_shared<QuicCore>(std::move(executor), true);
  {
    QuicCore::Guard g(*core);
    if (auto made = core->init_server(std::move(host), hd, local, remote, params); !made) {
      // Routes hold the core by shared pointer, so those already added have to go or the failed
      // core would stay reachable.
      std::vector<std::string> cids;
      cids.swap(core->cids_);
      for (const auto& cid : cids) core->host_->remove_cid(cid);
      return std::unexpected(made.error());
    }
  }
  core->start();
  return core;
}

// The server's way in, called with a datagram already matched to this core. It feeds and answers
// under one lock, without waiting for the driver to run.
void core_receive(QuicCore& core, std::size_t via, const UdpEndpoint& local, const UdpEndpoint& remote,
                  std::span<const std::uint8_t> data) {
  {
    QuicCore::Guard g(core);
    core.via_ = via;
    core.feed(local, remote, data);
    core.flush_locked();
  }
  // Done after unlocking, as the host may use the new connection at once and its methods take the
  // same mutex. The exchange makes the announcement happen once.
  if (std::exchange(core.announce_, false) && core.host_) {
    core.host_->ready(std::make_shared<QuicConnectionImpl>(core.shared_from_this()));
  }
}

// Ends the connection without telling the peer. The driver is kicked and does the rest: it leaves
// its loop and gives up the routes.
void core_abandon(QuicCore& core, std::string_view reason) {
  QuicCore::Guard g(core);
  core.end_locked(std::string(reason), false);
}

}  // namespace vexo::engine::quic
