/*
 * Runs the client side of a TLS 1.3 handshake as a state machine that touches no socket: the
 * caller feeds in handshake bytes tagged with their epoch and takes out an ordered queue of events
 * (bytes to send, traffic secrets to install, completion). Starting builds and queues the
 * ClientHello and remembers what it offered, and each server message is then checked against that
 * offer. Input passes through one loop that cuts out messages, asks whether the current stage
 * expects them, and dispatches to a handler that advances the stage. The handlers share the
 * transcript hash and the key schedule, so the order in which messages are hashed and secrets
 * derived is part of the protocol. The first error is stored and returned again for later input.
 */
#include "engine/tls13/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"
#include "engine/crypto/hpke.hpp"
#include "engine/tls/ech.hpp"
#include "engine/tls/verifier.hpp"
#include "engine/tls13/cert_compression.hpp"
#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/key_share.hpp"
#include "engine/tls13/resumption.hpp"
#include "engine/tls13/verifier.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13 {

namespace {

constexpr log::Logger kLog("vexo_wg_core::tls13");

namespace ext_type = hello::ext_type;
namespace ext = hello::ext;

// Handshake message types.
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kEncryptedExtensions = 8;
constexpr std::uint8_t kCertificate = 11;
constexpr std::uint8_t kCertificateRequest = 13;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint8_t kFinished = 20;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kCompressedCertificate = 25;
// Type of the synthetic message that replaces the first ClientHello in the transcript after a
// HelloRetryRequest. It is built locally in hello_retry, and expects() lists it for no stage, so a
// peer that sends it is refused.
constexpr std::uint8_t kMessageHash = 254;

// SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest.
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr std::string_view kTls12Refused =
    "the server chose TLS 1.2; a browser-fingerprinted hello here speaks TLS 1.3 only";

// The message the handshake is waiting for. A full handshake passes the waiting stages in order,
// except that WaitCertificate is entered only after a CertificateRequest. A resumed one goes from
// WaitEncryptedExtensions straight to WaitFinished. A HelloRetryRequest leaves the stage at
// WaitServerHello.
enum class Stage : std::uint8_t {
  Idle,
  WaitServerHello,
  WaitEncryptedExtensions,
  WaitCertificateOrRequest,
  WaitCertificate,
  WaitCertificateVerify,
  WaitFinished,
  Connected,
  Failed,
};

// Pairs the error text with the alert for the peer. The kind defaults to Decode, which the helpers
// below all keep, so they differ only in alert and text.
TlsError fail(std::uint8_t alert_code, std::string text, TlsError::Kind kind = TlsError::Kind::Decode) {
  return TlsError{kind, std::move(text), alert_code};
}
std::unexpected<TlsError> decode_error(std::string_view what) {
  return std::unexpected(fail(alert::kDecodeError, std::string(what)));
}
std::unexpected<TlsError> illegal(std::string_view what) {
  return std::unexpected(fail(alert::kIllegalParameter, std::string(what)));
}
std::unexpected<TlsError> not_offered() {
  return std::unexpected(fail(alert::kUnsupportedExtension, "the server sent an extension that was not offered"));
}
std::unexpected<TlsError> missing(std::string_view what) {
  return std::unexpected(fail(alert::kMissingExtension, std::string(what)));
}
std::unexpected<TlsError> unexpected_message(std::string_view what) {
  return std::unexpected(fail(alert::kUnexpectedMessage, std::string(what)));
}

// Keeps a failed random source distinguishable from other hello-building errors. The alert is
// internal_error in both cases, since the peer did nothing wrong.
TlsError hello_failure(const hello::HelloError& error) {
  const auto kind = error.kind == hello::HelloError::Kind::FailedToGetRandomBytes
                        ? TlsError::Kind::FailedToGetRandomBytes
                        : TlsError::Kind::General;
  return TlsError{kind, error.text, alert::kInternalError};
}

// Matches the reserved GREASE values, whose two bytes are equal and end in the nibble a. 0x1a1a
// passes both tests; 0x1a2a passes the nibble mask but fails the comparison of its high byte 0x1a
// with its low byte 0x2a.
bool is_grease(std::uint16_t value) { return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff); }

// The body is a view into the message being parsed, so an Extension must not outlive those bytes;
// handlers copy what they keep. hello_retry also depends on this aliasing when it computes an
// extension's offset within its message.
struct Extension {
  std::uint16_t type = 0;
  wire::View body;
};

// An extension block; a malformed or repeated entry fails.
TlsResult<std::vector<Extension>> parse_extensions(wire::View block, std::string_view where) {
  std::vector<Extension> out;
  wire::Reader r(block);
  // An empty block is valid and gives an empty list. Otherwise each round reads a 2-byte type and
  // a body with a 2-byte length, and a cut-off entry fails the whole block.
  while (!r.empty()) {
    auto type = r.u16();
    auto body = type ? r.prefixed(2) : std::nullopt;
    if (!body) return decode_error(std::string("malformed extensions in the server's ") + std::string(where));
    // Refusing duplicates here lets later loops look up an extension by type without caring
    // whether they keep the first or the last match.
    for (const auto& seen : out) {
      if (seen.type == *type) return illegal(std::string("a repeated extension in the server's ") + std::string(where));
    }
    out.push_back({*type, *body});
  }
  return out;
}

// The protocol names of an ALPN or ALPS list body.
std::optional<std::vector<std::string>> name_list(wire::View body) {
  wire::Reader r(body);
  // The list must fill the body exactly. The bytes 00 03 02 68 32 hold a 3-byte list with one
  // 2-byte name, "h2"; a byte after that makes the whole body malformed.
  auto list = r.prefixed(2);
  if (!list || !r.empty()) return std::nullopt;
  std::vector<std::string> names;
  wire::Reader names_reader(*list);
  while (!names_reader.empty()) {
    auto name = names_reader.prefixed(1);
    // A zero-length name is malformed, but an empty list is not: it returns an empty vector, so a
    // caller that needs a name has to check the count.
    if (!name || name->empty()) return std::nullopt;
    names.emplace_back(name->begin(), name->end());
  }
  return names;
}

// Upper bound on the length a message header may announce. feed() applies it before waiting for
// the body, so a large claimed length cannot make the buffer grow without limit. The larger cap
// goes to the hello, the certificate forms and tickets.
std::size_t message_cap(std::uint8_t type) {
  switch (type) {
    case kServerHello:
    case kCertificate:
    case kCompressedCertificate:
    case kNewSessionTicket:
      return kMaxLargeHandshakeMessage;
    default:
      return kMaxHandshakeMessage;
  }
}

// The signed content of the server's CertificateVerify.
Bytes signed_content(wire::View transcript_hash) {
  // Layout: 64 spaces, the 33-byte context string, one zero byte, then the transcript hash. With a
  // 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. The context string keeps a signature made
  // for another purpose from being valid here.
  Bytes content(64, 0x20);
  const std::string_view context = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0x00);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

// A real ECH offer: the configuration and suite, the HPKE context both
// hellos seal with, the inner hello's random and name, and the inner
// hello in full (for the transcript when the server takes it).
struct EchOffer {
  tls::EchChoice choice;
  // Filled in start() once the ephemeral key exists. It must survive until the second hello,
  // because its sequence number tells seal_ech_offer whether a hello has been sealed already.
  std::optional<crypto::HpkeSenderContext> context;
  crypto::HpkeX25519Key enc{};
  // Used as the random of the inner hello and as the input of the confirmation key in
  // ech_confirmed, so it stays the same across a retry.
  std::array<std::uint8_t, 32> inner_random{};
  std::string inner_name;
  Bytes inner_hello;
  // The inner transcript up to the next hello: message_hash(inner 1) and
  // the HelloRetryRequest after a retry.
  Bytes inner_prefix;
  // Set from the server's confirmation bytes, in hello_retry or in server_hello. It selects which
  // hello enters the transcript and which name the certificate is checked for.
  bool accepted = false;
  // Stored only when the offer was refused. Whether it is present decides the error text that
  // finished() returns.
  std::optional<Bytes> retry_configs;
};

}  // namespace

// Everything the handshake knows, kept behind the public class. The stages guard the optional and
// pointer members: a handler may rely on a member only if the stage it runs in implies that an
// earlier step filled it.
struct ClientHandshake::State {
  explicit State(ClientConfig c) : config(std::move(c)) {
    // The fallback random source reports success for an empty span without calling RAND_bytes, and
    // otherwise maps its return value of 1 to true.
    random = config.random ? config.random : [](std::span<std::uint8_t> out) {
      return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    };
    // Transport parameters are what mark a QUIC handshake. The flag leaves the session id empty,
    // refuses KeyUpdate messages, makes the peer's parameters mandatory and is a condition for
    // 0-RTT.
    quic = config.quic_transport_parameters.has_value();
  }
  // Covers the handshakes that stop half way. On the successful path several of these are already
  // wiped as soon as their last use is over.
  ~State() {
    for (Bytes* secret : {&handshake_secret, &master_secret, &exporter_master, &client_handshake, &server_handshake,
                          &client_application, &server_application, &resumption_master}) {
      wipe(*secret);
    }
  }

  ClientConfig config;
  hello::RandomBytes random;
  bool quic = false;
  Stage stage = Stage::Idle;
  // Set once, on the first failure of start() or feed(), and not cleared afterwards. Later feeds
  // return this same error instead of parsing more input.
  std::optional<TlsError> failure;
  // First in, first out. The order matters to the caller: a Send queued before a WriteSecret has
  // to go out under the previous key.
  std::deque<HandshakeEvent> events;
  HandshakeSummary summary;

  // What the hello offered.
  hello::ClientHelloSpec spec;
  // Drawn once and used in both hellos of a retried handshake. It is also the identifier at the
  // start of the secret's key log line.
  std::array<std::uint8_t, 32> client_random{};
  // Stays empty over QUIC. Both hellos send the same value, and server_hello requires the server
  // to echo it exactly.
  Bytes session_id;
  // Private halves of the key shares on offer, kept until the ServerHello picks a group. A retry
  // that names a group replaces them all with one fresh share.
  std::vector<KeySharePtr> shares;
  std::vector<std::uint16_t> offered_groups;
  std::vector<std::uint16_t> offered_suites;
  std::vector<std::uint16_t> offered_schemes;
  std::vector<std::uint16_t> offered_extensions;
  std::vector<std::uint16_t> offered_compression;
  // Zero while no application settings are offered. EncryptedExtensions accepts settings only
  // under this type, since two extension types exist for them.
  std::uint16_t alps_type = 0;
  std::vector<std::string> alps_protocols;
  Bytes first_hello;  // hashed once the suite is known
  // Doubles as the flag that a HelloRetryRequest has been handled. The suite it holds has already
  // fixed the transcript hash, so the ServerHello must repeat it.
  std::optional<CipherSuite> retry_suite;

  // Key schedule.
  Transcript transcript;
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  // Null until start_transcript runs, because the digest follows from the suite the server picks.
  // The initial value of the suite above has no meaning before that either.
  const EVP_MD* md = nullptr;
  Bytes handshake_secret, master_secret, client_handshake, server_handshake, client_application, server_application;
  Bytes exporter_master;

  // Input.
  Epoch epoch = Epoch::Initial;
  Bytes buffer;
  // Bytes of the buffer already handled in the current feed. They are erased together after the
  // loop, because the message being handled is a view into the buffer.
  std::size_t consumed = 0;
  bool key_changed = false;  // the message just handled ends its record

  // Empty both without ECH and with a GREASE offer. Code that tests it therefore treats the
  // server's answers to a GREASE offer as if no ECH had been offered.
  std::optional<EchOffer> ech;
  // The name the certificate is checked for: the configuration's
  // public_name once the server has turned the ECH offer down.
  std::string verify_name;

  bool certificate_requested = false;
  // Copied from the CertificateRequest and sent back in our empty Certificate.
  Bytes request_context;
  bool send_application_settings = false;

  // Resumption: the session offered, its early secret and binder key, and
  // whether 0-RTT rides on it.
  std::optional<ResumptionSession> psk_session;
  // Needed for the binder, for the 0-RTT secret and as the start of the key schedule. It is
  // dropped as soon as the ServerHello has settled whether the session is used.
  std::optional<EarlySecrets> psk_secrets;
  bool early_offered = false;
  // Derived in finished() only if the configuration has an on_session callback, and read for each
  // ticket that arrives later.
  Bytes resumption_master;

  TlsResult<void> start();
  TlsResult<void> feed(Epoch at, wire::View bytes);
  TlsResult<void> handle(std::uint8_t type, wire::View message, wire::View body);
  bool expects(std::uint8_t type) const;

  TlsResult<Bytes> serialize(const hello::ClientHelloSpec& hello_spec, wire::View sid) const;
  TlsResult<Bytes> seal_ech_offer();
  TlsResult<bool> ech_confirmed(std::string_view label, wire::View prefix, wire::View message,
                                std::size_t confirmation_at);
  void note_offer();
  TlsResult<void> server_hello(wire::View message, wire::View body);
  TlsResult<void> hello_retry(wire::View message, CipherSuite chosen, const std::vector<Extension>& extensions);
  TlsResult<void> start_transcript(CipherSuite chosen);
  TlsResult<void> encrypted_extensions(wire::View body);
  TlsResult<void> certificate_request(wire::View body);
  TlsResult<void> certificate(wire::View body);
  TlsResult<void> compressed_certificate(wire::View body);
  TlsResult<void> certificate_verify(wire::View body);
  TlsResult<void> finished(wire::View body);
  TlsResult<void> new_session_ticket(wire::View body);
  TlsResult<void> key_update(wire::View body);

  std::optional<std::chrono::system_clock::time_point> clock() const;
  TlsResult<void> offer_session();
  TlsResult<void> bind_hello(Bytes& hello_message, wire::View prefix);
  TlsResult<void> offer_early_data(const Bytes& hello_message);
  TlsResult<void> reoffer_session(hello::ClientHelloSpec& second, CipherSuite chosen);
  TlsResult<bool> selected_psk(const std::vector<Extension>& extensions);

  // Answers for the latest hello sent. note_offer leaves GREASE types out of the list, so a server
  // that names one gets a false here.
  bool offered(std::uint16_t type) const {
    return std::find(offered_extensions.begin(), offered_extensions.end(), type) != offered_extensions.end();
  }
  void send(Epoch at, Bytes data) { events.push_back({HandshakeEvent::Kind::Send, at, std::move(data), {}}); }
  // Labels the secret with the negotiated suite, so it is usable only after start_transcript. The
  // 0-RTT secret is queued by hand for that reason: it belongs to the session's suite, before the
  // server has chosen one.
  void secret(HandshakeEvent::Kind kind, Epoch at, const Bytes& value) {
    events.push_back({kind, at, {}, TrafficSecret{suite, value}});
  }
  // Writes one line of label, client random and secret, the last two in hex. Without a key_log
  // callback it returns before any secret is turned into text.
  void log_secret(std::string_view label, const Bytes& value) const {
    if (!config.key_log) return;
    const std::string line = std::string(label) + " " + encoding::hex_encode(client_random) + " " +
                             encoding::hex_encode(value);
    config.key_log(line);
  }
};

ClientHandshake::ClientHandshake(ClientConfig config) : state_(std::make_unique<State>(std::move(config))) {}
ClientHandshake::~ClientHandshake() = default;

// Works once. A second call is refused even after a failed first one, since the stage is then
// Failed rather than Idle. A failure is stored, so feed() reports it too.
TlsResult<void> ClientHandshake::start() {
  if (state_->stage != Stage::Idle) return std::unexpected(crypto_failure("the handshake has already started"));
  auto started = state_->start();
  if (!started) {
    state_->stage = Stage::Failed;
    state_->failure = started.error();
  }
  return started;
}

// The stored failure is checked first, so a handshake that broke in start() reports its real
// cause. Events queued before a failure stay in the queue and can still be taken.
TlsResult<void> ClientHandshake::feed(Epoch epoch, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.stage == Stage::Idle) return std::unexpected(crypto_failure("the handshake has not started"));
  auto fed = s.feed(epoch, bytes);
  if (!fed) {
    s.stage = Stage::Failed;
    s.failure = fed.error();
    kLog.debug("tls13 handshake failed: {}", fed.error().text);
  }
  return fed;
}

// Hands over the oldest event by move and removes it. An empty result means nothing is pending for
// now; more may follow after the next feed.
std::optional<HandshakeEvent> ClientHandshake::next_event() {
  if (state_->events.empty()) return std::nullopt;
  HandshakeEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

// The epoch that feed() accepts at the moment. It moves to Handshake after the ServerHello and to
// Application after the server's Finished.
Epoch ClientHandshake::read_epoch() const { return state_->epoch; }
bool ClientHandshake::done() const { return state_->stage == Stage::Connected; }
bool ClientHandshake::failed() const { return state_->failure.has_value(); }
// After a successful feed the buffer holds just the start of an incomplete message, so non-empty
// means that more bytes of the same message are due.
bool ClientHandshake::mid_message() const { return !state_->buffer.empty(); }
// Filled in piece by piece as messages are handled, so before done() it may describe only a part
// of the connection.
const HandshakeSummary& ClientHandshake::summary() const { return state_->summary; }
// Empty until the server's Finished has been verified.
const Bytes& ClientHandshake::exporter_master_secret() const { return state_->exporter_master; }

// ---------------------------------------------------------------- hello

TlsResult<Bytes> ClientHandshake::State::serialize(const hello::ClientHelloSpec& hello_spec, wire::View sid) const {
  // The random is always client_random, so two calls with the same spec and session id differ in
  // nothing but what the caller changed in between. The body is then wrapped into a full handshake
  // message, the form the transcript hashes.
  auto body = hello::serialize_hello_body(hello_spec, client_random, sid);
  if (!body) return std::unexpected(hello_failure(body.error()));
  auto message = hello::wrap_handshake(*body);
  if (!message) return std::unexpected(hello_failure(message.error()));
  return std::move(*message);
}

// Rebuilds the lists the server's choices are checked against from the final spec. It has to run
// after each hello is complete, because a retry can change the groups, the PSK and the early_data
// extension.
void ClientHandshake::State::note_offer() {
  offered_groups.clear();
  offered_schemes.clear();
  offered_extensions.clear();
  offered_compression.clear();
  offered_suites.clear();
  for (std::uint16_t code : spec.cipher_suites) {
    // Keeps just the suites that tls13_suite recognises. Any other value in the hello, such as
    // GREASE, can then not be selected by the server.
    if (tls13_suite(code)) offered_suites.push_back(code);
  }
  for (const auto& extension : spec.extensions) {
    const std::uint16_t type = hello::extension_type(extension);
    // A GREASE value the server names back is refused like any unknown one.
    if (!is_grease(type)) offered_extensions.push_back(type);
    if (const auto* groups = std::get_if<ext::SupportedGroups>(&extension)) {
      for (std::uint16_t g : groups->groups) {
        if (!is_grease(g)) offered_groups.push_back(g);
      }
    } else if (const auto* schemes = std::get_if<ext::SignatureAlgorithms>(&extension)) {
      offered_schemes = schemes->schemes;
    } else if (const auto* compression = std::get_if<ext::CompressCertificate>(&extension)) {
      for (std::uint16_t algorithm : compression->algorithms) {
        // Algorithms without a known decompressor are left out even though the hello lists them.
        // If none remain, expects() refuses a CompressedCertificate altogether.
        if (cert_compression::known(algorithm)) offered_compression.push_back(algorithm);
      }
    } else if (const auto* alps = std::get_if<ext::ApplicationSettingsOld>(&extension)) {
      alps_type = type;
      alps_protocols = alps->protocols;
    } else if (const auto* raw = std::get_if<ext::Raw>(&extension);
               raw && raw->type == ext_type::kApplicationSettingsNew) {
      // The newer settings extension is carried as raw bytes, so its protocol names have to be
      // parsed back out. If they do not parse, alps_type is left alone.
      if (auto names = name_list(raw->body)) {
        alps_type = type;
        alps_protocols = std::move(*names);
      }
    }
  }
}

namespace {

// The HPKE info of an ECH offer: "tls ech", a zero byte, the ECHConfig.
Bytes ech_info(const tls::EchConfig& config) {
  const std::string_view label = "tls ech";
  Bytes info(label.begin(), label.end());
  info.push_back(0x00);
  info.insert(info.end(), config.encoded.begin(), config.encoded.end());
  return info;
}

}  // namespace

// The outer hello carrying the inner one sealed, from `spec` (the outer
// hello with its ECH slot): the inner hello made from it, encoded and
// padded; the outer hello with a zero payload of the sealed size as the
// AAD; then the sealed payload in its place. The first hello sends `enc`,
// the second (after a HelloRetryRequest) an empty one on the same context.
TlsResult<Bytes> ClientHandshake::State::seal_ech_offer() {
  // Sequence 0 means that nothing has been sealed yet, so this is the first hello. The first seal
  // advances the sequence, and the second hello then sends an empty enc.
  const bool first = !ech->context || ech->context->sequence() == 0;
  // Gives two forms of the same inner hello. The encoded one is sealed and sent; the full one is
  // what the server rebuilds from it, and so what both sides hash.
  const auto inner = hello::ech_inner_hello(spec, ech->inner_name);
  // The encoded form carries an empty session id, while the full form below uses the outer hello's
  // id, because the server copies it from there. Using the same id in both would make the
  // transcripts disagree.
  auto encoded = hello::serialize_hello_body(inner.encoded, ech->inner_random, {});
  if (!encoded) return std::unexpected(hello_failure(encoded.error()));
  // Zero padding after the inner hello hides the length of the real name. It must be added before
  // the payload size is computed below.
  encoded->resize(encoded->size() + hello::ech_inner_padding(encoded->size(), ech->inner_name.size(),
                                                             ech->choice.config.maximum_name_length),
                  0x00);
  auto full = hello::serialize_hello_body(inner.full, ech->inner_random, session_id);
  if (!full) return std::unexpected(hello_failure(full.error()));
  auto full_message = hello::wrap_handshake(*full);
  if (!full_message) return std::unexpected(hello_failure(full_message.error()));

  // The zero payload has the size of the final one: 224 encoded bytes with a 16-byte tag give 240.
  // All length fields in the outer hello are then already right when it is serialized as the AAD.
  ext::EchOuter offer{ech->choice.suite.kdf, ech->choice.suite.aead, ech->choice.config.config_id,
                      first ? Bytes(ech->enc.begin(), ech->enc.end()) : Bytes{},
                      Bytes(encoded->size() + crypto::kAeadTagBytes, 0x00)};
  if (auto placed = hello::set_ech_extension(spec, offer); !placed)
    return std::unexpected(hello_failure(placed.error()));
  auto aad = hello::serialize_hello_body(spec, client_random, session_id);
  if (!aad) return std::unexpected(hello_failure(aad.error()));
  auto sealed = ech->context->seal(*aad, *encoded);
  // The plaintext contains the real server name, so it is cleared before the result of the seal is
  // even looked at.
  OPENSSL_cleanse(encoded->data(), encoded->size());
  // A payload of another size would change lengths that the AAD has already covered, and the
  // server could not open it.
  if (!sealed || sealed->size() != offer.payload.size())
    return std::unexpected(crypto_failure("the ECH offer's seal failed"));
  offer.payload = std::move(*sealed);
  if (auto placed = hello::set_ech_extension(spec, std::move(offer)); !placed) {
    return std::unexpected(hello_failure(placed.error()));
  }
  auto message = serialize(spec, session_id);
  if (!message) return message;
  // Replaced only after the outer message was built, so hello_retry can still hash the first inner
  // hello before the second one is sealed.
  ech->inner_hello = std::move(*full_message);
  return message;
}

// Whether the server's hello confirms the inner one: its 8 bytes at
// `confirmation_at` of `message` against HKDF-Expand-Label(HKDF-Extract(0,
// inner random), `label`, Transcript-Hash(prefix, message with those bytes
// zeroed), 8) under the suite the server chose.
TlsResult<bool> ClientHandshake::State::ech_confirmed(std::string_view label, wire::View prefix, wire::View message,
                                                      std::size_t confirmation_at) {
  constexpr std::size_t kConfirmation = 8;
  Bytes hashed(prefix.begin(), prefix.end());
  hashed.insert(hashed.end(), message.begin(), message.end());
  // The server computed its confirmation with these 8 bytes as zero, so they are cleared in the
  // copy, not in the message. With a 300-byte prefix and an offset of 30, bytes 330 to 337 are
  // cleared. The caller guarantees that the message reaches 8 bytes past the offset.
  std::fill_n(hashed.begin() + static_cast<std::ptrdiff_t>(prefix.size() + confirmation_at), kConfirmation, 0x00);
  // Needs the digest, so start_transcript must have run before this method is called.
  Bytes hash(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(hashed.data(), hashed.size(), hash.data(), &len, md, nullptr) != 1) {
    return std::unexpected(crypto_failure("hash failed"));
  }
  const Bytes zeros(hash.size(), 0x00);
  auto secret = hkdf_extract(md, zeros, ech->inner_random);
  if (!secret) return std::unexpected(secret.error());
  auto expected = hkdf_expand_label(md, *secret, label, hash, kConfirmation);
  wipe(*secret);
  if (!expected) return std::unexpected(expected.error());
  // A mismatch is a normal result, meaning the server did not take the inner hello; the caller
  // decides whether that is an error. The comparison takes constant time.
  return CRYPTO_memcmp(expected->data(), message.data() + confirmation_at, kConfirmation) == 0;
}

// Builds the first hello in a strict order: keys, the spec, extension order, ECH, PSK, session id,
// serialization, binder. Each step depends on the bytes or the extension order left by the one
// before, so moving one tends to invalidate a later one.
TlsResult<void> ClientHandshake::State::start() {
  if (!config.verifier) return std::unexpected(crypto_failure("a TLS 1.3 connection needs a certificate verifier"));
  std::array<std::uint8_t, 32> x25519_private{};
  // Clears the private key on each return path, including the many early error returns below. The
  // key has to live this long because the session id callback receives it.
  struct Wiper {
    std::array<std::uint8_t, 32>& key;
    ~Wiper() { OPENSSL_cleanse(key.data(), key.size()); }
  } wiper{x25519_private};
  // The key is drawn before the client random. With a random source that yields a fixed sequence,
  // this order decides which bytes become which value.
  if (auto drawn = draw_random(random, x25519_private); !drawn) return drawn;
  if (auto drawn = draw_random(random, client_random); !drawn) return drawn;

  auto x25519 = x25519_share(x25519_private);
  if (!x25519) return std::unexpected(x25519.error());
  // The stock hello offers x25519 alone.
  std::optional<KeySharePtr> hybrid;
  if (!config.stock_hello) {
    // The hybrid share is built from the same X25519 private key as the plain share, so both
    // entries in the hello belong to one key.
    auto made = hybrid_share(x25519_private, random);
    if (!made) return std::unexpected(made.error());
    hybrid = std::move(*made);
  }

  verify_name = config.server_name;
  // An address is never a server name; browsers send none for it.
  const bool name_is_dns = tls::classify_server_name(config.server_name) != tls::ServerNameKind::Ip;
  // Empty if names are turned off or the configured name is an IP address. In that case the
  // server_name extension is removed from the spec further down, while verify_name still holds the
  // address for the certificate check.
  const std::string real_name = config.send_server_name && name_is_dns ? config.server_name : std::string();
  hello::HelloInputs inputs;
  inputs.fingerprint = config.fingerprint;
  inputs.server_name = real_name;
  if (config.ech_config_list) {
    auto chosen = tls::choose_ech_config(*config.ech_config_list);
    if (!chosen) return std::unexpected(TlsError{TlsError::Kind::General, chosen.error(), std::nullopt});
    ech.emplace();
    ech->choice = std::move(*chosen);
    // The real name moves into the inner hello. With names turned off both hellos go without one.
    ech->inner_name = real_name;
    // The outer hello names the configuration's public name; the real one
    // travels encrypted.
    inputs.server_name = config.send_server_name ? ech->choice.config.public_name : std::string();
  }
  inputs.alpn = config.alpn;
  inputs.grease_seed = config.grease_seed;
  inputs.stock_suites = config.stock_suites;
  std::copy((*x25519)->public_key().begin(), (*x25519)->public_key().end(), inputs.x25519.begin());
  if (hybrid) inputs.hybrid = (*hybrid)->public_key();
  // This fingerprint also carries a secp256r1 share, so its private half must be kept as well.
  if (config.fingerprint == BrowserFingerprint::Firefox152 && !config.stock_hello) {
    auto p256 = make_key_share(hello::group::kSecp256r1, random);
    if (!p256) return std::unexpected(p256.error());
    inputs.secp256r1 = (*p256)->public_key();
    shares.push_back(std::move(*p256));
  }
  // The order in this list has no effect on the hello, which takes its public keys from the
  // inputs. The ServerHello's share is looked up by group.
  shares.push_back(std::move(*x25519));
  if (hybrid) shares.push_back(std::move(*hybrid));

  spec = config.stock_hello ? hello::build_stock_hello_spec(inputs) : hello::build_hello_spec(inputs);
  // The builder writes the name and the protocols as given; an empty
  // host_name or protocol list is malformed, and servers refuse the hello.
  std::erase_if(spec.extensions, [&](const hello::HelloExtension& e) {
    return (std::holds_alternative<ext::ServerName>(e) && inputs.server_name.empty()) ||
           (std::holds_alternative<ext::Alpn>(e) && inputs.alpn.empty());
  });
  // Decides where the QUIC transport parameters go. With this fingerprint they are added before
  // the shuffle and so take part in it; otherwise they are inserted afterwards, ahead of the last
  // GREASE extension.
  const bool own_quic_slot = config.fingerprint == BrowserFingerprint::ChromeQuic154 && !config.stock_hello;
  if (config.quic_transport_parameters && own_quic_slot) {
    spec.extensions.push_back(ext::Raw{config.quic_transport_parameters_type, *config.quic_transport_parameters});
  }
  if (!config.stock_hello && hello::shuffles(config.fingerprint)) {
    if (auto shuffled = hello::shuffle_extensions(spec.extensions, random); !shuffled) {
      return std::unexpected(hello_failure(shuffled.error()));
    }
  }
  if (config.quic_transport_parameters && !own_quic_slot) {
    hello::insert_before_last_grease(
        spec, ext::Raw{config.quic_transport_parameters_type, *config.quic_transport_parameters});
  }
  // Checked after the spec is final in shape. A slot without a real offer has to be filled with a
  // GREASE payload below.
  const bool has_ech_slot = std::any_of(spec.extensions.begin(), spec.extensions.end(), [](const auto& e) {
    const auto* raw = std::get_if<ext::Raw>(&e);
    return raw && raw->type == ext_type::kEncryptedClientHello;
  });
  if (ech) {
    // A profile without a slot cannot carry the offer (Ios26).
    if (auto placed = hello::set_ech_extension(spec, ext::EchOuter{}); !placed) {
      return std::unexpected(hello_failure(placed.error()));
    }
    if (auto drawn = draw_random(random, ech->inner_random); !drawn) return drawn;
    // The ephemeral key comes from the handshake's random source too.
    std::array<std::uint8_t, 32> ikm{};
    // The seed is wiped right after the key pair is derived, and the private key once the HPKE
    // context exists, since the context is enough to seal both hellos.
    if (auto drawn = draw_random(random, ikm); !drawn) return drawn;
    auto ephemeral = crypto::hpke_derive_key_pair(ikm);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ephemeral) return std::unexpected(crypto_failure("the ECH offer's HPKE key failed"));
    auto sender = crypto::hpke_setup_base_sender(static_cast<crypto::HpkeAead>(ech->choice.suite.aead),
                                                 ech->choice.config.public_key, ech_info(ech->choice.config),
                                                 *ephemeral);
    OPENSSL_cleanse(ephemeral->private_key.data(), ephemeral->private_key.size());
    if (!sender) {
      return std::unexpected(
          TlsError{TlsError::Kind::General, "ech config: HPKE refuses the configuration's public key", std::nullopt});
    }
    // Kept apart from the context because seal_ech_offer writes it into the first outer hello
    // only.
    ech->enc = sender->enc;
    ech->context.emplace(std::move(sender->context));
  } else if (has_ech_slot) {
    // The enc of a GREASE ECH offer looks like a real one: a fresh key's.
    auto enc_share = make_key_share(hello::group::kX25519, random);
    if (!enc_share) return std::unexpected(enc_share.error());
    std::array<std::uint8_t, 32> enc{};
    // Only the public half is used. The private half is dropped with enc_share at the end of this
    // branch, so nobody can open a GREASE payload through it.
    std::copy((*enc_share)->public_key().begin(), (*enc_share)->public_key().end(), enc.begin());
    auto body = hello::grease_ech_payload(std::nullopt, spec, config.fingerprint, random, enc);
    if (!body) return std::unexpected(hello_failure(body.error()));
    hello::fill_ech_slot(spec, std::move(*body));
  }

  // Must come after the shuffle and the other extensions, because pre_shared_key has to be the
  // last one. It must also come before serialization, so that the message already has room for the
  // binder.
  if (auto offered_psk = offer_session(); !offered_psk) return offered_psk;

  if (!quic) {
    // Starts as 32 zero bytes. A session_id callback is given the hello serialized with that zero
    // id, together with the client random and the X25519 private key, and its result replaces the
    // zeros. At that point a PSK binder or an ECH payload is not filled in yet. Without a callback
    // the id is random.
    session_id.assign(32, 0);
    if (config.session_id) {
      auto zero_message = serialize(spec, session_id);
      if (!zero_message) return std::unexpected(zero_message.error());
      auto sid = config.session_id(client_random, *zero_message, x25519_private);
      if (!sid) return std::unexpected(sid.error());
      session_id.assign(sid->begin(), sid->end());
    } else if (auto drawn = draw_random(random, session_id); !drawn) {
      return drawn;
    }
  }
  auto message = ech ? seal_ech_offer() : serialize(spec, session_id);
  if (!message) return std::unexpected(message.error());
  // The binder is a MAC over the serialized hello, so it is written into the finished bytes.
  // Changing the message after this line would invalidate it.
  if (auto bound = bind_hello(*message, {}); !bound) return bound;
  // Runs after seal_ech_offer, which still edits the spec.
  note_offer();
  if (config.on_client_hello) config.on_client_hello(*message);
  // The raw bytes are kept because the hash function is unknown until the server names a suite.
  // The copy is taken after the binder, so it matches what was sent.
  first_hello = *message;
  send(Epoch::Initial, *message);
  // Queued after the hello's Send event, so the caller sends the hello in the Initial epoch before
  // it installs the 0-RTT key.
  if (auto early = offer_early_data(*message); !early) return early;
  stage = Stage::WaitServerHello;
  return {};
}

// ---------------------------------------------------------------- input

bool ClientHandshake::State::expects(std::uint8_t type) const {
  switch (stage) {
    case Stage::WaitServerHello:
      return type == kServerHello;
    case Stage::WaitEncryptedExtensions:
      return type == kEncryptedExtensions;
    case Stage::WaitCertificateOrRequest:
      // A server may skip the CertificateRequest, so both messages are possible here. The
      // compressed form counts only if the hello offered an algorithm that can be decompressed.
      return type == kCertificate || type == kCertificateRequest ||
             (type == kCompressedCertificate && !offered_compression.empty());
    case Stage::WaitCertificate:
      return type == kCertificate || (type == kCompressedCertificate && !offered_compression.empty());
    case Stage::WaitCertificateVerify:
      return type == kCertificateVerify;
    case Stage::WaitFinished:
      return type == kFinished;
    case Stage::Connected:
      // After the handshake only tickets and key updates remain. Over QUIC a KeyUpdate message is
      // refused, since QUIC changes its keys by its own means.
      return type == kNewSessionTicket || (type == kKeyUpdate && !quic);
    default:
      return false;
  }
}

// Splits input into messages wherever the caller's chunks fall. An incomplete message waits in the
// buffer for the next call, and one call can handle several messages in a row.
TlsResult<void> ClientHandshake::State::feed(Epoch at, wire::View bytes) {
  // Compared once per call, before the bytes are stored. Data that belongs to the next epoch
  // therefore needs a feed of its own.
  if (at != epoch) return unexpected_message("handshake data at the wrong epoch");
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  for (;;) {
    const std::size_t left = buffer.size() - consumed;
    // A handshake header is one type byte and a 3-byte length.
    if (left < 4) break;
    const std::uint8_t* header = buffer.data() + consumed;
    const std::uint8_t type = header[0];
    // Big-endian: the length bytes 00 01 2c give 1 << 8 | 0x2c = 300, so the message takes 304
    // bytes with its header.
    const std::size_t length = static_cast<std::size_t>(header[1]) << 16 | header[2] << 8 | header[3];
    // Checked at the header: a message of the wrong kind or size is never
    // buffered whole.
    if (!expects(type)) return unexpected_message("unexpected handshake message");
    if (length > message_cap(type)) return illegal("handshake message too long");
    if (left < 4 + length) break;
    // A view into the buffer, valid until the erase below. Handlers must not add to or trim the
    // buffer, and must copy what they keep.
    const wire::View message(header, 4 + length);
    // Advanced before the handler runs, so the check after it compares just the bytes behind this
    // message.
    consumed += 4 + length;
    key_changed = false;
    if (auto handled = handle(type, message, message.subspan(4)); !handled) return handled;
    // A message before a key change ends its record (its CRYPTO data).
    if (key_changed && consumed != buffer.size()) return unexpected_message("handshake data spans a key change");
  }
  // Leaves only the unfinished message. An error return skips this, which has no effect because
  // the failed handshake takes no more input.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  consumed = 0;
  return {};
}

// Dispatches one complete message. For the types that break out of the switch, the message is
// added to the transcript after its handler succeeded; the others return directly and manage the
// hash on their own.
TlsResult<void> ClientHandshake::State::handle(std::uint8_t type, wire::View message, wire::View body) {
  TlsResult<void> handled;
  switch (type) {
    // These keep the transcript themselves, or stay out of it.
    case kServerHello:
      return server_hello(message, body);
    case kFinished:
      return finished(body);
    case kNewSessionTicket:
      return new_session_ticket(body);
    case kKeyUpdate:
      return key_update(body);
    case kEncryptedExtensions:
      handled = encrypted_extensions(body);
      break;
    case kCertificateRequest:
      handled = certificate_request(body);
      break;
    case kCertificate:
      handled = certificate(body);
      break;
    // The transcript receives the compressed message as it arrived, not the certificate unpacked
    // from it.
    case kCompressedCertificate:
      handled = compressed_certificate(body);
      break;
    case kCertificateVerify:
      handled = certificate_verify(body);  // signed over the transcript before it
      break;
    default:
      return unexpected_message("unexpected handshake message");
  }
  if (!handled) return handled;
  // Adding the message last is what lets certificate_verify read a hash that ends with the
  // Certificate.
  return transcript.add(message);
}

// ---------------------------------------------------------------- ServerHello

TlsResult<void> ClientHandshake::State::start_transcript(CipherSuite chosen) {
  // Fixes the suite and starts an empty hash, so the caller must add the hello or its synthetic
  // replacement next. Runs once per handshake: in hello_retry if there is one, otherwise in
  // server_hello.
  suite = chosen;
  md = suite_digest(chosen);
  return transcript.start(md);
}

// Handles both forms of this message, since a HelloRetryRequest has the same type. The checks on
// version, session id, suite and extensions apply to both; then a retry branches off, and a real
// ServerHello goes on to the key exchange and the handshake secrets.
TlsResult<void> ClientHandshake::State::server_hello(wire::View message, wire::View body) {
  wire::Reader r(body);
  auto legacy_version = r.u16();
  auto random_bytes = r.bytes(32);
  auto sid_echo = r.prefixed(1);
  auto suite_code = r.u16();
  auto compression = r.u8();
  if (!legacy_version || !random_bytes || !sid_echo || !suite_code || !compression) {
    return decode_error("malformed ServerHello");
  }
  // A TLS 1.2 server hello may end here.
  std::optional<wire::View> block = r.empty() ? std::optional<wire::View>(wire::View{}) : r.prefixed(2);
  if (!block || !r.empty()) return decode_error("malformed ServerHello");
  auto extensions = parse_extensions(*block, "ServerHello");
  if (!extensions) return std::unexpected(extensions.error());

  std::optional<wire::View> versions;
  for (const auto& e : *extensions) {
    if (e.type == ext_type::kSupportedVersions) versions = e.body;
  }
  // TLS 1.3 announces itself in supported_versions while the legacy field stays at TLS 1.2. A
  // legacy 0x0303 with an extension value of 0x0304 gives 0x0304; without the extension the legacy
  // field counts, which leads to the refusal below.
  std::uint16_t version = *legacy_version;
  if (versions) {
    wire::Reader v(*versions);
    auto chosen = v.u16();
    if (!chosen || !v.empty()) return decode_error("malformed supported_versions in the ServerHello");
    version = *chosen;
  }
  if (version != hello::kTls13) {
    if (version == hello::kTls12) return std::unexpected(fail(alert::kProtocolVersion, std::string(kTls12Refused)));
    return std::unexpected(fail(alert::kProtocolVersion, "the server chose an unsupported TLS version"));
  }
  if (*legacy_version != hello::kTls12) return illegal("the ServerHello's legacy version is not TLS 1.2");
  // Compares lengths as well as bytes. Over QUIC the id is empty, so the echo must be empty too.
  if (!std::equal(sid_echo->begin(), sid_echo->end(), session_id.begin(), session_id.end())) {
    return illegal("the ServerHello does not echo the session id");
  }
  const auto chosen = tls13_suite(*suite_code);
  // Being a known TLS 1.3 suite is not enough: it must also be one this hello listed.
  if (!chosen || std::find(offered_suites.begin(), offered_suites.end(), *suite_code) == offered_suites.end()) {
    return illegal("the server chose a cipher suite that was not offered");
  }
  if (*compression != 0) return illegal("the server chose a compression method");

  // The fixed random is the only thing that tells a HelloRetryRequest from a ServerHello.
  const bool retry = std::equal(random_bytes->begin(), random_bytes->end(), kHelloRetryRandom.begin());
  // Two kinds of bad extension are told apart: one that was not offered gets
  // unsupported_extension, and one that was offered but does not belong here gets
  // illegal_parameter. A cookie is allowed only in a retry, and a PSK only outside one and with a
  // session on offer.
  for (const auto& e : *extensions) {
    const bool allowed = e.type == ext_type::kSupportedVersions || e.type == ext_type::kKeyShare ||
                         (retry && e.type == ext_type::kCookie) ||
                         (!retry && e.type == ext_code::kPreSharedKey && psk_session);
    if (allowed) continue;
    if (!offered(e.type)) return not_offered();
    // An offered extension with no place in a ServerHello; a
    // HelloRetryRequest may confirm ECH, which a GREASE offer ignores.
    if (!(retry && e.type == ext_type::kEncryptedClientHello)) {
      return illegal("the server sent an extension the ServerHello cannot carry");
    }
  }
  if (retry) return hello_retry(message, *chosen, *extensions);

  // The transcript was started with the digest of the retry's suite, so another suite now would
  // not match the hash in use.
  if (retry_suite && *retry_suite != *chosen) return illegal("the ServerHello's cipher suite differs from the retry's");
  const Extension* key_share = nullptr;
  for (const auto& e : *extensions) {
    if (e.type == ext_type::kKeyShare) key_share = &e;
  }
  // Required for a resumed handshake as well, because the PSK is offered only together with a
  // Diffie-Hellman exchange.
  if (!key_share) {
    return missing("the ServerHello has no key share");
  }
  wire::Reader ks(key_share->body);
  auto group = ks.u16();
  auto share_bytes = group ? ks.prefixed(2) : std::nullopt;
  if (!share_bytes || !ks.empty() || share_bytes->empty())
    return decode_error("malformed key_share in the ServerHello");
  // After a retry that named a group, the list holds just the fresh share, so the server cannot
  // fall back to a group from the first hello.
  auto ours = std::find_if(shares.begin(), shares.end(), [&](const KeySharePtr& s) { return s->group() == *group; });
  if (ours == shares.end()) return illegal("the server chose a key share group that was not offered");
  auto shared = (*ours)->shared_secret(*share_bytes);
  if (!shared) return std::unexpected(shared.error());
  // Clears the shared secret on every way out of this method, including failures in the key
  // derivation.
  struct Wiper {
    Bytes& secret;
    ~Wiper() { wipe(secret); }
  } wiper{*shared};

  // Where the server's random confirms the inner hello: its last 8 bytes.
  constexpr std::size_t kRandomConfirmationAt = 4 + 2 + 24;
  // Without a retry this is the first moment the digest is known. ECH is settled before anything
  // is hashed, because it decides whether the inner or the outer hello opens the transcript. After
  // a retry the hellos are already in it.
  if (!retry_suite) {
    if (auto r = start_transcript(*chosen); !r) return r;
    if (ech) {
      auto confirmed = ech_confirmed("ech accept confirmation", ech->inner_hello, message, kRandomConfirmationAt);
      if (!confirmed) return std::unexpected(confirmed.error());
      ech->accepted = *confirmed;
    }
    if (auto r = transcript.add(ech && ech->accepted ? ech->inner_hello : first_hello); !r) return r;
  } else if (ech && ech->accepted) {
    // The retry took the inner hello; the server cannot turn back now.
    Bytes prefix = ech->inner_prefix;
    prefix.insert(prefix.end(), ech->inner_hello.begin(), ech->inner_hello.end());
    auto confirmed = ech_confirmed("ech accept confirmation", prefix, message, kRandomConfirmationAt);
    if (!confirmed) return std::unexpected(confirmed.error());
    // Here a mismatch is an error, unlike without a retry: the transcript already follows the
    // inner hello.
    if (!*confirmed)
      return illegal("the server took the ECH offer in its HelloRetryRequest but not in its ServerHello");
  }
  if (ech) {
    summary.ech_accepted = ech->accepted;
    if (!ech->accepted) verify_name = ech->choice.config.public_name;
  }
  // Has to follow start_transcript, because it compares the session's hash with that of the chosen
  // suite.
  auto resumed = selected_psk(*extensions);
  if (!resumed) return std::unexpected(resumed.error());
  // Comes before the hash that the traffic secrets are derived from, which must cover the hellos
  // up to and including this message.
  if (auto added = transcript.add(message); !added) return added;
  if (config.on_server_hello) config.on_server_hello(message);

  const std::size_t hash_length = suite_hash_length(suite);
  const Bytes zeros(hash_length, 0);
  auto empty = empty_hash(md);
  // The key schedule starts from the session's early secret if it was taken, and otherwise from an
  // extract over zeros of the hash length. The rest of the schedule is the same for both.
  auto early = !empty     ? TlsResult<Bytes>(std::unexpected(empty.error()))
               : *resumed ? TlsResult<Bytes>(psk_secrets->early_secret)
                          : hkdf_extract(md, zeros, zeros);
  psk_secrets.reset();
  if (!early) return std::unexpected(early.error());
  // Each stage of the schedule feeds the next: a "derived" secret over the hash of empty input
  // becomes the salt of the following extract, first with the shared secret, then with zeros for
  // the master secret.
  auto derived = derive_secret(md, *early, "derived", *empty);
  wipe(*early);
  if (!derived) return std::unexpected(derived.error());
  auto hs = hkdf_extract(md, *derived, *shared);
  wipe(*derived);
  if (!hs) return std::unexpected(hs.error());
  handshake_secret = std::move(*hs);
  auto hash = transcript.hash();
  if (!hash) return std::unexpected(hash.error());
  auto client = derive_secret(md, handshake_secret, "c hs traffic", *hash);
  auto server = derive_secret(md, handshake_secret, "s hs traffic", *hash);
  auto master_salt = derive_secret(md, handshake_secret, "derived", *empty);
  if (!client || !server || !master_salt) return std::unexpected(crypto_failure("key derivation failed"));
  auto master = hkdf_extract(md, *master_salt, zeros);
  wipe(*master_salt);
  if (!master) return std::unexpected(master.error());
  client_handshake = std::move(*client);
  server_handshake = std::move(*server);
  master_secret = std::move(*master);
  // The handshake and master secrets branch off from it, and nothing later needs it.
  wipe(handshake_secret);

  summary.suite = suite;
  summary.group = *group;
  summary.hello_retried = retry_suite.has_value();
  summary.resumed = *resumed;
  // The key exchange is done, so the private halves are released.
  shares.clear();
  log_secret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", client_handshake);
  log_secret("SERVER_HANDSHAKE_TRAFFIC_SECRET", server_handshake);
  // The server's secret is for reading and ours for writing. Both must be queued before the epoch
  // changes, as the next input is encrypted under the first.
  secret(HandshakeEvent::Kind::ReadSecret, Epoch::Handshake, server_handshake);
  secret(HandshakeEvent::Kind::WriteSecret, Epoch::Handshake, client_handshake);
  epoch = Epoch::Handshake;
  stage = Stage::WaitEncryptedExtensions;
  // Makes feed() refuse bytes after the ServerHello in the same epoch; the next message must
  // arrive under the handshake keys.
  key_changed = true;
  return {};
}

// Answers a HelloRetryRequest with a second ClientHello. It restarts the transcript from a hash of
// the first hello, settles ECH, adapts the spec to the requested group or cookie, offers the
// session again if it still fits, and sends the result. The stage and epoch stay as they were, so
// a ServerHello is awaited next.
TlsResult<void> ClientHandshake::State::hello_retry(wire::View message, CipherSuite chosen,
                                                    const std::vector<Extension>& extensions) {
  // One retry is allowed. Without this check a server could keep the client sending hellos.
  if (retry_suite) return unexpected_message("a second HelloRetryRequest");
  std::optional<std::uint16_t> group;
  std::optional<Bytes> cookie;
  std::optional<wire::View> ech_confirmation;
  for (const auto& e : extensions) {
    wire::Reader r(e.body);
    if (e.type == ext_type::kEncryptedClientHello) ech_confirmation = e.body;
    if (e.type == ext_type::kKeyShare) {
      group = r.u16();
      if (!group || !r.empty()) return decode_error("malformed key_share in the HelloRetryRequest");
    } else if (e.type == ext_type::kCookie) {
      auto value = r.prefixed(2);
      if (!value || value->empty() || !r.empty()) return decode_error("malformed cookie in the HelloRetryRequest");
      cookie = Bytes(value->begin(), value->end());
    }
  }
  // The second hello would be the same as the first, so such a retry could not make progress.
  if (!group && !cookie) return illegal("a HelloRetryRequest that asks for nothing");
  if (group) {
    const bool listed = std::find(offered_groups.begin(), offered_groups.end(), *group) != offered_groups.end();
    // A group that already had a share gives no reason for a retry. The group must also be listed
    // in the hello and be one a key can be made for.
    const bool shared = std::any_of(shares.begin(), shares.end(),
                                    [&](const KeySharePtr& s) { return s->group() == *group; });
    if (!listed || shared || !supported_group(*group))
      return illegal("the HelloRetryRequest asks for a group not offered, or one with a share");
  }
  // Lets the configuration veto the retry. Its own alert is kept; handshake_failure is filled in
  // only if it names none.
  if (config.on_hello_retry) {
    if (auto allowed = config.on_hello_retry(group); !allowed) {
      TlsError error = allowed.error();
      if (!error.alert) error.alert = alert::kHandshakeFailure;
      return std::unexpected(std::move(error));
    }
  }

  // Transcript-Hash(ClientHello1, HelloRetryRequest, ...) starts from
  // message_hash(Hash(ClientHello1)).
  if (auto started = start_transcript(chosen); !started) return started;
  // Builds the 4-byte header with type 254 followed by the hash. For a 32-byte digest that is fe
  // 00 00 20 and 32 bytes of hash, 36 in total.
  const auto synthetic_of = [&](const Bytes& hello_message) -> TlsResult<Bytes> {
    Bytes hash(suite_hash_length(chosen));
    unsigned int len = 0;
    if (EVP_Digest(hello_message.data(), hello_message.size(), hash.data(), &len, md, nullptr) != 1) {
      return std::unexpected(crypto_failure("hash failed"));
    }
    return wire::handshake_message(kMessageHash, hash);
  };
  if (ech) {
    // A retry that takes the inner hello says so in its ECH extension;
    // without one the offer is turned down.
    if (ech_confirmation) {
      if (ech_confirmation->size() != 8)
        return decode_error("malformed encrypted_client_hello in the HelloRetryRequest");
      auto inner_synthetic = synthetic_of(ech->inner_hello);
      if (!inner_synthetic) return std::unexpected(inner_synthetic.error());
      // The confirmation is a view into this very message, so subtracting the pointers gives its
      // offset, which ech_confirmed needs in order to zero those bytes.
      const auto at = static_cast<std::size_t>(ech_confirmation->data() - message.data());
      auto confirmed = ech_confirmed("hrr ech accept confirmation", *inner_synthetic, message, at);
      if (!confirmed) return std::unexpected(confirmed.error());
      ech->accepted = *confirmed;
      if (ech->accepted) {
        // Keeps the inner transcript up to this point as plain bytes, because checking the later
        // ServerHello needs it together with the second inner hello and a copy of the message with
        // zeroed bytes.
        ech->inner_prefix = std::move(*inner_synthetic);
        ech->inner_prefix.insert(ech->inner_prefix.end(), message.begin(), message.end());
      }
    }
  }
  // The transcript follows the inner hello only if the server confirmed it; otherwise it follows
  // the hello that was sent in the open.
  auto first_synthetic = synthetic_of(ech && ech->accepted ? ech->inner_hello : first_hello);
  if (!first_synthetic) return std::unexpected(first_synthetic.error());
  const Bytes synthetic = std::move(*first_synthetic);
  if (auto r = transcript.add(synthetic); !r) return r;
  if (auto r = transcript.add(message); !r) return r;

  // Stays empty when the retry asks for a cookie alone. The shares are then put back from the
  // first spec below.
  hello::KeyShareEntry entry;
  KeySharePtr fresh;
  if (group) {
    auto made = make_key_share(*group, random);
    if (!made) return std::unexpected(made.error());
    fresh = std::move(*made);
    entry = {*group, fresh->public_key()};
  }
  auto second = hello::retry_hello_spec(spec, entry, cookie);
  if (!second) return std::unexpected(hello_failure(second.error()));
  if (!group) {
    // A retry for the cookie alone keeps the shares of the first hello.
    auto kept = std::find_if(spec.extensions.begin(), spec.extensions.end(),
                             [](const auto& e) { return std::holds_alternative<ext::KeyShare>(e); });
    for (auto& e : second->extensions) {
      if (std::holds_alternative<ext::KeyShare>(e) && kept != spec.extensions.end()) e = *kept;
    }
  }
  // Must run before serialization, because it removes early_data and the old PSK and may append a
  // new one at the end.
  if (auto reoffered = reoffer_session(*second, chosen); !reoffered) return reoffered;
  TlsResult<Bytes> hello_message;
  if (ech) {
    // The second offer seals the inner hello rebuilt from the second outer
    // one, on the same HPKE context.
    spec = std::move(*second);
    // No binder is needed on this path, as no session is offered together with a real ECH
    // configuration.
    hello_message = seal_ech_offer();
  } else {
    hello_message = serialize(*second, session_id);
    if (hello_message && psk_session) {
      // The second binder also covers what came before it: the synthetic message and the
      // HelloRetryRequest, then the new hello up to its binders.
      Bytes prefix = synthetic;
      prefix.insert(prefix.end(), message.begin(), message.end());
      if (auto bound = bind_hello(*hello_message, prefix); !bound) return bound;
    }
  }
  if (!hello_message) return std::unexpected(hello_message.error());
  if (auto added = transcript.add(ech && ech->accepted ? ech->inner_hello : *hello_message); !added) return added;
  // Old shares must go, so that the ServerHello can match nothing but the requested group. After a
  // cookie-only retry the first shares stay valid and are kept.
  if (fresh) {
    shares.clear();
    shares.push_back(std::move(fresh));
  }
  if (!ech) spec = std::move(*second);
  // The offer has changed, so the checks on the ServerHello and EncryptedExtensions must use the
  // second hello.
  note_offer();
  retry_suite = chosen;
  // Nothing can follow before the server has our second hello.
  key_changed = true;
  // Its hash is in the transcript already, and server_hello reads these bytes only if there was no
  // retry.
  wipe(first_hello);
  if (config.on_client_hello) config.on_client_hello(*hello_message);
  send(Epoch::Initial, std::move(*hello_message));
  return {};
}

// ---------------------------------------------------------------- server flight

TlsResult<void> ClientHandshake::State::encrypted_extensions(wire::View body) {
  // Checks each extension against the offer and stores what the server settled. Rules that span
  // two extensions wait until after the loop, since the server may send them in either order.
  wire::Reader r(body);
  auto block = r.prefixed(2);
  if (!block || !r.empty()) return decode_error("malformed EncryptedExtensions");
  auto extensions = parse_extensions(*block, "EncryptedExtensions");
  if (!extensions) return std::unexpected(extensions.error());
  std::optional<wire::View> settings;
  for (const auto& e : *extensions) {
    // A server_name that was not offered is let through here, so that its own case below refuses
    // it with illegal_parameter instead.
    if (!offered(e.type) && e.type != ext_type::kServerName) {
      return not_offered();
    }
    // Handled before the switch, because the type of this extension is a configured value and not
    // a constant.
    if (quic && e.type == config.quic_transport_parameters_type) {
      summary.peer_quic_transport_parameters = Bytes(e.body.begin(), e.body.end());
      continue;
    }
    wire::Reader x(e.body);
    switch (e.type) {
      case ext_type::kServerName:
        // Only the acknowledgement of a name that was sent.
        if (!e.body.empty() || !offered(e.type)) return illegal("unexpected server_name in EncryptedExtensions");
        break;
      case ext_type::kSupportedGroups:
        break;  // the server's preference, for later connections
      case ext_type::kAlpn: {
        auto names = name_list(e.body);
        // The server must answer with exactly one protocol, and the check below ties it to the
        // configured list.
        if (!names || names->size() != 1) return decode_error("malformed ALPN in EncryptedExtensions");
        if (std::find(config.alpn.begin(), config.alpn.end(), names->front()) == config.alpn.end()) {
          return illegal("the server chose an ALPN protocol that was not offered");
        }
        summary.alpn = names->front();
        break;
      }
      case ext_type::kRecordSizeLimit: {
        auto limit = x.u16();
        if (!limit || !x.empty()) return decode_error("malformed record_size_limit");
        if (*limit < 64) return illegal("the server's record_size_limit is below 64");
        summary.peer_record_size_limit = *limit;
        break;
      }
      case ext_type::kApplicationSettingsOld:
      case ext_type::kApplicationSettingsNew:
        if (e.type != alps_type) return illegal("unexpected application settings");
        // Only noted here: whether settings are allowed depends on the ALPN result, which may come
        // later in the block.
        settings = e.body;
        break;
      case ext_type::kEncryptedClientHello:
        // Retry configurations: a GREASE offer ignores them, a taken offer
        // must not get them, a refused one keeps them for the error.
        if (!ech) break;
        if (ech->accepted) {
          return std::unexpected(fail(alert::kUnsupportedExtension,
                                      "the server sent ECH retry configurations after taking the ECH offer"));
        }
        // Parsed just to reject a malformed list; the raw bytes are what is kept.
        if (auto configs = tls::parse_ech_config_list(e.body); !configs) {
          return decode_error("malformed ECH retry configurations in EncryptedExtensions: " + configs.error());
        }
        ech->retry_configs = Bytes(e.body.begin(), e.body.end());
        break;
      // Reached only if the latest hello carried early_data. A retry strips the extension, and the
      // offer check above then refuses the server's answer.
      case ext_code::kEarlyData:
        if (!e.body.empty()) return decode_error("malformed early_data in EncryptedExtensions");
        if (!summary.resumed) return illegal("the server took early data without the session");
        summary.early_data_accepted = true;
        break;
      // The extension was offered, but it belongs in another message or has no valid answer here.
      default:
        return illegal("the server sent an extension EncryptedExtensions cannot carry");
    }
  }
  if (settings) {
    // Settings belong to the protocol ALPN chose.
    if (!summary.alpn ||
        std::find(alps_protocols.begin(), alps_protocols.end(), *summary.alpn) == alps_protocols.end()) {
      return illegal("application settings for a protocol without them");
    }
    summary.peer_application_settings = Bytes(settings->begin(), settings->end());
    send_application_settings = true;
  }
  if (quic && !summary.peer_quic_transport_parameters) {
    return missing("the server sent no QUIC transport parameters");
  }
  // 0-RTT data was written for the session's protocol.
  if (summary.early_data_accepted && summary.alpn != psk_session->alpn) {
    return illegal("the server took early data under another ALPN protocol");
  }
  // A resumed handshake authenticates by the PSK: no certificate follows.
  stage = summary.resumed ? Stage::WaitFinished : Stage::WaitCertificateOrRequest;
  return {};
}

TlsResult<void> ClientHandshake::State::certificate_request(wire::View body) {
  // Accepts a request that names signature algorithms, although the algorithms are not used: the
  // answer carries no certificate and so no signature.
  wire::Reader r(body);
  auto context = r.prefixed(1);
  auto block = context ? r.prefixed(2) : std::nullopt;
  if (!block || !r.empty()) return decode_error("malformed CertificateRequest");
  auto extensions = parse_extensions(*block, "CertificateRequest");
  if (!extensions) return std::unexpected(extensions.error());
  const bool has_schemes = std::any_of(extensions->begin(), extensions->end(),
                                       [](const Extension& e) { return e.type == ext_type::kSignatureAlgorithms; });
  if (!has_schemes) {
    return missing("the CertificateRequest has no signature_algorithms");
  }
  // We have no client certificate: the reply is an empty Certificate.
  certificate_requested = true;
  request_context.assign(context->begin(), context->end());
  // From this stage a second CertificateRequest is no longer expected.
  stage = Stage::WaitCertificate;
  return {};
}

// Parses the chain, has the verifier check it and stores it for certificate_verify. It also runs
// on the unpacked body of a compressed certificate, so it must not assume that the body lies in
// the input buffer.
TlsResult<void> ClientHandshake::State::certificate(wire::View body) {
  wire::Reader r(body);
  auto context = r.prefixed(1);
  auto list = context ? r.prefixed(3) : std::nullopt;
  if (!list || !r.empty()) return decode_error("malformed Certificate");
  // A request context belongs to an answer to a CertificateRequest, which the server's own
  // Certificate is not.
  if (!context->empty()) return illegal("the server's Certificate has a request context");
  std::vector<Bytes> chain;
  wire::Reader entries(*list);
  while (!entries.empty()) {
    auto der = entries.prefixed(3);
    // Each entry is a certificate with a 3-byte length followed by an extension block with a
    // 2-byte length. The block may be empty, the certificate may not.
    auto block = der ? entries.prefixed(2) : std::nullopt;
    if (!block || der->empty()) return decode_error("malformed Certificate entry");
    auto extensions = parse_extensions(*block, "Certificate");
    if (!extensions) return std::unexpected(extensions.error());
    for (const auto& e : *extensions) {
      // Only a stapled status or certificate timestamps may accompany a certificate, and then only
      // if the hello asked for them.
      const bool allowed = e.type == ext_type::kStatusRequest || e.type == ext_type::kSignedCertificateTimestamp;
      if (!offered(e.type) || !allowed) {
        return not_offered();
      }
    }
    chain.emplace_back(der->begin(), der->end());
  }
  if (chain.empty()) return decode_error("the server sent no certificate");
  // The name is the real one, or the ECH public name once the offer was turned down. If the
  // verifier gives no alert, bad_certificate is used.
  if (auto verified = config.verifier->verify_chain(chain, verify_name); !verified) {
    TlsError error = verified.error();
    if (!error.alert) error.alert = alert::kBadCertificate;
    return std::unexpected(std::move(error));
  }
  // Known to be non-empty here, which certificate_verify relies on when it takes the first entry.
  summary.peer_chain = std::move(chain);
  stage = Stage::WaitCertificateVerify;
  return {};
}

// Layout: a 2-byte algorithm, the 3-byte unpacked length, then the compressed bytes with their own
// 3-byte length.
TlsResult<void> ClientHandshake::State::compressed_certificate(wire::View body) {
  wire::Reader r(body);
  auto algorithm = r.u16();
  auto length = algorithm ? r.u24() : std::nullopt;
  auto compressed = length ? r.prefixed(3) : std::nullopt;
  if (!compressed || !r.empty() || compressed->empty()) return decode_error("malformed CompressedCertificate");
  if (std::find(offered_compression.begin(), offered_compression.end(), *algorithm) == offered_compression.end()) {
    return illegal("the server compressed its certificate with an algorithm that was not offered");
  }
  const auto bad = [] {
    return std::unexpected(fail(alert::kBadCertificate, "the server's compressed certificate does not decompress"));
  };
  // Bounds the announced size before decompressing, so a small message cannot ask for an output
  // beyond the limit that applies to a plain certificate.
  if (*length > kMaxLargeHandshakeMessage) return bad();
  auto plain = cert_compression::decompress(*algorithm, *compressed, *length);
  if (!plain) return bad();
  // The unpacked bytes are local, which works because certificate() copies each entry into its own
  // chain.
  return certificate(*plain);
}

TlsResult<void> ClientHandshake::State::certificate_verify(wire::View body) {
  wire::Reader r(body);
  auto scheme = r.u16();
  auto signature = scheme ? r.prefixed(2) : std::nullopt;
  if (!signature || !r.empty()) return decode_error("malformed CertificateVerify");
  const bool listed = std::find(offered_schemes.begin(), offered_schemes.end(), *scheme) != offered_schemes.end();
  // The scheme must be valid for TLS 1.3 in any case. If the hello did not list it, the verifier
  // may still accept it.
  if (!tls13_signature_scheme(*scheme) || (!listed && !config.verifier->accepts_unoffered_scheme(*scheme))) {
    return illegal("wrong signature type");
  }
  // Covers everything up to the Certificate, since this message is added to the transcript only
  // after it was handled.
  auto hash = transcript.hash();
  if (!hash) return std::unexpected(hash.error());
  const Bytes content = signed_content(*hash);
  // The first certificate of the chain is the server's own, and its key must have made the
  // signature. Without an alert from the verifier, decrypt_error is used.
  if (auto verified = config.verifier->verify_signature(*scheme, summary.peer_chain.front(), content, *signature);
      !verified) {
    TlsError error = verified.error();
    if (!error.alert) error.alert = alert::kDecryptError;
    return std::unexpected(std::move(error));
  }
  summary.signature_scheme = *scheme;
  stage = Stage::WaitFinished;
  return {};
}

// Verifies the server's Finished, then derives the application secrets, sends our second flight
// and completes the handshake. Nothing is queued until the MAC has been checked and all
// derivations have succeeded.
TlsResult<void> ClientHandshake::State::finished(wire::View body) {
  // Taken before this message is added, because the server computed its MAC over the transcript
  // without it.
  auto hash = transcript.hash();
  if (!hash) return std::unexpected(hash.error());
  auto expected = finished_mac(md, server_handshake, *hash);
  if (!expected) return std::unexpected(expected.error());
  // The lengths must agree before the comparison below, which reads as many bytes as the expected
  // MAC has.
  if (body.size() != expected->size()) return decode_error("malformed Finished");
  if (CRYPTO_memcmp(body.data(), expected->data(), expected->size()) != 0) {
    return std::unexpected(fail(alert::kDecryptError, "digest check failed"));
  }
  // Placed after the MAC check, so the retry configurations are reported only once the server has
  // authenticated the handshake.
  if (ech && !ech->accepted) {
    // The server proved it holds the public name; the offer was refused,
    // and the connection is not used under the outer hello's name.
    std::string text = ech->retry_configs
                           ? "the server rejected ECH and sent retry configurations (ech-opts.config is out of date)"
                           : "the server rejected ECH and sent no retry configurations";
    return std::unexpected(TlsError{TlsError::Kind::General, std::move(text), alert::kEchRequired});
  }
  // The handler is given only the body, so the full message is rebuilt for the transcript.
  const Bytes message = wire::handshake_message(kFinished, body);
  if (auto added = transcript.add(message); !added) return added;
  auto application_hash = transcript.hash();
  if (!application_hash) return std::unexpected(application_hash.error());
  // These secrets cover the transcript up to the server's Finished. Adding our own flight first
  // would give other keys than the server's.
  auto server = derive_secret(md, master_secret, "s ap traffic", *application_hash);
  auto client = derive_secret(md, master_secret, "c ap traffic", *application_hash);
  auto exporter = derive_secret(md, master_secret, "exp master", *application_hash);
  if (!server || !client || !exporter) return std::unexpected(crypto_failure("key derivation failed"));
  exporter_master = std::move(*exporter);
  server_application = std::move(*server);
  client_application = std::move(*client);
  log_secret("CLIENT_TRAFFIC_SECRET_0", client_application);
  log_secret("SERVER_TRAFFIC_SECRET_0", server_application);

  // Our second flight: application settings (as browsers send them, empty),
  // the empty Certificate a request asked for, and Finished.
  Bytes flight;
  // Appends to the flight and to the transcript in one step, so that our Finished covers exactly
  // the messages sent before it.
  const auto add = [&](std::uint8_t type, wire::View message_body) -> TlsResult<void> {
    const Bytes m = wire::handshake_message(type, message_body);
    flight.insert(flight.end(), m.begin(), m.end());
    return transcript.add(m);
  };
  // The extension is a type and a zero length, 4 bytes, and the block adds its own length of 00
  // 04, which makes a 6-byte body.
  if (send_application_settings) {
    Bytes extensions;
    wire::put_u16(extensions, alps_type);
    wire::put_u16(extensions, 0);
    Bytes ee;
    wire::put_prefixed(ee, extensions, 2);
    if (auto r = add(kEncryptedExtensions, ee); !r) return r;
  }
  if (certificate_requested) {
    // The request context with a 1-byte length, then an empty 3-byte list. An empty context gives
    // four zero bytes.
    Bytes empty_certificate;
    wire::put_prefixed(empty_certificate, request_context, 1);
    wire::put_u24(empty_certificate, 0);
    if (auto r = add(kCertificate, empty_certificate); !r) return r;
  }
  // Taken after the optional messages and before our Finished, whose MAC it feeds.
  auto flight_hash = transcript.hash();
  if (!flight_hash) return std::unexpected(flight_hash.error());
  auto verify_data = finished_mac(md, client_handshake, *flight_hash);
  if (!verify_data) return std::unexpected(verify_data.error());
  if (auto r = add(kFinished, *verify_data); !r) return r;
  if (config.on_session) {
    // Tickets come after our Finished: their PSK is of the whole transcript.
    auto full_hash = transcript.hash();
    auto master = full_hash ? derive_secret(md, master_secret, "res master", *full_hash)
                            : TlsResult<Bytes>(std::unexpected(full_hash.error()));
    if (!master) return std::unexpected(master.error());
    resumption_master = std::move(*master);
  }
  // The last derivations from these are done. The application secrets stay, because key updates
  // build on them.
  wipe(master_secret);
  wipe(client_handshake);
  wipe(server_handshake);

  // The order is part of the contract: the flight still goes out under the handshake write key, so
  // the application write secret follows it. Done comes last, once all keys have been queued.
  secret(HandshakeEvent::Kind::ReadSecret, Epoch::Application, server_application);
  send(Epoch::Handshake, std::move(flight));
  secret(HandshakeEvent::Kind::WriteSecret, Epoch::Application, client_application);
  events.push_back({HandshakeEvent::Kind::Done, Epoch::Application, {}, {}});
  epoch = Epoch::Application;
  stage = Stage::Connected;
  // Bytes that follow the Finished in the same epoch are refused, since tickets must arrive under
  // the application keys.
  key_changed = true;
  return {};
}

// ---------------------------------------------------------------- after the handshake

TlsResult<void> ClientHandshake::State::new_session_ticket(wire::View body) {
  // The ticket is parsed even if it will be dropped, so a malformed one fails the connection
  // whether or not sessions are kept.
  auto ticket = read_new_session_ticket(body);
  if (!ticket) return std::unexpected(ticket.error());
  // The parsed list is not used; the call enforces that the extensions are well-formed and not
  // repeated.
  if (auto extensions = parse_extensions(ticket->extensions, "NewSessionTicket"); !extensions) {
    return std::unexpected(extensions.error());
  }
  if (!config.on_session) return {};  // nobody keeps sessions: the ticket is dropped
  const auto now = clock();
  // Without a time the age of the ticket could not be tracked, so it is dropped without an error.
  if (!now) return {};
  auto session = session_from_ticket(body, suite, resumption_master, *now);
  if (!session) return std::unexpected(session.error());
  // No error, but no usable session either: the ticket is skipped.
  if (!*session) return {};
  (*session)->alpn = summary.alpn;
  (*session)->server_name = config.server_name;
  (*session)->quic_transport_parameters = summary.peer_quic_transport_parameters;
  // A server may send several tickets, and the callback runs once for each that gives a session.
  config.on_session(std::move(**session));
  return {};
}

// Moves the server's traffic secret one step on and, if asked, ours as well. Each secret is
// derived from the one before it, so both sides must make the same number of steps.
TlsResult<void> ClientHandshake::State::key_update(wire::View body) {
  if (body.size() != 1) return decode_error("malformed KeyUpdate");
  if (body[0] > 1) return illegal("malformed KeyUpdate");
  auto next_read = next_traffic_secret(md, server_application);
  if (!next_read) return std::unexpected(next_read.error());
  wipe(server_application);
  server_application = std::move(*next_read);
  secret(HandshakeEvent::Kind::ReadSecret, Epoch::Application, server_application);
  if (body[0] == 1) {
    // The answer goes out under the old key, then ours moves on too.
    const std::uint8_t not_requested = 0;
    // The value 0 asks for nothing in return; answering with 1 would make both sides update
    // without end. Queued before the new WriteSecret, the answer still uses the old key.
    send(Epoch::Application, wire::handshake_message(kKeyUpdate, wire::View(&not_requested, 1)));
    auto next_write = next_traffic_secret(md, client_application);
    if (!next_write) return std::unexpected(next_write.error());
    wipe(client_application);
    client_application = std::move(*next_write);
    secret(HandshakeEvent::Kind::WriteSecret, Epoch::Application, client_application);
  }
  // Whatever follows is encrypted under the new read key, so leftover bytes in this record are an
  // error.
  key_changed = true;
  return {};
}

// ---------------------------------------------------------------- resumption

std::optional<std::chrono::system_clock::time_point> ClientHandshake::State::clock() const {
  // May be empty if the configured clock has no time. Offering a session and storing a ticket are
  // then skipped.
  if (config.now) return config.now();
  return std::chrono::system_clock::now();
}

// The session goes last in the hello (RFC 8446, 4.2.11), after the
// early_data extension when 0-RTT rides on it.
TlsResult<void> ClientHandshake::State::offer_session() {
  // Offers the configured session if it fits this hello. If it does not, the method returns
  // success without changing the spec and a full handshake follows; only a failed derivation is an
  // error.
  if (!config.resume) return {};
  // An ECH offer would need the PSK in the inner hello and a stand-in in
  // the outer one; such a hello does a full handshake instead.
  if (config.ech_config_list) return {};
  const auto now = clock();
  if (!now || !session_usable(*config.resume, *now, config.server_name)) return {};
  const std::size_t hash_length = suite_hash_length(config.resume->suite);
  // The PSK is tied to a hash, not to a suite. A session from AES-128-GCM with SHA-256 fits a
  // hello that offers ChaCha20-Poly1305 with SHA-256, both 32 bytes, but not one whose suites all
  // use the 48-byte SHA-384.
  const bool hash_offered = std::any_of(spec.cipher_suites.begin(), spec.cipher_suites.end(), [&](std::uint16_t code) {
    const auto offered_suite = tls13_suite(code);
    return offered_suite && suite_hash_length(*offered_suite) == hash_length;
  });
  const bool dhe_mode = std::any_of(spec.extensions.begin(), spec.extensions.end(), [](const auto& e) {
    const auto* modes = std::get_if<ext::PskKeyExchangeModes>(&e);
    // Mode 1 is the PSK with a Diffie-Hellman exchange. Without it in the hello the session is not
    // offered, which matches server_hello insisting on a key share.
    return modes && std::find(modes->modes.begin(), modes->modes.end(), 0x01) != modes->modes.end();
  });
  if (!hash_offered || !dhe_mode) return {};
  auto secrets = early_secrets(*config.resume);
  if (!secrets) return std::unexpected(secrets.error());
  psk_secrets.emplace(std::move(*secrets));
  psk_session = config.resume;

  const auto& session = *psk_session;
  // Early data is written before ALPN is negotiated, so its protocol must still be on offer. A
  // session without a protocol passes here.
  const bool alpn_kept = !session.alpn ||
                         std::find(config.alpn.begin(), config.alpn.end(), *session.alpn) != config.alpn.end();
  // Needs all four: the setting, QUIC, a ticket that allows early data, and the protocol. The
  // session is offered even when this fails.
  if (config.early_data && quic && session.max_early_data_size > 0 && alpn_kept) {
    hello::insert_before_last_grease(spec, ext::Raw{ext_code::kEarlyData, {}});
    early_offered = true;
  }
  // The body has room for a binder, which bind_hello fills in once the message is serialized.
  spec.extensions.push_back(
      ext::Raw{ext_code::kPreSharedKey, pre_shared_key_body(session, obfuscated_ticket_age(session, *now))});
  return {};
}

TlsResult<void> ClientHandshake::State::bind_hello(Bytes& hello_message, wire::View prefix) {
  // Does nothing without a session. The prefix is empty for the first hello and holds the
  // transcript so far for the second.
  if (!psk_session) return {};
  return fill_binder(hello_message, prefix, psk_session->suite, psk_secrets->binder_key);
}

TlsResult<void> ClientHandshake::State::offer_early_data(const Bytes& hello_message) {
  if (!early_offered) return {};
  // Derived from the first hello with its final binder, under the session's suite, as the server
  // has not chosen one yet.
  auto early = client_early_traffic_secret(psk_session->suite, psk_secrets->early_secret, hello_message);
  if (!early) return std::unexpected(early.error());
  log_secret("CLIENT_EARLY_TRAFFIC_SECRET", *early);
  events.push_back({HandshakeEvent::Kind::WriteSecret, Epoch::Early, {}, TrafficSecret{psk_session->suite, *early}});
  wipe(*early);
  summary.early_data_offered = true;
  return {};
}

// The second hello carries no early data (RFC 8446, 4.2.10); the session
// again, with a fresh age and binder, when the retry's suite has its hash.
TlsResult<void> ClientHandshake::State::reoffer_session(hello::ClientHelloSpec& second, CipherSuite chosen) {
  // Both extensions were copied from the first spec. They are removed even if the session is
  // offered again, because its age and binder must be new and it has to end up last.
  std::erase_if(second.extensions, [](const hello::HelloExtension& e) {
    const auto* raw = std::get_if<ext::Raw>(&e);
    return raw && (raw->type == ext_code::kEarlyData || raw->type == ext_code::kPreSharedKey);
  });
  early_offered = false;
  if (!psk_session) return {};
  const auto now = clock();
  // The second binder must be computed with the hash of the retry's suite, so a session of another
  // hash is dropped. Clearing psk_session also makes server_hello refuse a PSK answer.
  if (!now || suite_hash_length(chosen) != suite_hash_length(psk_session->suite)) {
    psk_session.reset();
    psk_secrets.reset();
    return {};
  }
  second.extensions.push_back(
      ext::Raw{ext_code::kPreSharedKey, pre_shared_key_body(*psk_session, obfuscated_ticket_age(*psk_session, *now))});
  return {};
}

// Whether the ServerHello took the session: its one identity, under a suite
// of the session's hash.
TlsResult<bool> ClientHandshake::State::selected_psk(const std::vector<Extension>& extensions) {
  const Extension* chosen = nullptr;
  for (const auto& e : extensions) {
    if (e.type == ext_code::kPreSharedKey) chosen = &e;
  }
  // No PSK answer means a full handshake, so the early secret is dropped and server_hello starts
  // the schedule from zeros.
  if (!chosen) {
    psk_secrets.reset();
    return false;
  }
  wire::Reader r(chosen->body);
  auto identity = r.u16();
  if (!identity || !r.empty()) return decode_error("malformed pre_shared_key in the ServerHello");
  // One identity was offered, so 0 is the only valid index.
  if (*identity != 0) return illegal("the server selected a PSK identity that was not offered");
  // server_hello lets this extension through only with a session on offer, so psk_session is set
  // here. The suite may differ from the session's as long as the hash length agrees.
  if (suite_hash_length(suite) != suite_hash_length(psk_session->suite)) {
    return illegal("the server resumed the session under a suite of another hash");
  }
  return true;
}

}  // namespace vexo::engine::tls13
