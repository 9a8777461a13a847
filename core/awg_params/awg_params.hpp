#pragma once
// AmneziaWG values: the extra "[Interface]" keys of a WireGuard
// configuration text and the query parameters of a WireGuard share link,
// read with one set of per-key rules into one record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::awg_params {

using zavira_url_parser::QueryPairs;

// Every field absent until its key is seen. Texts are kept as written
// (trimmed) once they pass their check, so a range such as "100-200"
// reaches the engine proxy unchanged. No cross-field rule applies here.
struct AwgParams {
  std::optional<std::uint32_t> jc{};
  std::optional<std::uint32_t> jmin{};
  std::optional<std::uint32_t> jmax{};
  std::optional<std::uint32_t> s1{};
  std::optional<std::uint32_t> s2{};
  std::optional<std::uint32_t> s3{};
  std::optional<std::uint32_t> s4{};
  std::optional<std::string> h1{};  // number or "lo-hi"
  std::optional<std::string> h2{};
  std::optional<std::string> h3{};
  std::optional<std::string> h4{};
  std::optional<std::string> i1{};  // unchecked
  std::optional<std::string> i2{};
  std::optional<std::string> i3{};
  std::optional<std::string> i4{};
  std::optional<std::string> i5{};
  std::optional<std::string> header_protection_key{};     // base64 of 32 bytes
  std::optional<std::string> content_padding_addition{};  // number or "lo-hi", as are the timers below
  std::optional<std::string> rekey_after_time{};
  std::optional<std::string> rekey_timeout{};
  std::optional<std::string> reject_after_time{};
  std::optional<std::string> keepalive_timeout{};
  std::optional<std::string> max_handshake_attempts{};
  std::optional<bool> random_trailers{};
  std::optional<bool> disable_cookies{};

  // Whether every field is absent.
  bool empty() const;
  bool operator==(const AwgParams&) const = default;
};

// The "[Interface]" keys of a configuration text (same line rules and
// numbers as the WireGuard parse); none when the text has no AmneziaWG key.
std::expected<std::optional<AwgParams>, records::WgError> parse_awg_params(std::string_view text);

// The AmneziaWG parameters of a share link's query; each pair used is taken
// out of `params`. Faults carry line 0; none when no parameter is given.
std::expected<std::optional<AwgParams>, records::WgError> awg_params_from_query(QueryPairs& params);

// Sets the field of `key` (ASCII case ignored, dash-less names such as
// "headerprotectionkey"); keys it does not know are ignored. A fault is
// InvalidConf at `line`.
std::expected<void, records::WgError> set_awg_param(AwgParams& params, std::string_view key, std::string_view value,
                                                    std::uint64_t line);

}  // namespace vexo::core::awg_params
