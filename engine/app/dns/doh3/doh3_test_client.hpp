/*
 * Drives one QUIC connection from the calling thread, with no thread of its own: network traffic
 * moves only inside pump(), which connect(), submit(), wait_all() and wait_closed() call with a
 * condition to wait for. Received datagrams go into ngtcp2, whose callbacks feed nghttp3, whose
 * callbacks in turn fill the Response kept for that stream. Outgoing data takes the reverse path
 * through write(). Call connect() first, since the other steps use the connection objects it
 * creates; submit() then queues a request, and wait_all() runs the exchange before response() is
 * read.
 */
#pragma once
// For tests: a small blocking HTTP/3 client (ngtcp2 + nghttp3, GnuTLS under
// QUIC) on a UDP socket of its own towards 127.0.0.1. It verifies the
// server's certificate against a given CA for a given name, and sends
// requests with any head and body, so refused requests can be tried too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexo::engine::dns::testing {

// Both libraries and the TLS session hold raw pointers to this object and its members, so it has
// to stay at one address while a connection exists.
class Doh3TestClient {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // One request and its answer, handed to nghttp3 as the stream's user data. The request body
  // lives here too, because nghttp3 refers to these bytes rather than copying them and may need
  // them again until they are acknowledged.
  struct Response {
    int status = 0;
    std::string content_type;
    Bytes body;
    // Set when the response ends or the stream closes. It does not mean success: a stream closed
    // before any head arrived is done with status 0.
    bool done = false;
    Bytes request_body;
    bool request_body_given = false;
  };

  Doh3TestClient(std::uint16_t port, const Bytes& ca_der, std::string server_name = "test.vexo.local")
      : server_name_(std::move(server_name)) {
    // Non-blocking, because pump() reads until recv() has nothing left; on a blocking socket that
    // last recv() would hang.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    remote_.sin_family = AF_INET;
    remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote_.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_);
    // Connecting a UDP socket fixes its peer, so send() needs no address and datagrams from
    // elsewhere are dropped. It also makes the kernel choose the local address and port, which are
    // read back here because ngtcp2 wants both ends of the path.
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    gnutls_certificate_allocate_credentials(&credentials_);
    const gnutls_datum_t ca{const_cast<unsigned char*>(ca_der.data()), static_cast<unsigned>(ca_der.size())};
    gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_DER);
  }
  ~Doh3TestClient() {
    // The credentials are only referenced by the TLS session, so they are freed after it. Nothing
    // is sent here: the server is not told that the client has gone.
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    gnutls_certificate_free_credentials(credentials_);
    ::close(fd_);
  }
  // A copy would share the socket and library handles, and the callbacks would still point at the
  // first object. Deleting the copy operations also leaves the class without a move.
  Doh3TestClient(const Doh3TestClient&) = delete;
  Doh3TestClient& operator=(const Doh3TestClient&) = delete;

  std::uint16_t local_port() const { return ntohs(local_.sin_port); }
  // The connection ID the server answers to (after connect()).
  Bytes server_cid() const {
    const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(conn_);
    return Bytes(cid->data, cid->data + cid->datalen);
  }
  bool closed() const { return closed_; }

  // Runs the handshake; false when it failed or did not finish in time.
  bool connect(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    if (!start()) return false;
    // h3_ is created by the handshake_completed callback, so a null value means the handshake is
    // still under way.
    return pump([this] { return h3_ != nullptr; }, limit);
  }

  // -1 when the server gives no stream within a second.
  std::int64_t submit(const Headers& headers, Bytes body = {}) {
    // The server widens the stream limit once an earlier request's stream
    // has closed on its side, which may come after that response.
    if (!pump([this] { return ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }, std::chrono::milliseconds(1000))) {
      return -1;
    }
    // Client request streams are numbered 0, 4, 8 and so on; this id is also the key into
    // responses_.
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return -1;
    auto& response = responses_[id];
    // The body has to be in its final place before the request is submitted, since read_body()
    // hands out a pointer into it.
    response.request_body = std::move(body);
    std::vector<nghttp3_nv> nva;
    for (const auto& [name, value] : headers) {
      // The flag leaves nghttp3 to copy names and values, so the caller's headers need not outlive
      // this call. The casts only satisfy the C interface.
      nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    const nghttp3_data_reader reader{read_body};
    const bool has_body = !response.request_body.empty();
    // Without a reader the stream ends right after the head. The request is only queued here; it
    // leaves with the next write(), normally from wait_all().
    if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), has_body ? &reader : nullptr, &response) != 0) {
      return -1;
    }
    return id;
  }

  // Runs until every submitted request has its whole response.
  bool wait_all(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return pump(
        [this] {
          // With no requests submitted this holds at once. A request whose stream was reset counts
          // too, because stream_close marks it done.
          for (const auto& [_, r] : responses_) {
            if (!r.done) return false;
          }
          return true;
        },
        limit);
  }
  // Runs until the server has closed the connection.
  bool wait_closed(std::chrono::milliseconds limit) {
    // The second test matters when write() fails: pump() then sets closed_ but returns false
    // without asking the condition again.
    return pump([this] { return closed_; }, limit) || closed_;
  }

  // Use an id that submit() returned: an unknown one adds an empty entry that is not done, and
  // wait_all() would then run to its limit. The reference stays valid while the client lives.
  const Response& response(std::int64_t id) { return responses_[id]; }

  // One datagram as it stands, from a socket of its own.
  static void send_raw(std::uint16_t port, const Bytes& datagram) {
    // A separate socket means another source port, so the server does not see this datagram as
    // coming from the client's own address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

 private:
  // Nanoseconds on the steady clock. ngtcp2 compares these values with one another, so each
  // timestamp given to it must come from here and never run backwards.
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  static void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }
  // Supplies further connection IDs for the server to use towards this client, each with its own
  // random stateless reset token.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // Lets the ngtcp2 crypto helpers get from a TLS session to its connection: the session pointer
  // leads to ref_, and ref_ to this object.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Doh3TestClient*>(ref->user_data)->conn_;
  }

  // The result points into local_ and remote_ and owns nothing.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<sockaddr*>(&local_);
    p.local.addrlen = sizeof local_;
    p.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    p.remote.addrlen = sizeof remote_;
    return p;
  }

  // Creates the QUIC connection and the TLS session and ties them together. No packet is sent yet;
  // the first write() in pump() produces the opening one.
  bool start() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // HTTP/3 is set up within the handshake callback, so it exists before stream data is handed
    // on. A failure is returned to ngtcp2, which makes the packet read fail.
    cb.handshake_completed = [](ngtcp2_conn*, void* self) {
      return static_cast<Doh3TestClient*>(self)->setup_h3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      // The count returned leaves out body bytes, which recv_data credits itself. For a DATA frame
      // with 100 bytes of body, 3 bytes of frame header are credited here and 100 there; crediting
      // the whole length here would count the body twice.
      const auto n = nghttp3_conn_read_stream(self->h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<std::uint64_t>(n));
      ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(n));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user,
                                     void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      // Acknowledged bytes let nghttp3 release what it kept for sending again.
      return self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, len) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE : 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      // Without an application error code the value in code means nothing to HTTP/3, so a normal
      // close is reported instead.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) nghttp3_conn_close_stream(self->h3_, id, code);
      // Control and QPACK streams close through here as well but have no entry, hence find()
      // rather than operator[], which would add one that wait_all() then waits for.
      if (auto it = self->responses_.find(id); it != self->responses_.end()) it->second.done = true;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      if (self->h3_) nghttp3_conn_shutdown_stream_read(self->h3_, id);
      return 0;
    };
    // Undoes the block that write() sets when a stream's window is full; without it the rest of a
    // large request body would never be sent.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      if (self->h3_) nghttp3_conn_unblock_stream(self->h3_, id);
      return 0;
    };

    ngtcp2_cid dcid{}, scid{};
    // QUIC wants at least 8 random bytes in the first destination ID and allows at most 20 in
    // either. The server replaces this first value with an ID of its own.
    dcid.datalen = 18;
    scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // "Local" means streams this client opens, so this is the window for each response. It is
    // widened as data is consumed, so longer bodies still fit.
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_uni = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    // Enough for the server's control stream and its two QPACK streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 5 * NGTCP2_SECONDS;
    const ngtcp2_path p = path();
    // The final argument comes back as the user pointer in the callbacks above.
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) !=
        0) {
      conn_ = nullptr;
      return false;
    }
    gnutls_init(&tls_, GNUTLS_CLIENT);
    // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode.
    gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
    // GnuTLS checks chain and name during the handshake, so a certificate that fails makes
    // connect() return false. It keeps the pointer to the name, which is why the name is a member.
    gnutls_session_set_verify_cert(tls_, server_name_.c_str(), 0);
    static const gnutls_datum_t kH3{const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &kH3, 1, 0);
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return false;
    ref_.get_conn = get_conn;
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  // HTTP/3 needs three outgoing streams from the client: control, QPACK encoder and QPACK decoder.
  // If the server's limit does not allow them, this fails.
  bool setup_h3() {
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void*, void* user_response) {
      auto* r = static_cast<Response*>(user_response);
      // The buffers belong to nghttp3 and may go once the callback returns, so the text is copied.
      const auto n = nghttp3_rcbuf_get_buf(name);
      const auto v = nghttp3_rcbuf_get_buf(value);
      const std::string key(reinterpret_cast<const char*>(n.base), n.len);
      const std::string text(reinterpret_cast<const char*>(v.base), v.len);
      if (key == ":status") r->status = std::atoi(text.c_str());
      if (key == "content-type") r->content_type = text;
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len, void* user,
                      void* user_response) {
      auto* self = static_cast<Doh3TestClient*>(user);
      auto* r = static_cast<Response*>(user_response);
      r->body.insert(r->body.end(), data, data + len);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
      ngtcp2_conn_extend_max_offset(self->conn_, len);
      return 0;
    };
    // Bytes nghttp3 had to hold back, such as a head waiting for QPACK table entries, are credited
    // once it has processed them. Without this the windows would slowly shrink.
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
      auto* self = static_cast<Doh3TestClient*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
      ngtcp2_conn_extend_max_offset(self->conn_, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, std::int64_t, void*, void* user_response) {
      static_cast<Response*>(user_response)->done = true;
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return false;
    std::int64_t control, encoder, decoder;
    return ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) == 0 &&
           nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
           ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) == 0 &&
           ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) == 0 &&
           nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
  }

  static nghttp3_ssize read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t, std::uint32_t* flags,
                                 void*, void* user_response) {
    auto* r = static_cast<Response*>(user_response);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    // The whole body goes out as one piece on the first call, with the end flag already set; a
    // further call adds nothing.
    if (r->request_body_given) return 0;
    r->request_body_given = true;
    vec[0].base = r->request_body.data();
    vec[0].len = r->request_body.size();
    return 1;
  }

  // Sends what both libraries have ready until ngtcp2 has no more to send or may not send yet.
  // False means the connection can no longer be used.
  bool write() {
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now();
    for (;;) {
      std::int64_t id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize count = 0;
      // Before the handshake ends, or with the connection window used up, no stream data is
      // fetched. The id stays -1, and ngtcp2 still writes handshake packets and acknowledgements.
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
        count = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, 16);
        if (count < 0) return false;
      }
      ngtcp2_ssize accepted = -1;
      // MORE lets ngtcp2 keep a packet open so that data from several streams can share it.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, flags, id,
                                               reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<std::size_t>(count), ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Unless the stream is set aside, nghttp3 would offer it again on the next turn and the
          // loop would not end.
          nghttp3_conn_block_stream(h3_, id);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3_, id);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          // The data went into the packet but there is room left. nghttp3 must learn how much was
          // taken, or it would offer the same bytes again.
          nghttp3_conn_add_write_offset(h3_, id, static_cast<std::size_t>(accepted));
          continue;
        }
        return false;
      }
      // Zero accepted bytes are reported too: that is how nghttp3 learns that a bare end of stream
      // was written.
      if (accepted >= 0 && id >= 0) nghttp3_conn_add_write_offset(h3_, id, static_cast<std::size_t>(accepted));
      if (n == 0) break;
      ::send(fd_, buf, static_cast<std::size_t>(n), 0);
    }
    // Called once after the whole burst, for ngtcp2's pacing of later packets.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return true;
  }

  // The event loop: test the condition, send, sleep until a datagram, timer or deadline, read,
  // then serve timers. A closed connection ends it early, but the condition still decides the
  // result, so a response completed just before the close counts.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (done()) {
        // What the last packets called for (our Finished, acknowledgements)
        // still goes out.
        write();
        return true;
      }
      if (!write()) {
        closed_ = true;
        return false;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return done();
      // Asked after write(), since sending moves the timers. With 3000 ms left and a timer due in
      // 25 ms, the wait is 25 ms; a timer already past gives 0, so poll() returns at once.
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      const ngtcp2_tstamp t = now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      if (expiry != UINT64_MAX) {
        wait = std::min<long long>(wait, expiry > t ? static_cast<long long>((expiry - t) / 1000000) : 0);
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait));
      // Large enough for any UDP datagram, so none is cut short.
      std::uint8_t buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        const ngtcp2_path pa = path();
        ngtcp2_pkt_info pi{};
        // A close sent by the server also arrives as an error here, which is how wait_closed()
        // notices it.
        if (ngtcp2_conn_read_pkt(conn_, &pa, &pi, buf, static_cast<std::size_t>(n), now()) != 0) {
          closed_ = true;
          return done();
        }
      }
      // Covers lost packets and the idle timeout; an idle connection ends here with an error.
      if (ngtcp2_conn_get_expiry(conn_) <= now() && ngtcp2_conn_handle_expiry(conn_, now()) != 0) {
        closed_ = true;
        return done();
      }
    }
    return done();
  }

  std::string server_name_;
  int fd_ = -1;
  sockaddr_in remote_{};
  sockaddr_in local_{};
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool closed_ = false;
  // A map, because nghttp3 keeps pointers to the entries and adding others must not move them.
  std::map<std::int64_t, Response> responses_;
};

}  // namespace vexo::engine::dns::testing
