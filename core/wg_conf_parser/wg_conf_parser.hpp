#pragma once
// WireGuard configuration texts (the ".conf" format: "[Interface]" and one
// or more "[Peer]" sections) read into the values the rest of the core
// needs. The line rules are shared with the AmneziaWG pass over the same
// text (core/awg_params), so both report the same line numbers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/wg_error.hpp"

namespace vexo::core::wg_conf_parser {

inline constexpr std::string_view kLogTarget = "vexo_wg_core::wg_conf_parser";

// One configuration text; fields in the order the bridge carries them. The
// keys stay the base64 text the user wrote (checked, never re-encoded);
// Address, Endpoint, AllowedIPs and DNS are plain texts checked before a
// connection, not here.
struct WgConfInfo {
  std::string private_key{};
  std::string public_key{};
  std::optional<std::string> preshared_key{};
  std::string endpoint{};
  std::optional<std::uint16_t> persistent_keepalive{};  // "off" gives 0
  std::vector<std::string> allowed_ips{};
  std::optional<std::string> address{};  // first entry of Address only
  std::optional<std::uint16_t> mtu{};
  std::vector<std::string> dns{};

  bool operator==(const WgConfInfo&) const = default;
};

// Reads a whole text. Faults are InvalidConf with the 1-based line (0 for a
// fault of the whole text); the first fault ends the parse. Extra [Peer]
// sections are checked, then dropped with one warning.
std::expected<WgConfInfo, records::WgError> parse_wg_conf_text(std::string_view text);

// A key value must be standard base64 (canonical padding) of 32 bytes:
// "invalid base64 in LABEL" or "LABEL must decode to 32 bytes, got N" at
// `line`. The reason never carries the key text.
std::expected<void, records::WgError> check_wg_key(std::string_view value, std::uint64_t line, std::string_view label);

// ---------------------------------------------------------------- lines

// One line of a configuration text with its comment ("#" or ";" to the end)
// dropped and white space trimmed; never empty.
struct ConfLine {
  std::uint64_t number = 0;  // 1-based, blank and comment lines counted
  std::string_view text;
};

// Walks the lines of a text (split at "\n", a "\r" before it dropped),
// skipping those that are empty after the comment is cut.
class ConfLineReader {
 public:
  explicit ConfLineReader(std::string_view text) : rest_(text) {}
  std::optional<ConfLine> next();

 private:
  std::string_view rest_;
  std::uint64_t number_ = 0;
  bool done_ = false;
};

// The trimmed text between "[" and "]" when the line is a section header.
std::optional<std::string_view> section_header(std::string_view line);

// "Key = Value" split at the first "=", both sides trimmed; none without "=".
struct KeyValue {
  std::string_view key;
  std::string_view value;
};
std::optional<KeyValue> split_key_value(std::string_view line);

// A user text as it may be quoted in a refusal: every run of 40 or more
// base64 characters (either alphabet, trailing "=" included) becomes
// "<redacted>", so a key typed on a malformed line never reaches an error
// the UI shows or a report carries.
std::string redact_key_runs(std::string_view text);

}  // namespace vexo::core::wg_conf_parser
