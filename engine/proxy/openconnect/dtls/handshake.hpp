#pragma once
// The client side of the DTLS handshake with the gateway, without I/O: the
// channel hands it every received datagram and asks it for the datagram to
// send; it never touches a socket or a clock (retransmission and giving up
// are the channel's timers). Two modes: a PSK handshake keyed by a key
// exported from the tunnel's TLS session, with the App-ID as session id,
// and the resumption of the session whose master secret we sent in the
// tunnel request (DTLS 1.2 or the gateway's pre-standard 0x0100 framing).

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls/message.hpp"
#include "engine/proxy/openconnect/dtls/prf.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/proxy/openconnect/dtls_suites.hpp"
#include "engine/proxy/openconnect/zavira.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

inline constexpr std::size_t kExportedPskSize = 32;

// 32 bytes from the TLS session's key exporter, the PSK of the PSK mode.
// Failure: "the TLS session cannot export the DTLS key: " and the TLS error.
std::expected<SecretBytes, std::string> export_dtls_psk(SSL* ssl);

// The outcomes of one received datagram.
struct HandshakeContinue {  // nothing new
  bool operator==(const HandshakeContinue&) const = default;
};
struct HandshakeFlightChanged {  // send flight() now
  bool operator==(const HandshakeFlightChanged&) const = default;
};
struct HandshakeSendAndDone {  // Resume: send these bytes, then the session is up
  std::vector<std::uint8_t> datagram;
  DtlsSession session;
};
struct HandshakeDone {  // PSK: the session is up
  DtlsSession session;
};
struct HandshakeNotResumed {  // "the gateway did not resume the DTLS session"
  bool operator==(const HandshakeNotResumed&) const = default;
};
struct HandshakeAlert {  // a fatal or close-notify alert
  std::uint8_t description = 0;
  bool operator==(const HandshakeAlert&) const = default;
};
using HandshakeStep = std::variant<HandshakeContinue, HandshakeFlightChanged, HandshakeSendAndDone, HandshakeDone,
                                   HandshakeNotResumed, HandshakeAlert, DtlsProtocolError>;
// True for the three failures: the handshake is over for good.
bool handshake_failed(const HandshakeStep& step);
// True for HandshakeSendAndDone and HandshakeDone.
bool handshake_done(const HandshakeStep& step);

class DtlsHandshake {
 public:
  // `mode` is the gateway's choice; `key` is the exported PSK (Psk) or the
  // 48-byte master secret sent in the tunnel request (Resume). Refusals:
  // "an App-ID is 1 to 32 bytes", "a PSK is 1 to 65535 bytes", "a session
  // ID is 1 to 32 bytes", "a PSK suite is not resumed", and for a master
  // secret that is not 48 bytes "a master secret is 48 bytes".
  static std::expected<DtlsHandshake, DtlsProtocolError> create(const DtlsMode& mode, std::span<const std::uint8_t> key,
                                                                const Random& client_random);
  // The answer's mode and key material.
  static std::expected<DtlsHandshake, DtlsProtocolError> create(const DtlsAnswer& answer, const Random& client_random);

  DtlsHandshake(DtlsHandshake&&) noexcept = default;
  DtlsHandshake& operator=(DtlsHandshake&&) noexcept = default;

  // The datagram to send now; every call uses new record sequence numbers,
  // so calling it again is a retransmission. Fails only when a record
  // cannot be sealed.
  std::expected<std::vector<std::uint8_t>, DtlsProtocolError> flight();
  // Takes one received datagram (read in place: its bytes may change).
  HandshakeStep dtls_handshake(std::span<std::uint8_t> datagram);

  bool is_psk() const { return psk_; }
  std::uint16_t version() const { return version_; }
  // The buffered early epoch-1 records (at most 4).
  std::size_t early_records() const { return early_.size(); }
  bool keys_pending() const { return pending_.has_value(); }
  bool second_flight() const { return !second_flight_.empty(); }
  // Handshake messages waiting in reassembly.
  std::size_t buffered_messages() const { return reassembly_.buffered(); }

  friend std::ostream& operator<<(std::ostream& out, const DtlsHandshake& handshake);

 private:
  DtlsHandshake() = default;

  void build_client_hello();
  bool takes_epoch0_messages() const;
  std::uint64_t next_epoch0_sequence();
  void enter_transcript(std::uint8_t type, std::uint16_t message_seq, std::span<const std::uint8_t> body);
  std::vector<std::uint8_t> transcript_hash() const;

  std::optional<HandshakeStep> take_record(DtlsRecord& record);
  std::optional<HandshakeStep> take_epoch1(DtlsRecord& record);
  std::optional<HandshakeStep> take_epoch1_plain(std::uint8_t content_type, std::span<const std::uint8_t> body);
  std::optional<HandshakeStep> take_change_cipher_spec(std::span<const std::uint8_t> body);
  std::optional<HandshakeStep> take_handshake_fragments(std::span<const std::uint8_t> body);
  std::optional<HandshakeStep> take_complete(const ReassembledMessage& message);
  std::optional<HandshakeStep> take_server_hello(const ReassembledMessage& message);
  std::optional<HandshakeStep> take_server_hello_done(const ReassembledMessage& message);
  std::optional<HandshakeStep> take_server_finished(const ReassembledMessage& message);

  bool psk_ = true;
  std::vector<std::uint8_t> id_;  // App-ID or session ID
  SecretBytes key_;               // PSK or master secret
  const DtlsCipherSuite* resume_suite_ = nullptr;
  std::uint16_t version_ = kDtls12Version;
  Random client_random_{};

  std::vector<std::uint8_t> cookie_;
  bool verify_taken_ = false;
  std::vector<std::uint8_t> client_hello_;  // the whole message, with its header
  std::uint16_t hello_seq_ = 0;
  std::uint16_t next_recv_seq_ = 0;
  Reassembly reassembly_;
  std::vector<std::uint8_t> transcript_;  // raw messages since the last ClientHello
  std::uint64_t epoch0_sequence_ = 0;

  // After the ServerHello: the session in the making.
  std::optional<DtlsSession> pending_;
  SecretBytes master_;
  std::uint8_t last_taken_type_ = 0;
  bool server_ccs_ = false;
  std::vector<std::vector<std::uint8_t>> early_;  // raw epoch-1 records
  // PSK: ClientKeyExchange, change cipher spec and Finished.
  std::vector<FlightRecord> second_flight_;
  std::optional<HandshakeMessageCopy> server_last_;
  bool over_ = false;
};

std::ostream& operator<<(std::ostream& out, const HandshakeStep& step);

}  // namespace vexo::engine::proxy::openconnect::dtls
