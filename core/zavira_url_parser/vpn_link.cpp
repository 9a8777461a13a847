/*
 * Unwraps a link into the configuration text it carries and builds a proxy or a display name from
 * that text. The decoded payload is first tried as a length field with a zlib stream; when that
 * does not fit, the same bytes are judged as plain text. Mapping, configuration and name all start
 * from parse_vpn_link, so they refuse the same links at that step.
 */
#include "core/zavira_url_parser/vpn_link.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding/base64.hpp"
#include "core/awg_params/awg_params.hpp"
#include "core/config/wg_proxy.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/records/text_filters.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

using records::WgError;

constexpr std::string_view kScheme = "vpn://";

std::optional<std::string> compressed_text(std::string_view payload) {
  // At least one byte of stream must follow the four bytes of length.
  if (payload.size() <= 4) return std::nullopt;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended. The bytes 00 00
  // 01 2C give 300.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])); };
  const std::uint32_t declared = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Also sorts out plain text: any non-zero first byte makes the number at least 16777216, far
  // above the limit.
  if (declared < 1 || declared > kMaxVpnConfigBytes) return std::nullopt;
  return inflate_config_text(payload.substr(4), declared);
}

}  // namespace

std::optional<std::string> inflate_config_text(std::string_view stream, std::size_t declared, std::size_t* produced) {
  // Output is made in small pieces, so neither a false length field nor a
  // stream that inflates without end costs more than the declared length.
  if (produced != nullptr) *produced = 0;
  if (declared > kMaxVpnConfigBytes) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // The cast only suits zlib's non-const pointer; inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(stream.size(), UINT32_MAX));
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  // Uses `<=` because a stream with all its output made may need one more call to reach its end
  // mark. A truncated stream leaves the loop when inflate can make no progress and returns an
  // error code.
  while (rc == Z_OK && out.size() <= declared) {
    // Leaves room for one byte beyond the declared length, which is how an overrun shows. With
    // 1000 declared the first piece holds at most 1001 bytes, and a size of 1001 ends the loop.
    const std::size_t room = std::min(chunk.size(), declared + 1 - out.size());
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), room - z.avail_out);
  }
  inflateEnd(&z);
  if (produced != nullptr) *produced = out.size();
  if (rc != Z_STREAM_END || out.size() != declared || !encoding::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::expected<std::string, WgError> parse_vpn_link(std::string_view link) {
  const std::string_view text = encoding::trim_white_space(link);
  if (!text.starts_with(kScheme)) return std::unexpected(link_refusal("vpn: missing vpn:// scheme"));
  auto payload = encoding::lenient_base64_decode(encoding::trim_white_space(text.substr(kScheme.size())));
  if (!payload) return std::unexpected(link_refusal("vpn: payload is not valid base64"));
  if (auto inflated = compressed_text(*payload)) return std::move(*inflated);
  if (!encoding::is_valid_utf8(*payload)) {
    return std::unexpected(link_refusal("vpn: payload is neither UTF-8 text nor a zlib stream"));
  }
  // An empty payload ends up here: it decodes and is valid UTF-8, but holds no "[".
  if (payload->find('[') == std::string::npos) {
    return std::unexpected(link_refusal("vpn: payload carries no config section header"));
  }
  return std::move(*payload);
}

std::expected<engine::schema::YamlValue, WgError> vpn_link_mapping(std::string_view link) {
  auto text = parse_vpn_link(link);
  if (!text) return std::unexpected(std::move(text.error()));
  auto conf = wg_conf_parser::parse_wg_conf_text(*text);
  if (!conf) return std::unexpected(std::move(conf.error()));
  // The same text is read a second time for the AmneziaWG keys, so a WireGuard fault is reported
  // first.
  auto awg = awg_params::parse_awg_params(*text);
  if (!awg) return std::unexpected(std::move(awg.error()));
  return config::wg_proxy_from_config(*conf, *awg);
}

std::expected<std::string, WgError> parse_config_text(std::string_view link) {
  return single_proxy_config(vpn_link_mapping(link));
}

std::optional<std::string> vpn_link_name(std::string_view link) {
  auto text = parse_vpn_link(link);
  if (!text) return std::nullopt;
  std::optional<std::string> candidate;
  for (std::string_view raw : records::cut_lines(*text)) {
    const std::string_view line = encoding::trim_white_space(raw);
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      const std::string_view rest = encoding::trim_white_space(line.substr(1));
      // A bare "#" clears an earlier comment instead of keeping it.
      candidate = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
      continue;
    }
    if (encoding::ascii_iequals(line, "[peer]")) {
      if (candidate) return candidate;
      break;
    }
    // Any other line parts the comment from the peer header; blank lines do not.
    candidate.reset();
  }
  // The full reading is only the fallback, so a name found in a comment does not depend on the
  // rest of the text being valid.
  auto conf = wg_conf_parser::parse_wg_conf_text(*text);
  if (!conf || conf->endpoint.empty()) return std::nullopt;
  return std::move(conf->endpoint);
}

}  // namespace vexo::core::zavira_url_parser
