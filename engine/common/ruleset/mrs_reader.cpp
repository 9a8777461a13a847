/*
 * Decodes a compressed rule set held in memory into a domain set or a trie of CIDR prefixes.
 * read_mrs_rule_set checks the frame's first bytes and the common header, then hands over to the
 * parser for the behaviour found there. Both parsers pull big-endian fields through Reader, which
 * asks ZstdStream for bytes, and that decompresses only as much as is asked for. Reading goes
 * forward only, so the fields must be taken in exactly the order they are written. Failures travel
 * up as text in std::expected, and the first one ends the read.
 */
#include "engine/common/ruleset/mrs_reader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "base/log/log.hpp"

namespace vexo::engine::ruleset {

namespace {

constexpr log::Logger kLog("vexo_wg_core::mrs");

constexpr std::size_t kBufferSize = 8192;
// Log2 of the largest window: 25 allows 32 MiB. A frame that declares more is refused by zstd,
// which bounds the memory a header alone can claim.
constexpr int kWindowLogMax = 25;
constexpr std::array<std::uint8_t, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
constexpr std::array<std::uint8_t, 4> kMrsMagic{'M', 'R', 'S', 1};

using Error = std::unexpected<std::string>;

Error fail(std::string text) { return Error(std::move(text)); }

// The decompressed stream, cut at kMrsMaxDecompressed and read through an
// 8 KiB buffer.
class ZstdStream {
 public:
  // Keeps a pointer to `data` and no copy, so the bytes must outlive the stream.
  explicit ZstdStream(std::span<const std::uint8_t> data) : input_{data.data(), data.size(), 0} {}
  // ZSTD_freeDCtx takes null, so a stream that was never opened, or failed to open, is destroyed
  // cleanly.
  ~ZstdStream() { ZSTD_freeDCtx(ctx_); }
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  // Must succeed before the first read, which uses ctx_.
  std::expected<void, std::string> open() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return fail("Failed to create zstd decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kWindowLogMax))) {
      return fail("Failed to limit the zstd window");
    }
    return {};
  }

  // Up to n bytes into out; fewer only at the end of the stream or on an
  // error (then cause() says which).
  std::size_t read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      // Refills only once the buffer is used up, because fill() overwrites it from the start.
      if (pos_ == len_ && !fill()) break;
      std::size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  const std::string& cause() const { return cause_; }

 private:
  // Puts at least one new byte in the buffer, or returns false with cause_ set. A set cause_ is
  // final: later reads fail with the same text and never go back to the decoder.
  bool fill() {
    if (!cause_.empty()) return false;
    // Tested only when more bytes are wanted, so content that ends exactly at the limit still
    // reads in full.
    if (total_ >= kMrsMaxDecompressed) {
      cause_ = fmt::format("unexpected end of data (the stream is cut at {} bytes)", kMrsMaxDecompressed);
      return false;
    }
    // The output room shrinks to what is left under the limit, so total_ cannot pass it.
    ZSTD_outBuffer output{buffer_.data(),
                          static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, kMrsMaxDecompressed - total_)),
                          0};
    // One call may take input and give no output, for example on a frame header, so it repeats
    // until a byte appears or the input runs out.
    while (output.pos == 0) {
      std::size_t before = input_.pos;
      std::size_t hint = ZSTD_decompressStream(ctx_, &output, &input_);
      if (ZSTD_isError(hint)) {
        cause_ = fmt::format("zstd: {}", ZSTD_getErrorName(hint));
        return false;
      }
      // Zero means a frame was completed and flushed. Another frame may follow, and its output
      // continues the same stream. A call at the end of the input that neither takes nor gives a
      // byte must leave the flag alone, or a finished frame would be reported as cut short.
      if (hint == 0) frame_open_ = false;
      else if (input_.pos != before || output.pos != 0) frame_open_ = true;
      if (output.pos == 0 && input_.pos == input_.size) {
        cause_ = frame_open_ ? "unexpected end of data (the zstd frame is cut short)" : "unexpected end of data";
        return false;
      }
    }
    pos_ = 0;
    len_ = output.pos;
    total_ += len_;
    return true;
  }

  ZSTD_DCtx* ctx_ = nullptr;
  ZSTD_inBuffer input_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t total_ = 0;
  // Starts true so that input ending inside the first frame header counts as a cut frame.
  bool frame_open_ = true;
  std::string cause_;
};

class Reader {
 public:
  explicit Reader(ZstdStream& stream) : stream_(stream) {}

  // All or nothing: a short read is an error, and `context` becomes the front of its text, so
  // callers pass a whole phrase.
  std::expected<void, std::string> exact(std::uint8_t* out, std::size_t n, std::string_view context) {
    if (stream_.read(out, n) != n) return fail(fmt::format("{}: {}", context, stream_.cause()));
    return {};
  }

  std::expected<std::uint8_t, std::string> byte(std::string_view context) {
    std::uint8_t b = 0;
    if (auto r = exact(&b, 1, context); !r) return Error(r.error());
    return b;
  }

  std::expected<std::int64_t, std::string> i64(std::string_view context) {
    std::array<std::uint8_t, 8> raw{};
    if (auto r = exact(raw.data(), raw.size(), context); !r) return Error(r.error());
    std::uint64_t v = 0;
    // Most significant byte first: 00 00 00 00 00 00 01 00 gives 256.
    for (std::uint8_t b : raw) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
  }

  std::expected<std::uint64_t, std::string> length(std::string_view name) {
    auto v = i64(fmt::format("Failed to read MRS {} length", name));
    if (!v) return Error(v.error());
    // Refused before the cast, which would turn -1 into 2^64 - 1.
    if (*v < 0) return fail(fmt::format("Invalid negative length for {}: {}", name, *v));
    return static_cast<std::uint64_t>(*v);
  }

  // Reads n bytes in chunks of at most kBufferSize. The limit test comes first, so a length that
  // could never be met fails without reading.
  std::expected<std::vector<std::uint8_t>, std::string> bytes(std::uint64_t n, std::string_view name) {
    if (n > kMrsMaxDecompressed) {
      return fail(fmt::format("{} data length ({}) exceeds maximum allowed size ({})", name, n, kMrsMaxDecompressed));
    }
    // Grows only as data arrives: a false length costs no memory.
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, n - out.size()));
      std::size_t at = out.size();
      out.resize(at + chunk);
      std::size_t got = stream_.read(out.data() + at, chunk);
      if (got != chunk) {
        return fail(fmt::format("Failed to read {} data ({} bytes, {} read): {}", name, n, at + got, stream_.cause()));
      }
    }
    // Kept for the provider's life: drop what growing left over.
    out.shrink_to_fit();
    return out;
  }

  std::expected<std::vector<std::uint64_t>, std::string> words(std::uint64_t n, std::string_view name) {
    // Keeps n * 8 from wrapping: for n = 2^62 the product would be 0, which passes the limit in
    // bytes() and leaves a request for 2^62 words below.
    if (n > std::numeric_limits<std::uint64_t>::max() / 8)
      return fail(fmt::format("{} length ({}) is too large", name, n));
    auto raw = bytes(n * 8, name);
    if (!raw) return Error(raw.error());
    // Sized from n only after all n * 8 bytes have arrived, so n is at most 8,388,608 here.
    std::vector<std::uint64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      for (std::size_t b = 0; b < 8; ++b) v = (v << 8) | (*raw)[i * 8 + b];
      out[i] = v;
    }
    return out;
  }

 private:
  // Borrowed, and its position moves with the reads made here; the stream must outlive the reader.
  ZstdStream& stream_;
};

std::string byte_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// The layout is a version byte, then leaves, label bitmap and labels, each after its own length.
// The first two lengths count 64-bit words, the last counts bytes. Whether the three arrays fit
// together is left to from_arrays, whose error text is passed on unchanged.
std::expected<MrsContent, std::string> read_domain_set(Reader& in) {
  auto version = in.byte("Failed to read DomainSet version");
  if (!version) return Error(version.error());
  if (*version != 1) return fail(fmt::format("Unsupported DomainSet version: expected 1, got {}", *version));
  auto leaves_length = in.length("Leaves");
  if (!leaves_length) return Error(leaves_length.error());
  auto leaves = in.words(*leaves_length, "Leaves");
  if (!leaves) return Error(leaves.error());
  auto bitmap_length = in.length("LabelBitmap");
  if (!bitmap_length) return Error(bitmap_length.error());
  auto bitmap = in.words(*bitmap_length, "LabelBitmap");
  if (!bitmap) return Error(bitmap.error());
  auto labels_length = in.length("Labels");
  if (!labels_length) return Error(labels_length.error());
  auto labels = in.bytes(*labels_length, "Labels");
  if (!labels) return Error(labels.error());
  auto set = SuccinctDomainSet::from_arrays(std::move(*leaves), std::move(*bitmap), std::move(*labels));
  if (!set) return Error(set.error());
  return MrsContent(std::move(*set));
}

using U128 = unsigned __int128;

U128 to_u128(const std::array<std::uint8_t, 16>& a, bool v6) {
  U128 v = 0;
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) v = (v << 8) | a[i];
  return v;
}

session::IpNetwork to_network(U128 v, bool v6, std::uint32_t prefix) {
  session::IpNetwork n;
  n.v6 = v6;
  n.prefix = static_cast<std::uint8_t>(prefix);
  std::size_t size = v6 ? 16 : 4;
  // The inverse of to_u128: the lowest byte goes to the last octet used, index 3 or 15.
  for (std::size_t i = 0; i < size; ++i) n.octets[size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return n;
}

// `v` must not be zero, as 63 - 64 would wrap. For example, 6 gives 2.
std::uint32_t floor_log2(U128 v) {
  auto hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 127 - static_cast<std::uint32_t>(std::countl_zero(hi));
  return 63 - static_cast<std::uint32_t>(std::countl_zero(static_cast<std::uint64_t>(v)));
}

// The alignment of an address, as a power of two: 6 gives 1. Zero is aligned to any block, so it
// gives the full width.
std::uint32_t trailing_zeros(U128 v, std::uint32_t width) {
  if (v == 0) return width;
  auto lo = static_cast<std::uint64_t>(v);
  if (lo != 0) return static_cast<std::uint32_t>(std::countr_zero(lo));
  return 64 + static_cast<std::uint32_t>(std::countr_zero(static_cast<std::uint64_t>(v >> 64)));
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

std::string address_text(const std::array<std::uint8_t, 16>& a) {
  return session::IpAddr(boost::asio::ip::address_v6(a)).to_string();
}

std::expected<MrsContent, std::string> read_ip_ranges(Reader& in) {
  auto version = in.byte("Failed to read IpCidrSet version");
  if (!version) return Error(version.error());
  if (*version != 1) return fail(fmt::format("Unsupported IpCidrSet version: expected 1, got {}", *version));
  auto count = in.length("Ranges");
  if (!count) return Error(count.error());
  // A range takes 32 bytes, so a higher count could not fit in the stream; this fails before the
  // loop starts.
  if (*count > kMrsMaxRanges) {
    return fail(fmt::format("Ranges count ({}) exceeds what {} bytes can hold", *count, kMrsMaxDecompressed));
  }
  kLog.debug("Expecting {} IP ranges", *count);
  std::vector<session::IpNetwork> prefixes;
  std::uint64_t nodes = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::array<std::uint8_t, 32> raw{};
    if (auto r = in.exact(raw.data(), raw.size(), fmt::format("Failed to read IP range #{}", i)); !r) {
      return Error(r.error());
    }
    std::array<std::uint8_t, 16> first{};
    std::array<std::uint8_t, 16> last{};
    std::copy_n(raw.begin(), 16, first.begin());
    std::copy_n(raw.begin() + 16, 16, last.begin());
    // An inverted range adds nothing and is no error. This comes before the family test, so an
    // inverted pair of mixed families is skipped too.
    if (to_u128(first, true) > to_u128(last, true)) continue;
    bool first_v4 = is_v4_mapped(first);
    bool last_v4 = is_v4_mapped(last);
    if (first_v4 != last_v4) {
      constexpr std::string_view kFamilies = "Start and end IP addresses must be of the same family";
      kLog.error("Failed to convert range {} - {} to CIDRs for range #{}: {}", address_text(first), address_text(last),
                 i, kFamilies);
      return fail(fmt::format("Error processing IP range #{}: {}", i, kFamilies));
    }
    if (first_v4) {
      // The plain IPv4 form: the last four octets.
      std::copy_n(first.begin() + 12, 4, first.begin());
      std::copy_n(last.begin() + 12, 4, last.begin());
    }
    auto range = expand_ip_range(!first_v4, first, last);
    // Going over a budget refuses the whole list instead of cutting it. Both budgets are checked
    // before this range is added, so `prefixes` stays within them.
    if (prefixes.size() + range.size() > kMrsMaxCidrs) {
      return fail(
          fmt::format("The IP ranges expand to more than {} CIDRs (past range #{} of {})", kMrsMaxCidrs, i, *count));
    }
    std::uint64_t need = 0;
    // The need depends on prefix length alone, so repeated ranges count again even where they
    // would share nodes.
    for (const auto& p : range) need += cidr_node_need(p.prefix);
    if (nodes + need > kCidrNodeBudget) {
      return fail(
          fmt::format("The IP ranges expand to prefixes that ask for more than {} trie nodes (past range #{} of {})",
                      kCidrNodeBudget, i, *count));
    }
    nodes += need;
    prefixes.insert(prefixes.end(), range.begin(), range.end());
  }
  // Built only after the last range has been read, so a fault late in the file costs no trie.
  auto trie = std::make_shared<CidrTrie>();
  for (const auto& p : prefixes) {
    if (!trie->insert(p)) kLog.warn("Failed to insert CIDR {} into CidrTrie", p.to_string());
  }
  kLog.debug("Successfully parsed and inserted {} CIDRs from {} ranges.", prefixes.size(), *count);
  return MrsContent(std::move(trie));
}

}  // namespace

std::vector<session::IpNetwork> expand_ip_range(bool v6, const std::array<std::uint8_t, 16>& first,
                                                const std::array<std::uint8_t, 16>& last) {
  const std::uint32_t width = v6 ? 128 : 32;
  const U128 max = v6 ? ~U128{0} : U128{0xffffffffu};
  U128 s = to_u128(first, v6);
  const U128 end = to_u128(last, v6);
  std::vector<session::IpNetwork> out;
  if (s > end) return out;
  while (true) {
    U128 span = end - s + 1;  // 0 when the range is the whole IPv6 space
    // A span of 0 must be caught here, since floor_log2 cannot take it.
    std::uint32_t size_bits = (span == 0 || (!v6 && span == (U128{1} << 32))) ? width : floor_log2(span);
    std::uint32_t b = std::min(trailing_zeros(s, width), size_bits);
    out.push_back(to_network(s, v6, width - b));
    // The block is the whole space. Leaving now also avoids a shift by 128 below, which is
    // undefined for a 128-bit type.
    if (b == width) break;
    U128 step = U128{1} << b;
    // For IPv6 the sum would wrap to 0, which is not past `end`, and the loop would start over
    // from ::.
    if (s > max - step) break;  // past the top of the space
    s += step;
    if (s > end) break;
  }
  return out;
}

std::expected<MrsContent, std::string> read_mrs_rule_set(std::span<const std::uint8_t> data, RuleSetBehavior behavior,
                                                         std::string_view name) {
  if (behavior == RuleSetBehavior::Classical) {
    return fail(fmt::format("MRS format is not supported for classical behavior in rule provider {}", name));
  }
  // The size test comes first so that the comparison never reads past the end of short input.
  if (data.size() < kZstdMagic.size() || !std::equal(kZstdMagic.begin(), kZstdMagic.end(), data.begin())) {
    return fail(fmt::format("Not a Zstandard frame of the current format (it begins with [{:02x}])",
                            fmt::join(data.first(std::min<std::size_t>(4, data.size())), ", ")));
  }
  ZstdStream stream(data);
  if (auto r = stream.open(); !r) return Error(r.error());
  Reader in(stream);

  std::array<std::uint8_t, 4> magic{};
  if (auto r = in.exact(magic.data(), magic.size(), "Failed to read MRS magic bytes"); !r) return Error(r.error());
  if (magic != kMrsMagic) {
    return fail(fmt::format("Invalid MRS magic bytes. Expected {} but got {}", byte_list(kMrsMagic), byte_list(magic)));
  }
  auto behavior_byte = in.byte("Failed to read MRS behavior byte");
  if (!behavior_byte) return Error(behavior_byte.error());
  // Must come before the cast: only 0 (Domain) and 1 (Ipcidr) may become a behaviour here.
  if (*behavior_byte > 1) return fail(fmt::format("Invalid MRS behavior byte: {}", *behavior_byte));
  auto in_file = static_cast<RuleSetBehavior>(*behavior_byte);
  if (in_file != behavior) {
    return fail(fmt::format("MRS behavior mismatch: file contains {} but expected {}", behavior_debug_name(in_file),
                            behavior_debug_name(behavior)));
  }
  auto rule_count = in.i64("Failed to read MRS rule count");
  if (!rule_count) return Error(rule_count.error());
  // Apart from this test the count is only logged. It is not compared with the content.
  if (*rule_count < 0) return fail(fmt::format("Invalid MRS rule count: {}", *rule_count));
  kLog.debug("MRS rule count: {}", *rule_count);
  auto extra = in.i64("Failed to read MRS extra length");
  if (!extra) return Error(extra.error());
  // With no extra bytes allowed, the payload starts right after this field, 21 bytes into the
  // stream.
  if (*extra != 0) return fail(fmt::format("Invalid MRS extra length for v1: expected 0, got {}", *extra));

  // Nothing is read after the payload, so trailing bytes go unnoticed.
  return in_file == RuleSetBehavior::Domain ? read_domain_set(in) : read_ip_ranges(in);
}

}  // namespace vexo::engine::ruleset
