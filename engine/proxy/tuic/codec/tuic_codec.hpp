#pragma once
// The TUIC version 5 commands without I/O: their encoders, a decoder for
// bytes that arrive in pieces on a QUIC stream and one for whole QUIC
// datagrams, the cut of a UDP packet into Packet commands and the
// reassembly of the fragments that come back, swept on a clock the caller
// passes in. Integers are big-endian.
//
// Every command is the version byte 0x05, a type byte and a body:
//   Authenticate 0x00: UUID (16 bytes), token (32 bytes)
//   Connect      0x01: address
//   Packet       0x02: association id u16, packet id u16, fragment total u8,
//                      fragment id u8, size u16, address, `size` bytes
//   Dissociate   0x03: association id u16
//   Heartbeat    0x04: nothing
// An address is a type byte and its body: 0xff none; 0x00 domain (length
// u8, name, port u16); 0x01 IPv4 (4 bytes, port); 0x02 IPv6 (16, port).
// Only the first fragment of a packet carries its address, the others none.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding/uuid.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::tuic::codec {

using Bytes = std::vector<std::uint8_t>;
using session::SocketAddr;
using session::SocksAddr;

inline constexpr std::uint8_t kVersion = 0x05;

// ---------------------------------------------------------------- errors

enum class CodecErrorKind : std::uint8_t {
  UnknownVersion,  // the first byte is not 0x05
  UnknownCommand,  // a type byte above 0x04
  BadAddressType,  // an address type other than 0xff, 0x00, 0x01, 0x02
  Truncated,       // a datagram or a finished stream ends inside a command
  TrailingBytes,   // a datagram goes on after its command
  BadDomain,       // empty, or not valid UTF-8
  MissingAddress,  // a Connect, or a packet to deliver, without an address
  BadFragment,     // a fragment total of 0, an id not below the total, a size unlike the payload
  TooLarge,        // a packet that cannot be cut into at most 255 fragments, a header with no room left
  Refused,         // the reassembly's byte cap is below one fragment
};

struct CodecError {
  CodecErrorKind kind;
  std::string message;
  bool operator==(const CodecError&) const = default;
};

// The error as the engine's I/O error (kind InvalidData), same message.
session::IoError to_io_error(const CodecError& error);

template <typename T>
using CodecResult = std::expected<T, CodecError>;

// ---------------------------------------------------------------- addresses

enum class AddressType : std::uint8_t { None = 0xff, Domain = 0x00, Ipv4 = 0x01, Ipv6 = 0x02 };

// A command's address: none, a host name with a port, or an IP socket
// address (IPv4 or IPv6 by the address's own family).
class Address {
 public:
  struct Domain {
    std::string name;  // 1 to 255 bytes of UTF-8
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };

  Address() = default;                        // none
  Address(SocketAddr addr) : value_(addr) {}  // NOLINT: an IP address is an address
  // Refuses an empty name, one over 255 bytes or one that is not UTF-8
  // (BadDomain).
  static CodecResult<Address> domain(std::string name, std::uint16_t port);
  // A destination as it goes on the wire: the name form as a domain, the
  // IP form as a socket address. A name longer than 255 bytes cannot be in
  // a SocksAddr; an empty one is sent as it is.
  static Address from_socks(const SocksAddr& addr);

  AddressType type() const;
  bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
  const Domain* domain() const { return std::get_if<Domain>(&value_); }
  const SocketAddr* socket_addr() const { return std::get_if<SocketAddr>(&value_); }
  // Bytes on the wire, type byte included: 1 for none.
  std::size_t encoded_size() const;
  // Back to a destination; none is MissingAddress ("packet carries no
  // address").
  CodecResult<SocksAddr> to_socks() const;

  bool operator==(const Address&) const = default;

 private:
  std::variant<std::monostate, Domain, SocketAddr> value_;
};

// "none", "example.com:443", "1.2.3.4:80", "[2001:db8::1]:443"; control
// bytes of a name as \xHH.
std::string to_string(const Address& address);

// ---------------------------------------------------------------- commands

enum class CommandType : std::uint8_t {
  Authenticate = 0x00,
  Connect = 0x01,
  Packet = 0x02,
  Dissociate = 0x03,
  Heartbeat = 0x04,
};

// "authenticate", "connect", "packet", "dissociate", "heartbeat".
std::string_view command_name(CommandType type);

struct Authenticate {
  encoding::Uuid uuid;
  std::array<std::uint8_t, 32> token{};
  bool operator==(const Authenticate&) const = default;
};

struct Connect {
  Address address;
  bool operator==(const Connect&) const = default;
};

// The header of one fragment; its `size` bytes of payload follow it.
struct Packet {
  std::uint16_t assoc_id = 0;
  std::uint16_t pkt_id = 0;
  std::uint8_t frag_total = 1;
  std::uint8_t frag_id = 0;
  std::uint16_t size = 0;
  Address address;
  bool operator==(const Packet&) const = default;
};

struct Dissociate {
  std::uint16_t assoc_id = 0;
  bool operator==(const Dissociate&) const = default;
};

struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};

using Command = std::variant<Authenticate, Connect, Packet, Dissociate, Heartbeat>;

CommandType command_type(const Command& command);

// Fixed sizes: version and type, then the fixed part of each body.
inline constexpr std::size_t kCommandHead = 2;
inline constexpr std::size_t kAuthenticateSize = kCommandHead + 16 + 32;
inline constexpr std::size_t kPacketFixed = kCommandHead + 8;  // ids, total, id, size; address after
inline constexpr std::size_t kDissociateSize = kCommandHead + 2;
inline constexpr std::size_t kHeartbeatSize = kCommandHead;
// Largest payload one Packet command can carry (its size field).
inline constexpr std::size_t kMaxFragmentPayload = 0xffff;
inline constexpr std::size_t kMaxFragments = 255;

// ---------------------------------------------------------------- encoders

Bytes encode_authenticate(const encoding::Uuid& uuid, const std::array<std::uint8_t, 32>& token);
Bytes encode_connect(const Address& address);
// The header with `payload` after it; the size field is the payload's
// length. A payload over 65535 bytes is TooLarge.
CodecResult<Bytes> encode_packet(std::uint16_t assoc_id, std::uint16_t pkt_id, std::uint8_t frag_total,
                                 std::uint8_t frag_id, const Address& address, std::span<const std::uint8_t> payload);
Bytes encode_dissociate(std::uint16_t assoc_id);
Bytes encode_heartbeat();

// Appends the command's header to `out`: for a Packet only its header,
// with the size field as it stands.
void encode_header(Bytes& out, const Command& command);
// The bytes of encode_header.
std::size_t header_size(const Command& command);

// ---------------------------------------------------------------- decoders

struct DecodedHeader {
  Command command;
  std::size_t length = 0;  // bytes of the header; a Packet's payload follows them
};

// The command header at the front of `buffer`, for a stream: none while
// the bytes so far are a correct beginning of a header; an error as soon
// as a byte is wrong (the version at once, the type at the second byte,
// the address type at its byte, a domain when its name is complete).
CodecResult<std::optional<DecodedHeader>> decode_header(std::span<const std::uint8_t> buffer);

struct DatagramCommand {
  Command command;
  std::span<const std::uint8_t> payload;  // a Packet's payload, into the datagram; empty otherwise
};

// One QUIC datagram holding exactly one command: a Packet's payload is its
// size field's count of bytes to the end. Fewer bytes are Truncated, more
// TrailingBytes.
CodecResult<DatagramCommand> decode_datagram(std::span<const std::uint8_t> datagram);

// Commands read off one stream as its bytes come: append what arrives,
// take commands while there are some. A Packet comes with its payload.
class CommandReader {
 public:
  struct Frame {
    Command command;
    Bytes payload;  // a Packet's; empty otherwise
    bool operator==(const Frame&) const = default;
  };

  void append(std::span<const std::uint8_t> bytes);
  // The next whole command, none while it is incomplete. After an error
  // the reader keeps failing with it.
  CodecResult<std::optional<Frame>> next();
  // The stream ended: Truncated when it ended inside a command.
  CodecResult<void> finish() const;
  // The bytes after the commands taken (a Connect's relayed data), taken
  // out of the reader.
  Bytes take_rest();
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::optional<CodecError> error_;
};

// ---------------------------------------------------------------- fragments

// How one packet is cut: `count` fragments, the first carrying up to
// `first_payload` bytes (its header has the address), each of the others
// up to `other_payload` (its header has none).
struct FragmentPlan {
  std::size_t first_header = 0;
  std::size_t other_header = 0;
  std::size_t first_payload = 0;
  std::size_t other_payload = 0;
  std::uint8_t count = 0;
  bool operator==(const FragmentPlan&) const = default;
};

// The cut of `payload_size` bytes to an address of `address_size` encoded
// bytes into commands of at most `max_size` bytes. An empty payload is one
// fragment of size 0. TooLarge: a header that does not fit, a first
// fragment with no room for payload, more than 255 fragments. A fragment
// carries at most 65535 bytes whatever `max_size` allows.
CodecResult<FragmentPlan> plan_fragments(std::size_t address_size, std::size_t payload_size, std::size_t max_size);

// The Packet commands of one packet, in order, each at most `max_size`
// bytes (plan_fragments' cut and errors). A carrier without a size limit
// (a unidirectional stream per fragment) passes SIZE_MAX: a packet of up
// to 65535 bytes is then one fragment.
CodecResult<std::vector<Bytes>> fragment_packet(std::uint16_t assoc_id, std::uint16_t pkt_id, const Address& address,
                                                std::span<const std::uint8_t> payload, std::size_t max_size);

// ---------------------------------------------------------------- reassembly

struct ReassembledPacket {
  std::uint16_t assoc_id = 0;
  std::uint16_t pkt_id = 0;
  Address address;  // the first fragment's (a later one's is ignored); may be none, see Address::to_socks
  Bytes payload;
  bool operator==(const ReassembledPacket&) const = default;
};

// The incoming fragments of one connection, gathered by (association id,
// packet id) until each packet is whole. Time comes from the caller, so a
// test moves it by hand. Not safe from several threads at once: its owner
// holds it under its lock.
class Reassembly {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Packets in progress at once; a new one beyond it drops the one whose
    // first fragment came first.
    std::size_t max_pending = 1024;
    // Payload bytes held across them; beyond it the oldest other packets
    // are dropped.
    std::size_t max_buffered_bytes = 8u << 20;
  };

  struct Stats {
    std::size_t duplicates = 0;  // fragments already held, ignored
    std::size_t replaced = 0;    // packets in progress dropped for a fragment of another total
    std::size_t evicted = 0;     // dropped by the caps
    std::size_t expired = 0;     // dropped by the sweep
  };

  Reassembly() = default;
  explicit Reassembly(Limits limits) : limits_(limits) {}

  // One fragment (its header and payload) at time `now`. The whole packet
  // when this fragment completes it; none while fragments are missing or
  // when it repeats one already held. A fragment of a total unlike the one
  // its packet began with means its id was reused: what was gathered is
  // dropped and the packet begins again from this fragment. A whole
  // packet (total 1) likewise drops what its id held. A BadFragment leaves
  // the table as it was; Refused (the packet alone over the byte cap)
  // drops that packet.
  CodecResult<std::optional<ReassembledPacket>> accept(const Packet& header, std::span<const std::uint8_t> payload,
                                                       Clock::time_point now);

  // Drops every packet in progress whose first fragment came more than
  // `lifetime` before `now`; the count dropped.
  std::size_t collect_garbage(Clock::duration lifetime, Clock::time_point now);
  // Drops the packets in progress of one association; the count dropped.
  std::size_t drop_association(std::uint16_t assoc_id);

  std::size_t pending() const { return entries_.size(); }
  std::size_t buffered_bytes() const { return buffered_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Entry {
    Clock::time_point started;
    std::uint64_t order = 0;  // arrival order, for the caps
    std::uint8_t total = 0;
    std::uint8_t received = 0;
    std::size_t bytes = 0;
    Address address;
    std::vector<std::optional<Bytes>> fragments;
  };
  using Key = std::pair<std::uint16_t, std::uint16_t>;

  void erase(std::map<Key, Entry>::iterator it);
  bool evict_oldest(const Key* keep);

  Limits limits_;
  Stats stats_;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, Key> by_order_;  // the oldest first
  std::size_t buffered_ = 0;
  std::uint64_t next_order_ = 0;
};

// ---------------------------------------------------------------- ids

// The packet ids of one association: 0, 1, ..., 65535, then 0 again; safe
// to take from several threads.
class PacketIds {
 public:
  std::uint16_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> next_{0};
};

}  // namespace vexo::engine::proxy::tuic::codec
