/*
 * Runs the client side of the handshake as a state machine fed by datagrams. `create` checks the
 * mode and key and builds the first ClientHello. `dtls_handshake` then splits each datagram into
 * records, routes them by epoch and content type, reassembles handshake fragments in message order
 * and turns complete messages into steps. The ServerHello fills `pending_`, the session that
 * supplies the keys, the replay window and the epoch-0 record counter from then on. `transcript_`
 * gathers messages in the exact order both Finished values hash them, so the place of each
 * `enter_transcript` call matters. A verified server Finished moves the session out to the caller.
 */
#include "engine/proxy/openconnect/dtls/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>

namespace vexo::engine::proxy::openconnect::dtls {

namespace dtls_handshake_detail {

// Serves both as the offer in the PSK ClientHello and as the list a ServerHello's choice is
// checked against, so the two cannot drift apart.
constexpr std::array<std::uint16_t, 2> kPskSuites = {0x00A8, 0x00A9};
constexpr std::uint8_t kAlertFatal = 2;
constexpr std::uint8_t kAlertCloseNotify = 0;
// Neither extension is offered. Accepting one would change how records are protected or how the
// master secret is derived, so `take_server_hello` refuses a hello that carries it.
constexpr std::uint16_t kExtEncryptThenMac = 22;
constexpr std::uint16_t kExtExtendedMasterSecret = 23;

DtlsProtocolError hs_error(std::string text) { return DtlsProtocolError{std::move(text)}; }
DtlsProtocolError malformed() { return hs_error("malformed handshake message"); }
DtlsProtocolError unexpected() { return hs_error("unexpected handshake message"); }

// Null when the id is not in the table; `take_server_hello` reports that like a suite that was not
// offered.
const DtlsCipherSuite* suite_by_id(std::uint16_t id) {
  for (const auto& suite : dtls_cipher_suites()) {
    if (suite.id == id) return &suite;
  }
  return nullptr;
}

// A fatal alert or close notify ends the handshake; others are ignored.
std::optional<HandshakeStep> alert_step(std::span<const std::uint8_t> body) {
  // An alert is a level byte and a description byte. {2, 40} gives `HandshakeAlert{40}`, {1, 0} is
  // a close notify and ends the handshake too, {1, 90} is ignored, and so is a body of another
  // length.
  if (body.size() != 2) return std::nullopt;
  if (body[0] == kAlertFatal || body[1] == kAlertCloseNotify) return HandshakeAlert{body[1]};
  return std::nullopt;
}

HandshakeMessageCopy copy_of(const ReassembledMessage& message) {
  return HandshakeMessageCopy{message.type, message.message_seq, static_cast<std::uint32_t>(message.body.size()),
                              message.body};
}

}  // namespace dtls_handshake_detail


std::expected<SecretBytes, std::string> export_dtls_psk(SSL* ssl) {
  // A `string_view` so that the length passed to the exporter leaves out the terminating NUL,
  // which would otherwise become part of the label and yield a different key.
  static constexpr std::string_view kLabel = "EXPORTER-openconnect-psk";
  SecretBytes key(kExportedPskSize);
  if (ssl == nullptr) return std::unexpected(std::string("the TLS session cannot export the DTLS key: no TLS session"));
  // OpenSSL's error queue belongs to the thread and `ERR_get_error` returns the oldest entry, so a
  // leftover from an earlier call would be reported as the cause here.
  ERR_clear_error();
  // The last three arguments mean "no context". In TLS 1.2 that gives another key than an empty
  // context does, so both ends must agree on it.
  if (SSL_export_keying_material(ssl, key.span().data(), key.size(), kLabel.data(), kLabel.size(), nullptr, 0, 0) !=
      1) {
    // Zero-filled, so the fallback text, copied without a terminator, still ends in a NUL when it
    // is read as a C string below.
    std::array<char, 256> text{};
    const auto code = ERR_get_error();
    if (code != 0) {
      ERR_error_string_n(code, text.data(), text.size());
    } else {
      std::string_view fallback = "the exporter failed";
      std::copy(fallback.begin(), fallback.end(), text.begin());
    }
    return std::unexpected("the TLS session cannot export the DTLS key: " + std::string(text.data()));
  }
  return key;
}

bool handshake_failed(const HandshakeStep& step) {
  return std::holds_alternative<HandshakeNotResumed>(step) || std::holds_alternative<HandshakeAlert>(step) ||
         std::holds_alternative<DtlsProtocolError>(step);
}

bool handshake_done(const HandshakeStep& step) {
  return std::holds_alternative<HandshakeSendAndDone>(step) || std::holds_alternative<HandshakeDone>(step);
}

// Each mode has its own limits on id and key, and nothing is built until they hold. Later code
// relies on this: Resume dereferences `resume_suite_` without a null check.
std::expected<DtlsHandshake, DtlsProtocolError> DtlsHandshake::create(const DtlsMode& mode,
                                                                      std::span<const std::uint8_t> key,
                                                                      const Random& client_random) {
  DtlsHandshake hs;
  hs.client_random_ = client_random;
  if (const auto* psk = std::get_if<DtlsModePsk>(&mode)) {
    if (psk->app_id.empty() || psk->app_id.size() > 32)
      return std::unexpected(dtls_handshake_detail::hs_error("an App-ID is 1 to 32 bytes"));
    // The PSK premaster secret carries the key length in two bytes, hence the upper limit.
    if (key.empty() || key.size() > 65535)
      return std::unexpected(dtls_handshake_detail::hs_error("a PSK is 1 to 65535 bytes"));
    hs.psk_ = true;
    hs.id_ = psk->app_id;
    hs.version_ = kDtls12Version;
  } else {
    const auto& resume = std::get<DtlsModeResume>(mode);
    if (resume.suite == nullptr || resume.suite->psk)
      return std::unexpected(dtls_handshake_detail::hs_error("a PSK suite is not resumed"));
    if (resume.session_id.empty() || resume.session_id.size() > 32) {
      return std::unexpected(dtls_handshake_detail::hs_error("a session ID is 1 to 32 bytes"));
    }
    if (key.size() != kMasterSecretSize)
      return std::unexpected(dtls_handshake_detail::hs_error("a master secret is 48 bytes"));
    hs.psk_ = false;
    hs.id_ = resume.session_id;
    hs.resume_suite_ = resume.suite;
    // The suite decides the version, and the version decides the change cipher spec form, the
    // transcript framing and the message numbering further on.
    hs.version_ = resume.suite->record_version();
  }
  hs.key_ = SecretBytes(key);
  // Must come last: it reads the mode, id, version, suite and client random set above.
  hs.build_client_hello();
  return hs;
}

std::expected<DtlsHandshake, DtlsProtocolError> DtlsHandshake::create(const DtlsAnswer& answer,
                                                                      const Random& client_random) {
  return create(answer.mode, answer.key_material, client_random);
}

// Runs once from `create` and again after a HelloVerifyRequest, then with the cookie and message
// number 1. The client random stays the same both times.
void DtlsHandshake::build_client_hello() {
  std::array<std::uint16_t, 2> suites = dtls_handshake_detail::kPskSuites;
  std::span<const std::uint16_t> offered = suites;
  if (!psk_) {
    suites[0] = resume_suite_->id;
    // Resume offers exactly one suite: slot 0 is overwritten and the span cut to it, which keeps
    // the unused PSK suite in slot 1 out of the hello.
    offered = std::span<const std::uint16_t>(suites).first(1);
  }
  const auto body = dtls::build_client_hello(ClientHelloFields{version_, client_random_, id_, cookie_, offered});
  client_hello_ = handshake_message(kHsClientHello, hello_seq_, body);
  // The Finished hash leaves out a first ClientHello without cookie and the HelloVerifyRequest, so
  // the second hello starts the transcript afresh.
  transcript_.clear();
  enter_transcript(kHsClientHello, hello_seq_, body);
}

void DtlsHandshake::enter_transcript(std::uint8_t type, std::uint16_t message_seq, std::span<const std::uint8_t> body) {
  // DTLS 1.2 hashes each message with its 12-byte header (one fragment);
  // the pre-standard framing hashes the bodies alone.
  if (version_ == kDtls12Version) {
    // A 5-byte body adds 17 bytes here and 5 in the other branch.
    const auto message = handshake_message(type, message_seq, body);
    transcript_.insert(transcript_.end(), message.begin(), message.end());
  } else {
    transcript_.insert(transcript_.end(), body.begin(), body.end());
  }
}

// Needs `pending_`, because the hash function follows from the chosen suite. That is why raw
// messages are stored instead of a running hash. Each call hashes everything entered so far.
std::vector<std::uint8_t> DtlsHandshake::transcript_hash() const {
  TranscriptHash hash(pending_->suite->prf);
  hash.update(transcript_);
  return hash.digest();
}

// Before the ServerHello both modes accept plaintext messages. After it only PSK does, until
// ServerHelloDone has produced the second flight; a resuming server goes straight on to change
// cipher spec and Finished.
bool DtlsHandshake::takes_epoch0_messages() const {
  if (!pending_) return true;
  return psk_ && second_flight_.empty();
}

// The counter moves into the session with the ServerHello. A ClientHello sent again after that
// point draws from the session's counter, so no record number is used twice in epoch 0.
std::uint64_t DtlsHandshake::next_epoch0_sequence() {
  if (pending_) return pending_->epoch0_sequence++;
  return epoch0_sequence_++;
}

std::expected<std::vector<std::uint8_t>, DtlsProtocolError> DtlsHandshake::flight() {
  std::vector<std::uint8_t> out;
  // An empty second flight means the ClientHello is still the flight to repeat. Resume stays on
  // this branch throughout, as its closing records travel inside `HandshakeSendAndDone`.
  if (second_flight_.empty()) {
    DtlsRecordHeader header{static_cast<std::uint8_t>(ContentType::Handshake), version_, 0, next_epoch0_sequence(),
                            static_cast<std::uint16_t>(client_hello_.size())};
    if (auto written = write_record(header, client_hello_, out); !written) return std::unexpected(written.error());
    return out;
  }
  // Reached in PSK mode only, and needs `pending_`, which `take_server_finished` gives away
  // together with the done step.
  return seal_flight(*pending_, second_flight_);
}

// Works through all records of the datagram. A step that ends the handshake is returned at once,
// drops the records behind it and outranks an earlier flight change; later datagrams then yield
// `HandshakeContinue`.
HandshakeStep DtlsHandshake::dtls_handshake(std::span<std::uint8_t> datagram) {
  if (over_) return HandshakeContinue{};
  DatagramCursor cursor{datagram};
  bool changed = false;
  for (;;) {
    auto parsed = parse_record(cursor);
    auto* record = std::get_if<DtlsRecord>(&parsed);
    if (record == nullptr) break;  // the end, or a bad record that drops the rest
    auto step = take_record(*record);
    if (!step) continue;
    if (std::holds_alternative<HandshakeFlightChanged>(*step)) {
      // Remembered instead of returned, so the records that follow in the same datagram are still
      // read. Several changes are reported as one.
      changed = true;
      continue;
    }
    if (std::holds_alternative<HandshakeContinue>(*step)) continue;
    over_ = true;
    return std::move(*step);
  }
  if (changed) return HandshakeFlightChanged{};
  return HandshakeContinue{};
}

std::optional<HandshakeStep> DtlsHandshake::take_record(DtlsRecord& record) {
  const auto& header = record.header;
  // Epoch 1 is checked before the content type because those bodies are still encrypted and must
  // be opened before they can be interpreted.
  if (header.epoch == 1) return take_epoch1(record);
  if (header.epoch != 0) return std::nullopt;
  switch (static_cast<ContentType>(header.content_type)) {
    case ContentType::Alert:
      return dtls_handshake_detail::alert_step(record.body);
    case ContentType::ChangeCipherSpec:
      return take_change_cipher_spec(record.body);
    case ContentType::Handshake:
      return take_handshake_fragments(record.body);
    default:
      return std::nullopt;
  }
}

std::optional<HandshakeStep> DtlsHandshake::take_epoch1(DtlsRecord& record) {
  // Without keys nothing can be opened, and a PSK server has no reason to send its Finished before
  // it has our second flight.
  if (!pending_ || (psk_ && second_flight_.empty())) return std::nullopt;
  if (!server_ccs_) {
    // Early: the record waits for the change cipher spec (a few at most).
    if (early_.size() >= 4) return std::nullopt;
    // Header and body are written back into bytes of our own, so that `take_change_cipher_spec`
    // can parse the record again after the caller's datagram is gone.
    std::vector<std::uint8_t> raw;
    if (!write_record(record.header, record.body, raw)) return std::nullopt;
    early_.push_back(std::move(raw));
    return std::nullopt;
  }
  auto& session = *pending_;
  const auto sequence = record.header.sequence;
  // The number is checked before opening but marked only afterwards. Marking first would let a
  // record that fails to open use up the number of the genuine one.
  if (!session.replay.check(sequence)) return std::nullopt;
  const RecordAad aad{record.header.content_type, record.header.version, 1, sequence};
  auto plain = session.read.open(aad, record.body);
  if (!plain) return std::nullopt;
  session.replay.mark(sequence);
  return take_epoch1_plain(record.header.content_type, *plain);
}

std::optional<HandshakeStep> DtlsHandshake::take_epoch1_plain(std::uint8_t content_type,
                                                              std::span<const std::uint8_t> body) {
  if (content_type == static_cast<std::uint8_t>(ContentType::Alert)) return dtls_handshake_detail::alert_step(body);
  if (content_type != static_cast<std::uint8_t>(ContentType::Handshake)) return std::nullopt;
  FragmentReader reader(body);
  while (auto fragment = reader.next()) {
    // Finished is the one message expected here. In a PSK handshake without cookie the ServerHello
    // is 0 and ServerHelloDone 1, so Finished must be 2; a ServerKeyExchange in between makes it
    // 3.
    if (fragment->type != kHsFinished || fragment->message_seq != next_recv_seq_) continue;
    if (auto added = reassembly_.add(*fragment); !added) return dtls_handshake_detail::hs_error(added.error());
    // Remaining fragments can be left unread, since `take_server_finished` returns either a
    // failure or a finished session.
    if (auto message = reassembly_.take(next_recv_seq_)) return take_server_finished(*message);
  }
  return std::nullopt;
}

std::optional<HandshakeStep> DtlsHandshake::take_change_cipher_spec(std::span<const std::uint8_t> body) {
  // A repeated change cipher spec must stop here: in the pre-standard form it would advance
  // `next_recv_seq_` a second time and the real Finished would no longer match.
  if (!pending_ || (psk_ && second_flight_.empty()) || server_ccs_) return std::nullopt;
  if (version_ == kDtls12Version) {
    if (body.size() != 1 || body[0] != 1) return std::nullopt;
  } else {
    // The pre-standard form carries a message sequence number, and counts as a message.
    if (body.size() != 3 || body[0] != 1) return std::nullopt;
    // Example: ServerHello 0, change cipher spec 1, Finished 2. In DTLS 1.2 the same Finished is
    // number 1.
    ++next_recv_seq_;
  }
  // Set before the replay below; otherwise `take_epoch1` would put the early records straight back
  // into the buffer.
  server_ccs_ = true;
  auto early = std::move(early_);
  early_.clear();
  for (auto& raw : early) {
    DatagramCursor cursor{raw};
    auto parsed = parse_record(cursor);
    auto* record = std::get_if<DtlsRecord>(&parsed);
    if (record == nullptr) continue;
    // What comes back is an alert, an error or the finished session, each of which ends the
    // handshake, so the other early records are dropped.
    if (auto step = take_epoch1(*record)) return step;
  }
  return std::nullopt;
}

// Filters fragments by type, then by message number, and hands complete messages to
// `take_complete` strictly in order, whatever order they arrived in.
std::optional<HandshakeStep> DtlsHandshake::take_handshake_fragments(std::span<const std::uint8_t> body) {
  FragmentReader reader(body);
  bool changed = false;
  while (auto fragment = reader.next()) {
    const auto type = fragment->type;
    if (type < kHsServerHello || type > kHsServerHelloDone) continue;
    // The type alone settles it, so the first fragment is enough: a certificate belongs to a full
    // handshake, which in Resume mode means the server declined the session.
    if (type == kHsCertificate || type == kHsCertificateRequest) {
      if (psk_) return dtls_handshake_detail::hs_error("a certificate in a PSK handshake");
      return HandshakeNotResumed{};
    }
    // An abbreviated handshake has neither message, so either one also shows that a full handshake
    // was started.
    if (!psk_ && (type == kHsServerKeyExchange || type == kHsServerHelloDone)) return HandshakeNotResumed{};
    const bool kept = type == kHsServerHello || type == kHsHelloVerifyRequest || type == kHsServerKeyExchange ||
                      type == kHsServerHelloDone;
    if (!kept || !takes_epoch0_messages()) continue;
    // Signed, so old messages come out negative. With 1 expected next, a repeated message 0 gives
    // -1 and is dropped, 5 gives 4 and is kept, 6 gives 5 and is dropped. This also bounds what
    // reassembly has to hold.
    const int ahead = int{fragment->message_seq} - int{next_recv_seq_};
    if (ahead < 0 || ahead > 4) continue;
    if (auto added = reassembly_.add(*fragment); !added) return dtls_handshake_detail::hs_error(added.error());
    // One fragment can release several messages: if 1 and 2 are already complete, the arrival of 0
    // lets all three through. The condition is tested again each round because a message just
    // taken may close epoch 0.
    while (takes_epoch0_messages()) {
      auto message = reassembly_.take(next_recv_seq_);
      if (!message) break;
      auto step = take_complete(*message);
      if (!step) continue;
      if (std::holds_alternative<HandshakeFlightChanged>(*step)) {
        changed = true;
        continue;
      }
      return step;
    }
  }
  if (changed) return HandshakeFlightChanged{};
  return std::nullopt;
}

// Enforces the message order. At most one HelloVerifyRequest may precede the ServerHello, and a
// ServerKeyExchange must directly follow it. A complete message out of place ends the handshake.
std::optional<HandshakeStep> DtlsHandshake::take_complete(const ReassembledMessage& message) {
  switch (message.type) {
    case kHsHelloVerifyRequest: {
      if (pending_ || verify_taken_) return dtls_handshake_detail::unexpected();
      auto cookie = parse_hello_verify_request(message.body);
      if (!cookie) return dtls_handshake_detail::malformed();
      verify_taken_ = true;
      cookie_ = std::move(*cookie);
      // The request answered hello 0 with its own message 0, so both directions go on with 1.
      hello_seq_ = 1;
      next_recv_seq_ = 1;
      // Drops whatever was buffered ahead of the request, so message 1 is assembled from fragments
      // read after it.
      reassembly_.clear();
      // Needs the cookie and `hello_seq_` set above, as it puts both into the new message.
      build_client_hello();
      return HandshakeFlightChanged{};
    }
    case kHsServerHello:
      if (pending_) return dtls_handshake_detail::unexpected();
      return take_server_hello(message);
    case kHsServerKeyExchange: {
      if (!psk_ || last_taken_type_ != kHsServerHello) return dtls_handshake_detail::unexpected();
      // The PSK identity hint alone; its value does not matter to us.
      const auto& body = message.body;
      // The size test comes first so that the two length bytes exist and the subtraction cannot
      // wrap. {0, 3, 'a', 'b', 'c'} passes, as 3 equals 5 - 2, and so does an empty hint, {0, 0}.
      if (body.size() < 2 || std::size_t((body[0] << 8) | body[1]) != body.size() - 2)
        return dtls_handshake_detail::malformed();
      enter_transcript(message.type, message.message_seq, body);
      last_taken_type_ = message.type;
      server_last_ = dtls_handshake_detail::copy_of(message);
      ++next_recv_seq_;
      return std::nullopt;
    }
    case kHsServerHelloDone:
      if (!psk_ || !pending_ || !second_flight_.empty()) return dtls_handshake_detail::unexpected();
      return take_server_hello_done(message);
    default:
      return dtls_handshake_detail::unexpected();
  }
}

// All checks come before the first change of state. Success returns no step, because the client
// still has to wait for further server messages.
std::optional<HandshakeStep> DtlsHandshake::take_server_hello(const ReassembledMessage& message) {
  auto hello = parse_server_hello(message.body);
  if (!hello) return dtls_handshake_detail::malformed();
  const DtlsCipherSuite* suite = nullptr;
  if (psk_) {
    if (std::find(dtls_handshake_detail::kPskSuites.begin(), dtls_handshake_detail::kPskSuites.end(), hello->suite) ==
        dtls_handshake_detail::kPskSuites.end()) {
      return dtls_handshake_detail::hs_error("a ServerHello with a suite we did not offer");
    }
    suite = dtls_handshake_detail::suite_by_id(hello->suite);
  } else {
    // A server that declines resumption answers with another session ID. This is tested before
    // version and compression, so a plain refusal is reported as not resumed and not as a protocol
    // error.
    if (hello->session_id != id_ || hello->suite != resume_suite_->id) return HandshakeNotResumed{};
    suite = resume_suite_;
  }
  if (suite == nullptr) return dtls_handshake_detail::hs_error("a ServerHello with a suite we did not offer");
  if (hello->version != version_) return dtls_handshake_detail::hs_error("a ServerHello of another version");
  if (hello->compression != 0) return dtls_handshake_detail::hs_error("a ServerHello with compression");
  for (const auto type : hello->extensions) {
    if (type == dtls_handshake_detail::kExtEncryptThenMac || type == dtls_handshake_detail::kExtExtendedMasterSecret) {
      return dtls_handshake_detail::hs_error("a ServerHello with an extension we did not offer");
    }
  }
  enter_transcript(message.type, message.message_seq, message.body);
  const Random& server_random = hello->random;
  // PSK mode derives the master secret from the key and both randoms. In Resume mode the key
  // already is the master secret, and fresh randoms still give this connection its own record
  // keys.
  master_ = psk_ ? psk_master_secret(suite->prf, key_.span(), client_random_, server_random) : key_;
  pending_.emplace(new_dtls_session(*suite, master_.span(), client_random_, server_random));
  // Continues the numbering: after two ClientHello records, 0 and 1, the session starts at 2.
  pending_->epoch0_sequence = epoch0_sequence_;
  last_taken_type_ = message.type;
  server_last_ = dtls_handshake_detail::copy_of(message);
  ++next_recv_seq_;
  return std::nullopt;
}

// Builds the whole second flight at once. Storing it switches `flight()` over to it, closes epoch
// 0 to further handshake messages and opens the way for the server's change cipher spec and
// Finished.
std::optional<HandshakeStep> DtlsHandshake::take_server_hello_done(const ReassembledMessage& message) {
  if (!message.body.empty()) return dtls_handshake_detail::malformed();
  enter_transcript(message.type, message.message_seq, message.body);
  last_taken_type_ = message.type;
  server_last_ = dtls_handshake_detail::copy_of(message);
  ++next_recv_seq_;

  // The ClientKeyExchange body: a two-byte length, 3, and the identity "psk".
  static constexpr std::array<std::uint8_t, 5> kIdentity = {0, 3, 'p', 's', 'k'};
  // Follows on from the last hello: 1 and 2 without a cookie, 2 and 3 with one. The change cipher
  // spec between them takes no number in DTLS 1.2, the version PSK mode uses.
  const auto kx_seq = static_cast<std::uint16_t>(hello_seq_ + 1);
  const auto fin_seq = static_cast<std::uint16_t>(hello_seq_ + 2);
  enter_transcript(kHsClientKeyExchange, kx_seq, kIdentity);
  // Covers everything up to and including the ClientKeyExchange but not itself. Our Finished
  // enters the transcript only afterwards, because the server's value covers it.
  const auto verify = finished_verify_data(pending_->suite->prf, master_.span(), FinishedSide::Client,
                                           transcript_hash());
  enter_transcript(kHsFinished, fin_seq, verify);
  // The numbers after the content type are epochs: Finished is the first record under the new
  // keys, and the change cipher spec before it still goes out in epoch 0.
  second_flight_ = {
      FlightRecord{static_cast<std::uint8_t>(ContentType::Handshake), 0,
                   handshake_message(kHsClientKeyExchange, kx_seq, kIdentity)},
      FlightRecord{static_cast<std::uint8_t>(ContentType::ChangeCipherSpec), 0, {1}},
      FlightRecord{static_cast<std::uint8_t>(ContentType::Handshake), 1,
                   handshake_message(kHsFinished, fin_seq, verify)},
  };
  return HandshakeFlightChanged{};
}

// Ends the handshake either way. In PSK mode the server speaks last, so nothing remains to be
// sent; in Resume mode it speaks first and our own change cipher spec and Finished still have to
// go out.
std::optional<HandshakeStep> DtlsHandshake::take_server_finished(const ReassembledMessage& message) {
  const auto prf = pending_->suite->prf;
  // Must be computed before this message enters the transcript, as a Finished does not cover
  // itself.
  const auto expected = finished_verify_data(prf, master_.span(), FinishedSide::Server, transcript_hash());
  // The length is compared first so that the comparison stays within both buffers. `CRYPTO_memcmp`
  // takes the same time wherever the bytes differ.
  if (message.body.size() != expected.size() ||
      CRYPTO_memcmp(message.body.data(), expected.data(), expected.size()) != 0) {
    return dtls_handshake_detail::hs_error("finished");
  }
  if (psk_) {
    DtlsSession session = std::move(*pending_);
    // A moved-from optional still counts as filled, so it is reset to make `keys_pending()` false.
    pending_.reset();
    session.last_flight = second_flight_;
    session.server_last_message = server_last_;
    return HandshakeDone{std::move(session)};
  }
  // Our Finished covers the server's here, the reverse of the PSK order.
  enter_transcript(message.type, message.message_seq, message.body);
  const auto verify = finished_verify_data(prf, master_.span(), FinishedSide::Client, transcript_hash());
  const bool dtls12 = version_ == kDtls12Version;
  const auto ccs_seq = static_cast<std::uint16_t>(hello_seq_ + 1);
  // After hello 0, Finished is message 1 in DTLS 1.2. In the pre-standard form the change cipher
  // spec takes 1, with the body {1, 0, 1}, and Finished becomes 2.
  const auto fin_seq = static_cast<std::uint16_t>(hello_seq_ + (dtls12 ? 1 : 2));
  std::vector<std::uint8_t> ccs = {1};
  if (!dtls12) {
    ccs.push_back(static_cast<std::uint8_t>(ccs_seq >> 8));
    ccs.push_back(static_cast<std::uint8_t>(ccs_seq));
  }
  std::vector<FlightRecord> records = {
      FlightRecord{static_cast<std::uint8_t>(ContentType::ChangeCipherSpec), 0, std::move(ccs)},
      FlightRecord{static_cast<std::uint8_t>(ContentType::Handshake), 1,
                   handshake_message(kHsFinished, fin_seq, verify)},
  };
  DtlsSession session = std::move(*pending_);
  pending_.reset();
  // Sealed with the session that is handed out, and before `records` is moved into it below for
  // later use.
  auto datagram = seal_flight(session, records);
  if (!datagram) return datagram.error();
  session.last_flight = std::move(records);
  session.server_last_message = server_last_;
  return HandshakeSendAndDone{std::move(*datagram), std::move(session)};
}

std::ostream& operator<<(std::ostream& out, const DtlsHandshake& handshake) {
  // Neither the key nor the cookie is shown.
  out << "DtlsHandshake { mode: " << (handshake.psk_ ? "Psk" : "Resume")
      << ", version: " << (handshake.version_ == kDtls12Version ? "DTLS 1.2" : "DTLS 1.0")
      << ", id_bytes: " << handshake.id_.size()
      << ", key: <redacted>, cookie: " << (handshake.cookie_.empty() ? "none" : "<redacted>")
      << ", hello_seq: " << handshake.hello_seq_ << ", state: ";
  // Tested from the latest state back to the earliest, since the flags overlap: `server_ccs_` is
  // set only while `pending_` is filled, and would be hidden if that were tested first.
  if (handshake.over_) {
    out << "over";
  } else if (handshake.server_ccs_) {
    out << "gateway change cipher spec seen";
  } else if (handshake.pending_) {
    out << "keys pending";
  } else {
    out << "hello sent";
  }
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const HandshakeStep& step) {
  // Has one overload for each alternative, so a new kind of step does not compile until it gets
  // its text here.
  struct Visitor {
    std::ostream& out;
    void operator()(const HandshakeContinue&) const { out << "continue"; }
    void operator()(const HandshakeFlightChanged&) const { out << "flight changed"; }
    void operator()(const HandshakeSendAndDone& s) const {
      out << "send " << s.datagram.size() << " bytes and done: " << s.session;
    }
    void operator()(const HandshakeDone& s) const { out << "done: " << s.session; }
    void operator()(const HandshakeNotResumed&) const { out << "the gateway did not resume the DTLS session"; }
    // Widened to `int` because a `uint8_t` would print as a character: 40 would appear as "(".
    void operator()(const HandshakeAlert& a) const { out << "alert " << int{a.description}; }
    void operator()(const DtlsProtocolError& e) const { out << "DTLS protocol error: " << e.text; }
  };
  std::visit(Visitor{out}, step);
  return out;
}

}  // namespace vexo::engine::proxy::openconnect::dtls
