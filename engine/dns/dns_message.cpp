/*
 * Converts DNS messages between wire bytes and structs, and builds and reads the record data the
 * engine looks at. Decoding runs from decode_dns_message through read_question and read_record to
 * read_name, with one position passed by reference so that each step starts where the last one
 * ended. Encoding sends header, questions and records through a single Writer, whose table of
 * suffix offsets is shared by the names of that message. In between, record data of the
 * name-holding types is kept uncompressed, so walk_name_rdata serves both directions: read_rdata
 * expands names with it and write_record compresses them again. The make_ functions and the typed
 * accessors work on that same stored form.
 */
#include "engine/dns/dns_message.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/text.hpp"

namespace vexo::engine::dns {

namespace {

// Pointers that only point back can still chain through many others. A
// name has at most 127 labels, and an encoder that points at a suffix after
// each label needs no more hops than that (ours chains so for names that
// extend one another).
constexpr int kMaxPointerHops = 127;
// The fixed header: id, two flag bytes and four 16-bit counts, 2 + 2 + 4 * 2 = 12.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMinQuestionBytes = 5;  // root name, type, class
constexpr std::size_t kMinRecordBytes = 11;   // root name, type, class, ttl, length
// The largest length a 16-bit prefix can state, which is how DNS over TCP frames a message.
constexpr std::size_t kMaxMessage = 65535;
// A compression pointer has 14 bits for its offset, so names at 0x4000 or later cannot be pointed
// at.
constexpr std::size_t kPointerReach = 0x4000;

using Wire = std::span<const std::uint8_t>;

// No bounds check here or in get32: the caller must have made sure that the bytes exist.
std::uint16_t get16(Wire w, std::size_t at) { return encoding::load_be<std::uint16_t>(w.data() + at); }
std::uint32_t get32(Wire w, std::size_t at) { return encoding::load_be<std::uint32_t>(w.data() + at); }
// T alone decides how many bytes are appended, so callers go through put16 and put32, whose
// parameter types fix the width whatever integer is passed.
template <typename T>
void put(Bytes& out, T v) {
  out.resize(out.size() + sizeof(T));
  encoding::store_be(out.data() + out.size() - sizeof(T), v);
}
void put16(Bytes& out, std::uint16_t v) { put(out, v); }
void put32(Bytes& out, std::uint32_t v) { put(out, v); }


// Reads a name at `pos` and moves `pos` past it (past the first pointer when
// there is one). Without `pointers` a pointer is refused: names in stored
// record data are uncompressed.
std::expected<DnsName, DnsError> read_name(Wire wire, std::size_t& pos, bool pointers = true) {
  std::vector<std::string> labels;
  // `at` follows the labels, through pointers too, while `pos` stays in the caller's stream and
  // stops moving after the first jump.
  std::size_t at = pos;
  std::size_t segment = pos;  // where the labels being read began
  // Starts at 1 for the root byte, so that the sum compares directly with kMaxName, which counts
  // it.
  std::size_t length = 1;
  bool jumped = false;
  int hops = 0;
  for (;;) {
    if (at >= wire.size()) return std::unexpected(DnsError::truncated);
    const std::uint8_t len = wire[at];
    if ((len & 0xc0) == 0xc0) {
      if (!pointers) return std::unexpected(DnsError::bad_rdata);
      if (at + 1 >= wire.size()) return std::unexpected(DnsError::truncated);
      // The low 6 bits of the first byte and the whole second byte form the offset: c0 10 gives
      // 0x0010, byte 16 of the message.
      const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | wire[at + 1];
      if (target > at) return std::unexpected(DnsError::pointer_forward);
      // Strictly before the labels read since the last jump: every jump
      // lands earlier than the one before, so no chain comes back.
      if (target >= segment || ++hops > kMaxPointerHops) return std::unexpected(DnsError::pointer_loop);
      // The name ends in the caller's stream right after its first pointer, two bytes on; later
      // pointers lie in earlier parts of the message and must not move `pos`.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = segment = target;
      continue;
    }
    if ((len & 0xc0) != 0) return std::unexpected(DnsError::bad_label);
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return DnsName(std::move(labels));
    }
    // The top two bits of `len` are clear here, so a label has at most 63 bytes and needs no check
    // against kMaxLabel.
    if (at + 1 + len > wire.size()) return std::unexpected(DnsError::truncated);
    // Counted across jumps, so a name put together from many short pieces meets the same 255-byte
    // limit as one written out in full.
    length += 1 + len;
    if (length > kMaxName) return std::unexpected(DnsError::name_too_long);
    labels.emplace_back(reinterpret_cast<const char*>(wire.data() + at + 1), len);
    at += 1 + len;
  }
}

// An empty label would be written as a zero byte, which ends the name early, and a length above 63
// would set the top bits that mark a pointer or a reserved label.
std::expected<void, DnsError> check_encodable(const DnsName& name) {
  for (const auto& label : name.labels()) {
    if (label.empty()) return std::unexpected(DnsError::empty_label);
    if (label.size() > kMaxLabel) return std::unexpected(DnsError::label_too_long);
  }
  if (name.wire_length() > kMaxName) return std::unexpected(DnsError::name_too_long);
  return {};
}

// Offsets of the name suffixes written so far, by their wire form. Only a
// suffix of the same case is pointed at, so every name keeps its case
// through encoding (record data is compared byte for byte).
using Suffixes = std::unordered_map<std::string, std::uint16_t>;

// Output buffer plus name compression. Suffix offsets are positions in out_, so they are right as
// message offsets only while the buffer starts with the message's header; the uses without
// compression record no offsets and can write bare names.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) {}

  Bytes& out() { return out_; }

  std::expected<void, DnsError> name(const DnsName& name) {
    if (auto ok = check_encodable(name); !ok) return ok;
    const auto& labels = name.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (compress_) {
        std::string key;
        for (std::size_t j = i; j < labels.size(); ++j) {
          // The length byte keeps apart names whose labels join to the same text, such as one
          // label holding a dot and two separate labels.
          key.push_back(static_cast<char>(labels[j].size()));
          key += labels[j];
        }
        if (auto found = suffixes_.find(key); found != suffixes_.end()) {
          put16(out_, static_cast<std::uint16_t>(0xc000 | found->second));
          return {};
        }
        // Recorded before the label is written, so that the offset is that of the label's length
        // byte. A suffix too far out is still written, just not offered to later names.
        if (out_.size() < kPointerReach) suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
      }
      out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
      out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    out_.push_back(0);
    return {};
  }

 private:
  Bytes out_;
  bool compress_;
  Suffixes suffixes_;
};

// Types whose data is expanded on decoding and compressed again on encoding. A type added here
// also needs its layout in walk_name_rdata, which treats an unlisted type as one bare name.
bool is_name_type(std::uint16_t type) {
  return type == rtype::CNAME || type == rtype::NS || type == rtype::PTR || type == rtype::MX || type == rtype::SOA;
}

// Walks the data of a record that holds names: `name` is called for each
// name (read by `read`), `fixed` for each run of plain bytes. Answers false
// when the data does not fit its type.
template <typename Read, typename Name, typename Fixed>
bool walk_name_rdata(std::uint16_t type, Read&& read, Name&& name, Fixed&& fixed) {
  // MX is a 2-byte preference and a name; SOA is two names and five 32-bit numbers, 20 bytes; the
  // rest are a single name. The walk does not look for leftover bytes, so both callers compare
  // their position with the end afterwards.
  const std::size_t before = type == rtype::MX ? 2 : 0;
  const std::size_t names = type == rtype::SOA ? 2 : 1;
  const std::size_t after = type == rtype::SOA ? 20 : 0;
  if (before > 0 && !fixed(before)) return false;
  for (std::size_t i = 0; i < names; ++i) {
    auto n = read();
    if (!n || !name(*n)) return false;
  }
  return after == 0 || fixed(after);
}

// Checks that the length-prefixed strings fill the data exactly. The bytes 03 61 62 fail: the
// string would end at 0 + 1 + 3 = 4, past the size of 3. Empty data passes.
bool valid_txt(Wire data) {
  for (std::size_t at = 0; at < data.size(); at += 1 + data[at]) {
    if (at + 1 + data[at] > data.size()) return false;
  }
  return true;
}

// Each option is a 2-byte code, a 2-byte length and that many bytes. The head is checked before
// its length is read; an empty list passes.
bool valid_options(Wire data) {
  for (std::size_t at = 0; at < data.size();) {
    if (at + 4 > data.size()) return false;
    at += 4 + get16(data, at + 2);
    if (at > data.size()) return false;
  }
  return true;
}

// The record data at [start, end) of the message, checked, with the names
// of the name-holding types decompressed.
std::expected<Bytes, DnsError> read_rdata(Wire wire, std::uint16_t type, std::size_t start, std::size_t end) {
  // The caller must have checked that `end` lies within the message, as read_record does; subspan
  // does not check it.
  const Wire data = wire.subspan(start, end - start);
  const auto bad = std::unexpected(DnsError::bad_rdata);
  switch (type) {
    case rtype::A:
      if (data.size() != 4) return bad;
      break;
    case rtype::AAAA:
      if (data.size() != 16) return bad;
      break;
    case rtype::TXT:
      if (!valid_txt(data)) return bad;
      break;
    case rtype::OPT:
      if (!valid_options(data)) return bad;
      break;
    default:
      break;
  }
  if (!is_name_type(type)) return Bytes(data.begin(), data.end());

  // Without compression, because the stored data must stand without the message around it.
  Writer plain(false);
  std::size_t pos = start;
  std::optional<DnsError> failure;
  const bool ok = walk_name_rdata(
      type,
      [&]() -> std::optional<DnsName> {
        // The view starts at byte 0, so pointers into earlier parts of the message resolve, and
        // stops at `end`, so labels cannot run on into the next record.
        auto n = read_name(wire.first(end), pos);
        if (!n) {
          // Running out of bytes here means that the name overran its record, not that the message
          // was cut short, so the error is reported as bad data.
          failure = n.error() == DnsError::truncated ? DnsError::bad_rdata : n.error();
          return std::nullopt;
        }
        return *std::move(n);
      },
      [&](const DnsName& n) { return plain.name(n).has_value(); },
      [&](std::size_t n) {
        if (pos + n > end) return false;
        // Grown, then copied into: GCC 12 at -O3 takes insert's copy into a
        // fresh block for a write past its end.
        Bytes& out = plain.out();
        const std::size_t at = out.size();
        out.resize(at + n);
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin() + static_cast<std::ptrdiff_t>(at));
        pos += n;
        return true;
      });
  if (!ok) return std::unexpected(failure.value_or(DnsError::bad_rdata));
  // Bytes left after the last field mean that the stated length and the contents disagree.
  if (pos != end) return bad;
  return std::move(plain.out());
}

// A question, or the part of a record that starts like one.
std::expected<DnsQuestion, DnsError> read_question(Wire wire, std::size_t& pos) {
  DnsQuestion q;
  auto name = read_name(wire, pos);
  if (!name) return std::unexpected(name.error());
  q.name = *std::move(name);
  if (pos + 4 > wire.size()) return std::unexpected(DnsError::truncated);
  q.type = get16(wire, pos);
  q.klass = get16(wire, pos + 2);
  pos += 4;
  return q;
}

std::expected<DnsRecord, DnsError> read_record(Wire wire, std::size_t& pos) {
  auto q = read_question(wire, pos);
  if (!q) return std::unexpected(q.error());
  // For an OPT record the class and TTL fields hold EDNS values; they are kept raw here and taken
  // apart by edns().
  DnsRecord r{std::move(q->name), q->type, q->klass, 0, {}};
  if (pos + 6 > wire.size()) return std::unexpected(DnsError::truncated);
  r.ttl = get32(wire, pos);
  const std::size_t length = get16(wire, pos + 4);
  pos += 6;
  // Must come before read_rdata, which relies on the range being inside the message.
  if (pos + length > wire.size()) return std::unexpected(DnsError::truncated);
  auto data = read_rdata(wire, r.type, pos, pos + length);
  if (!data) return std::unexpected(data.error());
  r.rdata = *std::move(data);
  pos += length;
  return r;
}

// Writes the record with a zero length, then its data, then fills in the length, since compression
// makes the final size unknown beforehand. After a failure the buffer holds part of the record, so
// the whole output must be dropped, as encode_dns_message does.
std::expected<void, DnsError> write_record(Writer& w, const DnsRecord& r) {
  if (auto ok = w.name(r.name); !ok) return ok;
  Bytes& out = w.out();
  put16(out, r.type);
  put16(out, r.klass);
  put32(out, r.ttl);
  // Kept as an index, because the buffer may reallocate while the data is appended.
  const std::size_t length_at = out.size();
  put16(out, 0);
  if (is_name_type(r.type)) {
    // Stored data is uncompressed; written again name by name so the
    // writer may compress it.
    const Wire data(r.rdata);
    std::size_t pos = 0;
    std::optional<DnsError> failure;
    const bool ok = walk_name_rdata(
        r.type,
        [&]() -> std::optional<DnsName> {
          // Pointers are refused since offsets in stored data would have no message to refer to.
          auto n = read_name(data, pos, false);
          if (!n) return std::nullopt;
          return *std::move(n);
        },
        [&](const DnsName& n) {
          auto wrote = w.name(n);
          // Keeps the writer's own error; any other failure of the walk is reported as bad_rdata.
          if (!wrote) failure = wrote.error();
          return wrote.has_value();
        },
        [&](std::size_t n) {
          if (pos + n > data.size()) return false;
          out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + n));
          pos += n;
          return true;
        });
    if (!ok) return std::unexpected(failure.value_or(DnsError::bad_rdata));
    if (pos != data.size()) return std::unexpected(DnsError::bad_rdata);
  } else {
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  // The 2 bytes of the length field itself do not count.
  const std::size_t length = out.size() - length_at - 2;
  if (length > 0xffff) return std::unexpected(DnsError::too_large);
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length);
  return {};
}

// Shared frame of the accessors for data with names: checks the type, lets `fill` read from `pos`,
// and accepts the value only if `fill` used up the data exactly.
template <typename T>
std::optional<T> read_names_of(const DnsRecord& r, std::uint16_t type, auto&& fill) {
  if (r.type != type) return std::nullopt;
  const Wire data(r.rdata);
  std::size_t pos = 0;
  T value{};
  if (!fill(value, data, pos) || pos != data.size()) return std::nullopt;
  return value;
}

std::optional<DnsName> plain_name(Wire data, std::size_t& pos) {
  auto n = read_name(data, pos, false);
  if (!n) return std::nullopt;
  return *std::move(n);
}

// The uncompressed wire form that the record constructors store. For a name that cannot be encoded
// the result is empty, because Writer::name checks before it writes.
Bytes plain_name_bytes(const DnsName& name) {
  Writer w(false);
  (void)w.name(name);  // a name that cannot be encoded leaves data accessors refuse
  return std::move(w.out());
}

}  // namespace

// With no default label, a value outside the enumerators falls through to the last return.
std::string_view dns_error_text(DnsError error) {
  switch (error) {
    case DnsError::truncated:
      return "message truncated";
    case DnsError::bad_label:
      return "unknown label type";
    case DnsError::label_too_long:
      return "label longer than 63 bytes";
    case DnsError::name_too_long:
      return "name longer than 255 bytes";
    case DnsError::empty_label:
      return "empty label";
    case DnsError::bad_escape:
      return "bad escape in name";
    case DnsError::pointer_forward:
      return "compression pointer does not point back";
    case DnsError::pointer_loop:
      return "compression pointer loop";
    case DnsError::count_too_large:
      return "record counts exceed the message";
    case DnsError::bad_rdata:
      return "malformed record data";
    case DnsError::too_large:
      return "value too large for its field";
  }
  return "unknown dns error";
}

// ---------------------------------------------------------------- names

std::expected<DnsName, DnsError> DnsName::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(DnsError::empty_label);
  if (text == ".") return DnsName();
  std::vector<std::string> labels;
  std::string current;
  bool fqdn = false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected(DnsError::bad_escape);
      if (digit(text[i + 1])) {
        // A digit after the backslash demands exactly three: "\046" gives the byte 46, a dot that
        // stays inside its label, while "\46" is refused.
        if (i + 3 >= text.size() || !digit(text[i + 2]) || !digit(text[i + 3])) {
          return std::unexpected(DnsError::bad_escape);
        }
        const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (value > 255) return std::unexpected(DnsError::bad_escape);
        current.push_back(static_cast<char>(value));
        i += 4;
      } else {
        current.push_back(text[i + 1]);
        i += 2;
      }
    } else if (c == '.') {
      // Refuses a leading dot and two dots in a row, as in ".a" or "a..b".
      if (current.empty()) return std::unexpected(DnsError::empty_label);
      labels.push_back(std::move(current));
      current.clear();
      // True just when this unescaped dot is the last character; a dot in the middle sets it back
      // to false.
      fqdn = i + 1 == text.size();
      ++i;
    } else {
      current.push_back(c);
      ++i;
    }
    if (current.size() > kMaxLabel) return std::unexpected(DnsError::label_too_long);
  }
  // Without a final dot the last label is still in `current`; with one it has been pushed already,
  // and pushing again would add an empty label.
  if (!fqdn) labels.push_back(std::move(current));
  DnsName name(std::move(labels), fqdn);
  if (name.wire_length() > kMaxName) return std::unexpected(DnsError::name_too_long);
  return name;
}

// One length byte per label, the labels and the root byte: example.org takes 1 + 8 + 4 = 13.
std::size_t DnsName::wire_length() const {
  std::size_t n = 1;
  for (const auto& label : labels_) n += 1 + label.size();
  return n;
}

std::string DnsName::to_string() const {
  if (labels_.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out.push_back('.');
    for (const char c : labels_[i]) {
      // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and give
      // wrong digits.
      const auto b = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (b <= 0x20 || b >= 0x7f) {
        out.push_back('\\');
        // Three digits with leading zeros, the form parse() demands: a space, 32, becomes "\032".
        out.push_back(static_cast<char>('0' + b / 100));
        out.push_back(static_cast<char>('0' + b / 10 % 10));
        out.push_back(static_cast<char>('0' + b % 10));
      } else {
        out.push_back(c);
      }
    }
  }
  // The root has returned above, so it does not get a second dot.
  if (fqdn_) out.push_back('.');
  return out;
}

// The fqdn flag counts as well: "example.org" parsed without its final dot differs from the same
// name read off the wire. Comparing with both end iterators makes names with different label
// counts unequal.
bool operator==(const DnsName& a, const DnsName& b) {
  return a.fqdn_ == b.fqdn_ &&
         std::equal(a.labels_.begin(), a.labels_.end(), b.labels_.begin(), b.labels_.end(),
                    [](const std::string& x, const std::string& y) { return encoding::ascii_iequals(x, y); });
}

// Works on the text and not on labels, so escapes are not interpreted: "Example.ORG." becomes
// "example.org".
std::string normalise_dns_name(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return encoding::ascii_lower(text);
}

// ---------------------------------------------------------------- records

DnsRecord DnsRecord::make_a(DnsName name, std::uint32_t ttl, boost::asio::ip::address_v4 address) {
  const auto b = address.to_bytes();
  return DnsRecord{std::move(name), rtype::A, rclass::IN, ttl, Bytes(b.begin(), b.end())};
}

DnsRecord DnsRecord::make_aaaa(DnsName name, std::uint32_t ttl, boost::asio::ip::address_v6 address) {
  const auto b = address.to_bytes();
  return DnsRecord{std::move(name), rtype::AAAA, rclass::IN, ttl, Bytes(b.begin(), b.end())};
}

// `type` is stored unchecked; target() reads the record back only for CNAME, NS and PTR.
DnsRecord DnsRecord::make_name(std::uint16_t type, DnsName name, std::uint32_t ttl, const DnsName& target) {
  return DnsRecord{std::move(name), type, rclass::IN, ttl, plain_name_bytes(target)};
}

// The preference goes first, in network byte order, where mx() and walk_name_rdata expect it.
DnsRecord DnsRecord::make_mx(DnsName name, std::uint32_t ttl, const DnsMx& mx) {
  Bytes data;
  put16(data, mx.preference);
  const Bytes exchange = plain_name_bytes(mx.exchange);
  data.insert(data.end(), exchange.begin(), exchange.end());
  return DnsRecord{std::move(name), rtype::MX, rclass::IN, ttl, std::move(data)};
}

DnsRecord DnsRecord::make_txt(DnsName name, std::uint32_t ttl, const std::vector<std::string>& strings) {
  Bytes data;
  for (const auto& s : strings) {
    // The length prefix is one byte, so a string of 300 bytes keeps its first 255. An empty string
    // still adds its zero length byte.
    const std::size_t n = std::min<std::size_t>(s.size(), 255);
    data.push_back(static_cast<std::uint8_t>(n));
    data.insert(data.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return DnsRecord{std::move(name), rtype::TXT, rclass::IN, ttl, std::move(data)};
}

DnsRecord DnsRecord::make_soa(DnsName name, std::uint32_t ttl, const DnsSoa& soa) {
  Bytes data = plain_name_bytes(soa.mname);
  const Bytes rname = plain_name_bytes(soa.rname);
  data.insert(data.end(), rname.begin(), rname.end());
  // This is the wire order of the five numbers; soa() lists its fields in the same order, and the
  // two must stay in step.
  for (std::uint32_t v : {soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum}) put32(data, v);
  return DnsRecord{std::move(name), rtype::SOA, rclass::IN, ttl, std::move(data)};
}

// Packs the EDNS fields into an ordinary record owned by the root. With extended_rcode 1, version
// 0 and dnssec_ok set, the TTL is 0x01008000; edns() undoes this.
DnsRecord DnsRecord::make_opt(const DnsEdns& edns) {
  const std::uint32_t ttl = static_cast<std::uint32_t>(edns.extended_rcode) << 24 |
                            static_cast<std::uint32_t>(edns.version) << 16 | (edns.dnssec_ok ? 0x8000u : 0u);
  return DnsRecord{DnsName(), rtype::OPT, edns.udp_size, ttl, edns.options};
}

std::optional<boost::asio::ip::address_v4> DnsRecord::a() const {
  // The size check also guards the copy below into a fixed 4-byte array, since `rdata` is a public
  // field that may hold anything.
  if (type != rtype::A || rdata.size() != 4) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type b;
  std::copy(rdata.begin(), rdata.end(), b.begin());
  return boost::asio::ip::address_v4(b);
}

std::optional<boost::asio::ip::address_v6> DnsRecord::aaaa() const {
  if (type != rtype::AAAA || rdata.size() != 16) return std::nullopt;
  boost::asio::ip::address_v6::bytes_type b;
  std::copy(rdata.begin(), rdata.end(), b.begin());
  return boost::asio::ip::address_v6(b);
}

std::optional<DnsName> DnsRecord::target() const {
  if (type != rtype::CNAME && type != rtype::NS && type != rtype::PTR) return std::nullopt;
  return read_names_of<DnsName>(*this, type, [](DnsName& out, Wire data, std::size_t& pos) {
    auto n = plain_name(data, pos);
    if (n) out = *std::move(n);
    return n.has_value();
  });
}

std::optional<DnsMx> DnsRecord::mx() const {
  return read_names_of<DnsMx>(*this, rtype::MX, [](DnsMx& out, Wire data, std::size_t& pos) {
    // get16 does not check bounds, so the two preference bytes must be known to exist.
    if (data.size() < 2) return false;
    out.preference = get16(data, 0);
    pos = 2;
    auto n = plain_name(data, pos);
    if (n) out.exchange = *std::move(n);
    return n.has_value();
  });
}

std::optional<std::vector<std::string>> DnsRecord::txt() const {
  // Once valid_txt has passed, the loop below can trust the length bytes and needs no checks of
  // its own.
  if (type != rtype::TXT || !valid_txt(rdata)) return std::nullopt;
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < rdata.size(); at += 1 + rdata[at]) {
    strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), rdata[at]);
  }
  return strings;
}

std::optional<DnsSoa> DnsRecord::soa() const {
  return read_names_of<DnsSoa>(*this, rtype::SOA, [](DnsSoa& out, Wire data, std::size_t& pos) {
    auto m = plain_name(data, pos);
    if (!m) return false;
    auto r = plain_name(data, pos);
    // Exactly 20 bytes must remain for the five numbers, which makes the unchecked get32 calls
    // below stay in range.
    if (!r || pos + 20 != data.size()) return false;
    out.mname = *std::move(m);
    out.rname = *std::move(r);
    std::uint32_t* fields[] = {&out.serial, &out.refresh, &out.retry, &out.expire, &out.minimum};
    for (auto* f : fields) {
      *f = get32(data, pos);
      pos += 4;
    }
    return true;
  });
}

std::optional<DnsEdns> DnsRecord::edns() const {
  if (type != rtype::OPT || !valid_options(rdata)) return std::nullopt;
  DnsEdns e;
  e.udp_size = klass;
  e.extended_rcode = static_cast<std::uint8_t>(ttl >> 24);
  // The narrowing cast drops the extended rcode, which sits above the version after the shift.
  e.version = static_cast<std::uint8_t>(ttl >> 16);
  e.dnssec_ok = (ttl & 0x8000u) != 0;
  e.options = rdata;
  return e;
}

// ---------------------------------------------------------------- messages

std::optional<DnsEdns> DnsMessage::edns() const {
  for (const auto& r : additionals) {
    if (r.type == rtype::OPT) return r.edns();
  }
  return std::nullopt;
}

// Without a readable OPT the upper bits are 0. An extended_rcode of 1 with a header rcode of 0
// gives 1 << 4 | 0 = 16.
std::uint16_t DnsMessage::full_rcode() const {
  const auto e = edns();
  return static_cast<std::uint16_t>((e ? e->extended_rcode : 0) << 4 | (header.rcode & 0x0f));
}

std::expected<DnsMessage, DnsError> decode_dns_message(std::span<const std::uint8_t> wire) {
  // Covers the fixed reads below, which reach up to byte 11.
  if (wire.size() < kHeaderBytes) return std::unexpected(DnsError::truncated);
  DnsMessage m;
  auto& h = m.header;
  h.id = get16(wire, 0);
  // The flag bytes 81 80, for example, give qr, rd and ra with opcode and rcode 0. Bit 0x40 of the
  // second byte is not kept, and encoding writes it as 0.
  const std::uint8_t f1 = wire[2];
  const std::uint8_t f2 = wire[3];
  h.qr = (f1 & 0x80) != 0;
  h.opcode = (f1 >> 3) & 0x0f;
  h.aa = (f1 & 0x04) != 0;
  h.tc = (f1 & 0x02) != 0;
  h.rd = (f1 & 0x01) != 0;
  h.ra = (f2 & 0x80) != 0;
  h.ad = (f2 & 0x20) != 0;
  h.cd = (f2 & 0x10) != 0;
  h.rcode = f2 & 0x0f;
  // One question and one answer need at least 5 + 11 = 16 bytes after the header, so a 20-byte
  // message that claims both is refused below.
  const std::size_t qd = get16(wire, 4);
  const std::size_t counts[] = {get16(wire, 6), get16(wire, 8), get16(wire, 10)};
  // Refused before anything is reserved for them: counts of a few bytes
  // must not make the decoder allocate for a million records.
  if (qd * kMinQuestionBytes + (counts[0] + counts[1] + counts[2]) * kMinRecordBytes > wire.size() - kHeaderBytes) {
    return std::unexpected(DnsError::count_too_large);
  }
  std::size_t pos = kHeaderBytes;
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = read_question(wire, pos);
    if (!q) return std::unexpected(q.error());
    m.questions.push_back(*std::move(q));
  }
  // The order must match `counts` and the wire, because records carry no mark of the section they
  // belong to.
  std::vector<DnsRecord>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s]);
    for (std::size_t i = 0; i < counts[s]; ++i) {
      auto r = read_record(wire, pos);
      if (!r) return std::unexpected(r.error());
      sections[s]->push_back(*std::move(r));
    }
  }
  return m;
}

std::expected<Bytes, DnsError> encode_dns_message(const DnsMessage& message, EncodeOptions options) {
  const auto& h = message.header;
  const std::vector<DnsRecord>* sections[] = {&message.answers, &message.authorities, &message.additionals};
  // The opcode and rcode are stored in 8 bits but have 4 on the wire; a larger value would spill
  // into the neighbouring flags. Full response codes above 15 need their upper bits in an OPT
  // record.
  if (h.opcode > 0x0f || h.rcode > 0x0f || message.questions.size() > 0xffff) {
    return std::unexpected(DnsError::too_large);
  }
  for (const auto* s : sections) {
    if (s->size() > 0xffff) return std::unexpected(DnsError::too_large);
  }
  // Questions and records share this one writer, so a name in an answer can point back at the
  // question.
  Writer w(options.compress);
  Bytes& out = w.out();
  put16(out, h.id);
  out.push_back(static_cast<std::uint8_t>((h.qr ? 0x80 : 0) | h.opcode << 3 | (h.aa ? 0x04 : 0) | (h.tc ? 0x02 : 0) |
                                          (h.rd ? 0x01 : 0)));
  out.push_back(static_cast<std::uint8_t>((h.ra ? 0x80 : 0) | (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) | h.rcode));
  put16(out, static_cast<std::uint16_t>(message.questions.size()));
  for (const auto* s : sections) put16(out, static_cast<std::uint16_t>(s->size()));
  for (const auto& q : message.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto* s : sections) {
    for (const auto& r : *s) {
      if (auto ok = write_record(w, r); !ok) return std::unexpected(ok.error());
    }
  }
  // Checked at the end, when the compressed size is known. No truncation happens here: an
  // oversized message is an error.
  if (out.size() > kMaxMessage) return std::unexpected(DnsError::too_large);
  return std::move(out);
}

}  // namespace vexo::engine::dns
