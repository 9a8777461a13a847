#pragma once
// The client side of the DTLS handshake with the gateway, without I/O: the
// channel hands it every received datagram and asks it for the datagram to
// send; it never touches a socket or a clock (retransmission and giving up
// are the channel's timers). Two modes: a PSK handshake keyed by a key
// exported from the tunnel's TLS session, with the App-ID as session id,
// and the resumption of the session whose master secret we sent in the
// tunnel request (DTLS 1.2 or the gateway's pre-standard 0x0100 framing).

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls/message.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/proxy/openconnect/dtls_suites.hpp"
#include "engine/proxy/openconnect/zavira.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

// 32 bytes from the TLS session's key exporter, the PSK of the PSK mode.
// Failure: "the TLS session cannot export the DTLS key: " and the TLS error.
std::expected<std::vector<std::uint8_t>, std::string> export_dtls_psk(SSL* ssl);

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
struct HandshakeError {  // a DTLS protocol error; shown behind "DTLS protocol error: "
  std::string text;
  bool operator==(const HandshakeError&) const = default;
};
using HandshakeStep = std::variant<HandshakeContinue, HandshakeFlightChanged, HandshakeSendAndDone, HandshakeDone,
                                   HandshakeNotResumed, HandshakeAlert, HandshakeError>;
// True for the three failures: the handshake is over for good.
bool handshake_failed(const HandshakeStep& step);

class DtlsHandshake {
 public:
  // `mode` is the gateway's choice; `key` is the exported PSK (Psk) or the
  // 48-byte master secret sent in the tunnel request (Resume). Refusals:
  // "an App-ID is 1 to 32 bytes", "a PSK is 1 to 65535 bytes", "a session
  // ID is 1 to 32 bytes", "a PSK suite is not resumed", and for a master
  // secret that is not 48 bytes "a master secret is 48 bytes".
  static std::expected<DtlsHandshake, HandshakeError> create(const DtlsMode& mode, std::span<const std::uint8_t> key,
                                                             const std::array<std::uint8_t, 32>& client_random);
  // The answer's mode and key material.
  static std::expected<DtlsHandshake, HandshakeError> create(const DtlsAnswer& answer,
                                                             const std::array<std::uint8_t, 32>& client_random);

  // The datagram to send now; every call uses new record sequence numbers,
  // so calling it again is a retransmission.
  std::vector<std::uint8_t> flight();
  // Takes one received datagram.
  HandshakeStep dtls_handshake(std::span<const std::uint8_t> datagram);

  bool is_psk() const { return psk_; }
  std::uint16_t version() const { return version_; }
  // The buffered early epoch-1 records (at most 4).
  std::size_t early_records() const { return early_.size(); }

  friend std::ostream& operator<<(std::ostream& out, const DtlsHandshake& handshake);

 private:
  DtlsHandshake() = default;

  struct Pending;  // epoch-1 state after the ServerHello
  void build_client_hello();
  HandshakeStep take_record(const DtlsRecordHeader& header, std::span<const std::uint8_t> body,
                            std::optional<DtlsSession>& done);
  HandshakeStep take_fragment(const HandshakeFragment& fragment, bool epoch1);
  HandshakeStep take_complete(std::uint8_t type, std::vector<std::uint8_t> body, bool epoch1);
  HandshakeStep take_server_hello(std::span<const std::uint8_t> body, std::span<const std::uint8_t> message);
  HandshakeStep take_server_finished(std::span<const std::uint8_t> body, std::span<const std::uint8_t> message);
  HandshakeStep take_change_cipher_spec(std::span<const std::uint8_t> body);
  HandshakeStep open_epoch1(const DtlsRecordHeader& header, std::span<const std::uint8_t> body);
  void enter_transcript(std::span<const std::uint8_t> message);
  bool takes_epoch0_messages() const;
  DtlsSession make_session(std::vector<std::uint8_t> last_flight, const ReassembledMessage& server_last);

  bool psk_ = true;
  std::vector<std::uint8_t> app_or_session_id_;
  std::vector<std::uint8_t> key_;  // PSK or master secret; never logged
  const DtlsCipherSuite* resume_suite_ = nullptr;
  std::uint16_t version_ = 0xFEFD;
  std::array<std::uint8_t, 32> client_random_{};

  std::vector<std::uint8_t> cookie_;
  bool verify_taken_ = false;
  std::vector<std::uint8_t> client_hello_;  // message body
  std::uint16_t hello_seq_ = 0;
  std::uint16_t next_send_seq_ = 0;
  std::uint16_t next_recv_seq_ = 0;
  Reassembly reassembly_;
  std::vector<std::uint8_t> transcript_;

  // After the ServerHello.
  bool keys_ = false;
  const DtlsCipherSuite* suite_ = nullptr;
  std::array<std::uint8_t, 48> master_{};
  std::array<std::uint8_t, 32> server_random_{};
  std::optional<RecordCipher> write_;
  std::optional<RecordCipher> read_;
  std::uint64_t write_seq1_ = 0;
  ReplayWindow replay_;
  bool server_ccs_ = false;
  bool server_key_exchange_allowed_ = false;
  std::vector<std::vector<std::uint8_t>> early_;  // raw epoch-1 records
  // PSK: ClientKeyExchange and Finished messages (with DTLS headers).
  std::optional<std::vector<std::uint8_t>> second_flight_kx_;
  std::optional<std::vector<std::uint8_t>> second_flight_fin_;

  std::uint64_t write_seq0_ = 0;
  ReassembledMessage server_last_;
  bool finished_ = false;
};

std::ostream& operator<<(std::ostream& out, const HandshakeStep& step);

}  // namespace vexo::engine::proxy::openconnect::dtls
