/*
 * Reads the facts at the head of a stored rule list and, for text, the rules beneath them.
 * read_rule_set_header looks at the first four bytes: the zstd magic sends the stream through
 * check_mrs_header, which takes just 21 bytes of output, and anything else is read as one text
 * line for parse_header_line. read_rule_set_rules goes on with the same stream, so it relies on
 * the header reader stopping right after the header's LF. The stored-file readers answer nullopt
 * on failure, while check_mrs_header gives its reason as a string.
 */
#include "core/rule_set/rule_set.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <zstd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::rule_set {
namespace {

// Four bytes of magic and version, one of behaviour, then two big-endian 64-bit numbers: 4 + 1 + 8
// + 8 = 21.
constexpr std::size_t kMrsHeaderSize = 21;
// A header line, its LF included, is at most this long.
constexpr std::size_t kMaxHeaderLine = 256;

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::int64_t read_i64_be(const std::uint8_t* p) {
  // The cast keeps the bit pattern, so eight 0xff bytes read as -1 and the sign test on the count
  // can refuse them.
  return static_cast<std::int64_t>(encoding::load_be<std::uint64_t>(p));
}

// Decimal as it prints: no sign, no leading zero, no blanks.
std::optional<std::uint64_t> read_count(std::string_view text) {
  // A lone "0" passes and "01" does not, so each number has one spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports 18446744073709551616 as out of range; for "1x" it stops after the 1, which
  // the end check catches.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Fields may come in any order, and a key=value pair with an unknown key is skipped. A known key
// given twice, a word without '=' or a missing field refuses the whole line.
std::optional<RuleSetHeader> parse_header_line(std::string_view line) {
  if (!line.starts_with(kTextHeaderPrefix) || !encoding::is_valid_utf8(line)) return std::nullopt;
  std::string_view rest = line.substr(kTextHeaderPrefix.size());
  std::optional<RuleSetBehavior> behavior;
  std::optional<std::uint64_t> rules;
  std::optional<std::uint64_t> dropped;
  while (true) {
    while (std::size_t n = encoding::white_space_length(rest)) rest.remove_prefix(n);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && encoding::white_space_length(rest.substr(end)) == 0) {
      const auto ch = encoding::decode_utf8(rest, end);
      // A decoded length of 0 still moves on by one byte, or this loop would not end.
      end += ch.length == 0 ? 1 : ch.length;
    }
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (key == "behavior") {
      if (behavior) return std::nullopt;
      behavior = behavior_from_name(value);
      if (!behavior) return std::nullopt;
    } else if (key == "rules" || key == "dropped") {
      // slot refers to the outer variable, so the duplicate check sees what an earlier field
      // stored.
      auto& slot = key == "rules" ? rules : dropped;
      if (slot) return std::nullopt;
      slot = read_count(value);
      if (!slot) return std::nullopt;
    }
  }
  if (!behavior || !rules || !dropped || *rules == 0) return std::nullopt;
  return RuleSetHeader{*rules, *dropped, *behavior, RuleSetFormat::Text};
}

bool starts_with_zstd_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, std::begin(kZstdMagic));
}

}  // namespace

std::string_view behavior_name(RuleSetBehavior behavior) {
  switch (behavior) {
    case RuleSetBehavior::Domain:
      return "domain";
    case RuleSetBehavior::Ipcidr:
      return "ipcidr";
    case RuleSetBehavior::Classical:
      return "classical";
  }
  // Reached just by a value outside the enum, such as one made by a cast.
  return "domain";
}

std::optional<RuleSetBehavior> behavior_from_name(std::string_view name) {
  if (name == "domain") return RuleSetBehavior::Domain;
  if (name == "ipcidr") return RuleSetBehavior::Ipcidr;
  if (name == "classical") return RuleSetBehavior::Classical;
  return std::nullopt;
}

std::string_view format_name(RuleSetFormat format) { return format == RuleSetFormat::Mrs ? "mrs" : "text"; }

std::expected<MrsHeader, std::string> check_mrs_header(const ByteReader& read) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(std::string("zstd: out of memory"));
  // The decoder refuses a frame that needs a window above 2^25 bytes (32 MiB), which bounds its
  // memory.
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMrsWindowLog);
  std::array<std::uint8_t, kMrsHeaderSize> header{};
  ZSTD_outBuffer out{header.data(), header.size(), 0};
  std::array<std::uint8_t, 4096> chunk{};
  ZSTD_inBuffer in{chunk.data(), 0, 0};
  bool input_done = false;
  while (out.pos < out.size) {
    // After a read of 0 the reader is not called again, but the decoder still is, since it may
    // hold output it has not handed over.
    if (in.pos == in.size && !input_done) {
      in.size = read(chunk);
      in.pos = 0;
      if (in.size == 0) input_done = true;
    }
    const std::size_t before_out = out.pos;
    const std::size_t before_in = in.pos;
    const std::size_t r = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
    // No input left and no progress: the data ended before the header did.
    if (input_done && out.pos == before_out && in.pos == before_in) {
      return std::unexpected(std::string("the stream ends inside the MRS header"));
    }
  }
  if (header[0] != 'M' || header[1] != 'R' || header[2] != 'S' || header[3] != 1) {
    return std::unexpected(std::string("not an MRS v1 stream"));
  }
  // 0 maps to Domain and 1 to Ipcidr; 2 is refused, so Classical cannot come from an MRS stream.
  if (header[4] > 1) return std::unexpected(fmt::format("unknown MRS behaviour {}", header[4]));
  const std::int64_t count = read_i64_be(header.data() + 5);
  const std::int64_t extra = read_i64_be(header.data() + 13);
  // A count of 0 passes here; read_rule_set_header is the one that refuses it.
  if (count < 0 || extra != 0) return std::unexpected(fmt::format("bad MRS header (count {}, extra {})", count, extra));
  return MrsHeader{header[4] == 0 ? RuleSetBehavior::Domain : RuleSetBehavior::Ipcidr, count};
}

std::expected<MrsHeader, std::string> check_mrs_header(std::span<const std::uint8_t> compressed) {
  std::size_t at = 0;
  return check_mrs_header([&](std::span<std::uint8_t> buf) {
    // Once at reaches the end, n is 0, which is how a ByteReader reports the end of the data.
    const std::size_t n = std::min(buf.size(), compressed.size() - at);
    std::copy_n(compressed.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
    at += n;
    return n;
  });
}

std::optional<RuleSetHeader> read_rule_set_header(std::istream& in) {
  std::array<std::uint8_t, 4> first{};
  in.read(reinterpret_cast<char*>(first.data()), first.size());
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file of under four bytes sets eof and fail but not bad, so it goes on to the text branch
  // with a smaller got.
  if (in.bad()) return std::nullopt;
  if (got == 4 && starts_with_zstd_magic(first)) {
    std::uint64_t left = kMaxMrsInput;
    bool first_given = false;
    bool failed = false;
    auto header = check_mrs_header([&](std::span<std::uint8_t> buf) -> std::size_t {
      // The four magic bytes are already taken from the stream, so they go to the decoder first
      // and count towards the input cap.
      if (!first_given) {
        first_given = true;
        std::copy(first.begin(), first.end(), buf.begin());
        left -= 4;
        return 4;
      }
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left));
      // Reaching the cap looks like the end of the data to the decoder.
      if (want == 0) return 0;
      in.read(reinterpret_cast<char*>(buf.data()), want);
      if (in.bad()) failed = true;
      const auto n = static_cast<std::size_t>(in.gcount());
      left -= n;
      return failed ? 0 : n;
    });
    // failed is tested as well, because the decoder could still fill the header from input it got
    // before the read error.
    if (!header || failed || header->count == 0) return std::nullopt;
    return RuleSetHeader{static_cast<std::uint64_t>(header->count), 0, header->behavior, RuleSetFormat::Mrs};
  }
  // A text file: the bytes read so far begin its first line.
  std::string line(reinterpret_cast<const char*>(first.data()), got);
  if (auto lf = line.find('\n'); lf != std::string::npos)
    return parse_header_line(std::string_view(line).substr(0, lf));
  if (got < 4) return std::nullopt;
  in.clear();
  char c = 0;
  // With 255 bytes held, one more read is allowed and it must give the LF; any other byte makes
  // 256 and ends the loop. The LF is consumed, so the stream then stands at the first rule.
  while (line.size() < kMaxHeaderLine && in.get(c)) {
    if (c == '\n') return parse_header_line(line);
    line.push_back(c);
  }
  return std::nullopt;
}

std::optional<RuleSetHeader> read_rule_set_header_at(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return read_rule_set_header(in);
}

std::optional<StoredRules> read_rule_set_rules(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto header = read_rule_set_header(in);
  if (!header) return std::nullopt;
  StoredRules out;
  out.format = header->format;
  out.behavior = header->behavior;
  if (header->format == RuleSetFormat::Mrs) return out;
  std::string line;
  while (std::getline(in, line)) {
    // getline stops at the end of the data too: a last line needs its LF.
    if (in.eof()) return std::nullopt;
    const std::string_view rule = encoding::trim_white_space(line);
    if (rule.empty() || rule.starts_with('#') || rule.starts_with("//")) continue;
    // Stops at the first rule beyond the announced count instead of collecting the rest of the
    // file.
    if (out.rules.size() == header->rules) return std::nullopt;
    out.rules.emplace_back(rule);
  }
  // A read error ends the getline loop just as the end of the file does; bad() tells them apart.
  if (in.bad() || out.rules.size() != header->rules) return std::nullopt;
  return out;
}

std::string cache_slot_name(std::string_view url) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest.data());
  // Eight bytes make 16 hex digits, 19 characters with the prefix. The address is hashed as given,
  // so a change of letter case gives another name.
  return "rs-" + encoding::hex_encode(digest.data(), 8);
}

}  // namespace vexo::rule_set
