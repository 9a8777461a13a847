#pragma once
// The TLS side of one QUIC connection, as ngtcp2 sees it: the crypto
// callbacks it calls, and the hand-over after the connection object is
// made. Two backends: the standard hello on GnuTLS through ngtcp2's crypto
// helper library (quic_tls_gnutls), and the browser-like hello on our own
// TLS 1.3 core with packet protection on libcrypto (browser/).
//
// Every ngtcp2 callback of a connection gets that connection's QuicConnRef
// as its user data, so a backend's callbacks find themselves through it.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/io_error.hpp"

namespace vexo::engine::quic {

using Bytes = std::vector<std::uint8_t>;

class QuicTlsBackend;

// The user data of every callback of one ngtcp2 connection. `crypto_ref`
// comes first: ngtcp2's crypto helpers find the connection through it.
struct QuicConnRef {
  ngtcp2_crypto_conn_ref crypto_ref{};
  ngtcp2_conn* conn = nullptr;
  QuicTlsBackend* tls = nullptr;
  void* owner = nullptr;  // the connection object; only its own code reads it
};

// What a backend is made for: one connection attempt.
struct QuicTlsRequest {
  std::uint32_t version = NGTCP2_PROTO_VER_V1;
  bool is_server = false;
  std::string server_name;  // client: SNI and the name the check uses
  std::vector<std::string> alpn;
  // Client: false leaves the server_name extension out (the check still
  // uses server_name). The standard hello honours it.
  bool send_server_name = true;
  // Client: resume with this session (a ticket's TLS data); with
  // `early_data` the backend offers 0-RTT on it when the ticket allows.
  std::optional<Bytes> session_data{};
  bool early_data = false;
  // Client: each session ticket the server sends, as resumption data.
  std::function<void(Bytes)> on_session_data{};
};

class QuicTlsBackend {
 public:
  virtual ~QuicTlsBackend() = default;

  // Puts the backend's crypto callbacks into `callbacks`: client_initial
  // (or recv_client_initial), recv_crypto_data, encrypt, decrypt, hp_mask,
  // recv_retry, update_key, delete_crypto_aead_ctx, delete_crypto_cipher_ctx,
  // get_path_challenge_data, version_negotiation. The connection fills the
  // others.
  virtual void set_callbacks(ngtcp2_callbacks& callbacks) const = 0;
  // Once, right after the ngtcp2 connection is made (its local transport
  // parameters set): binds the TLS session to it.
  virtual session::IoResult<void> attach(QuicConnRef& ref) = 0;

  // After the handshake: the protocol chosen, the server's chain (DER, end
  // entity first).
  virtual std::optional<std::string> alpn() const = 0;
  virtual std::vector<Bytes> peer_certificates() const = 0;
  // RFC 5705 / 8446 exporter over the handshake's exporter secret.
  virtual session::IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                          std::size_t length) const = 0;
  // Why the handshake failed, in words, when the TLS side knows (a refused
  // certificate, an alert); shown in the connection's close reason.
  virtual std::optional<std::string> failure() const = 0;

  // After the handshake: whether it resumed a session, and (client)
  // whether the server took the 0-RTT data or (server) whether this side
  // took it. Backends without resumption keep the defaults.
  virtual bool resumed() const { return false; }
  virtual bool early_data_accepted() const { return false; }
  // Server: the server name the client asked for (SNI), if it sent one.
  virtual std::optional<std::string> requested_server_name() const { return std::nullopt; }
  // Once, when ngtcp2 reports the handshake complete (the server sends
  // its session tickets here); an error ends the connection.
  virtual session::IoResult<void> handshake_completed() { return {}; }
};
using QuicTlsBackendPtr = std::unique_ptr<QuicTlsBackend>;
using QuicTlsFactory = std::function<session::IoResult<QuicTlsBackendPtr>(const QuicTlsRequest&)>;

}  // namespace vexo::engine::quic
