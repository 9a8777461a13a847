#pragma once
// The DTLS record layer shared by the handshake and the channel: the
// 13-byte record header, the walk over the records of a datagram, record
// writing and epoch-1 sealing, the anti-replay window, and the established
// session with its application-data sealing and datagram opening.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls/cipher.hpp"
#include "engine/proxy/openconnect/dtls_suites.hpp"

namespace vexo::engine::proxy::openconnect::dtls {

inline constexpr std::size_t kRecordHeaderSize = 13;
inline constexpr std::size_t kMaxRecordBody = 65535;
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint16_t kDtls12Version = 0xFEFD;
inline constexpr std::uint16_t kDtls10Version = 0x0100;  // the gateways' pre-standard framing

enum class ContentType : std::uint8_t { ChangeCipherSpec = 20, Alert = 21, Handshake = 22, ApplicationData = 23 };

struct DtlsRecordHeader {
  std::uint8_t content_type = 0;
  std::uint16_t version = 0;
  std::uint16_t epoch = 0;
  std::uint64_t sequence = 0;  // 48 bits
  std::uint16_t length = 0;
  bool operator==(const DtlsRecordHeader&) const = default;
};

// A record of a datagram; the body points into the datagram (mutable, so
// that it opens in place).
struct DtlsRecord {
  DtlsRecordHeader header;
  std::span<std::uint8_t> body;
};
struct RecordsEnd {};
// Fewer than 13 bytes left or a body past the datagram: the rest goes.
struct BadRecord {};
using ParsedRecord = std::variant<DtlsRecord, RecordsEnd, BadRecord>;

// The records of one datagram, back to back.
struct DatagramCursor {
  std::span<std::uint8_t> rest;
};
ParsedRecord parse_record(DatagramCursor& cursor);

// A failure that ends the handshake or the session; the channel shows it
// behind "DTLS protocol error: ".
struct DtlsProtocolError {
  std::string text;
  bool operator==(const DtlsProtocolError&) const = default;
};

// Appends header and body; "a record body over 65535 bytes" for a longer body.
std::expected<void, DtlsProtocolError> write_record(const DtlsRecordHeader& header, std::span<const std::uint8_t> body,
                                                    std::vector<std::uint8_t>& out);
// Seals `plaintext` at epoch 1 under `sequence` and appends the record;
// "a record that cannot be sealed" when sealing gives nothing.
std::expected<void, DtlsProtocolError> seal_record(RecordCipher& cipher, std::uint8_t content_type,
                                                   std::uint16_t version, std::uint64_t sequence,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::vector<std::uint8_t>& out);

// The epoch-1 anti-replay window: the highest sequence accepted and the
// bitmap of the 64 at and below it.
class ReplayWindow {
 public:
  bool check(std::uint64_t sequence) const;
  // For a record that opened.
  void mark(std::uint64_t sequence);
  std::optional<std::uint64_t> highest() const { return highest_; }
  std::uint64_t bitmap() const { return bitmap_; }

 private:
  std::optional<std::uint64_t> highest_;
  std::uint64_t bitmap_ = 0;
};

// One record of the client's last flight, kept as plaintext so that a
// resend seals it under fresh sequence numbers (never a repeated nonce).
struct FlightRecord {
  std::uint8_t content_type = 0;
  std::uint16_t epoch = 0;
  std::vector<std::uint8_t> plaintext;
};

// The gateway's last handshake message: how its retransmission is known.
struct HandshakeMessageCopy {
  std::uint8_t type = 0;
  std::uint16_t message_sequence = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> body;  // the whole message body, without its 12-byte header
};

// What an established handshake hands to the channel.
struct DtlsSession {
  const DtlsCipherSuite* suite = nullptr;
  std::uint16_t version = kDtls12Version;  // PSK mode: always 0xFEFD
  RecordCipher write;
  std::uint64_t write_sequence = 0;  // the next epoch-1 sequence
  RecordCipher read;
  ReplayWindow replay{};
  std::uint64_t epoch0_sequence = 0;  // the next epoch-0 sequence
  std::vector<FlightRecord> last_flight{};
  std::optional<HandshakeMessageCopy> server_last_message{};

  bool dtls12() const { return version == kDtls12Version; }
};
// Names the version and the suite, never a key.
std::ostream& operator<<(std::ostream& out, const DtlsSession& session);

// A session's ciphers from the master secret and the two randoms: the key
// block of the suite, cut, the client writing with the client pieces. The
// version is the suite's record version; the sequence numbers start at 0.
DtlsSession new_dtls_session(const DtlsCipherSuite& suite, std::span<const std::uint8_t> master_secret,
                             const Random& client_random, const Random& server_random);

// Seals a flight into one datagram: epoch-0 records take the next epoch-0
// sequence, epoch-1 records the next write sequence.
std::expected<std::vector<std::uint8_t>, DtlsProtocolError> seal_flight(DtlsSession& session,
                                                                        std::span<const FlightRecord> flight);
// The stored last flight again, under fresh sequence numbers.
std::expected<std::vector<std::uint8_t>, DtlsProtocolError> resend_last_flight(DtlsSession& session);

enum class SealRefusal : std::uint8_t {
  TooLarge,    // payload plus overhead over 65534 bytes: it goes over CSTP
  CannotSeal,  // the write sequence passed 2^48 - 1: the session ends
  Failed,      // the cipher failed
};
// One application record (type 23, epoch 1): the frame-type byte, then the
// payload. Appends the record to `out`.
std::expected<void, SealRefusal> seal_app_data(DtlsSession& session, std::uint8_t frame_type,
                                               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

struct AppFrame {
  std::uint8_t frame_type = 0;
  std::span<const std::uint8_t> payload;  // into the opened datagram
};
struct OpenedDatagram {
  std::vector<AppFrame> frames;
  std::optional<std::uint8_t> alert;  // description of a fatal alert or close notify; ends the datagram
  bool flight_repeated = false;       // the gateway resent its last handshake flight
  std::size_t bad_records = 0;        // did not open: dropped silently
  std::size_t replayed = 0;           // refused by the replay window: dropped silently
};
// Walks the records of a datagram of an established session (opened in place).
OpenedDatagram open_datagram(DtlsSession& session, std::span<std::uint8_t> datagram);
// The same into `opened`, cleared first: a reader that keeps one for every
// datagram allocates nothing once its frame list has grown.
void open_datagram(DtlsSession& session, std::span<std::uint8_t> datagram, OpenedDatagram& opened);

}  // namespace vexo::engine::proxy::openconnect::dtls
