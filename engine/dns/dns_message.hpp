#pragma once
// The engine's DNS message codec (RFC 1035 wire format, AAAA of RFC 3596,
// OPT of RFC 6891): names, records and whole messages decoded from and
// encoded to bytes. Record data stays raw bytes; the typed accessors read
// the kinds the engine looks at. Decoding trusts nothing: every length is
// checked against the message, compression pointers may only point back
// and are followed a bounded number of times, and the names inside the
// data of CNAME, NS, PTR, MX and SOA records come out decompressed, so a
// decoded record no longer depends on the message it came from.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::dns {

using Bytes = std::vector<std::uint8_t>;

enum class DnsError : std::uint8_t {
  truncated,        // a field runs past the end of the message
  bad_label,        // a label of the reserved kinds (first bits 01 or 10)
  label_too_long,   // more than 63 bytes
  name_too_long,    // more than 255 bytes in wire form
  empty_label,      // an empty label other than the final root
  bad_escape,       // a presentation text with a broken "\" escape
  pointer_forward,  // a compression pointer to a later byte
  pointer_loop,     // a pointer to itself or into the labels it ends, or too many hops
  count_too_large,  // the section counts promise more than the message holds
  bad_rdata,        // record data that does not fit its type
  too_large,        // more than a 16-bit count or length can carry
};

std::string_view dns_error_text(DnsError error);

// Record types and classes the engine names.
namespace rtype {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t OPT = 41;
}  // namespace rtype
namespace rclass {
inline constexpr std::uint16_t IN = 1;
}
namespace rcode {
inline constexpr std::uint8_t NOERROR = 0;
inline constexpr std::uint8_t SERVFAIL = 2;
inline constexpr std::uint8_t NXDOMAIN = 3;
}  // namespace rcode

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // wire form, root byte included

// A domain name as its labels (raw bytes, case kept). `fqdn` tells whether
// it ends in the root; names read from the wire always do, and a name is
// always written with the root at its end. Names compare case-insensitively
// (ASCII only). Labels are not checked here: a name built from labels may
// hold what cannot be encoded, and encoding refuses it.
class DnsName {
 public:
  DnsName() = default;  // the root
  explicit DnsName(std::vector<std::string> labels, bool fqdn = true) : labels_(std::move(labels)), fqdn_(fqdn) {}

  // "example.org", "example.org." or "." (the root); "\." is a dot inside a
  // label, "\DDD" the byte of that decimal value, "\X" the character X.
  static std::expected<DnsName, DnsError> parse(std::string_view text);

  const std::vector<std::string>& labels() const { return labels_; }
  bool fqdn() const { return fqdn_; }
  bool is_root() const { return labels_.empty(); }
  void make_fqdn() { fqdn_ = true; }
  // Bytes in wire form without compression (root byte included).
  std::size_t wire_length() const;
  // Presentation text; dots, backslashes and bytes outside printable ASCII
  // come out escaped, so parse() reads it back to the same name.
  std::string to_string() const;

  friend bool operator==(const DnsName& a, const DnsName& b);

 private:
  std::vector<std::string> labels_;
  bool fqdn_ = true;
};

// A name as a lookup key: every trailing "." removed and ASCII capitals made
// small; every other character is left as it is.
std::string normalise_dns_name(std::string_view text);

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = rtype::A;
  std::uint16_t klass = rclass::IN;
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsMx {
  std::uint16_t preference = 0;
  DnsName exchange;
};

struct DnsSoa {
  DnsName mname;
  DnsName rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

// The OPT pseudo-record's fields: the UDP payload size sits in its class,
// the upper rcode bits, version and flags in its TTL.
struct DnsEdns {
  std::uint16_t udp_size = 1232;
  std::uint8_t extended_rcode = 0;  // the upper 8 bits of the 12-bit rcode
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  Bytes options{};  // the option list as it is on the wire
};

// One resource record. For CNAME, NS, PTR, MX and SOA the names inside
// `rdata` are uncompressed wire names; encoding may compress them again.
struct DnsRecord {
  DnsName name;
  std::uint16_t type = rtype::A;
  std::uint16_t klass = rclass::IN;
  std::uint32_t ttl = 0;
  Bytes rdata;

  static DnsRecord make_a(DnsName name, std::uint32_t ttl, boost::asio::ip::address_v4 address);
  static DnsRecord make_aaaa(DnsName name, std::uint32_t ttl, boost::asio::ip::address_v6 address);
  // CNAME, NS or PTR: data that is one name.
  static DnsRecord make_name(std::uint16_t type, DnsName name, std::uint32_t ttl, const DnsName& target);
  static DnsRecord make_mx(DnsName name, std::uint32_t ttl, const DnsMx& mx);
  // Each string at most 255 bytes; a longer one is cut there.
  static DnsRecord make_txt(DnsName name, std::uint32_t ttl, const std::vector<std::string>& strings);
  static DnsRecord make_soa(DnsName name, std::uint32_t ttl, const DnsSoa& soa);
  static DnsRecord make_opt(const DnsEdns& edns);

  // Each accessor answers none for another type or data that does not fit.
  std::optional<boost::asio::ip::address_v4> a() const;
  std::optional<boost::asio::ip::address_v6> aaaa() const;
  std::optional<DnsName> target() const;  // CNAME, NS, PTR
  std::optional<DnsMx> mx() const;
  std::optional<std::vector<std::string>> txt() const;
  std::optional<DnsSoa> soa() const;
  std::optional<DnsEdns> edns() const;

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsHeader {
  std::uint16_t id = 0;
  bool qr = false;          // a response
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // the lower 4 bits; the rest is in OPT
  friend bool operator==(const DnsHeader&, const DnsHeader&) = default;
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  // The first OPT record of the additional section, read.
  std::optional<DnsEdns> edns() const;
  // The 12-bit response code: the header's 4 bits with OPT's upper 8 bits.
  std::uint16_t full_rcode() const;

  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

// Bytes after the last record are ignored (the counts say where the
// message ends).
std::expected<DnsMessage, DnsError> decode_dns_message(std::span<const std::uint8_t> wire);

struct EncodeOptions {
  bool compress = true;
};
std::expected<Bytes, DnsError> encode_dns_message(const DnsMessage& message, EncodeOptions options = {});

}  // namespace vexo::engine::dns
