#include "engine/app/dns/doh3/doh3_connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

// Our connection IDs: long enough to be unguessable, short enough to leave
// room in each packet.
constexpr std::size_t kCidLength = 18;
// Packets written in one go before the connection yields to the others.
constexpr int kMaxPacketsPerWrite = 64;
constexpr std::size_t kSendBuffer = 1500;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool random_bytes(std::uint8_t* dest, std::size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0; }

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  const std::size_t len = std::min<std::size_t>(addr.addrlen, ep.capacity());
  std::memcpy(ep.data(), addr.addr, len);
  ep.resize(len);
  return ep;
}

}  // namespace

Doh3Tls::~Doh3Tls() {
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

Doh3Connection::Doh3Connection(Doh3Host& host, Executor executor, std::shared_ptr<const Doh3Settings> settings,
                               asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote)
    : host_(host),
      executor_(executor),
      settings_(std::move(settings)),
      local_(local),
      remote_(remote),
      timer_(executor),
      send_buffer_(kSendBuffer) {}

Doh3Connection::~Doh3Connection() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_conn* Doh3Connection::conn_from_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Doh3Connection*>(ref->user_data)->conn_;
}

ngtcp2_path Doh3Connection::path_to(const asio::ip::udp::endpoint& remote) {
  packet_remote_ = remote;
  ngtcp2_path path{};
  path.local.addr = local_.data();
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr = packet_remote_.data();
  path.remote.addrlen = static_cast<ngtcp2_socklen>(packet_remote_.size());
  return path;
}

bool Doh3Connection::start(const ngtcp2_pkt_hd& hd) {
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_close = on_stream_close;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_remote_streams_bidi = on_extend_max_remote_bidi;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.stream_stop_sending = on_stream_stop_sending;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }();
  const Doh3Limits& limits = settings_->limits;

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  if (!random_bytes(scid.data, scid.datalen)) return false;

  ngtcp2_settings quic{};
  ngtcp2_settings_default(&quic);
  quic.initial_ts = now_ns();
  quic.handshake_timeout = to_ns(limits.handshake_timeout);
  // No path MTU probing: DNS answers fit the minimum QUIC packet size
  // mostly, and probing would only add traffic.
  quic.no_pmtud = 1;

  ngtcp2_transport_params params{};
  ngtcp2_transport_params_default(&params);
  // A request stream gets no more credit than one DNS message and its
  // framing: the body bound is kept by flow control itself. Credit for
  // header and framing bytes is given back as they are read.
  params.initial_max_stream_data_bidi_remote = doh::kMaxDnsMessage + 4096;
  params.initial_max_stream_data_uni = 64 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = limits.max_streams;
  // The client's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = to_ns(limits.idle_timeout);
  params.active_connection_id_limit = 4;
  params.stateless_reset_token_present = 1;
  if (!random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token)) return false;
  params.original_dcid = hd.dcid;

  const ngtcp2_path path = path_to(remote_);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &quic, &params, nullptr, this) !=
      0) {
    conn_ = nullptr;
    return false;
  }

  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0) {
    tls_ = nullptr;
    return false;
  }
  static const gnutls_datum_t kH3{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
  if (gnutls_priority_set(tls_, settings_->tls->priority) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, settings_->tls->credentials) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
      gnutls_alpn_set_protocols(tls_, &kH3, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return false;
  }
  conn_ref_.get_conn = conn_from_ref;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  for (const auto& key : {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
    cids_.push_back(key);
    host_.add_connection_id(key, this);
  }
  return true;
}

void Doh3Connection::on_datagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& from) {
  auto self = shared_from_this();
  switch (state_) {
    case State::Open:
      break;
    case State::Closing:
      // The client has not seen our close yet: repeat it, a few times.
      if (!close_packet_.empty() && close_resends_ < 8) {
        ++close_resends_;
        host_.send_datagram(remote_, close_packet_);
      }
      return;
    case State::Draining:
    case State::Dead:
      return;
  }
  const ngtcp2_path path = path_to(from);
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data.data(), data.size(), now_ns());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        enter_draining();
        return;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        finish();
        return;
      default:
        fail(rv);
        return;
    }
  }
  // The client's address is the one of the path ngtcp2 uses, never merely
  // the source of the last datagram (which anyone could forge).
  remote_ = endpoint_of(ngtcp2_conn_get_path(conn_)->remote);
  process_requests();
  write_packets();
}

void Doh3Connection::write_packets() {
  if (state_ != State::Open) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_size = std::min(send_buffer_.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  for (int written = 0; written < kMaxPacketsPerWrite;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) {
        h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(count));
        fail(NGTCP2_ERR_CALLBACK_FAILURE);
        return;
      }
    }
    ngtcp2_ssize accepted = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, send_buffer_.data(), max_size, &accepted,
                                                     flags, stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                                     static_cast<std::size_t>(count), ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3_, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
            fail(NGTCP2_ERR_CALLBACK_FAILURE);
            return;
          }
          continue;
        default:
          fail(static_cast<int>(n));
          return;
      }
    }
    if (accepted >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
      fail(NGTCP2_ERR_CALLBACK_FAILURE);
      return;
    }
    if (n == 0) break;
    host_.send_datagram(endpoint_of(ps.path.remote), std::span(send_buffer_.data(), static_cast<std::size_t>(n)));
    ++written;
    if (written == kMaxPacketsPerWrite) {
      // More may be waiting: come back after the others had their turn.
      asio::post(executor_, [self = shared_from_this()] { self->write_packets(); });
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void Doh3Connection::arm_timer() {
  if (state_ != State::Open) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = now_ns();
  // QUIC's timers are short; the bound only keeps the conversion in range.
  const ngtcp2_tstamp delay = std::min<ngtcp2_tstamp>(expiry > now ? expiry - now : 0, 3600 * NGTCP2_SECONDS);
  start_timer(delay);
}

// A new wait replaces the one pending (whose handler sees the abort).
void Doh3Connection::start_timer(std::uint64_t delay_ns) {
  timer_.expires_after(std::chrono::nanoseconds(delay_ns));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void Doh3Connection::on_timer() {
  switch (state_) {
    case State::Open:
      break;
    case State::Closing:
    case State::Draining:
      finish();
      return;
    case State::Dead:
      return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Idle or never finished: ended without a word, as QUIC wants it.
    finish();
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  write_packets();
}

void Doh3Connection::fail(int liberr) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (liberr == NGTCP2_ERR_CALLBACK_FAILURE && h3_error_) {
    ngtcp2_connection_close_error_set_application_error(&error, *h3_error_, nullptr, 0);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  kLog.debug("DoH3 connection from {} failed: {}", remote_.address().to_string(), ngtcp2_strerror(liberr));
  close_with(error);
}

void Doh3Connection::close_with(const ngtcp2_connection_close_error& error) {
  if (state_ != State::Open) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    enter_draining();
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, send_buffer_.data(),
                                                            send_buffer_.size(), &error, now_ns());
  if (n <= 0) {
    finish();
    return;
  }
  close_packet_.assign(send_buffer_.begin(), send_buffer_.begin() + n);
  if (ps.path.remote.addrlen > 0) remote_ = endpoint_of(ps.path.remote);
  host_.send_datagram(remote_, close_packet_);
  state_ = State::Closing;
  start_timer(3 * ngtcp2_conn_get_pto(conn_));
}

void Doh3Connection::enter_draining() {
  if (state_ == State::Dead) return;
  state_ = State::Draining;
  start_timer(3 * ngtcp2_conn_get_pto(conn_));
}

void Doh3Connection::finish() {
  if (state_ == State::Dead) return;
  state_ = State::Dead;
  timer_.cancel();
  for (const auto& cid : cids_) host_.remove_connection_id(cid);
  cids_.clear();
  requests_.clear();
  host_.forget(this);
}

void Doh3Connection::shutdown() {
  auto self = shared_from_this();
  if (state_ == State::Open && conn_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (h3_) ngtcp2_connection_close_error_set_application_error(&error, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    close_with(error);
  }
  finish();
}

// ---------------------------------------------------------------- callbacks

void Doh3Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  if (!random_bytes(dest, len)) std::memset(dest, 0, len);
}

int Doh3Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                         void* user) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (cidlen > NGTCP2_MAX_CIDLEN || !random_bytes(cid->data, cidlen) ||
      !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  auto key = cid_key(cid->data, cidlen);
  self->cids_.push_back(key);
  self->host_.add_connection_id(std::move(key), self);
  return 0;
}

int Doh3Connection::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<Doh3Connection*>(user);
  const auto key = cid_key(cid->data, cid->datalen);
  std::erase(self->cids_, key);
  self->host_.remove_connection_id(key);
  return 0;
}

int Doh3Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Doh3Connection*>(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) != 0 || alpn.size != 2 ||
      std::memcmp(alpn.data, "h3", 2) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return self->setup_h3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int Doh3Connection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (!self->setup_h3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  const nghttp3_ssize consumed = nghttp3_conn_read_stream(self->h3_, stream_id, data, len,
                                                          (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    self->h3_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, static_cast<std::uint64_t>(consumed));
  ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(consumed));
  return 0;
}

int Doh3Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t len,
                                         void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, stream_id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Doh3Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                                    void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (self->h3_) {
    const int rv = nghttp3_conn_close_stream(self->h3_, stream_id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      self->h3_error_ = nghttp3_err_infer_quic_app_error_code(rv);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  self->requests_.erase(stream_id);
  // A finished request makes room for the next one.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int Doh3Connection::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user,
                                    void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Doh3Connection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Doh3Connection::on_extend_max_remote_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (self->h3_) nghttp3_conn_set_max_client_streams_bidi(self->h3_, max_streams);
  return 0;
}

int Doh3Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

}  // namespace vexo::engine::dns
