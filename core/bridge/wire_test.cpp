/*
 * Pins the bridge byte format from both sides. Values go through encode() and are compared with
 * hand-written hex; malformed buffers go through read_all() with a reader built by args() and must
 * end in WireError with a known text. Well-formed buffers are read argument by argument, and whole
 * records are encoded and read back. The reads close with finish(), which turns unread bytes into
 * a failure, so a codec that takes too few bytes shows up as well as one that takes too many.
 */
#include "core/bridge/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/bridge/wire_types.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::bridge {
namespace {

using engine::test_support::hex;

// Uppercase pairs with one space between them and none at the end, so a failed comparison prints
// both buffers in the same readable form.
std::string to_hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

// Concatenates the values with nothing between them; the comma fold keeps argument order. The
// codec is picked from the deduced type, so callers pass std::string("abc") or
// std::uint16_t{7890}: a bare literal would deduce a char array, which has no codec.
template <class... T>
Bytes encode(const T&... values) {
  WireWriter w;
  (wire_write(w, values), ...);
  return w.take();
}

// Numbers are little-endian: 7890 is 0x1ED2, so D2 comes first. A union nests its payload behind
// its own tag: in the corp case 1E 00 00 00 is WgError's index 30, 01 00 00 00 is CorpFailure's
// index 1, and 93 01 is the status 403 as a u16.
TEST(WireWriter, GoldenBytes) {
  const struct {
    const char* what;
    Bytes bytes;
    const char* expected;
  } cases[] = {
      {"mixed port 7890", encode(std::uint16_t{7890}), "D2 1E"},
      {"text abc", encode(std::string("abc")), "03 00 00 00 61 62 63"},
      {"empty text", encode(std::string()), "00 00 00 00"},
      {"two-byte character", encode(std::string("\xC3\xA9")), "02 00 00 00 C3 A9"},
      {"empty list", encode(std::vector<std::string>{}), "00 00 00 00"},
      {"absent optional", encode(std::optional<std::string>{}), "00"},
      {"optional u16 1", encode(std::optional<std::uint16_t>{1}), "01 01 00"},
      {"list of bools", encode(std::vector<bool>{true, false}), "02 00 00 00 01 00"},
      {"u64 max", encode(~std::uint64_t{0}), "FF FF FF FF FF FF FF FF"},
      {"set_active_preset(\"p1\")", encode(std::optional<std::string>("p1")), "01 02 00 00 00 70 31"},
      {"set_lan_proxy(never, none)", encode(LanProxyMode::Never, std::optional<TextPair>{}), "00 00 00 00 00"},
      {"LanProxyMode auto", encode(LanProxyMode::Auto), "01 00 00 00"},
      {"AllowLanMode auto", encode(AllowLanMode::Auto), "02 00 00 00"},
      {"tun helper status", encode(TunHelperStatus::Unsupported), "06 00 00 00"},
      {"empty KeyMemory", encode(KeyMemory{}), "00 00 00 00 00 00 00 00 00"},
      {"WgError http status", encode(WgError::SubscriptionHttpStatus(404)), "14 00 00 00 94 01"},
      {"WgError keepalive", encode(WgError::InvalidKeepalive(25)), "03 00 00 00 19 00 00 00"},
      {"WgError invalid conf", encode(WgError::InvalidConf(7, "x")),
       "0A 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 78"},
      {"WgError unit case", encode(WgError::AlreadyDisconnected()), "06 00 00 00"},
      {"WgError corp", encode(WgError::Corp(CorpFailure::ClientRejected(403))), "1E 00 00 00 01 00 00 00 93 01"},
      {"DefaultDns custom", encode(DefaultDns{DirectMode::Custom, {"a"}, {}}),
       "01 00 00 00 01 00 00 00 01 00 00 00 61 00 00 00 00"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed and printed again, so both sides share one spacing and the
    // literals need not match to_hex() exactly.
    EXPECT_EQ(to_hex(c.bytes), to_hex(hex(c.expected))) << c.what;
  }
}

// Reads one call's arguments the way a function body does: in order, then
// the end check.
using ArgsReader = std::function<void(WireReader&)>;

// The argument types are fixed in the lambda itself, so readers for different signatures fit the
// one ArgsReader type and can sit in a single table. The values are dropped, as these cases only
// look at the failure.
template <class... T>
ArgsReader args() {
  return [](WireReader& r) {
    (void)(wire_read<T>(r), ...);
    r.finish();
  };
}

void read_all(const char* bytes, const ArgsReader& reader) {
  const Bytes data = hex(bytes);
  WireReader r(data);
  reader(r);
}

// A count is held against the bytes left, before any item is read: 10 00 00 00 announces 16 items
// with 1 byte remaining and is refused at once. In the extra-byte case the optional text takes
// seven bytes (marker, count 2, "p1"), and the eighth is what finish() reports.
TEST(WireReader, RefusesMalformedArguments) {
  const struct {
    const char* what;
    const char* bytes;
    ArgsReader reader;
    std::string error;  // exact text, or a part of it when `exact` is false
    bool exact;
  } cases[] = {
      {"LogLevel 5", "05 00 00 00", args<LogLevel>(),
       "internal error: entered unreachable code: Invalid variant for LogLevel: 5", true},
      {"LogLevel -1", "FF FF FF FF", args<LogLevel>(),
       "internal error: entered unreachable code: Invalid variant for LogLevel: -1", true},
      {"AllowLanMode 3", "03 00 00 00", args<AllowLanMode>(), "Invalid variant for AllowLanMode: 3", false},
      {"RecoveryOutcomeKind 5", "05 00 00 00", args<RecoveryOutcomeKind>(),
       "Invalid variant for RecoveryOutcomeKind: 5", false},
      {"SourceRole 4", "04 00 00 00", args<SourceRole>(), "Invalid variant for SourceRole: 4", false},
      {"CorpAllTraffic 2", "02 00 00 00", args<CorpAllTraffic>(), "Invalid variant for CorpAllTraffic: 2", false},
      {"DirectMode 2", "02 00 00 00", args<DirectMode>(), "Invalid variant for DirectMode: 2", false},
      {"ConnectZaviraInput tag 3", "03 00 00 00 00 00 00 00", args<ConnectZaviraInput>(),
       "Invalid variant for ConnectZaviraInput: 3", false},
      {"short u16", "D2", args<std::uint16_t>(), "reading u16 needs 2 bytes", false},
      {"short enum", "01 00", args<LogLevel>(), "reading LogLevel needs 4 bytes", false},
      {"empty buffer for a bool", "", args<bool>(), "reading bool", false},
      {"text count above the rest", "FF FF FF 7F 61 62 63", args<std::string>(),
       "count 2147483647 exceeds the 3 remaining bytes", false},
      {"list count above the rest", "10 00 00 00 00", args<std::vector<std::string>>(),
       "count 16 exceeds the 1 remaining bytes", false},
      {"negative list count", "FF FF FF FF", args<std::vector<PingSample>>(), "negative count -1", false},
      {"extra byte after the arguments", "01 02 00 00 00 70 31 00", args<std::optional<std::string>>(),
       "1 bytes left over", false},
      {"overlong encoding", "02 00 00 00 C0 80", args<std::string>(), "not valid UTF-8", false},
      {"surrogate", "03 00 00 00 ED A0 80", args<std::string>(), "not valid UTF-8", false},
      {"truncated sequence", "02 00 00 00 E2 82", args<std::string>(), "not valid UTF-8", false},
      {"above U+10FFFF", "04 00 00 00 F4 90 80 80", args<std::string>(), "not valid UTF-8", false},
      {"lone continuation byte", "01 00 00 00 80", args<std::string>(), "not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    try {
      read_all(c.bytes, c.reader);
      // Reached only when the reader accepted the buffer. An exception other than WireError is not
      // caught here, so it fails the whole test instead of passing as a refusal.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const WireError& e) {
      // The LogLevel index cases pin the complete message, prefix included; the others look for
      // the part that names the type, count or reason.
      if (c.exact) {
        EXPECT_EQ(e.what(), c.error) << c.what;
      } else {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
      }
    }
  }
}

// Each block stands for one call, with its own buffer and reader, so a wrong offset in one cannot
// shift the next.
TEST(WireReader, ReadsArgumentShapes) {
  {
    const Bytes data = hex("02");
    WireReader r(data);
    EXPECT_TRUE(r.read_bool());  // any non-zero byte
    r.finish();
  }
  {
    const Bytes data = hex("00 00 00 00 00");  // set_lan_proxy: never, no credentials
    WireReader r(data);
    EXPECT_EQ(wire_read<LanProxyMode>(r), LanProxyMode::Never);
    EXPECT_EQ(wire_read<std::optional<TextPair>>(r), std::nullopt);
    r.finish();
  }
  {
    // connect_with_routing: text, ConnectZaviraInput (tag 2, accepted), bool last.
    const Bytes data = hex("01 00 00 00 74  02 00 00 00 02 00 00 00 73 73  01");
    WireReader r(data);
    EXPECT_EQ(wire_read<std::string>(r), "t");
    // The two equal groups 02 00 00 00 mean different things: the first is the tag for ShareLink,
    // the second the byte count of "ss".
    EXPECT_EQ(wire_read<ConnectZaviraInput>(r), (ConnectZaviraInput{ConnectZaviraInput::Kind::ShareLink, "ss"}));
    EXPECT_TRUE(wire_read<bool>(r));
    r.finish();
  }
  {
    // install_subscription_preset: the optional number sits between the third and fourth text.
    const Bytes data = hex("01 00 00 00 61 01 00 00 00 62 01 00 00 00 63 01 2A 00 00 00 00 00 00 00 01 00 00 00 64");
    WireReader r(data);
    EXPECT_EQ(wire_read<std::string>(r), "a");
    EXPECT_EQ(wire_read<std::string>(r), "b");
    EXPECT_EQ(wire_read<std::string>(r), "c");
    // Marker 01, then eight little-endian bytes starting with 2A, which is 42. An absent number
    // would take the marker alone, and the last text would start eight bytes earlier.
    EXPECT_EQ(wire_read<std::optional<std::uint64_t>>(r), 42u);
    EXPECT_EQ(wire_read<std::string>(r), "d");
    r.finish();
  }
  {
    // auto_memory_prune with an empty list reads only the count.
    const Bytes data = hex("00 00 00 00");
    WireReader r(data);
    EXPECT_TRUE(wire_read<std::vector<KeyMembers>>(r).empty());
    r.finish();
  }
}

// Read and write walk the same member list, so a round trip cannot notice a changed field order.
// It does notice a field missing from the list, but only if its value differs from the default,
// which is why the records are filled in first.
TEST(WireTypes, RecordsRoundTrip) {
  Preset preset;
  // Text counts are bytes, not characters: these six Cyrillic letters take twelve bytes in UTF-8.
  preset.name = "Работа";
  preset.description = "d";
  preset.source_url = "https://example.invalid/p.yaml";
  preset.last_updated = 1700000000;
  preset.catalog_id = "ru";
  preset.catalog_version = 3;
  preset.default_action = "proxy";
  preset.geoip_url = "g";
  preset.geosite_url = "s";
  preset.resolve_unmatched = true;
  preset.rules = {{"domain:a.example", "direct"}, {"geoip:ru", "block"}};
  preset.dns_hosts = {{"host", "10.0.0.1"}};
  preset.dns_remote = {"1.1.1.1"};
  preset.ai_via_comss = true;
  preset.subscription_id = "sub";

  CorpLoginRequest login;
  login.profile.id = "c1";
  login.profile.group = "g";
  login.profile.all_traffic = CorpAllTraffic::Everything;
  login.answers = {{"username", "u"}};
  login.accept_banner = false;

  AppState state;
  state.lan_proxy_auth = LanProxyAuth{"user", "pw"};
  state.system_proxy_snapshot = SystemProxySnapshot{1, "127.0.0.1:7890", std::nullopt};
  state.reach_probe.country = "ru";

  // decltype(value) is a const reference, and decay_t strips it to the plain type that has a
  // codec.
  const auto round_trip = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    const Bytes bytes = encode(value);
    WireReader r(bytes);
    const T back = wire_read<T>(r);
    r.finish();
    return back == value;
  };
  EXPECT_TRUE(round_trip(preset));
  EXPECT_TRUE(round_trip(Preset{}));
  EXPECT_TRUE(round_trip(login));
  EXPECT_TRUE(round_trip(state));
  EXPECT_TRUE(round_trip(KeyMemory{true, {"a"}, {{"a", 12, 1, std::nullopt, 5}}}));
  EXPECT_TRUE(round_trip(std::vector<PingSample>{{"m", 80, 1700000000123}}));
  EXPECT_TRUE(round_trip(LanNetwork{"id", "router", true, false}));
  EXPECT_TRUE(round_trip(std::optional<DeviceIdentity>(DeviceIdentity{"dev", "Windows"})));

  // A preset without catalogue and subscription origin spends one byte on each of the three.
  Preset plain;
  // The terms follow the wire order: two empty texts, four one-byte fields, three empty texts, two
  // one-byte fields, four empty lists and three one-byte fields, 45 bytes in all.
  EXPECT_EQ(encode(plain).size(), 4u * 2 + 1 + 1 + 1 + 1 + 4 * 3 + 1 + 1 + 4 * 4 + 1 + 1 + 1);

  // AppState's fixed parts: mixed_port is two bytes, absent snapshot and credentials one each.
  AppState defaults;
  // Emptied so that the expected bytes hold zero counts and do not depend on the default entries
  // of these lists.
  defaults.system_proxy_bypass.clear();
  defaults.default_dns.remote.clear();
  // Unlike a round trip, this fails when a field changes width even though read and write still
  // agree.
  EXPECT_EQ(to_hex(encode(defaults)),
            to_hex(hex("01 00 00 02 00 00 00 02 00 00 00 00 01 00 01 00 00 00 00 00 D2 1E 00 00 00 00 01"
                       " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                       " 00 00 00 00 00 00 00 00 00 00")));
}

TEST(WireTypes, StreamPortText) {
  // The value does not fit in 32 bits, so this also holds the port to 64.
  EXPECT_EQ(parse_stream_port("123456789012"), 123456789012);
  EXPECT_EQ(parse_stream_port("-5"), -5);
  // "1 " and "0x10" begin with a valid number and fail on what follows it; the twenty nines
  // overflow 64 bits; the rest have no digit where one must come.
  for (const char* bad : {"", "+1", " 1", "1 ", "0x10", "99999999999999999999", "-"}) {
    EXPECT_THROW(parse_stream_port(bad), WireError) << bad;
  }
}

}  // namespace
}  // namespace vexo::bridge
