#pragma once
// Stored rule lists: the behaviour and format of a list, the facts its
// stored file opens with, and the check of a compressed (MRS v1) stream's
// header. Files are read only as far as their header; the set data of an
// MRS stream is the engine's rule providers' to read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::rule_set {

enum class RuleSetBehavior : std::uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };
enum class RuleSetFormat : std::uint8_t { Mrs, Text };

// "domain", "ipcidr", "classical"; "mrs", "text".
std::string_view behavior_name(RuleSetBehavior behavior);
std::optional<RuleSetBehavior> behavior_from_name(std::string_view name);
std::string_view format_name(RuleSetFormat format);

// The first bytes of a zstd frame, which every MRS file is.
inline constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The header of a stored text list, with its trailing space.
inline constexpr std::string_view kTextHeaderPrefix = "# vexo-rule-set v1 ";
// The most compressed input the header check reads, and the decoder window.
inline constexpr std::uint64_t kMaxMrsInput = 8ull * 1024 * 1024;
inline constexpr int kMrsWindowLog = 25;

struct MrsHeader {
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::int64_t count = 0;
};

// Pulls compressed bytes into the buffer; 0 at the end.
using ByteReader = std::function<std::size_t(std::span<std::uint8_t>)>;

// Decompresses the first 21 bytes and checks them. Errors: "not an MRS v1
// stream", "unknown MRS behaviour {byte}", "bad MRS header (count {count},
// extra {extra})", "the stream ends inside the MRS header", or the zstd
// decoder's own text.
std::expected<MrsHeader, std::string> check_mrs_header(std::span<const std::uint8_t> compressed);
std::expected<MrsHeader, std::string> check_mrs_header(const ByteReader& read);

// The facts of a stored file.
struct RuleSetHeader {
  std::uint64_t rules = 0;
  std::uint64_t dropped = 0;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  RuleSetFormat format = RuleSetFormat::Text;
  bool operator==(const RuleSetHeader&) const = default;
};

// From the start of a stored file; none for anything that is not one, for
// no reason given.
std::optional<RuleSetHeader> read_rule_set_header(std::istream& in);
std::optional<RuleSetHeader> read_rule_set_header_at(const std::filesystem::path& path);

// The rules of a stored text file in file order, or no rules for an MRS
// stream; none when the file does not hold exactly what its header says.
struct StoredRules {
  std::vector<std::string> rules;
  RuleSetFormat format = RuleSetFormat::Text;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
};
std::optional<StoredRules> read_rule_set_rules(const std::filesystem::path& path);

// "rs-" and the first 8 bytes of the SHA-256 of the address, in hex: the
// provider name of a source and, without "rs-", its slot's key.
std::string cache_slot_name(std::string_view url);

}  // namespace vexo::rule_set
