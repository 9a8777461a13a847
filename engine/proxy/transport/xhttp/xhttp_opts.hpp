#pragma once
// The "xhttp-opts" record of the stream outbounds, its reader, and what the
// XHTTP layer is built from: the mode, the "x-padding-bytes" range, the
// padding text, session ids and paths, and the XMUX limits read from the
// "extra" JSON text that configure the layer's connection pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/transport/h2_pool/pool_clock.hpp"
#include "engine/proxy/transport/h2_pool/pool_config.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::engine::proxy::transport::h2_pool {
class H2Pool;
}

namespace vexo::engine::proxy::transport::xhttp {

using h2_pool::RandomSource;
using h2_pool::UintRange;

// "xhttp-opts"; plain data, checked when the layer is built.
struct XhttpOpt {
  std::optional<std::string> mode;
  std::optional<std::string> path;
  std::optional<std::string> host;
  std::optional<std::string> x_padding_bytes;
  std::optional<std::string> extra;

  bool operator==(const XhttpOpt&) const = default;
};

// From a mapping, or from a list of all five values in field order (null
// for an unset one).
schema::ReadResult<XhttpOpt> read_xhttp_opt(const schema::YamlValue& value);

enum class XhttpMode : std::uint8_t { Auto = 0, StreamOne = 1, StreamUp = 2, StreamDown = 3, PacketUp = 4 };

// "auto", "stream-one", "stream-up", "stream-down", "packet-up".
std::string_view xhttp_mode_name(XhttpMode mode);
std::optional<XhttpMode> parse_xhttp_mode(std::string_view text);

// A padding length range, low <= high.
struct PaddingRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const PaddingRange&) const = default;
};

// Where a mode pads without a configured range.
inline constexpr PaddingRange kDefaultPadding{100, 1000};
// Uploaded bytes after which POST padding comes from the lower half.
inline constexpr std::uint64_t kPaddingHalfSwitch = 1000000;
inline constexpr std::uint32_t kMaxPadding = 65536;

// "x-padding-bytes": "n" or "lo-hi" (white space around each part). Errors:
// "x_padding_bytes is empty", "invalid x_padding_bytes lower: {}", "invalid
// x_padding_bytes upper: {}", "x_padding_bytes lower {} > upper {}",
// "invalid x_padding_bytes: {}".
std::expected<PaddingRange, std::string> parse_x_padding_bytes(std::string_view text);

// The padding text of a request on a session that has uploaded `sent`
// bytes: empty when high is 0; else high capped at 65536, its length drawn
// from the upper half of the range (mid to high) while `sent` is below
// 1,000,000 and from the lower half (low to mid) after, in letters and
// digits.
std::string xhttp_padding(PaddingRange range, std::uint64_t sent, const RandomSource& random);

// `uri` with the padding as the query parameter "x_padding" ("&" before it
// when `uri` holds a "?" already, else "?"); `uri` alone for an empty one.
std::string with_padding(std::string uri, std::string_view padding);

// A random version-4 UUID in its lower-case hyphenated form.
std::string new_session_id(const RandomSource& random);

// The configured path with "/" in front and at the end where missing.
std::string stream_one_path(std::string_view path);
// The path (with "/" in front where missing), then the session id (one
// "/" between them).
std::string packet_up_session_path(std::string_view path, std::string_view session_id);
// The session path, "/", the sequence number.
std::string packet_up_upload_path(std::string_view session_path, std::uint64_t seq);

// The "xmux" member of "extra".
struct XmuxSettings {
  UintRange max_concurrency{0, 0};
  UintRange max_connections{3, 3};
  UintRange c_max_reuse_times{0, 0};
  UintRange h_max_request_times{600, 900};
  UintRange h_max_reusable_secs{1800, 3000};
  std::int64_t h_keep_alive_period = 0;  // seconds

  bool operator==(const XmuxSettings&) const = default;
};

// "extra" texts longer than this, or nested deeper, are not parsed: they
// come from links and subscriptions.
inline constexpr std::size_t kMaxExtraBytes = 64 * 1024;
inline constexpr std::size_t kMaxExtraDepth = 32;

// The XMUX settings of a (trimmed) "extra" text: the defaults when it is
// empty, has no "xmux" or a null one, or when every field read is zero.
// Errors: "invalid extra json: {}" (also for texts over the size or depth
// limit, and for JSON that is no object), "xmux must be an object, got {}",
// "xmux.{}: {}" for a member.
std::expected<XmuxSettings, std::string> xhttp_xmux_limits(std::string_view extra);

// As xhttp_xmux_limits, an error logged as WARN "xhttp: {}; using xray's
// default XMUX" and replaced by the defaults.
XmuxSettings xmux_or_defaults(std::string_view extra);

// The layer's time limits, injectable for tests.
struct XhttpTiming {
  // The keepalive PING of an unpooled connection: each interval drawn from
  // this range (milliseconds, both ends included).
  std::uint64_t ping_min_ms = 15000;
  std::uint64_t ping_max_ms = 45000;
  // How long a packet-up POST waits for its response head.
  std::chrono::milliseconds post_answer_limit{30000};
};

struct XhttpOptions {
  XhttpMode mode = XhttpMode::Auto;
  std::string path = "/";               // as configured
  std::string host = "localhost";       // the request authority
  std::optional<PaddingRange> padding;  // "x-padding-bytes"
  std::optional<std::string> extra;     // trimmed; kept, only "xmux" is used
  // The layer's connection pool ("xhttp pool #{}"); none for packet-up and
  // where the XMUX budgets allow one stream per connection.
  std::shared_ptr<h2_pool::H2Pool> pool;
  XhttpTiming timing;
  RandomSource random;  // the layer's draws; a seeded generator when null

  bool operator==(const XhttpOptions&) const = delete;
};

// What the pool of a layer is made with (its clock and random source; the
// process's defaults when null), for tests.
struct XhttpPoolSources {
  std::shared_ptr<h2_pool::PoolClock> clock;
  RandomSource random;
};

// The pool of a layer in `mode` with `xmux`: none for packet-up, nor when
// pick_in_range of cMaxReuseTimes or hMaxRequestTimes can only give 1;
// else "xhttp pool #{}" with the next number, maxConcurrency and
// maxConnections picked from their ranges (WARN "xhttp xmux:
// maxConnections cannot be specified together with maxConcurrency (xray
// refuses the config); using maxConcurrency {}" when both are non-zero, and
// no connection target then), the XHTTP pool configuration and client
// settings.
std::shared_ptr<h2_pool::H2Pool> make_xhttp_pool(XhttpMode mode, const XmuxSettings& xmux,
                                                 XhttpPoolSources sources = {});

// The layer's options from "xhttp-opts" (nothing given: the default
// record). Errors, as the converters report them: "xhttp mode `{}` is not
// recognised; expected one of: auto, stream-one, stream-up, stream-down,
// packet-up", "xhttp x_padding_bytes: {}". A bad "extra" is no error: the
// WARN of xmux_or_defaults and the default XMUX.
std::expected<XhttpOptions, std::string> build_xhttp_options(const XhttpOpt& opt, XhttpPoolSources sources = {});

}  // namespace vexo::engine::proxy::transport::xhttp
