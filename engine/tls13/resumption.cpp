#include "engine/tls13/resumption.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13 {

namespace {

constexpr std::uint8_t kStorageVersion = 1;

std::unexpected<TlsError> malformed_ticket(std::string text) {
  return std::unexpected(TlsError{TlsError::Kind::Decode, std::move(text), alert::kDecodeError});
}

std::int64_t session_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool session_usable(const ResumptionSession& session, std::chrono::system_clock::time_point now,
                    std::string_view server_name) {
  if (session.ticket.empty() || session.psk.size() != suite_hash_length(session.suite)) return false;
  if (session.server_name != server_name) return false;
  if (now < session.received) return false;
  const auto lifetime = std::min(session.lifetime, kMaxTicketLifetime);
  return now - session.received < lifetime;
}

TlsResult<NewSessionTicketFields> read_new_session_ticket(std::span<const std::uint8_t> body) {
  wire::Reader r(body);
  auto lifetime = r.u32();
  auto age_add = lifetime ? r.u32() : std::nullopt;
  auto nonce = age_add ? r.prefixed(1) : std::nullopt;
  auto ticket = nonce ? r.prefixed(2) : std::nullopt;
  auto block = ticket ? r.prefixed(2) : std::nullopt;
  if (!block || !r.empty() || ticket->empty()) return malformed_ticket("malformed NewSessionTicket");
  return NewSessionTicketFields{*lifetime, *age_add, *nonce, *ticket, *block};
}

TlsResult<std::optional<ResumptionSession>> session_from_ticket(std::span<const std::uint8_t> body, CipherSuite suite,
                                                                std::span<const std::uint8_t> resumption_master,
                                                                std::chrono::system_clock::time_point now) {
  auto fields = read_new_session_ticket(body);
  if (!fields) return std::unexpected(fields.error());
  std::uint32_t max_early_data = 0;
  wire::Reader extensions(fields->extensions);
  bool early_seen = false;
  while (!extensions.empty()) {
    auto type = extensions.u16();
    auto ext_body = type ? extensions.prefixed(2) : std::nullopt;
    if (!ext_body) return malformed_ticket("malformed extensions in the server's NewSessionTicket");
    if (*type != ext_code::kEarlyData) continue;  // unknown ones are ignored (RFC 8446, 4.6.1)
    wire::Reader e(*ext_body);
    auto size = e.u32();
    if (!size || !e.empty() || early_seen) return malformed_ticket("malformed early_data in the NewSessionTicket");
    early_seen = true;
    max_early_data = *size;
  }
  if (fields->lifetime == 0) return std::optional<ResumptionSession>{};

  const EVP_MD* md = suite_digest(suite);
  auto psk = hkdf_expand_label(md, resumption_master, "resumption", fields->nonce, suite_hash_length(suite));
  if (!psk) return std::unexpected(psk.error());
  ResumptionSession session;
  session.suite = suite;
  session.ticket.assign(fields->ticket.begin(), fields->ticket.end());
  session.psk = std::move(*psk);
  session.age_add = fields->age_add;
  session.received = now;
  // A longer lifetime than RFC 8446 allows is held to its limit.
  session.lifetime = std::min(std::chrono::seconds(fields->lifetime), kMaxTicketLifetime);
  session.max_early_data_size = max_early_data;
  return std::optional<ResumptionSession>(std::move(session));
}

Bytes encode_session(const ResumptionSession& session) {
  Bytes out;
  wire::put_u8(out, kStorageVersion);
  wire::put_u16(out, static_cast<std::uint16_t>(session.suite));
  wire::put_prefixed(out, session.ticket, 2);
  wire::put_prefixed(out, session.psk, 1);
  wire::put_uint(out, session.age_add, 4);
  const auto received = static_cast<std::uint64_t>(session_millis(session.received));
  wire::put_uint(out, static_cast<std::uint32_t>(received >> 32), 4);
  wire::put_uint(out, static_cast<std::uint32_t>(received), 4);
  wire::put_uint(out, static_cast<std::uint32_t>(std::min(session.lifetime, kMaxTicketLifetime).count()), 4);
  wire::put_uint(out, session.max_early_data_size, 4);
  wire::put_u8(out, session.alpn ? 1 : 0);
  if (session.alpn) {
    wire::put_prefixed(
        out, wire::View(reinterpret_cast<const std::uint8_t*>(session.alpn->data()), session.alpn->size()), 1);
  }
  wire::put_prefixed(
      out, wire::View(reinterpret_cast<const std::uint8_t*>(session.server_name.data()), session.server_name.size()),
      2);
  wire::put_u8(out, session.quic_transport_parameters ? 1 : 0);
  if (session.quic_transport_parameters) wire::put_prefixed(out, *session.quic_transport_parameters, 2);
  return out;
}

std::optional<ResumptionSession> decode_session(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes);
  auto version = r.u8();
  if (!version || *version != kStorageVersion) return std::nullopt;
  auto suite_code = r.u16();
  auto suite = suite_code ? tls13_suite(*suite_code) : std::nullopt;
  auto ticket = suite ? r.prefixed(2) : std::nullopt;
  auto psk = ticket ? r.prefixed(1) : std::nullopt;
  auto age_add = psk ? r.u32() : std::nullopt;
  auto high = age_add ? r.u32() : std::nullopt;
  auto low = high ? r.u32() : std::nullopt;
  auto lifetime = low ? r.u32() : std::nullopt;
  auto max_early = lifetime ? r.u32() : std::nullopt;
  auto has_alpn = max_early ? r.u8() : std::nullopt;
  if (!has_alpn || *has_alpn > 1) return std::nullopt;
  std::optional<wire::View> alpn;
  if (*has_alpn == 1) {
    alpn = r.prefixed(1);
    if (!alpn) return std::nullopt;
  }
  auto name = r.prefixed(2);
  auto has_params = name ? r.u8() : std::nullopt;
  if (!has_params || *has_params > 1) return std::nullopt;
  std::optional<wire::View> params;
  if (*has_params == 1) {
    params = r.prefixed(2);
    if (!params) return std::nullopt;
  }
  if (!r.empty()) return std::nullopt;

  ResumptionSession session;
  session.suite = *suite;
  session.ticket.assign(ticket->begin(), ticket->end());
  session.psk.assign(psk->begin(), psk->end());
  session.age_add = *age_add;
  const std::uint64_t received = std::uint64_t{*high} << 32 | *low;
  session.received = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(static_cast<std::int64_t>(received))));
  session.lifetime = std::min(std::chrono::seconds(*lifetime), kMaxTicketLifetime);
  session.max_early_data_size = *max_early;
  if (alpn) session.alpn = std::string(alpn->begin(), alpn->end());
  session.server_name.assign(name->begin(), name->end());
  if (params) session.quic_transport_parameters = Bytes(params->begin(), params->end());
  return session;
}

std::uint32_t obfuscated_ticket_age(const ResumptionSession& session, std::chrono::system_clock::time_point now) {
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - session.received).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0)) + session.age_add);
}

Bytes pre_shared_key_body(const ResumptionSession& session, std::uint32_t obfuscated_age) {
  Bytes identity;
  wire::put_prefixed(identity, session.ticket, 2);
  wire::put_uint(identity, obfuscated_age, 4);
  Bytes body;
  wire::put_prefixed(body, identity, 2);
  Bytes binder;
  wire::put_prefixed(binder, Bytes(suite_hash_length(session.suite), 0), 1);
  wire::put_prefixed(body, binder, 2);
  return body;
}

std::size_t binders_length(CipherSuite suite) { return 2 + 1 + suite_hash_length(suite); }

EarlySecrets::~EarlySecrets() {
  wipe(early_secret);
  wipe(binder_key);
}

TlsResult<EarlySecrets> early_secrets(const ResumptionSession& session) {
  const EVP_MD* md = suite_digest(session.suite);
  const Bytes zeros(suite_hash_length(session.suite), 0);
  EarlySecrets out;
  auto early = hkdf_extract(md, zeros, session.psk);
  if (!early) return std::unexpected(early.error());
  out.early_secret = std::move(*early);
  auto empty = empty_hash(md);
  if (!empty) return std::unexpected(empty.error());
  auto binder_key = derive_secret(md, out.early_secret, "res binder", *empty);
  if (!binder_key) return std::unexpected(binder_key.error());
  out.binder_key = std::move(*binder_key);
  return out;
}

TlsResult<void> fill_binder(Bytes& hello_message, std::span<const std::uint8_t> prefix, CipherSuite suite,
                            std::span<const std::uint8_t> binder_key) {
  const std::size_t hash_length = suite_hash_length(suite);
  const std::size_t tail = binders_length(suite);
  if (hello_message.size() < 4 + tail) return std::unexpected(crypto_failure("the hello is too short for a binder"));
  Transcript transcript;
  if (auto r = transcript.start(suite_digest(suite)); !r) return r;
  if (auto r = transcript.add(prefix); !r) return r;
  if (auto r = transcript.add(wire::View(hello_message.data(), hello_message.size() - tail)); !r) return r;
  auto hash = transcript.hash();
  if (!hash) return std::unexpected(hash.error());
  auto binder = finished_mac(suite_digest(suite), binder_key, *hash);
  if (!binder) return std::unexpected(binder.error());
  std::copy(binder->begin(), binder->end(), hello_message.end() - static_cast<std::ptrdiff_t>(hash_length));
  return {};
}

TlsResult<Bytes> client_early_traffic_secret(CipherSuite suite, std::span<const std::uint8_t> early_secret,
                                             std::span<const std::uint8_t> client_hello) {
  Transcript transcript;
  if (auto r = transcript.start(suite_digest(suite)); !r) return std::unexpected(r.error());
  if (auto r = transcript.add(client_hello); !r) return std::unexpected(r.error());
  auto hash = transcript.hash();
  if (!hash) return std::unexpected(hash.error());
  return derive_secret(suite_digest(suite), early_secret, "c e traffic", *hash);
}

}  // namespace vexo::engine::tls13
