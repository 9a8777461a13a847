#pragma once
// DTLS handshake messages without I/O: the 12-byte fragment header, the
// ClientHello, the readers of the gateway's hello messages, and the
// reassembly of fragmented messages keyed by message sequence number.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo::engine::proxy::openconnect::dtls {

inline constexpr std::uint8_t kHsClientHello = 1;
inline constexpr std::uint8_t kHsServerHello = 2;
inline constexpr std::uint8_t kHsHelloVerifyRequest = 3;
inline constexpr std::uint8_t kHsCertificate = 11;
inline constexpr std::uint8_t kHsServerKeyExchange = 12;
inline constexpr std::uint8_t kHsCertificateRequest = 13;
inline constexpr std::uint8_t kHsServerHelloDone = 14;
inline constexpr std::uint8_t kHsClientKeyExchange = 16;
inline constexpr std::uint8_t kHsFinished = 20;

inline constexpr std::size_t kHandshakeHeaderSize = 12;
inline constexpr std::size_t kMaxHandshakeMessage = 4096;

// One fragment of a handshake message, as it appears in a record body.
struct HandshakeFragment {
  std::uint8_t type = 0;
  std::uint32_t length = 0;  // total message length (24 bits)
  std::uint16_t message_seq = 0;
  std::uint32_t offset = 0;
  std::span<const std::uint8_t> bytes;  // fragment_length bytes
};

// Reads the fragments of one handshake record body in order. A header that
// does not fit, or a fragment that lies outside its message, gives none
// and ends the body.
class FragmentReader {
 public:
  explicit FragmentReader(std::span<const std::uint8_t> body) : rest_(body) {}
  std::optional<HandshakeFragment> next();

 private:
  std::span<const std::uint8_t> rest_;
};

// The 12-byte header (the whole message as one fragment) and the body.
std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::uint16_t message_seq,
                                            std::span<const std::uint8_t> body);

struct ClientHelloFields {
  std::uint16_t version = 0xFEFD;
  std::span<const std::uint8_t> random;  // 32 bytes
  std::span<const std::uint8_t> session_id;
  std::span<const std::uint8_t> cookie;
  std::span<const std::uint16_t> suites;
};
// The ClientHello body: one null compression method, no extensions.
std::vector<std::uint8_t> build_client_hello(const ClientHelloFields& fields);

struct ServerHello {
  std::uint16_t version = 0;
  std::array<std::uint8_t, 32> random{};
  std::vector<std::uint8_t> session_id;
  std::uint16_t suite = 0;
  std::uint8_t compression = 0;
  std::vector<std::uint16_t> extensions;  // types only
};
// None for a malformed body.
std::optional<ServerHello> parse_server_hello(std::span<const std::uint8_t> body);
// The cookie of a HelloVerifyRequest body; none when malformed.
std::optional<std::vector<std::uint8_t>> parse_hello_verify_request(std::span<const std::uint8_t> body);

struct ReassembledMessage {
  std::uint8_t type = 0;
  std::uint16_t message_seq = 0;
  std::vector<std::uint8_t> body;
  bool operator==(const ReassembledMessage&) const = default;
};

// The reassembly buffers: each fragment byte is stored once; complete
// messages come out strictly in message-sequence order.
class Reassembly {
 public:
  // Errors: "a handshake message too long", "handshake fragments that disagree".
  std::expected<void, std::string> add(const HandshakeFragment& fragment);
  // The complete message with sequence number `expected`, dropping every
  // buffered message below it; none when it is not complete yet.
  std::optional<ReassembledMessage> take(std::uint16_t expected);
  void clear() { messages_.clear(); }
  std::size_t buffered() const { return messages_.size(); }

 private:
  struct Partial {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> have;
    std::uint32_t missing = 0;
  };
  std::map<std::uint16_t, Partial> messages_;
};

}  // namespace vexo::engine::proxy::openconnect::dtls
