/*
 * Runs a real QUIC handshake and a few streams against a loopback server on the caller's thread,
 * and decrypts the Initials it sent. start() builds the TLS backend, socket and connection and
 * must succeed before the rest is used. run_until() then does the I/O: it writes what is due,
 * polls the socket and fires timers, while ngtcp2's callbacks fill the state that its predicate
 * tests. The free functions at the end need no connection: open_client_initials() takes datagrams
 * such as those in sent(), and h3_get_request() makes bytes for send_request().
 */
#pragma once
// For the session's tests: a bare ngtcp2 client over a blocking loopback
// UDP socket, with a QuicTlsBackend's callbacks and only what a handshake
// and a few streams need. It keeps every datagram it sent, so a test can
// read the first Initial back (open_client_initials).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/quic/browser/quic_protection.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"
#include "engine/quic/quic_tls.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::quic::browser::testing {

// The steady clock never goes back, which ngtcp2 requires of its timestamps. Use this one clock
// for all of them, since run_until() also compares it with the expiry time that ngtcp2 returns.
inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class MiniQuicClient {
 public:
  struct Options {
    // The server's port on loopback. The default of 0 names no server, so a test has to set it.
    std::uint16_t port = 0;
    std::uint32_t version = NGTCP2_PROTO_VER_V1;
    std::string server_name = "localhost";
    std::vector<std::string> alpn{"h3"};
    // Called once in start(); an empty function would throw there.
    QuicTlsFactory tls;
  };

  explicit MiniQuicClient(Options options) : options_(std::move(options)) {}
  ~MiniQuicClient() {
    // The connection goes first, while backend_ and ref_ still exist, because ngtcp2 calls back
    // during deletion to free its key contexts. The two checks cover a start() that failed
    // halfway.
    if (conn_) ngtcp2_conn_del(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object must stay at one address: path_ points into local_ and remote_, ref_.owner points
  // back here, and ngtcp2 holds the address of ref_.
  MiniQuicClient(const MiniQuicClient&) = delete;
  MiniQuicClient& operator=(const MiniQuicClient&) = delete;

  // Makes the connection; an error text when that fails.
  std::optional<std::string> start() {
    // The false asks for the client side of the handshake.
    auto backend = options_.tls(QuicTlsRequest{options_.version, false, options_.server_name, options_.alpn});
    if (!backend) return backend.error().message();
    backend_ = std::move(*backend);

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    local_ = engine::test_support::loopback_address(0);
    remote_ = engine::test_support::loopback_address(options_.port);
    socklen_t len = sizeof local_;
    // The kernel picks the local port, so getsockname has to read it back before path_ is used.
    // connect fixes the peer, which lets send and recv work without an address.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) != 0) {
      return "the UDP socket cannot be set up";
    }
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_};

    ngtcp2_callbacks cb{};
    // The backend fills its slots first; the assignments below then replace whatever it may have
    // put in the same ones, so this order matters.
    backend_->set_callbacks(cb);
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      RAND_bytes(dest, static_cast<int>(len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      cid->datalen = len;
      RAND_bytes(cid->data, static_cast<int>(len));
      RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // User data is the QuicConnRef given to ngtcp2_conn_client_new, and its owner leads back to
    // this object. A stream that brings only a FIN still gets an empty entry in received_.
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* ud, void*) {
      auto& self = *static_cast<MiniQuicClient*>(static_cast<QuicConnRef*>(ud)->owner);
      auto& got = self.received_[id];
      got.insert(got.end(), data, data + len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self.finished_.insert(id);
      // Gives the window back on both levels as data arrives. Without these two calls a response
      // would stall after 1 MiB on its stream, or all streams together after 4 MiB.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      static_cast<MiniQuicClient*>(static_cast<QuicConnRef*>(ud)->owner)->handshake_done_ = true;
      return 0;
    };
    cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
      static_cast<MiniQuicClient*>(static_cast<QuicConnRef*>(ud)->owner)->confirmed_ = true;
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    // Below the 1500 bytes of the buffers that flush() and close_with() write into.
    settings.max_tx_udp_payload_size = 1452;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits bind the server, not us: it may open 4 bidirectional and 8 unidirectional
    // streams. How many streams we may open is decided by the server's own parameters.
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 8;
    // "Local" means streams this client opened, so this is the window for responses to
    // send_request().
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    // Longer than run_until()'s default limit of 20 seconds, so a silent server shows up there as
    // "timed out" before the idle timer ends the connection.
    params.max_idle_timeout = 30ULL * NGTCP2_SECONDS;
    params.max_datagram_frame_size = tparams::kBrowserMaxDatagramFrameSize;

    // The random destination id is also the input for the Initial keys, which is why
    // open_client_initials() can decrypt from the datagrams alone.
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 16;
    scid.datalen = 8;
    RAND_bytes(dcid.data, 16);
    RAND_bytes(scid.data, 8);
    // Filled in before the connection is made, because ngtcp2 gets the address of ref_ as its user
    // data. The conn member can only follow once the connection exists, and has to be set before
    // attach() receives ref_.
    ref_.owner = this;
    ref_.tls = backend_.get();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, options_.version, &cb, &settings, &params, nullptr,
                               &ref_) != 0) {
      return "ngtcp2_conn_client_new failed";
    }
    ref_.conn = conn_;
    if (auto attached = backend_->attach(ref_); !attached) return attached.error().message();
    return std::nullopt;
  }

  // Runs the connection until `done` holds, the connection fails or the
  // time is up; the failure's text, if any.
  std::optional<std::string> run_until(const std::function<bool()>& done,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Returns as soon as the predicate holds, without another flush. Packets that became due
    // through the last read therefore go out with the next run_until() call.
    while (!done()) {
      // A connection that failed once stays failed: later calls give the same text again. A
      // timeout does not set error_, so waiting can be resumed after one.
      if (error_) return error_;
      if (auto e = flush()) return e;
      if (done()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "timed out";
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      const ngtcp2_tstamp now = now_ns();
      // Rounds up to whole milliseconds so that poll does not wake just before the timer. An
      // expiry 2.5 ms away gives 2 + 1 = 3, and one already past gives 0. With no timer armed the
      // expiry is huge, and the next line cuts the wait to the time left.
      long wait = expiry <= now ? 0 : static_cast<long>((expiry - now) / 1'000'000 + 1);
      wait = std::min<long>(wait, left.count());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) > 0) {
        std::uint8_t buf[65536];
        // Empties the socket without blocking, so that a burst of datagrams is handled before the
        // next flush().
        for (;;) {
          const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;
          const int rv = ngtcp2_conn_read_pkt(conn_, &path_, nullptr, buf, static_cast<std::size_t>(n), now_ns());
          if (rv != 0) return close_with(rv);
        }
      }
      // Checked after reading, since a packet just read may have moved the timer. Handling the
      // expiry only updates state; the resulting packets are written by flush() in the next round.
      if (ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
        if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ns()); rv != 0) return close_with(rv);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> handshake() {
    // The first pass through run_until() sends the client's Initial, so start() is all that has to
    // come before.
    return run_until([this] { return handshake_done_; });
  }

  // Opens a stream and queues `data` with a FIN.
  std::optional<std::int64_t> send_request(std::vector<std::uint8_t> data) {
    std::int64_t id = -1;
    // Fails while the server's stream limit allows no further stream, for example before the
    // handshake has brought its parameters.
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
    pending_[id] = std::move(data);
    return id;
  }

  // The server's HANDSHAKE_DONE came.
  bool confirmed() const { return confirmed_; }
  // Null until start() has created the connection. It stays owned by this object, so callers must
  // not delete it.
  ngtcp2_conn* conn() const { return conn_; }
  // Valid only once start() has obtained a backend; before that the pointer is null.
  QuicTlsBackend& backend() const { return *backend_; }
  // In sending order, with a CONNECTION_CLOSE included if one was written.
  const std::vector<std::vector<std::uint8_t>>& sent() const { return sent_; }
  const std::map<std::int64_t, std::vector<std::uint8_t>>& received() const { return received_; }
  bool finished(std::int64_t id) const { return finished_.count(id) != 0; }
  // The transport error code our CONNECTION_CLOSE carried, once we closed.
  std::optional<std::uint64_t> local_close_code() const { return local_close_code_; }
  // The transport error code of the server's CONNECTION_CLOSE.
  std::optional<std::uint64_t> peer_close_code() const { return peer_close_code_; }

 private:
  std::optional<std::string> flush() {
    std::uint8_t buf[1500];
    for (;;) {
      std::int64_t stream = -1;
      ngtcp2_vec vec{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Takes just the first entry, so the lowest stream id is served until its entry is gone.
      // With streams 0 and 4 queued, 4 starts after 0 is finished, possibly in the same packet.
      for (auto& [id, data] : pending_) {
        stream = id;
        vec = {data.data(), data.size()};
        count = 1;
        // Set on every attempt, because ngtcp2 marks the end only on the frame that takes in all
        // the data offered.
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        break;
      }
      // Stays negative when no stream frame was written. Zero is different: it means an empty
      // frame, such as a lone FIN, was accepted.
      ngtcp2_ssize consumed = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path_, nullptr, buf, sizeof buf, &consumed, flags,
                                                       stream, count ? &vec : nullptr, count, now_ns());
      // Not a failure: the data was accepted and the packet in buf still has room. The loop must
      // keep calling until ngtcp2 finishes that packet; once nothing is pending, the call with
      // stream -1 does so.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        take(stream, consumed);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        pending_.erase(stream);
        continue;
      }
      if (n < 0) return close_with(static_cast<int>(n));
      if (consumed >= 0) take(stream, consumed);
      // Zero means ngtcp2 has nothing it may send now, either because nothing is due or because
      // congestion control holds it back.
      if (n == 0) return std::nullopt;
      send(buf, static_cast<std::size_t>(n));
    }
  }

  void take(std::int64_t stream, ngtcp2_ssize consumed) {
    auto it = pending_.find(stream);
    if (it == pending_.end() || consumed < 0) return;
    auto& data = it->second;
    data.erase(data.begin(), data.begin() + consumed);
    if (data.empty()) pending_.erase(it);
  }

  void send(const std::uint8_t* data, std::size_t len) {
    // Recorded before the system call, so sent() lists a datagram even if the socket refuses it.
    // The result is ignored because QUIC treats a lost datagram as ordinary loss.
    sent_.emplace_back(data, data + len);
    (void)::send(fd_, data, len, 0);
  }

  std::string close_with(int rv) {
    // The server closed first. A draining connection must not send anything, so this branch only
    // reads out the server's code and reason.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      peer_close_code_ = peer.error_code;
      error_ = "closed by the server: code " + std::to_string(peer.error_code);
      if (peer.reasonlen > 0) *error_ += ": " + std::string(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      return *error_;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS failure goes out as 0x100 plus the alert number, so alert 40 becomes 0x128. Other
    // ngtcp2 errors are mapped to a transport error code by the library.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    std::uint8_t buf[1500];
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path_, nullptr, buf, sizeof buf, &ccerr,
                                                              now_ns());
    if (n > 0) send(buf, static_cast<std::size_t>(n));
    local_close_code_ = ccerr.error_code;
    std::string text = std::string("ngtcp2: ") + ngtcp2_strerror(rv);
    if (auto why = backend_->failure()) text += ": " + *why;
    error_ = text;
    return text;
  }

  Options options_;
  QuicTlsBackendPtr backend_;
  QuicConnRef ref_{};
  ngtcp2_conn* conn_ = nullptr;
  int fd_ = -1;
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  bool handshake_done_ = false;
  bool confirmed_ = false;
  std::optional<std::string> error_;
  std::optional<std::uint64_t> local_close_code_;
  std::optional<std::uint64_t> peer_close_code_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::map<std::int64_t, std::vector<std::uint8_t>> pending_;
  std::map<std::int64_t, std::vector<std::uint8_t>> received_;
  std::set<std::int64_t> finished_;
};

// One client Initial packet at the front of `d`, opened with the Initial
// keys that `dcid` gives; its frames, or none when it does not open.
inline std::optional<Bytes> open_initial_packet(const Bytes& d, std::size_t pn_offset, std::size_t length,
                                                QuicTlsVariant variant, View dcid) {
  // The client's secret, because these packets were sent by the client.
  auto secrets = initial_secrets(variant, dcid);
  if (!secrets) return std::nullopt;
  auto keys = derive_packet_keys(CipherSuite::Aes128GcmSha256, secrets->client);
  if (!keys) return std::nullopt;
  // Works on a copy cut at the packet's end, since removing header protection changes bytes and
  // whatever follows in the datagram is not part of the ciphertext. The caller must have checked
  // that pn_offset + length lies within d.
  Bytes packet(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pn_offset + length));
  auto hp = HeaderCipher::create(CipherSuite::Aes128GcmSha256, keys->hp);
  std::array<std::uint8_t, kHpSampleLength> mask{};
  // The sample starts 4 bytes after the packet number's start, whatever its real length, so length
  // has to be at least 4 + 16 = 20.
  if (!hp || !(*hp)->mask(std::span<const std::uint8_t, 16>(packet.data() + pn_offset + 4, 16), mask)) {
    return std::nullopt;
  }
  packet[0] ^= mask[0] & 0x0f;
  // Readable only after the unmasking above: a first byte of 0xc3 gives 3 + 1 = 4 bytes. The
  // number read below is used as the full packet number, which is right for the small numbers at
  // the start of a connection.
  const std::size_t pn_len = (packet[0] & 0x03) + 1;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    pn = (pn << 8) | packet[pn_offset + i];
  }
  const std::size_t header_len = pn_offset + pn_len;
  auto aead = PacketAead::create(CipherSuite::Aes128GcmSha256, keys->key, false);
  Bytes plain(packet.size() - header_len);
  // The unmasked header is the associated data, so both the first byte and the packet number must
  // be restored before this call.
  if (!aead || !(*aead)->open(plain.data(), View(packet).subspan(header_len), packet_nonce(keys->iv, pn),
                              View(packet).first(header_len))) {
    return std::nullopt;
  }
  plain.resize(plain.size() - kQuicTagLength);
  return plain;
}

// The CRYPTO stream of the client's Initial packets in `datagrams` (the
// first packet of each datagram that is an Initial), in stream order from
// offset 0 as far as it is contiguous. The Initial keys come from the
// first packet's destination connection id, or after a Retry from the
// next one's; later packets name the server's own id, so each packet is
// tried under the ids seen so far.
inline std::optional<Bytes> open_client_initials(const std::vector<Bytes>& datagrams) {
  // Keyed by stream offset, so the pieces come out in order however the packets were sent.
  std::map<std::uint64_t, Bytes> pieces;
  std::vector<Bytes> dcids;
  for (const auto& d : datagrams) {
    if (d.size() < 7 || (d[0] & 0xf0) != 0xc0) continue;  // long header, Initial
    const std::uint32_t version = (std::uint32_t{d[1]} << 24) | (d[2] << 16) | (d[3] << 8) | d[4];
    std::size_t at = 5;
    const std::size_t dcid_len = d[at++];
    const Bytes dcid(d.begin() + static_cast<std::ptrdiff_t>(at),
                     d.begin() + static_cast<std::ptrdiff_t>(at + dcid_len));
    at += dcid_len;
    // Skips the length byte and the id. With a 16-byte dcid and an 8-byte scid, at goes from 6 to
    // 22 and then to 31, where the token length starts.
    at += 1 + d[at];  // scid
    View rest(d.data() + at, d.size() - at);
    auto token_len = tparams::read_quic_varint(rest);
    // A malformed header or CRYPTO frame fails the whole call, while a packet that merely does not
    // decrypt is skipped further down.
    if (!token_len || *token_len > rest.size()) return std::nullopt;
    rest = rest.subspan(*token_len);
    auto length = tparams::read_quic_varint(rest);
    // The minimum of 20 is what open_initial_packet() needs for its header protection sample.
    if (!length || *length > rest.size() || *length < 20) return std::nullopt;
    // Reading a varint moves rest forward, so it now begins at the packet number.
    const std::size_t pn_offset = static_cast<std::size_t>(rest.data() - d.data());
    const auto variant = quic_tls_variant(version);
    if (!variant) return std::nullopt;
    if (std::find(dcids.begin(), dcids.end(), dcid) == dcids.end()) dcids.push_back(dcid);
    std::optional<Bytes> plain;
    // Newest first, so that after a Retry the id that gives the current keys is tried before the
    // outdated one. A packet naming the server's own id fails with it and falls back to an earlier
    // id.
    for (auto it = dcids.rbegin(); it != dcids.rend() && !plain; ++it) {
      plain = open_initial_packet(d, pn_offset, static_cast<std::size_t>(*length), *variant, *it);
    }
    if (!plain) continue;
    View frames(*plain);
    while (!frames.empty()) {
      const std::uint8_t type = frames[0];
      if (type == 0x00 || type == 0x01) {  // PADDING, PING
        frames = frames.subspan(1);
        continue;
      }
      if (type != 0x06) break;  // anything else ends what we read of this packet
      frames = frames.subspan(1);
      auto offset = tparams::read_quic_varint(frames);
      auto len = offset ? tparams::read_quic_varint(frames) : std::nullopt;
      if (!len || *len > frames.size()) return std::nullopt;
      pieces[*offset] = Bytes(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(*len));
      frames = frames.subspan(*len);
    }
  }
  // Stays empty, rather than none, when no Initial could be opened.
  Bytes stream;
  for (const auto& [offset, bytes] : pieces) {
    if (offset > stream.size()) break;
    if (offset + bytes.size() > stream.size()) {
      // Appends only what is new. With 1000 bytes collected, a 500-byte piece at offset 800 skips
      // its first 200 bytes and brings the stream to 1300.
      stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(stream.size() - offset), bytes.end());
    }
  }
  return stream;
}

// A bare HTTP/3 GET for `path`: one HEADERS frame with QPACK's static
// table only (no dynamic table, so no encoder stream is needed).
inline Bytes h3_get_request(std::string_view authority, std::string_view path) {
  Bytes fields{0x00, 0x00};     // required insert count 0, base 0
  fields.push_back(0xc0 | 17);  // :method GET
  fields.push_back(0xc0 | 23);  // :scheme https
  const auto literal = [&](std::uint8_t name_index, std::string_view value) {
    fields.push_back(0x50 | name_index);                        // literal with a static name reference
    // The length must stay below 127, the largest value that fits this 7-bit prefix without
    // continuation bytes; the top bit left at 0 means no Huffman coding.
    fields.push_back(static_cast<std::uint8_t>(value.size()));  // short values only
    fields.insert(fields.end(), value.begin(), value.end());
  };
  literal(0, authority);  // :authority
  literal(1, path);       // :path
  Bytes frame;
  // Type 0x01 is HEADERS. For "localhost" and "/" the fields take 2 + 2 + 11 + 3 = 18 bytes, so
  // the frame is 0x01, 0x12 and those 18 bytes. The FIN that send_request() adds ends the request.
  tparams::write_quic_varint(frame, 0x01);
  tparams::write_quic_varint(frame, fields.size());
  frame.insert(frame.end(), fields.begin(), fields.end());
  return frame;
}

}  // namespace vexo::engine::quic::browser::testing
