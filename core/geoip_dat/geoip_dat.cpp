/*
 * Finds one named entry in a protobuf-framed geo file, on disk or in memory, and decodes only that
 * one. The two sources offer the same calls, so walk_entries, extract_tag and load_category run
 * over either. walk_entries gives each entry's start and length to a lambda, which peeks at the
 * code with entry_code and, on a match, loads the entry with entry_bytes for a full parse. The
 * geoip side stops at its match and answers none for any failure. The geosite side walks to the
 * end and tells I/O errors from malformed content.
 */
#include "core/geoip_dat/geoip_dat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/rule_set/normalize.hpp"
#include "engine/services/geosite/geosite.hpp"
#include "engine/services/geosite/proto_wire.hpp"

namespace vexo::core::geoip_dat {

namespace fs = std::filesystem;
namespace wire = engine::geosite::wire;
using records::IoError;

namespace geoip_dat_walk {

// A file read through one buffer with positioned reads, so skipping an
// entry moves the position without reading it. Reads stop at the length
// the file had when opened; a failed read keeps its errno.
class FileSource {
 public:
  // Size of the window get() reads through. read() takes what the window holds and fetches the
  // rest straight into its output, so an entry may be larger than this.
  static constexpr std::size_t kBuffer = 64 * 1024;

  ~FileSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<IoError> open(const fs::path& path) {
    // Called once per source. The destructor owns the descriptor from here on, so the error
    // returns below need no close of their own.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return IoError::from_errno(errno, "open");
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno, "stat");
    // A directory opens without error under O_RDONLY, so the type is tested here; anything but a
    // regular file is reported as EISDIR.
    if (!S_ISREG(st.st_mode)) return IoError::from_errno(EISDIR, "open");
    size_ = static_cast<std::uint64_t>(st.st_size);
    buf_.resize(kBuffer);
    return std::nullopt;
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return pos_; }
  // Clamping keeps pos_ <= size_, which lets skip() and read() compute size_ - pos_ without
  // unsigned wrap. The buffer is left alone, so going back to a position inside it costs no new
  // read.
  void seek(std::uint64_t pos) { pos_ = std::min(pos, size_); }
  // The errno of the read that failed, 0 when none did.
  int failed_errno() const { return errno_; }

  bool get(std::uint8_t& b) {
    if (pos_ >= size_) return false;
    // The buffer holds the file bytes from start_ up to start_ + len_. Before the first fill len_
    // is 0, so this test is true at any position.
    if (pos_ < start_ || pos_ >= start_ + len_) {
      if (!fill(pos_)) return false;
    }
    b = static_cast<std::uint8_t>(buf_[pos_ - start_]);
    ++pos_;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > size_ - pos_) return false;
    pos_ += n;
    return true;
  }
  bool read(std::uint64_t n, std::string& out) {
    // Compared by subtraction because pos_ + n could overflow for a huge n. It also comes before
    // the resize, so a length past the end of the file allocates nothing.
    if (n > size_ - pos_) return false;
    out.resize(static_cast<std::size_t>(n));
    std::size_t done = 0;
    if (pos_ >= start_ && pos_ < start_ + len_) {
      done = static_cast<std::size_t>(std::min<std::uint64_t>(n, start_ + len_ - pos_));
      std::memcpy(out.data(), buf_.data() + (pos_ - start_), done);
    }
    while (done < n) {
      // pread may return fewer bytes than asked, hence the loop on `done`. The window stays as it
      // was, and pos_ moves only after the whole read has succeeded.
      const ssize_t got = ::pread(fd_, out.data() + done, static_cast<std::size_t>(n) - done,
                                  static_cast<off_t>(pos_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(got);
      done += static_cast<std::size_t>(got);
    }
    pos_ += n;
    return true;
  }

 private:
  bool fill(std::uint64_t at) {
    for (;;) {
      const ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(got);
      // A short read is fine here: len_ records what arrived, and get() fills again once the
      // position passes it.
      start_ = at;
      len_ = static_cast<std::uint64_t>(got);
      return true;
    }
  }
  bool fail(ssize_t got) {
    // A file that shrank under us reads short: that is an I/O fault too.
    errno_ = got < 0 ? errno : EIO;
    return false;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buf_;
  std::uint64_t start_ = 0;
  std::uint64_t len_ = 0;
  int errno_ = 0;
};

// Bytes in memory with the same face.
class MemSource {
 public:
  explicit MemSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  std::uint64_t position() const { return pos_; }
  void seek(std::uint64_t pos) { pos_ = std::min<std::uint64_t>(pos, bytes_.size()); }
  // Memory reads have no errno; the constant 0 makes load_category put any failed walk down to the
  // content.
  int failed_errno() const { return 0; }
  bool get(std::uint8_t& b) {
    if (pos_ >= bytes_.size()) return false;
    b = bytes_[static_cast<std::size_t>(pos_++)];
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > bytes_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool read(std::uint64_t n, std::string& out) {
    if (n > bytes_.size() - pos_) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

struct Tag {
  std::uint32_t field = 0;
  std::uint32_t wire_type = 0;
};

// Splits the varint in front of a field: the low three bits are the wire type, the rest the field
// number. 0x0a is 10, so field 1 with wire type 2. Field 0 and values over 32 bits count as
// framing faults.
template <class Source>
std::optional<Tag> read_tag(Source& in) {
  auto v = wire::read_varint(in);
  if (!v || v->value > 0xffffffffu) return std::nullopt;
  Tag tag{static_cast<std::uint32_t>(v->value >> 3), static_cast<std::uint32_t>(v->value & 7)};
  if (tag.field == 0) return std::nullopt;
  return tag;
}

// A length-delimited payload's length, checked against what is left.
template <class Source>
std::optional<std::uint64_t> read_length(Source& in, std::uint64_t left) {
  auto len = wire::read_varint(in);
  // Callers rely on this bound: start + length cannot overflow or leave the enclosing message, and
  // no string is sized from an unchecked length.
  if (!len || len->value > left) return std::nullopt;
  return len->value;
}

// The callback's answer to walk_entries: Next goes on after the entry, Stop ends the walk as a
// success with the rest unread, Fail makes it return false.
enum class Step : std::uint8_t { Next, Stop, Fail };

// Walks the top-level entries (field 1) of the whole source; other fields
// are skipped by their wire type. `entry(start, length)` may move the
// position anywhere: the walk goes on after the entry.
template <class Source, class Entry>
bool walk_entries(Source& in, Entry&& entry) {
  // An empty source walks successfully without a callback, so callers report "not found" and not a
  // fault.
  while (in.position() < in.size()) {
    auto tag = read_tag(in);
    if (!tag) return false;
    if (tag->field != 1) {
      if (!wire::skip_field(in, tag->wire_type)) return false;
      continue;
    }
    if (tag->wire_type != 2) return false;
    auto len = read_length(in, in.size() - in.position());
    if (!len) return false;
    const std::uint64_t start = in.position();
    const Step step = entry(start, *len);
    if (step == Step::Fail) return false;
    if (step == Step::Stop) return true;
    in.seek(start + *len);
  }
  return true;
}

struct Code {
  std::string text;
  bool too_long = false;
};

// The code (field 1) of the entry at the position, found by skipping the
// fields before it; empty when the entry has none. None on a framing fault.
template <class Source>
std::optional<Code> entry_code(Source& outer, std::uint64_t length, std::size_t cap) {
  // Reads through `in` move the outer source but count against the entry's length, so a field
  // claiming more than the entry holds fails here and does not run into the next entry.
  wire::Limited<Source> in(outer, length);
  while (in.left() > 0) {
    auto tag = read_tag(in);
    if (!tag) return std::nullopt;
    if (tag->field != 1) {
      if (!wire::skip_field(in, tag->wire_type)) return std::nullopt;
      continue;
    }
    if (tag->wire_type != 2) return std::nullopt;
    auto len = read_length(in, in.left());
    if (!len) return std::nullopt;
    Code code;
    // Decided before the read, so an oversized code is not loaded. The text stays empty, so
    // callers must test too_long first or the entry would look like one without a code.
    if (*len > cap) {
      code.too_long = true;
      return code;
    }
    if (!in.read(*len, code.text)) return std::nullopt;
    return code;
  }
  return Code{};
}

// The entry's bytes, read whole from its start.
template <class Source>
std::optional<std::string> entry_bytes(Source& in, std::uint64_t start, std::uint64_t length) {
  // entry_code has left the position inside the entry, so go back to its start; fields in front of
  // the code belong to the full parse too.
  in.seek(start);
  std::string bytes;
  if (!in.read(length, bytes)) return std::nullopt;
  return bytes;
}

// A view without ownership: the string must outlive it. The callers keep `bytes` in scope during
// the parse, and the parsers copy what they return.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- geoip.dat

struct Network {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  std::uint8_t prefix = 0;
  auto operator<=>(const Network&) const = default;
};

// One address range (field 2 of an entry): the last address bytes and
// prefix it carries. None on a framing fault.
struct RawRange {
  std::string address;
  std::uint64_t prefix = 0;
};

// Either field may be absent: the address then stays empty, which usable_network turns down, and
// the prefix stays 0. The prefix keeps all 64 bits so that the later check sees the value as the
// file has it.
std::optional<RawRange> read_range(wire::SpanSource& outer, std::uint64_t length) {
  wire::Limited<wire::SpanSource> in(outer, length);
  RawRange range;
  while (in.left() > 0) {
    auto tag = read_tag(in);
    if (!tag) return std::nullopt;
    if (tag->field == 1) {
      if (tag->wire_type != 2) return std::nullopt;
      auto len = read_length(in, in.left());
      if (!len || !in.read(*len, range.address)) return std::nullopt;
    } else if (tag->field == 2) {
      if (tag->wire_type != 0) return std::nullopt;
      auto v = wire::read_varint(in);
      if (!v) return std::nullopt;
      range.prefix = v->value;
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return std::nullopt;
    }
  }
  return range;
}

// The range's network with the host bits cleared; none for an address that
// is neither 4 nor 16 bytes or a prefix longer than its family allows.
std::optional<Network> usable_network(const RawRange& range) {
  Network net;
  if (range.address.size() == 4) {
    net.v6 = false;
  } else if (range.address.size() == 16) {
    net.v6 = true;
  } else {
    return std::nullopt;
  }
  const unsigned bits = net.v6 ? 128 : 32;
  // Must come before the narrowing to 8 bits below: a prefix of 256 would become 0 there and pass
  // as a network covering every address.
  if (range.prefix > bits) return std::nullopt;
  std::memcpy(net.bytes.data(), range.address.data(), range.address.size());
  net.prefix = static_cast<std::uint8_t>(range.prefix);
  for (unsigned i = 0; i < bits / 8; ++i) {
    const unsigned first = i * 8;
    if (first >= net.prefix) {
      net.bytes[i] = 0;
    } else if (net.prefix - first < 8) {
      net.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (net.prefix - first)));
    }
  }
  return net;
}

std::string network_text(const Network& net) {
  records::IpNetwork out;
  out.address.v6 = net.v6;
  out.address.bytes = net.bytes;
  out.prefix = net.prefix;
  return records::ip_network_text(out);
}

// A matching entry read whole: its ranges, or none (framing fault, reverse
// match, too many ranges).
std::optional<TagRanges> read_tag_entry(std::span<const std::uint8_t> entry) {
  wire::SpanSource in(entry);
  TagRanges out;
  std::set<Network> seen;
  bool reverse = false;
  while (in.remaining() > 0) {
    auto tag = read_tag(in);
    if (!tag) return std::nullopt;
    if (tag->field == 2) {
      if (tag->wire_type != 2) return std::nullopt;
      auto len = read_length(in, in.remaining());
      if (!len) return std::nullopt;
      auto range = read_range(in, *len);
      if (!range) return std::nullopt;
      auto net = usable_network(*range);
      if (!net) {
        // An unusable range costs only itself, while a framing fault rejects the whole entry.
        // Repeats, skipped below, are not counted as dropped.
        ++out.dropped;
        continue;
      }
      if (!seen.insert(*net).second) continue;
      out.ranges.push_back(network_text(*net));
      // Tested after the push, so the distinct range that brings the count to kMaxTagRanges
      // already fails the entry; a result holds at most 999,999.
      if (out.ranges.size() >= kMaxTagRanges) return std::nullopt;
    } else if (tag->field == 3) {
      if (tag->wire_type != 0) return std::nullopt;
      auto v = wire::read_varint(in);
      if (!v) return std::nullopt;
      reverse = v->value != 0;
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return std::nullopt;
    }
  }
  // Judged after the loop because the flag may follow the ranges, and a later flag overrides an
  // earlier one.
  if (reverse) return std::nullopt;
  return out;
}

template <class Source>
std::optional<TagRanges> extract_tag(Source& in, std::string_view tag) {
  std::optional<TagRanges> found;
  // The first match stops the walk, so faults behind it go unnoticed, while a fault or an
  // oversized code in front of it fails the lookup. A walk without a match succeeds and leaves
  // `found` empty.
  const bool walked = walk_entries(in, [&](std::uint64_t start, std::uint64_t length) {
    auto code = entry_code(in, length, kMaxCountryCode);
    if (!code || code->too_long) return Step::Fail;
    if (!encoding::ascii_iequals(code->text, tag)) return Step::Next;
    auto bytes = entry_bytes(in, start, length);
    if (!bytes) return Step::Fail;
    found = read_tag_entry(span_of(*bytes));
    return found ? Step::Stop : Step::Fail;
  });
  if (!walked) return std::nullopt;
  return found;
}

// ---- geosite

std::unexpected<IoError> does_not_parse() {
  return std::unexpected(IoError::invalid_data(std::string(kGeositeDoesNotParse)));
}

// A running total across the domains of one category: read_category owns it and read_domain raises
// it. The size of out.attributes limits a single domain, this limits their sum.
struct CategoryBudget {
  std::size_t attributes = 0;
};

bool read_text(wire::Limited<wire::SpanSource>& in, std::string& out) {
  auto len = read_length(in, in.left());
  return len && in.read(*len, out) && encoding::is_valid_utf8(out);
}

bool read_attribute_key(wire::Limited<wire::SpanSource>& outer, std::uint64_t length, std::string& key) {
  // The limits nest, so a key can leave neither its attribute nor the domain around it. An
  // attribute without field 1 yields an empty key, which read_domain still keeps and counts.
  wire::Limited<wire::Limited<wire::SpanSource>> in(outer, length);
  while (in.left() > 0) {
    auto tag = read_tag(in);
    if (!tag) return false;
    if (tag->field == 1) {
      if (tag->wire_type != 2) return false;
      auto len = read_length(in, in.left());
      if (!len || !in.read(*len, key) || !encoding::is_valid_utf8(key)) return false;
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return false;
    }
  }
  return true;
}

bool read_domain(wire::SpanSource& outer, std::uint64_t length, GeositeDomain& out, CategoryBudget& budget) {
  wire::Limited<wire::SpanSource> in(outer, length);
  // Proto3 writers leave out zero values, so a domain without field 1 is valid and keeps the
  // default type 0.
  while (in.left() > 0) {
    auto tag = read_tag(in);
    if (!tag) return false;
    if (tag->field == 1) {
      if (tag->wire_type != 0) return false;
      auto v = wire::read_varint(in);
      if (!v || v->value > 3) return false;
      out.type = static_cast<std::uint8_t>(v->value);
    } else if (tag->field == 2) {
      if (tag->wire_type != 2 || !read_text(in, out.value)) return false;
    } else if (tag->field == 3) {
      if (tag->wire_type != 2) return false;
      auto len = read_length(in, in.left());
      if (!len) return false;
      // Tested before the key is read: with 256 attributes already held, the 257th fails the
      // domain, and through it the category and the load.
      if (out.attributes.size() >= kMaxDomainAttributes || budget.attributes >= kMaxCategoryAttributes) return false;
      std::string key;
      if (!read_attribute_key(in, *len, key)) return false;
      out.attributes.push_back(std::move(key));
      ++budget.attributes;
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return false;
    }
  }
  return true;
}

std::optional<GeositeCategory> read_category(std::span<const std::uint8_t> entry) {
  wire::SpanSource in(entry);
  GeositeCategory out;
  CategoryBudget budget;
  // A flag of its own, since the first name may be empty; testing out.name for emptiness would
  // then let a second name replace it.
  bool named = false;
  while (in.remaining() > 0) {
    auto tag = read_tag(in);
    if (!tag) return std::nullopt;
    if (tag->field == 1) {
      if (tag->wire_type != 2) return std::nullopt;
      auto len = read_length(in, in.remaining());
      std::string name;
      if (!len || !in.read(*len, name)) return std::nullopt;
      // The first name is the one the entry was matched by.
      if (!named) out.name = std::move(name);
      named = true;
    } else if (tag->field == 2) {
      if (tag->wire_type != 2) return std::nullopt;
      auto len = read_length(in, in.remaining());
      if (!len || out.domains.size() >= kMaxCategoryDomains) return std::nullopt;
      GeositeDomain domain;
      if (!read_domain(in, *len, domain, budget)) return std::nullopt;
      out.domains.push_back(std::move(domain));
    } else if (!wire::skip_field(in, tag->wire_type)) {
      return std::nullopt;
    }
  }
  return out;
}

template <class Source>
std::expected<std::optional<GeositeCategory>, IoError> load_category(Source& in, std::string_view name) {
  std::optional<GeositeCategory> found;
  // Distinct names in lower case, so repeats and case variants do not add to the count. The
  // 100,001st distinct name fails the walk.
  std::set<std::string> names;
  const bool walked = walk_entries(in, [&](std::uint64_t start, std::uint64_t length) {
    auto code = entry_code(in, length, engine::geosite::kMaxCategoryName);
    if (!code || code->too_long) return Step::Fail;
    if (names.size() < kMaxGeositeNames + 1) names.insert(encoding::ascii_lower(code->text));
    if (names.size() > kMaxGeositeNames) return Step::Fail;
    // After the match, later entries of the same name are not decoded, but the walk goes on: a
    // framing fault or too many names further down still fail the load.
    if (found || !encoding::ascii_iequals(code->text, name)) return Step::Next;
    auto bytes = entry_bytes(in, start, length);
    if (!bytes) return Step::Fail;
    found = read_category(span_of(*bytes));
    return found ? Step::Next : Step::Fail;
  });
  // Has to precede the test of `walked`: a failed read also makes the walk return false and would
  // otherwise be reported as malformed content.
  if (in.failed_errno() != 0) return std::unexpected(IoError::from_errno(in.failed_errno(), "read"));
  if (!walked) return does_not_parse();
  return found;
}

}  // namespace geoip_dat_walk

std::optional<TagRanges> extract_geoip_tag(const fs::path& geoip_dat, std::string_view tag) {
  geoip_dat_walk::FileSource in;
  // open() returns the error, so a value here means failure. The caller gets the same none as for
  // an absent tag.
  if (in.open(geoip_dat)) return std::nullopt;
  return geoip_dat_walk::extract_tag(in, tag);
}

std::optional<TagRanges> extract_geoip_tag(std::span<const std::uint8_t> bytes, std::string_view tag) {
  geoip_dat_walk::MemSource in(bytes);
  return geoip_dat_walk::extract_tag(in, tag);
}

std::string tag_list_text(const TagRanges& ranges) {
  std::string out;
  rule_set::write_rule_set_header(out, ranges.ranges.size(), ranges.dropped, rule_set::RuleSetBehavior::Ipcidr);
  // Sets the header apart from the first range; with no ranges nothing follows it.
  out.push_back('\n');
  for (const std::string& range : ranges.ranges) {
    out += range;
    out.push_back('\n');
  }
  return out;
}

std::expected<std::optional<GeositeCategory>, IoError> load_geosite_category(const fs::path& geosite,
                                                                             std::string_view name) {
  geoip_dat_walk::FileSource in;
  if (auto failed = in.open(geosite)) return std::unexpected(std::move(*failed));
  return geoip_dat_walk::load_category(in, name);
}

std::expected<std::optional<GeositeCategory>, IoError> load_geosite_category(std::span<const std::uint8_t> bytes,
                                                                             std::string_view name) {
  geoip_dat_walk::MemSource in(bytes);
  return geoip_dat_walk::load_category(in, name);
}

std::optional<std::set<std::string>> geosite_category_names(const fs::path& geosite) {
  std::error_code ec;
  // The error_code overloads do not throw, and a missing path simply gives false. Unlike the
  // lookups above, this goes through the geosite service's scanner, which takes a stream and the
  // file's size.
  if (!fs::is_regular_file(geosite, ec)) return std::nullopt;
  const auto size = fs::file_size(geosite, ec);
  if (ec) return std::nullopt;
  std::ifstream in(geosite, std::ios::binary);
  if (!in) return std::nullopt;
  return engine::geosite::scan_geosite_categories(in, size);
}

}  // namespace vexo::core::geoip_dat
