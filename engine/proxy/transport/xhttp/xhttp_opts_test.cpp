#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <random>
#include <regex>
#include <set>

#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::transport::xhttp {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::yaml;

RandomSource seeded(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return (*engine)(); };
}

RandomSource constant(std::uint64_t value) {
  return [value] { return value; };
}

XhttpOpt opt_with(std::optional<std::string> XhttpOpt::*field, std::optional<std::string> value) {
  XhttpOpt opt;
  opt.*field = std::move(value);
  return opt;
}

// ---------------------------------------------------------------- record

TEST(XhttpOpt, ReadsTheMappingAndTheListOfFive) {
  EXPECT_EQ(read_xhttp_opt(yaml("{}")).value(), XhttpOpt{});
  // Mode names are checked when the layer is built, not here.
  const XhttpOpt full{"no-such-mode", "/x", "h.example", "100-1000", "{}"};
  const char* mapping = "{mode: no-such-mode, path: /x, host: h.example, x-padding-bytes: 100-1000, extra: '{}'}";
  EXPECT_EQ(read_xhttp_opt(yaml(mapping)).value(), full);
  EXPECT_EQ(read_xhttp_opt(yaml("[no-such-mode, /x, h.example, 100-1000, '{}']")).value(), full);
  EXPECT_EQ(read_xhttp_opt(yaml("[null, /x, null, null, null]")).value(), opt_with(&XhttpOpt::path, "/x"));
}

TEST(XhttpOpt, Refusals) {
  const struct {
    const char* text;
    const char* message;  // a part of the reader's message
  } cases[] = {
      {"mode: 1", "mode"},
      {"[auto, /x]", "invalid length 2"},
      {"[auto, /x, h, 1, '{}', more]", "invalid length 6"},
  };
  for (const auto& c : cases) {
    auto r = read_xhttp_opt(yaml(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.text;
  }
}

// ---------------------------------------------------------------- modes

TEST(XhttpModes, NamesReadBack) {
  for (const XhttpMode mode :
       {XhttpMode::Auto, XhttpMode::StreamOne, XhttpMode::StreamUp, XhttpMode::StreamDown, XhttpMode::PacketUp}) {
    EXPECT_EQ(parse_xhttp_mode(xhttp_mode_name(mode)), mode) << xhttp_mode_name(mode);
  }
  EXPECT_EQ(xhttp_mode_name(XhttpMode::StreamDown), "stream-down");
  EXPECT_EQ(parse_xhttp_mode("Auto"), std::nullopt);
  EXPECT_EQ(parse_xhttp_mode(""), std::nullopt);
}

// ---------------------------------------------------------------- padding

TEST(XhttpPadding, ParsesXPaddingBytes) {
  using Result = std::expected<PaddingRange, std::string>;
  const struct {
    const char* text;
    Result want;
  } cases[] = {
      {" 300 ", PaddingRange{300, 300}},
      {"100-1000", PaddingRange{100, 1000}},
      {" 5 - 9 ", PaddingRange{5, 9}},
      {"0", PaddingRange{0, 0}},
      {"4294967295", PaddingRange{4294967295u, 4294967295u}},
      {"", std::unexpected("x_padding_bytes is empty")},
      {" \t ", std::unexpected("x_padding_bytes is empty")},
      {"a", std::unexpected("invalid x_padding_bytes: invalid digit found in string")},
      {"4294967296", std::unexpected("invalid x_padding_bytes: number too large to fit in target type")},
      {"1-b", std::unexpected("invalid x_padding_bytes upper: invalid digit found in string")},
      {"x-1", std::unexpected("invalid x_padding_bytes lower: invalid digit found in string")},
      {"-5", std::unexpected("invalid x_padding_bytes lower: cannot parse integer from empty string")},
      {"1-2-3", std::unexpected("invalid x_padding_bytes upper: invalid digit found in string")},
      {"200-100", std::unexpected("x_padding_bytes lower 200 > upper 100")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_x_padding_bytes(c.text), c.want) << '"' << c.text << '"';
}

TEST(XhttpPadding, LengthsComeFromTheUpperHalfThenTheLowerHalf) {
  const struct {
    PaddingRange range;
    std::uint64_t sent;
    std::size_t low, high;  // both reached
  } cases[] = {
      {kDefaultPadding, 0, 550, 1000},
      {kDefaultPadding, kPaddingHalfSwitch - 1, 550, 1000},
      {kDefaultPadding, kPaddingHalfSwitch, 100, 550},
      {{7, 7}, 0, 7, 7},
      {{7, 7}, 5 * kPaddingHalfSwitch, 7, 7},
      {{0, 3}, 0, 1, 3},
      {{0, 3}, kPaddingHalfSwitch, 0, 1},
      // Over the cap, the range is the cap alone.
      {{70000, 80000}, 0, kMaxPadding, kMaxPadding},
  };
  const RandomSource random = seeded(7);
  for (const auto& c : cases) {
    std::size_t shortest = std::numeric_limits<std::size_t>::max();
    std::size_t longest = 0;
    for (int i = 0; i < 5000 && (shortest != c.low || longest != c.high || i < 10); ++i) {
      const std::size_t n = xhttp_padding(c.range, c.sent, random).size();
      shortest = std::min(shortest, n);
      longest = std::max(longest, n);
    }
    EXPECT_EQ(shortest, c.low) << c.range.low << "-" << c.range.high << " after " << c.sent;
    EXPECT_EQ(longest, c.high) << c.range.low << "-" << c.range.high << " after " << c.sent;
  }
}

TEST(XhttpPadding, CapsTheHighEndAndPadsNothingWithoutOne) {
  const RandomSource random = seeded(3);
  for (int i = 0; i < 20; ++i) {
    const std::size_t early = xhttp_padding({0, 200000}, 0, random).size();
    EXPECT_GE(early, kMaxPadding / 2);
    EXPECT_LE(early, kMaxPadding);
    EXPECT_LE(xhttp_padding({0, 200000}, kPaddingHalfSwitch, random).size(), kMaxPadding / 2);
  }
  EXPECT_EQ(xhttp_padding({0, 0}, 0, random), "");
  EXPECT_EQ(xhttp_padding({5, 0}, 0, random), "");
  EXPECT_EQ(xhttp_padding({0, 0}, 0, nullptr), "");
}

TEST(XhttpPadding, UsesEveryLetterAndDigitAndNothingElse) {
  std::set<char> seen;
  const RandomSource random = seeded(11);
  for (int i = 0; i < 20; ++i) {
    for (const char c : xhttp_padding(kDefaultPadding, 0, random)) seen.insert(c);
  }
  // Without a source the layer's own generator draws.
  for (const char c : xhttp_padding({40, 40}, 0, nullptr)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_TRUE(std::ranges::all_of(seen, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }));
}

TEST(XhttpPadding, GoesIntoTheQuery) {
  EXPECT_EQ(with_padding("/p", "abc"), "/p?x_padding=abc");
  EXPECT_EQ(with_padding("/p?a=1", "abc"), "/p?a=1&x_padding=abc");
  EXPECT_EQ(with_padding("/p?", "abc"), "/p?&x_padding=abc");
  EXPECT_EQ(with_padding("/p", ""), "/p");
}

// ---------------------------------------------------------------- sessions and paths

TEST(XhttpSession, IdsAreVersionFourUuids) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const RandomSource random = seeded(5);
  const std::string a = new_session_id(random);
  const std::string b = new_session_id(random);
  const std::string c = new_session_id(nullptr);
  for (const auto& id : {a, b, c}) EXPECT_TRUE(std::regex_match(id, v4)) << id;
  EXPECT_NE(a, b);
  EXPECT_NE(c, new_session_id(nullptr));
  // Only the version and variant bits are fixed.
  EXPECT_EQ(new_session_id(constant(0)), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(new_session_id(constant(~std::uint64_t{0})), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(XhttpSession, Paths) {
  const struct {
    const char* path;
    const char* stream_one;
    const char* session;  // with the session id "S"
  } cases[] = {
      {"abc", "/abc/", "/abc/S"},  {"/", "/", "/S"},       {"", "/", "/S"},
      {"/x", "/x/", "/x/S"},       {"/x/", "/x/", "/x/S"}, {"x/", "/x/", "/x/S"},
      {"/a/b", "/a/b/", "/a/b/S"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_one_path(c.path), c.stream_one) << '"' << c.path << '"';
    EXPECT_EQ(packet_up_session_path(c.path, "S"), c.session) << '"' << c.path << '"';
  }
  EXPECT_EQ(packet_up_upload_path("/x/S", 0), "/x/S/0");
  EXPECT_EQ(packet_up_upload_path("/x/S", 18446744073709551615u), "/x/S/18446744073709551615");
}

// ---------------------------------------------------------------- XMUX

constexpr XmuxSettings kZero{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, 0};

XmuxSettings zero_but(UintRange XmuxSettings::*field, UintRange range) {
  XmuxSettings x = kZero;
  x.*field = range;
  return x;
}

XmuxSettings connections(std::uint32_t from, std::uint32_t to) {
  return zero_but(&XmuxSettings::max_connections, {from, to});
}

TEST(XhttpXmux, ReadsTheXmuxMember) {
  XmuxSettings keepalive_only = kZero;
  keepalive_only.h_keep_alive_period = -1;
  XmuxSettings several = kZero;
  several.max_concurrency = {2, 2};
  several.h_max_request_times = {1, 1};
  several.h_max_reusable_secs = {10, 20};
  const struct {
    const char* what;
    std::string extra;
    XmuxSettings want;
  } cases[] = {
      {"no extra", "", XmuxSettings{}},
      {"white space", " \n ", XmuxSettings{}},
      {"no xmux", R"({})", XmuxSettings{}},
      {"the members the client does not use",
       R"({"xPaddingBytes":"100-1000","noGRPCHeader":true,"downloadSettings":{}})", XmuxSettings{}},
      {"null xmux", R"({"xmux":null})", XmuxSettings{}},
      {"empty xmux", R"({"xmux":{}})", XmuxSettings{}},
      {"all zero", R"({"xmux":{"maxConcurrency":0,"maxConnections":"0","cMaxReuseTimes":null,"hKeepAlivePeriod":0,
                       "hMaxRequestTimes":"","hMaxReusableSecs":"0-0"}})",
       XmuxSettings{}},
      {"unknown members", R"({"xmux":{"maxStreams":5}})", XmuxSettings{}},
      {"xmux is matched as written", R"({"XMUX":{"maxConnections":5}})", XmuxSettings{}},
      {"a number", R"({"xmux":{"maxConnections":5}})", connections(5, 5)},
      {"a whole number with a fraction part", R"({"xmux":{"maxConnections":2.0}})", connections(2, 2)},
      {"a range text", R"({"xmux":{"maxConnections":"4-4"}})", connections(4, 4)},
      {"one number as text", R"({"xmux":{"maxConnections":" 8 "}})", connections(8, 8)},
      {"ends in either order", R"({"xmux":{"maxConnections":"9-3"}})", connections(3, 9)},
      {"white space around the ends", R"({"xmux":{"maxConnections":" 2 - 7 "}})", connections(2, 7)},
      {"a negative end", R"({"xmux":{"maxConnections":"3--5"}})", connections(0, 3)},
      {"a negative number", R"({"xmux":{"maxConnections":-5,"cMaxReuseTimes":1}})",
       zero_but(&XmuxSettings::c_max_reuse_times, {1, 1})},
      {"a large number", R"({"xmux":{"maxConnections":99999999999}})", connections(4294967295u, 4294967295u)},
      {"a large end", R"({"xmux":{"maxConnections":"1-99999999999"}})", connections(1, 4294967295u)},
      {"beyond 64 bits", R"({"xmux":{"maxConnections":18446744073709551615}})", connections(4294967295u, 4294967295u)},
      {"a large float", R"({"xmux":{"maxConnections":1e30}})", connections(4294967295u, 4294967295u)},
      {"null", R"({"xmux":{"maxConnections":null,"cMaxReuseTimes":"2-4"}})",
       zero_but(&XmuxSettings::c_max_reuse_times, {2, 4})},
      {"a negative keepalive period", R"({"xmux":{"hKeepAlivePeriod":-1}})", keepalive_only},
      {"any letter case", R"({"xmux":{"MAXCONCURRENCY":2,"hmaxrequesttimes":"1","HMaxReusableSecs":"20-10"}})",
       several},
      {"the later spelling wins", R"({"xmux":{"maxConnections":1,"MaxConnections":6}})", connections(6, 6)},
      {"brackets inside strings are no nesting",
       R"({"a":")" + std::string(100, '[') + R"(","xmux":{"maxConnections":1}})", connections(1, 1)},
      {"nested as deep as allowed",
       R"({"a":)" + std::string(kMaxExtraDepth - 1, '[') + std::string(kMaxExtraDepth - 1, ']') + "}", XmuxSettings{}},
  };
  for (const auto& c : cases) {
    auto got = xhttp_xmux_limits(c.extra);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(XhttpXmux, Refusals) {
  const struct {
    std::string extra;
    std::string message;
  } cases[] = {
      {R"({"xmux":"abc"})", R"(xmux must be an object, got "abc")"},
      {R"({"xmux":[1]})", "xmux must be an object, got [1]"},
      {R"({"xmux":{"maxConcurrency":1.5}})", "xmux.maxConcurrency: 1.5 is not a whole number"},
      {R"({"xmux":{"maxConnections":true}})",
       R"(xmux.maxConnections: expected a number or a "from-to" string, got true)"},
      {R"({"xmux":{"MaxConnections":{"a":1}}})",
       R"(xmux.MaxConnections: expected a number or a "from-to" string, got {"a":1})"},
      {R"({"xmux":{"cMaxReuseTimes":"a-2"}})",
       R"(xmux.cMaxReuseTimes: "a-2" is not a number: invalid digit found in string)"},
      {R"({"xmux":{"cMaxReuseTimes":"1.5"}})",
       R"(xmux.cMaxReuseTimes: "1.5" is not a number: invalid digit found in string)"},
      // A leading "-" leaves the lower end empty.
      {R"({"xmux":{"maxConnections":"-5"}})",
       R"(xmux.maxConnections: "-5" is not a number: cannot parse integer from empty string)"},
      {R"({"xmux":{"maxConnections":"1-"}})",
       R"(xmux.maxConnections: "1-" is not a number: cannot parse integer from empty string)"},
      {R"({"xmux":{"hMaxReusableSecs":"99999999999999999999"}})",
       R"(xmux.hMaxReusableSecs: "99999999999999999999" is not a number: number too large to fit in target type)"},
      {R"({"xmux":{"hKeepAlivePeriod":"30"}})", R"(xmux.hKeepAlivePeriod: expected a number, got "30")"},
      {R"({"xmux":{"hKeepAlivePeriod":1.5}})", "xmux.hKeepAlivePeriod: 1.5 is not a whole number"},
      {"[1]", "invalid extra json: expected an object, got array"},
      {"null", "invalid extra json: expected an object, got null"},
      {R"("xmux")", "invalid extra json: expected an object, got string"},
      {R"({"a":")" + std::string(kMaxExtraBytes, 'x') + R"("})", "invalid extra json: longer than 65536 bytes"},
      {R"({"a":)" + std::string(kMaxExtraDepth, '[') + std::string(kMaxExtraDepth, ']') + "}",
       "invalid extra json: nested deeper than 32 levels"},
      // Unbalanced: refused before the parser sees it.
      {std::string(100000 / 2, '['), "invalid extra json: nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    auto got = xhttp_xmux_limits(c.extra);
    ASSERT_FALSE(got) << c.extra.substr(0, 80);
    EXPECT_EQ(got.error(), c.message) << c.extra.substr(0, 80);
  }
}

TEST(XhttpXmux, TextThatIsNoJsonIsRefusedWithTheParsersMessage) {
  for (const char* text : {"{not json", "{\"xmux\":{}", "xmux", "{\"a\":1} trailing"}) {
    auto got = xhttp_xmux_limits(text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error(), StartsWith("invalid extra json: ")) << text;
    EXPECT_THAT(got.error(), HasSubstr("parse error")) << text;
  }
}

TEST(XhttpXmux, ABadExtraIsAWarningAndTheDefaults) {
  log::CaptureSink logs;
  EXPECT_EQ(xmux_or_defaults(R"({"xmux":"abc"})"), XmuxSettings{});
  const auto events = log::testing::events_with(
      logs, R"(xhttp: xmux must be an object, got "abc"; using xray's default XMUX)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);

  logs.clear();
  EXPECT_EQ(xmux_or_defaults(R"({"xmux":{"maxConnections":5}})"), connections(5, 5));
  EXPECT_FALSE(log::testing::first_starting(logs, "xhttp:").has_value());
}

// ---------------------------------------------------------------- the pool

XmuxSettings xmux_of(std::string_view extra) {
  auto x = xhttp_xmux_limits(extra);
  EXPECT_TRUE(x) << extra << ": " << x.error();
  return x.value_or(XmuxSettings{});
}

TEST(XhttpPool, NoneWhereAConnectionCarriesOneStream) {
  const struct {
    const char* what;
    XhttpMode mode;
    std::string extra;
    bool pooled;
  } cases[] = {
      {"packet-up", XhttpMode::PacketUp, "", false},
      {"one request a connection", XhttpMode::Auto, R"({"xmux":{"hMaxRequestTimes":"1-2"}})", false},
      {"one reuse a connection", XhttpMode::StreamOne, R"({"xmux":{"cMaxReuseTimes":1}})", false},
      {"one or two reuses", XhttpMode::StreamUp, R"({"xmux":{"cMaxReuseTimes":"1-3"}})", true},
      {"two requests", XhttpMode::StreamDown, R"({"xmux":{"hMaxRequestTimes":2}})", true},
      {"the defaults", XhttpMode::Auto, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_xhttp_pool(c.mode, xmux_of(c.extra)) != nullptr, c.pooled) << c.what;
  }
}

TEST(XhttpPool, TheDefaultPoolIsTheXhttpOneWithThreeConnections) {
  auto clock = h2_pool::make_steady_pool_clock();
  const RandomSource random = seeded(1);
  auto pool = make_xhttp_pool(XhttpMode::Auto, XmuxSettings{}, XhttpPoolSources{clock, random});
  ASSERT_TRUE(pool);
  EXPECT_THAT(pool->label(), StartsWith("xhttp pool #"));
  EXPECT_EQ(pool->clock(), clock);
  EXPECT_TRUE(pool->random());

  const auto& config = pool->config();
  h2_pool::XhttpPoolLimits limits;
  limits.max_connections = 3;
  const auto want = h2_pool::H2PoolConfig::xhttp(limits);
  EXPECT_EQ(config.max_connections, 3u);
  EXPECT_EQ(config.max_concurrency, 0u);
  EXPECT_EQ(config.keepalive, want.keepalive);
  EXPECT_EQ(config.receive_timeout, want.receive_timeout);
  EXPECT_EQ(config.idle_timeout, want.idle_timeout);
  EXPECT_EQ(config.request_probe_interval, want.request_probe_interval);
  EXPECT_EQ(config.reuse_times, (UintRange{0, 0}));
  EXPECT_EQ(config.request_times, (UintRange{600, 900}));
  EXPECT_EQ(config.reusable_secs, (UintRange{1800, 3000}));
  EXPECT_FALSE(config.graceful_rotation);
  EXPECT_EQ(pool->client_settings().initial_window_size, h2::ClientSettings::xhttp().initial_window_size);
  EXPECT_EQ(pool->client_settings().connection_window, h2::ClientSettings::xhttp().connection_window);

  auto next = make_xhttp_pool(XhttpMode::StreamOne, XmuxSettings{});
  ASSERT_TRUE(next);
  EXPECT_NE(next->label(), pool->label());
}

TEST(XhttpPool, ConcurrencyWinsOverConnections) {
  log::CaptureSink logs;
  auto pool = make_xhttp_pool(XhttpMode::Auto, xmux_of(R"({"xmux":{"maxConnections":"4-4","maxConcurrency":8}})"));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->config().max_concurrency, 8u);
  EXPECT_EQ(pool->config().max_connections, 0u);
  const auto events = log::testing::events_with(
      logs,
      "xhttp xmux: maxConnections cannot be specified together with maxConcurrency (xray refuses the config); "
      "using maxConcurrency 8");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
}

TEST(XhttpPool, RangesArePickedWithTheSourcesRandom) {
  // 16-32 picks 16 plus the draw modulo 16.
  auto pool = make_xhttp_pool(XhttpMode::Auto, xmux_of(R"({"xmux":{"maxConcurrency":"16-32"}})"),
                              XhttpPoolSources{nullptr, constant(5)});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->config().max_concurrency, 21u);
  EXPECT_EQ(pool->config().max_connections, 0u);
}

TEST(XhttpPool, KeepalivePeriod) {
  const struct {
    std::int64_t period;
    std::optional<std::chrono::milliseconds> keepalive;
    std::chrono::milliseconds receive;
  } cases[] = {
      {-1, std::nullopt, seconds(20)},
      {0, seconds(45), seconds(65)},
      {10, seconds(10), seconds(30)},
  };
  for (const auto& c : cases) {
    XmuxSettings xmux;
    xmux.h_keep_alive_period = c.period;
    auto pool = make_xhttp_pool(XhttpMode::Auto, xmux);
    ASSERT_TRUE(pool) << c.period;
    EXPECT_EQ(pool->config().keepalive, c.keepalive) << c.period;
    EXPECT_EQ(pool->config().receive_timeout, c.receive) << c.period;
  }
}

// ---------------------------------------------------------------- the layer's options

TEST(XhttpOptions, Modes) {
  using Result = std::expected<XhttpMode, std::string>;
  const std::string unknown =
      "xhttp mode `{}` is not recognised; expected one of: auto, stream-one, stream-up, stream-down, packet-up";
  const auto refused = [&](std::string_view mode) {
    std::string text = unknown;
    text.replace(text.find("{}"), 2, mode);
    return Result(std::unexpected(text));
  };
  const struct {
    std::optional<std::string> mode;
    Result want;
  } cases[] = {
      {std::nullopt, XhttpMode::Auto},    {"", XhttpMode::Auto},
      {"auto", XhttpMode::Auto},          {"stream-one", XhttpMode::StreamOne},
      {"stream-up", XhttpMode::StreamUp}, {"stream-down", XhttpMode::StreamDown},
      {"packet-up", XhttpMode::PacketUp}, {"Stream-One", refused("Stream-One")},
      {"bogus", refused("bogus")},        {" auto", refused(" auto")},
  };
  for (const auto& c : cases) {
    auto got = build_xhttp_options(opt_with(&XhttpOpt::mode, c.mode));
    const Result mode = got ? Result(got->mode) : Result(std::unexpected(got.error()));
    EXPECT_EQ(mode, c.want) << c.mode.value_or("<absent>");
    if (got) {
      EXPECT_EQ(got->pool == nullptr, got->mode == XhttpMode::PacketUp) << c.mode.value_or("<absent>");
    }
  }
}

TEST(XhttpOptions, Defaults) {
  auto got = build_xhttp_options(XhttpOpt{});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->mode, XhttpMode::Auto);
  EXPECT_EQ(got->path, "/");
  EXPECT_EQ(got->host, "localhost");
  EXPECT_EQ(got->padding, std::nullopt);
  EXPECT_EQ(got->extra, std::nullopt);
  ASSERT_TRUE(got->pool);
  EXPECT_EQ(got->pool->config().max_connections, 3u);
  EXPECT_FALSE(got->random);
  const XhttpTiming timing;
  EXPECT_EQ(got->timing.post_answer_limit, timing.post_answer_limit);
}

TEST(XhttpOptions, TakesTheRecord) {
  const XhttpOpt opt{"stream-up", "abc", "h.example", " 10-20 ", R"(  {"xmux":{"maxConcurrency":4}}  )"};
  auto got = build_xhttp_options(opt, XhttpPoolSources{nullptr, seeded(2)});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, "abc");  // as configured: each mode makes its own paths
  EXPECT_EQ(got->host, "h.example");
  EXPECT_EQ(got->padding, (PaddingRange{10, 20}));
  EXPECT_EQ(got->extra, R"({"xmux":{"maxConcurrency":4}})");
  ASSERT_TRUE(got->pool);
  EXPECT_EQ(got->pool->config().max_concurrency, 4u);
  EXPECT_TRUE(got->random);

  EXPECT_EQ(build_xhttp_options(opt_with(&XhttpOpt::host, ""))->host, "localhost");
  EXPECT_EQ(build_xhttp_options(opt_with(&XhttpOpt::extra, " \t"))->extra, std::nullopt);
  EXPECT_EQ(build_xhttp_options(opt_with(&XhttpOpt::x_padding_bytes, "200-100")).error(),
            "xhttp x_padding_bytes: x_padding_bytes lower 200 > upper 100");
  EXPECT_EQ(build_xhttp_options(opt_with(&XhttpOpt::x_padding_bytes, "")).error(),
            "xhttp x_padding_bytes: x_padding_bytes is empty");
}

TEST(XhttpOptions, ABadExtraIsNoError) {
  log::CaptureSink logs;
  auto got = build_xhttp_options(opt_with(&XhttpOpt::extra, "{\"xmux\": 5}"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->extra, "{\"xmux\": 5}");
  ASSERT_TRUE(got->pool);
  EXPECT_EQ(got->pool->config().max_connections, 3u);
  EXPECT_TRUE(logs.contains("xhttp: xmux must be an object, got 5; using xray's default XMUX"));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::xhttp
