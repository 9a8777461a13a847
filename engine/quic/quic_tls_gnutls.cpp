/*
 * Builds the factories that give each QUIC connection a GnuTLS session, for the client or the
 * server side. A factory holds credentials shared by all its connections and, per request, makes a
 * backend whose init() sets up the session before any handshake byte. attach() then ties that
 * session to the ngtcp2 connection; from there ngtcp2's helper callbacks drive the handshake, and
 * GnuTLS calls back into the backend to check certificates and report tickets. Servers may also
 * share one ticket object, whose key and replay memory sit behind a mutex. Failures come back as
 * IoResult errors, except in GnuTLS callbacks, which return its integer codes.
 */
#include "engine/quic/quic_tls_gnutls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "engine/tls13/verifier.hpp"

namespace vexo::engine::quic {

namespace {

using session::IoError;
using session::IoErrorKind;
using session::IoResult;

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Joins the failed step and GnuTLS's own text, so a refused ALPN list reads "ALPN: " followed by
// the library's message.
IoError tls_error(std::string_view what, int rv) {
  return IoError::other(std::string(what) + ": " + gnutls_strerror(rv));
}

// Owned through a shared_ptr by the factory and by each backend, because sessions refer to these
// handles until they are deinitialised. The null checks let a half-built object be destroyed.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~Credentials() {
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace

// The ticket key, and the anti-replay memory: each ClientHello that brings
// 0-RTT is remembered until its window ends, so a replayed one has its
// early data refused.
struct GnutlsServerTickets::Impl {
  // Guards `key` and `seen`, which all sessions made with this ticket object share. `anti_replay`
  // is set once in make(), before the object is handed out.
  std::mutex mutex;
  gnutls_datum_t key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  // From the ClientHello's identifier, as raw bytes, to the time its entry expires.
  std::map<std::string, std::time_t> seen;

  ~Impl() {
    if (key.data) {
      // Wipes the key before its memory is released; gnutls_memset is used because a plain memset
      // just before a free may be optimised away.
      gnutls_memset(key.data, 0, key.size);
      gnutls_free(key.data);
    }
    if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
  }

  // GnuTLS calls this during a handshake that offers 0-RTT; `ptr` is the Impl registered in
  // make(). It takes the mutex itself, so it must not run while the caller holds it: enable() has
  // let go of it before the handshake starts.
  static int remember(void* ptr, std::time_t expires, const gnutls_datum_t* id, const gnutls_datum_t*) {
    auto* self = static_cast<Impl*>(ptr);
    std::lock_guard lock(self->mutex);
    const std::time_t now = std::time(nullptr);
    // Entries go once their expiry lies strictly in the past: one expiring at 100 is kept at 100
    // and dropped at 101. Doing this on each insertion keeps the map from growing beyond the
    // current window.
    std::erase_if(self->seen, [now](const auto& entry) { return entry.second < now; });
    // emplace leaves an existing entry alone, so the second arrival of the same identifier gives
    // added == false and the "exists" code, which makes GnuTLS refuse the early data.
    auto [it, added] = self->seen.emplace(std::string(reinterpret_cast<const char*>(id->data), id->size), expires);
    (void)it;
    return added ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
  }

  // Locked.
  IoResult<void> new_key() {
    // The new key is generated into a local first, so a failure leaves the old key in place and
    // usable.
    gnutls_datum_t fresh{};
    if (int rv = gnutls_session_ticket_key_generate(&fresh); rv != 0)
      return std::unexpected(tls_error("ticket key", rv));
    if (key.data) {
      gnutls_memset(key.data, 0, key.size);
      gnutls_free(key.data);
    }
    key = fresh;
    return {};
  }

  // Turns tickets and 0-RTT on for one server session.
  IoResult<void> enable(gnutls_session_t session) {
    // Keeps rotate() from wiping and freeing the key while GnuTLS reads it here.
    std::lock_guard lock(mutex);
    if (int rv = gnutls_session_ticket_enable_server(session, &key); rv != 0) {
      return std::unexpected(tls_error("session tickets", rv));
    }
    gnutls_anti_replay_enable(session, anti_replay);
    // QUIC takes no other limit (RFC 9001, section 4.6.1).
    if (int rv = gnutls_record_set_max_early_data_size(session, 0xffffffffu); rv != 0) {
      return std::unexpected(tls_error("early data", rv));
    }
    return {};
  }
};

namespace {

// The cast holds because crypto_ref is the first member of QuicConnRef, so both share one address.
// Moving that member would break this and the callbacks below.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return reinterpret_cast<QuicConnRef*>(ref)->conn; }

// One TLS session for one connection. It keeps its own copy of the request, since the callbacks
// use the server name and ticket function long after the factory call has returned.
class GnutlsBackend final : public QuicTlsBackend {
 public:
  GnutlsBackend(QuicTlsRequest request, std::shared_ptr<const Credentials> credentials,
                tls13::CertificateVerifierPtr verifier, std::shared_ptr<GnutlsServerTickets> tickets)
      : request_(std::move(request)),
        credentials_(std::move(credentials)),
        verifier_(std::move(verifier)),
        tickets_(std::move(tickets)) {}
  // Runs before the members are destroyed, so the credentials and ticket object outlive the
  // session that points to them.
  ~GnutlsBackend() override {
    if (session_) gnutls_deinit(session_);
  }

  // Must succeed before any other method is used, as they all rely on session_. After a failure
  // the factory drops the backend, and the destructor frees whatever was made.
  IoResult<void> init() {
    // QUIC has no EndOfEarlyData message (RFC 9001, section 8.3).
    unsigned flags = request_.is_server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA
                                        : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
    // Early data has to be chosen here because it is a gnutls_init flag. A server turns it on
    // whenever it has a ticket object; a client needs both the wish for it and a session to
    // resume.
    if (request_.is_server ? tickets_ != nullptr : request_.early_data && request_.session_data) {
      flags |= GNUTLS_ENABLE_EARLY_DATA;
    }
    if (int rv = gnutls_init(&session_, flags); rv != 0) {
      // Null tells the destructor that there is no session to free.
      session_ = nullptr;
      return std::unexpected(tls_error("TLS session", rv));
    }
    if (int rv = gnutls_priority_set(session_, credentials_->priority); rv != 0) {
      return std::unexpected(tls_error("TLS priorities", rv));
    }
    if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->cred); rv != 0) {
      return std::unexpected(tls_error("TLS credentials", rv));
    }
    // Installs ngtcp2's hooks in the session, through which GnuTLS hands over handshake bytes and
    // traffic secrets instead of writing TLS records.
    const int configured = request_.is_server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                                              : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (configured != 0) return std::unexpected(IoError::other("QUIC TLS session set-up failed"));
    if (!request_.alpn.empty()) {
      std::vector<gnutls_datum_t> protocols;
      for (const auto& p : request_.alpn) {
        // ALPN carries each name behind a one-byte length, so 1 to 255 bytes fit; an empty name is
        // not allowed.
        if (p.empty() || p.size() > 255) return std::unexpected(IoError(IoErrorKind::InvalidInput, "bad ALPN value"));
        protocols.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
      }
      // With the mandatory flag a server fails the handshake when no offered protocol matches. A
      // client passes 0 and can read the outcome from alpn().
      const unsigned alpn_flags = request_.is_server ? GNUTLS_ALPN_MANDATORY : 0;
      if (int rv = gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                             alpn_flags);
          rv != 0) {
        return std::unexpected(tls_error("ALPN", rv));
      }
    }
    if (!request_.is_server) {
      const auto kind = tls::classify_server_name(request_.server_name);
      // No SNI for an address: RFC 6066 names hosts only.
      if (kind == tls::ServerNameKind::Dns && request_.send_server_name) {
        if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, request_.server_name.data(),
                                            request_.server_name.size());
            rv != 0) {
          return std::unexpected(tls_error("server name", rv));
        }
      }
      // The callback finds this backend through the session pointer, which attach() sets; the
      // handshake must therefore not start before attach().
      gnutls_session_set_verify_function(session_, &GnutlsBackend::on_verify);
      if (request_.session_data) {
        const Bytes& data = *request_.session_data;
        // Resumption data must be in place before the ClientHello is built, as the ticket is
        // offered there.
        if (int rv = gnutls_session_set_data(session_, data.data(), data.size()); rv != 0) {
          return std::unexpected(tls_error("session resumption", rv));
        }
      }
      // The hook is installed only when there is a function to call, which is why on_ticket calls
      // it without a check.
      if (request_.on_session_data) {
        gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                           &GnutlsBackend::on_ticket);
      }
    } else if (tickets_) {
      if (auto enabled = tickets_->impl().enable(session_); !enabled) return enabled;
    }
    return {};
  }

  void set_callbacks(ngtcp2_callbacks& cb) const override {
    // The sides differ in who starts: the client derives Initial keys when it begins, the server
    // when the first Initial arrives. Retry packets go from server to client, so only the client
    // handles them.
    if (request_.is_server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  }

  // `ref` must stay at the same address for as long as the session is used, because its address is
  // stored in the session and in crypto_ref.
  IoResult<void> attach(QuicConnRef& ref) override {
    ref.crypto_ref.get_conn = conn_of;
    ref.crypto_ref.user_data = &ref;
    ref.tls = this;
    ref_ = &ref;
    // ngtcp2's GnuTLS helpers expect a ngtcp2_crypto_conn_ref here, so the pointer goes to that
    // member and the callbacks cast it back to the whole QuicConnRef.
    gnutls_session_set_ptr(session_, &ref.crypto_ref);
    ngtcp2_conn_set_tls_native_handle(ref.conn, session_);
    return {};
  }

  std::optional<std::string> alpn() const override {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
  }

  std::vector<Bytes> peer_certificates() const override { return chain_of(session_); }

  IoResult<Bytes> export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                         std::size_t length) const override {
    // In TLS 1.3 an empty context gives the same result as none, so an empty span needs no special
    // case.
    Bytes out(length);
    const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), length,
                                      reinterpret_cast<char*>(out.data()));
    if (rv != 0) return std::unexpected(tls_error("keying material export", rv));
    return out;
  }

  std::optional<std::string> failure() const override { return failure_; }

  bool resumed() const override { return gnutls_session_is_resumed(session_) != 0; }
  bool early_data_accepted() const override {
    return (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  }

  std::optional<std::string> requested_server_name() const override {
    if (!request_.is_server) return std::nullopt;
    std::array<char, 256> name{};
    std::size_t size = name.size();
    unsigned type = 0;
    // A name too long for the buffer makes the call fail and is reported as no name, as is a
    // client that sent none.
    if (gnutls_server_name_get(session_, name.data(), &size, &type, 0) != 0 || type != GNUTLS_NAME_DNS) {
      return std::nullopt;
    }
    return std::string(name.data(), std::strlen(name.data()));
  }

  IoResult<void> handshake_completed() override {
    if (!request_.is_server || !tickets_) return {};
    // Sends one ticket by hand, since init() turned automatic sending off with
    // GNUTLS_NO_AUTO_SEND_TICKET.
    if (int rv = gnutls_session_ticket_send(session_, 1, 0); rv != 0) {
      return std::unexpected(tls_error("session ticket", rv));
    }
    return {};
  }

 private:
  // A NewSessionTicket was read: the session as it can be resumed now.
  static int on_ticket(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                       const gnutls_datum_t*) {
    if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST || !incoming) return 0;
    auto* ref = reinterpret_cast<QuicConnRef*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<GnutlsBackend*>(ref->tls);
    gnutls_datum_t data{};
    // Returning 0 lets the connection go on: a ticket that cannot be exported costs a later
    // resumption, not this session.
    if (gnutls_session_get_data2(session, &data) != 0) return 0;
    Bytes out(data.data, data.data + data.size);
    gnutls_free(data.data);
    self->request_.on_session_data(std::move(out));
    return 0;
  }

  static std::vector<Bytes> chain_of(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    std::vector<Bytes> out;
    // Copies the certificates, which belong to the session. A null list, when the peer showed
    // none, gives an empty chain.
    for (unsigned i = 0; certs && i < count; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    return out;
  }

  // GnuTLS's own check is not used (the credentials trust nothing): the
  // engine's verifier decides, and its text becomes the failure.
  static int on_verify(gnutls_session_t session) {
    auto* ref = reinterpret_cast<QuicConnRef*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<GnutlsBackend*>(ref->tls);
    auto checked = self->verifier_->verify_chain(chain_of(session), self->request_.server_name);
    if (checked) return 0;
    // Stored before the error code ends the handshake, so failure() can give the verifier's reason
    // rather than a general TLS error.
    self->failure_ = checked.error().text;
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }

  QuicTlsRequest request_;
  std::shared_ptr<const Credentials> credentials_;
  tls13::CertificateVerifierPtr verifier_;
  std::shared_ptr<GnutlsServerTickets> tickets_;  // server
  gnutls_session_t session_ = nullptr;
  QuicConnRef* ref_ = nullptr;
  std::optional<std::string> failure_;
};

// On failure the handle is set back to null so that ~Credentials skips it and frees only what was
// made.
IoResult<std::shared_ptr<Credentials>> new_credentials() {
  auto creds = std::make_shared<Credentials>();
  if (int rv = gnutls_certificate_allocate_credentials(&creds->cred); rv != 0) {
    creds->cred = nullptr;
    return std::unexpected(tls_error("TLS credentials", rv));
  }
  if (int rv = gnutls_priority_init(&creds->priority, kPriority, nullptr); rv != 0) {
    creds->priority = nullptr;
    return std::unexpected(tls_error("TLS priorities", rv));
  }
  return creds;
}

// The returned function can be called many times; each call makes a fresh backend, while
// credentials, verifier and tickets are shared by reference count.
QuicTlsFactory factory_of(std::shared_ptr<const Credentials> creds, tls13::CertificateVerifierPtr verifier, bool server,
                          std::shared_ptr<GnutlsServerTickets> tickets = nullptr) {
  return [creds = std::move(creds), verifier = std::move(verifier), server,
          tickets = std::move(tickets)](const QuicTlsRequest& request) -> IoResult<QuicTlsBackendPtr> {
    if (request.is_server != server) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "TLS backend made for the other side"));
    }
    auto backend = std::make_unique<GnutlsBackend>(request, creds, verifier, tickets);
    if (auto ok = backend->init(); !ok) return std::unexpected(ok.error());
    return backend;
  };
}

}  // namespace

GnutlsServerTickets::GnutlsServerTickets() : impl_(std::make_unique<Impl>()) {}
GnutlsServerTickets::~GnutlsServerTickets() = default;

IoResult<std::shared_ptr<GnutlsServerTickets>> GnutlsServerTickets::make() {
  std::shared_ptr<GnutlsServerTickets> out(new GnutlsServerTickets());
  // The Impl lives on the heap, so the address given to the anti-replay object below stays valid
  // while the shared pointer is passed around.
  Impl& impl = *out->impl_;
  if (int rv = gnutls_anti_replay_init(&impl.anti_replay); rv != 0) {
    impl.anti_replay = nullptr;
    return std::unexpected(tls_error("anti-replay", rv));
  }
  gnutls_anti_replay_set_ptr(impl.anti_replay, &impl);
  gnutls_anti_replay_set_add_function(impl.anti_replay, &Impl::remember);
  // new_key() expects the lock. It is declared after `out`, so on an error it is released before
  // the mutex is destroyed.
  std::lock_guard lock(impl.mutex);
  if (auto made = impl.new_key(); !made) return std::unexpected(made.error());
  return out;
}

// Later sessions get the new key and cannot open tickets sealed with the old one, so those clients
// fall back to a full handshake. The replay memory is kept.
IoResult<void> GnutlsServerTickets::rotate() {
  std::lock_guard lock(impl_->mutex);
  return impl_->new_key();
}

QuicTlsFactory make_gnutls_client_tls(tls::TlsVerifierPtr verifier) {
  auto creds = new_credentials();
  if (!creds) {
    // This function has no error result, so a set-up failure is kept in a factory that returns it
    // for each connection attempt.
    IoError error = creds.error();
    return [error](const QuicTlsRequest&) -> IoResult<QuicTlsBackendPtr> { return std::unexpected(error); };
  }
  return factory_of(std::move(*creds), tls13::make_certificate_verifier(std::move(verifier)), false);
}

IoResult<QuicTlsFactory> make_gnutls_server_tls(std::string_view cert_pem, std::string_view key_pem,
                                                std::shared_ptr<GnutlsServerTickets> tickets) {
  auto creds = new_credentials();
  if (!creds) return std::unexpected(creds.error());
  // GnuTLS takes pointer and length, so the PEM text needs no terminating null; the const_cast is
  // there because gnutls_datum_t has no const form.
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                            static_cast<unsigned>(cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem((*creds)->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, std::string("server certificate or key: ") + gnutls_strerror(rv)));
  }
  // The verifier may be null because init() installs on_verify for clients only. Without
  // `tickets`, sessions offer neither tickets nor 0-RTT.
  return factory_of(std::move(*creds), nullptr, true, std::move(tickets));
}

}  // namespace vexo::engine::quic
