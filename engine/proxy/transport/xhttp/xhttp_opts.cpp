#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/uuid.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::transport::xhttp {

using encoding::trim_white_space;

namespace {

constexpr log::Logger kLog("vexo_wg_core::xhttp");

// Ordered, so that of two spellings of one XMUX member the later one in the
// text wins.
using Json = nlohmann::ordered_json;

constexpr schema::RecordOptions kListForm{.sequence_form = true};
constexpr auto kXhttpFields = schema::fields(
    schema::optional("mode", &XhttpOpt::mode, schema::read_text),
    schema::optional("path", &XhttpOpt::path, schema::read_text),
    schema::optional("host", &XhttpOpt::host, schema::read_text),
    schema::optional("x-padding-bytes", &XhttpOpt::x_padding_bytes, schema::read_text),
    schema::optional("extra", &XhttpOpt::extra, schema::read_text));

// In the order of XhttpMode's values.
constexpr std::array<std::string_view, 5> kModeNames = {"auto", "stream-one", "stream-up", "stream-down", "packet-up"};

constexpr std::string_view kPaddingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

const RandomSource& or_default(const RandomSource& random) {
  if (random) return random;
  static const RandomSource fallback = h2_pool::make_random_source();
  return fallback;
}

std::expected<std::uint32_t, std::string> read_u32(std::string_view text) {
  auto n = schema::parse_decimal_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(std::move(n.error().message));
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::int64_t, std::string> read_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::uint64_t max = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + (negative ? 1 : 0);
  auto n = schema::parse_decimal_unsigned(negative ? text.substr(1) : text, max);
  if (!n) return std::unexpected(std::move(n.error().message));
  return static_cast<std::int64_t>(negative ? 0 - *n : *n);
}

// Never throws: the members of a parsed text are valid UTF-8, and anything
// else is shown with replacement characters.
std::string shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A number without a fraction, saturated to the signed 64-bit range.
std::expected<std::int64_t, std::string> whole_number(const Json& value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const double d = value.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d)) {
    return std::unexpected(fmt::format("{} is not a whole number", shown(value)));
  }
  if (d >= 0x1p63) return kMax;
  if (d <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::uint32_t clamp_u32(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// "from-to" split at the first "-", or one number; empty is 0-0.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> range_text(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
  const std::size_t dash = text.find('-');
  const std::string_view from = trim_white_space(text.substr(0, dash));
  const std::string_view to = dash == std::string_view::npos ? from : trim_white_space(text.substr(dash + 1));
  auto low = read_i64(from);
  if (!low) return std::unexpected(fmt::format("{} is not a number: {}", shown(Json(text)), low.error()));
  auto high = read_i64(to);
  if (!high) return std::unexpected(fmt::format("{} is not a number: {}", shown(Json(text)), high.error()));
  return std::pair{*low, *high};
}

std::expected<UintRange, std::string> read_range(const Json& value) {
  std::pair<std::int64_t, std::int64_t> ends{0, 0};
  if (value.is_number()) {
    auto n = whole_number(value);
    if (!n) return std::unexpected(std::move(n.error()));
    ends = {*n, *n};
  } else if (value.is_string()) {
    auto r = range_text(value.get_ref<const std::string&>());
    if (!r) return std::unexpected(std::move(r.error()));
    ends = *r;
  } else if (!value.is_null()) {
    return std::unexpected(fmt::format("expected a number or a \"from-to\" string, got {}", shown(value)));
  }
  const auto [low, high] = std::minmax(ends.first, ends.second);
  return UintRange{clamp_u32(low), clamp_u32(high)};
}

constexpr std::array<std::pair<std::string_view, UintRange XmuxSettings::*>, 5> kXmuxRanges = {{
    {"maxconcurrency", &XmuxSettings::max_concurrency},
    {"maxconnections", &XmuxSettings::max_connections},
    {"cmaxreusetimes", &XmuxSettings::c_max_reuse_times},
    {"hmaxrequesttimes", &XmuxSettings::h_max_request_times},
    {"hmaxreusablesecs", &XmuxSettings::h_max_reusable_secs},
}};

constexpr XmuxSettings kNoXmux{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0};

std::expected<XmuxSettings, std::string> read_xmux(const Json& xmux) {
  XmuxSettings out = kNoXmux;
  for (const auto& [name, value] : xmux.items()) {
    const std::string key = encoding::ascii_lower(name);
    if (key == "hkeepaliveperiod") {
      if (value.is_null()) {
        out.h_keep_alive_period = 0;
        continue;
      }
      if (!value.is_number()) {
        return std::unexpected(fmt::format("xmux.{}: expected a number, got {}", name, shown(value)));
      }
      auto n = whole_number(value);
      if (!n) return std::unexpected(fmt::format("xmux.{}: {}", name, n.error()));
      out.h_keep_alive_period = *n;
      continue;
    }
    const auto field = std::ranges::find(kXmuxRanges, key, [](const auto& entry) { return entry.first; });
    if (field == kXmuxRanges.end()) continue;
    auto range = read_range(value);
    if (!range) return std::unexpected(fmt::format("xmux.{}: {}", name, range.error()));
    out.*(field->second) = *range;
  }
  if (out == kNoXmux) return XmuxSettings{};
  return out;
}

// Refuses what nlohmann should not be given: too long a text, or one nested
// too deep (brackets inside strings do not count).
std::optional<std::string> extra_shape_problem(std::string_view text) {
  if (text.size() > kMaxExtraBytes) return fmt::format("longer than {} bytes", kMaxExtraBytes);
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxExtraDepth) return fmt::format("nested deeper than {} levels", kMaxExtraDepth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// One picked number of a budget range can only be 1.
bool only_one(UintRange range) {
  const std::uint32_t low = std::min(range.from, range.to);
  const std::uint32_t high = std::max(range.from, range.to);
  return low == 1 && high - low < 2;
}

}  // namespace

schema::ReadResult<XhttpOpt> read_xhttp_opt(const schema::YamlValue& value) {
  return schema::read_record(value, "xhttp-opts", kXhttpFields, kListForm);
}

std::string_view xhttp_mode_name(XhttpMode mode) { return kModeNames.at(static_cast<std::size_t>(mode)); }

std::optional<XhttpMode> parse_xhttp_mode(std::string_view text) {
  const auto at = std::ranges::find(kModeNames, text);
  if (at == kModeNames.end()) return std::nullopt;
  return static_cast<XhttpMode>(at - kModeNames.begin());
}

std::expected<PaddingRange, std::string> parse_x_padding_bytes(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.empty()) return std::unexpected(std::string("x_padding_bytes is empty"));
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto n = read_u32(text);
    if (!n) return std::unexpected(fmt::format("invalid x_padding_bytes: {}", n.error()));
    return PaddingRange{*n, *n};
  }
  auto low = read_u32(trim_white_space(text.substr(0, dash)));
  if (!low) return std::unexpected(fmt::format("invalid x_padding_bytes lower: {}", low.error()));
  auto high = read_u32(trim_white_space(text.substr(dash + 1)));
  if (!high) return std::unexpected(fmt::format("invalid x_padding_bytes upper: {}", high.error()));
  if (*low > *high) return std::unexpected(fmt::format("x_padding_bytes lower {} > upper {}", *low, *high));
  return PaddingRange{*low, *high};
}

std::string xhttp_padding(PaddingRange range, std::uint64_t sent, const RandomSource& random) {
  if (range.high == 0) return {};
  const std::uint32_t high = std::min(range.high, kMaxPadding);
  const std::uint32_t low = std::min(range.low, high);
  const std::uint32_t mid = low + (high - low) / 2;
  const auto [from, to] = sent < kPaddingHalfSwitch ? std::pair{mid, high} : std::pair{low, mid};
  const RandomSource& draw = or_default(random);
  std::string out(h2_pool::random_below(draw, from, std::uint64_t{to} + 1), '\0');
  for (char& c : out) c = kPaddingAlphabet[h2_pool::random_below(draw, 0, kPaddingAlphabet.size())];
  return out;
}

std::string with_padding(std::string uri, std::string_view padding) {
  if (padding.empty()) return uri;
  uri += uri.find('?') == std::string::npos ? '?' : '&';
  uri += "x_padding=";
  uri += padding;
  return uri;
}

std::string new_session_id(const RandomSource& random) {
  const RandomSource& draw = or_default(random);
  encoding::Uuid id;
  encoding::store_be(id.bytes.data(), draw());
  encoding::store_be(id.bytes.data() + 8, draw());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id.to_string();
}

std::string stream_one_path(std::string_view path) {
  std::string out(path);
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string packet_up_session_path(std::string_view path, std::string_view session_id) {
  std::string out(path);
  // A request path starts with "/": without it no request could be sent.
  if (!out.starts_with('/')) out.insert(out.begin(), '/');
  if (!out.ends_with('/')) out += '/';
  out += session_id;
  return out;
}

std::string packet_up_upload_path(std::string_view session_path, std::uint64_t seq) {
  return fmt::format("{}/{}", session_path, seq);
}

std::expected<XmuxSettings, std::string> xhttp_xmux_limits(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.empty()) return XmuxSettings{};
  if (auto problem = extra_shape_problem(text)) return std::unexpected("invalid extra json: " + *problem);
  Json extra;
  try {
    extra = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("invalid extra json: {}", e.what()));
  }
  if (!extra.is_object()) {
    return std::unexpected(fmt::format("invalid extra json: expected an object, got {}", extra.type_name()));
  }
  // Of the other members ("xPaddingBytes", "noGRPCHeader", "noSSEHeader",
  // "scMaxBufferedPosts", "scMaxEachPostBytes", "scStreamUpServerSecs",
  // "downloadSettings") the client side has no use.
  const auto xmux = extra.find("xmux");
  if (xmux == extra.end() || xmux->is_null()) return XmuxSettings{};
  if (!xmux->is_object()) return std::unexpected(fmt::format("xmux must be an object, got {}", shown(*xmux)));
  return read_xmux(*xmux);
}

XmuxSettings xmux_or_defaults(std::string_view extra) {
  auto xmux = xhttp_xmux_limits(extra);
  if (xmux) return *xmux;
  kLog.warn("xhttp: {}; using xray's default XMUX", xmux.error());
  return XmuxSettings{};
}

std::shared_ptr<h2_pool::H2Pool> make_xhttp_pool(XhttpMode mode, const XmuxSettings& xmux, XhttpPoolSources sources) {
  if (mode == XhttpMode::PacketUp) return nullptr;
  if (only_one(xmux.c_max_reuse_times) || only_one(xmux.h_max_request_times)) return nullptr;
  const RandomSource& random = or_default(sources.random);
  h2_pool::XhttpPoolLimits limits{.keepalive_period_secs = xmux.h_keep_alive_period,
                                  .max_concurrency = h2_pool::pick_in_range(xmux.max_concurrency, random),
                                  .max_connections = h2_pool::pick_in_range(xmux.max_connections, random),
                                  .reuse_times = xmux.c_max_reuse_times,
                                  .request_times = xmux.h_max_request_times,
                                  .reusable_secs = xmux.h_max_reusable_secs};
  if (limits.max_concurrency != 0 && limits.max_connections != 0) {
    kLog.warn(
        "xhttp xmux: maxConnections cannot be specified together with maxConcurrency (xray refuses the config); "
        "using maxConcurrency {}",
        limits.max_concurrency);
    limits.max_connections = 0;
  }
  return h2_pool::H2Pool::create(
      h2_pool::next_pool_label(h2_pool::PoolKind::Xhttp), h2_pool::H2PoolConfig::xhttp(limits),
      h2::ClientSettings::xhttp(),
      {.clock = std::move(sources.clock), .random = std::move(sources.random), .handshake = h2::client_handshake});
}

std::expected<XhttpOptions, std::string> build_xhttp_options(const XhttpOpt& opt, XhttpPoolSources sources) {
  XhttpOptions out;
  // An empty mode is an unset one, as links and subscriptions write it.
  if (opt.mode && !opt.mode->empty()) {
    auto mode = parse_xhttp_mode(*opt.mode);
    if (!mode) {
      return std::unexpected(fmt::format(
          "xhttp mode `{}` is not recognised; expected one of: auto, stream-one, stream-up, stream-down, packet-up",
          *opt.mode));
    }
    out.mode = *mode;
  }
  if (opt.path) out.path = *opt.path;
  if (opt.host && !opt.host->empty()) out.host = *opt.host;
  if (opt.x_padding_bytes) {
    auto padding = parse_x_padding_bytes(*opt.x_padding_bytes);
    if (!padding) return std::unexpected("xhttp x_padding_bytes: " + padding.error());
    out.padding = *padding;
  }
  if (opt.extra) {
    const std::string_view extra = trim_white_space(*opt.extra);
    if (!extra.empty()) out.extra = std::string(extra);
  }
  out.pool = make_xhttp_pool(out.mode, xmux_or_defaults(out.extra.value_or("")), sources);
  out.random = std::move(sources.random);
  return out;
}

}  // namespace vexo::engine::proxy::transport::xhttp
