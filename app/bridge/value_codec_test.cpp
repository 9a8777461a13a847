// The byte format as the UI writes and reads it, the value types' layouts,
// equality, hash and text forms, and how a reply that does not decode fails.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>

#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_checks.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_tunnel.hpp"

namespace vexo::app::bridge {
namespace {

using testing::decode;
using testing::encode;
using testing::hex;

TEST(WireFormat, PrimitivesTextsOptionalsAndLists) {
  // A text is a four-byte count, low byte first, then its bytes with no terminator; the count is
  // of bytes, not characters.
  EXPECT_EQ(encode(std::string()), hex("00 00 00 00"));
  EXPECT_EQ(encode(std::string("abc")), hex("03 00 00 00 61 62 63"));
  EXPECT_EQ(encode(std::string("\xc3\xa9")), hex("02 00 00 00 c3 a9"));  // one character, two bytes
  EXPECT_EQ(encode(std::optional<std::uint16_t>()), hex("00"));
  // A present optional is the flag 01 followed by the value, here the two bytes of 1 with the low
  // byte first. An absent one ends after its flag.
  EXPECT_EQ(encode(std::optional<std::uint16_t>(1)), hex("01 01 00"));
  EXPECT_EQ(encode(std::vector<bool>()), hex("00 00 00 00"));
  // std::vector<bool> packs its elements in memory, but on the wire they go through the bool codec
  // one at a time, so each takes a whole byte.
  EXPECT_EQ(encode(std::vector<bool>{true, false}), hex("02 00 00 00 01 00"));
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), hex("ff ff ff ff ff ff ff ff"));
  // Negative numbers cross in two's complement: -2 is 0xfffffffe, written from its low byte up.
  EXPECT_EQ(encode(std::int32_t{-2}), hex("fe ff ff ff"));
}

TEST(WireFormat, ReadsEveryPrimitiveKind) {
  EXPECT_TRUE(decode<bool>(hex("07")));  // any non-zero byte
  EXPECT_EQ(decode<std::uint8_t>(hex("fe")), 0xfe);
  // The last byte is the most significant, so 80 there sets the top bit; the value must stay
  // unsigned rather than turn negative.
  EXPECT_EQ(decode<std::uint32_t>(hex("01 00 00 80")), 0x80000001u);
  EXPECT_EQ(decode<std::int64_t>(hex("ff ff ff ff ff ff ff ff")), -1);
  // The IEEE 754 pattern of 1.5 is 0x3ff8000000000000, which puts its two non-zero bytes last.
  EXPECT_EQ(decode<double>(hex("00 00 00 00 00 00 f8 3f")), 1.5);
  EXPECT_EQ(decode<Bytes>(hex("02 00 00 00 aa bb")), hex("aa bb"));
  EXPECT_EQ(decode<std::optional<std::string>>(hex("00")), std::nullopt);
  // A negative element count reads as an empty list.
  EXPECT_TRUE(decode<std::vector<std::string>>(hex("ff ff ff ff")).empty());
}

TEST(WireFormat, FinishingTwiceIsAStateError) {
  Encoder e;
  e.put(true);
  EXPECT_EQ(e.finish(), hex("01"));
  // The second call throws because of the encoder's own flag, before it touches the writer, so it
  // cannot hand out an empty message by mistake.
  EXPECT_THROW(e.finish(), StateError);
}

// The first byte of a reply selects the outcome: 00 a value, 01 an error read as the given
// ErrorKind, 02 the end of a stream, 03 a panic with its text. Another code is reported as
// unsupported.
TEST(Replies, ActionCodes) {
  // There is no expectation here: the line passes by not throwing, since a void reply has nothing
  // to return.
  decode_reply<void>(hex("00"), ErrorKind::none);
  EXPECT_TRUE(decode_reply<bool>(hex("00 01"), ErrorKind::none));
  EXPECT_EQ(decode_reply<std::uint16_t>(hex("00 02 00 ff ff"), ErrorKind::none), 2);  // the rest is ignored
  EXPECT_THROW(decode_reply<void>(hex("02"), ErrorKind::wgError), EndOfStream);
  // This shape is used where the message matters too. FAIL() reports a call that returned
  // normally, and an exception of another type passes the handler and fails the test.
  try {
    decode_reply<void>(hex("07"), ErrorKind::wgError);
    FAIL();
  } catch (const UnsupportedMessageError& e) {
    EXPECT_STREQ(e.what(), "Unsupported message (action=7)");
  }
  try {
    // After the panic code comes an ordinary text: count 4, then the bytes of "boom".
    decode_reply<void>(hex("03 04 00 00 00 62 6f 6f 6d"), ErrorKind::none);
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  try {
    // The four bytes after the error code are the union tag 6, AlreadyDisconnected, which has no
    // fields, so the reply ends there.
    decode_reply<void>(hex("01 06 00 00 00"), ErrorKind::wgError);
    FAIL();
  } catch (const WgErrorException& e) {
    EXPECT_EQ(e.error(), WgError{WgError::AlreadyDisconnected{}});
    EXPECT_STREQ(e.what(), "zavira already disconnected");
  }
  try {
    // With ErrorKind::text the body is a plain text and not a WgError: count 2, then "no".
    decode_reply<std::uint64_t>(hex("01 02 00 00 00 6e 6f"), ErrorKind::text);
    FAIL();
  } catch (const TextError& e) {
    EXPECT_STREQ(e.what(), "no");
  }
  try {
    // The same bytes as the WgError reply above, but this call names no way to read an error. The
    // message must give the size, 5 bytes with the action byte included, and must not contain the
    // data as hex.
    decode_reply<bool>(hex("01 06 00 00 00"), ErrorKind::none);
    FAIL();
  } catch (const NoErrorDecoderError& e) {
    EXPECT_NE(std::string(e.what()).find("without an error decoder"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("reply data: 5 bytes"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("0106000000"), std::string::npos) << e.what();
  }
}

// Each malformed payload and the error the call fails with.
TEST(Replies, MalformedPayloads) {
  // Runs one decode and turns its outcome into a string, so that the cases below fit on a line.
  // Handlers are tried from top to bottom. The variant and fallback results carry the exception's
  // message, so a bare "variant:" also requires that message to be empty.
  auto kind = [](auto decode_fn) -> std::string {
    try {
      decode_fn();
    } catch (const UnknownVariantError& e) {
      return std::string("variant:") + e.what();
    } catch (const RangeError&) {
      return "range";
    } catch (const FormatError&) {
      return "format";
    } catch (const std::exception& e) {
      return std::string("other:") + e.what();
    }
    // A payload that is wrongly accepted ends up here and shows as a mismatch instead of passing
    // silently.
    return "decoded";
  };
  EXPECT_EQ(kind([] { decode_reply<void>({}, ErrorKind::none); }), "range");           // no action byte
  EXPECT_EQ(kind([] { decode<std::uint32_t>(hex("01 02")); }), "range");               // past the end
  // The count promises five bytes and one is left.
  EXPECT_EQ(kind([] { decode<std::string>(hex("05 00 00 00 61")); }), "range");        // count beyond the end
  EXPECT_EQ(kind([] { decode<std::string>(hex("ff ff ff ff")); }), "format");          // negative byte count
  EXPECT_EQ(kind([] { decode<std::string>(hex("02 00 00 00 c0 80")); }), "format");    // overlong UTF-8
  // The list reader does not check the count up front: the first element is read, and the second
  // runs past the end.
  EXPECT_EQ(kind([] { decode<std::vector<bool>>(hex("03 00 00 00 01")); }), "range");  // too few items
  EXPECT_EQ(kind([] { decode<ZaviraState>(hex("04 00 00 00")); }), "range");           // enum position
  EXPECT_EQ(kind([] { decode<ZaviraState>(hex("ff ff ff ff")); }), "range");           // negative position
  EXPECT_EQ(kind([] { decode<ZaviraEvent>(hex("06 00 00 00")); }), "variant:");        // union tag, empty text
  EXPECT_EQ(kind([] { decode<DirectSource>(hex("03 00 00 00")); }), "variant:");
  EXPECT_EQ(kind([] { decode<WgError>(hex("1f 00 00 00")); }), "variant:");              // tag 31
  // A union inside a union is checked on its own: tag 1e (30) is accepted and selects Corp, and
  // the failure comes from the tag of the payload.
  EXPECT_EQ(kind([] { decode<WgError>(hex("1e 00 00 00 0b 00 00 00")); }), "variant:");  // CorpFailure tag 11
  // An error reply whose WgError does not decode fails as a decode failure.
  EXPECT_EQ(kind([] { decode_reply<void>(hex("01 20 00 00 00"), ErrorKind::wgError); }), "variant:");
}

TEST(TunnelTypes, EventLayouts) {
  // Two numbers of four bytes each: tag 0 for the variant, then position 1 for
  // ZaviraState::connected. The payload struct adds no header of its own.
  EXPECT_EQ(encode(ZaviraEvent{ZaviraEvent::StateChanged{ZaviraState::connected}}), hex("00 00 00 00 01 00 00 00"));
  const ZaviraEvent auto_group{ZaviraEvent::AutoGroup{AutoGroupEvent{
      "Auto", 9, AutoGroupEventKind{AutoGroupEventKind::Switched{std::nullopt, "b", AutoSwitchReason::slow}}}}};
  // Tag 5; then the group, the time, the kind's tag 0, an absent `from`, `to` and the reason.
  EXPECT_EQ(encode(auto_group), hex("05 00 00 00  04 00 00 00 41 75 74 6f  09 00 00 00 00 00 00 00"
                                    "00 00 00 00  00  01 00 00 00 62  02 00 00 00"));
  EXPECT_EQ(decode<ZaviraEvent>(encode(auto_group)), auto_group);

  // The start must be a valid date-time here: decoding resets any other text, and the round trip
  // would then not compare equal.
  const ZaviraStats stats{
      10, 20, 3,
      ConnectionsSnapshot{
          7, {ConnectionInfo{"c1", 1, 2, {"DIRECT"}, "MATCH", "", "h", 443, "2024-05-01T10:20:30.5+02:00"}}}};
  const ZaviraEvent tick{ZaviraEvent::StatsTick{stats}};
  EXPECT_EQ(decode<ZaviraEvent>(encode(tick)), tick);
}

TEST(TunnelTypes, ConnectionCount) {
  // No connection list at all gives no count, which is different from a list with nothing in it.
  ZaviraStats stats{1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(active_connection_count(stats), std::nullopt);
  // A default snapshot is present but holds no connections, so the count becomes zero.
  stats.connections = ConnectionsSnapshot{};
  EXPECT_EQ(active_connection_count(stats), std::optional<std::size_t>(0));
}

TEST(TunnelTypes, ConnectionStartThatIsNotADateTimeIsAbsent) {
  // Encoding writes the start as it stands; the filter runs only when the record is read. That is
  // why "yesterday" can be put on the wire here and be gone after decoding.
  ConnectionInfo info{"c1", 0, 0, {}, "REJECT", "", std::nullopt, std::nullopt, "yesterday"};
  EXPECT_EQ(decode<ConnectionInfo>(encode(info)).start, std::nullopt);
  // Together these cover a date alone, a Z zone, a space as separator with a long fraction and an
  // offset, and a time without seconds. The text must come back unchanged, not normalised.
  for (const char* good :
       {"2024-05-01", "2024-05-01T10:20:30Z", "2024-05-01 10:20:30.123456789+08:00", "2024-05-01T10:20"}) {
    info.start = good;
    EXPECT_EQ(decode<ConnectionInfo>(encode(info)).start, std::optional<std::string>(good)) << good;
  }
  // In order: month out of range, hour out of range, a zone hour of one digit, and a character
  // after the date that is no separator.
  for (const char* bad : {"2024-13-01", "2024-05-01T25:00:00", "2024-05-01T10:20:30+2", "2024-05-01X"}) {
    EXPECT_FALSE(is_date_time_text(bad)) << bad;
  }
}

TEST(TunnelTypes, EqualityAndHashAreByValue) {
  const ProxiesSnapshot snapshot{
      {ProxyGroupInfo{"G", ProxyGroupKind{ProxyGroupKind::UrlTest{}}, "a", {"a", "b"}, AutoGroupState{"k", "a", {}}}},
      {ProxyInfo{"a", "vless", true}}};
  // Decoding the same bytes twice gives two objects with their own strings and lists, so equality
  // and hash can only agree if they follow the contents.
  const Bytes bytes = encode(snapshot);
  const auto one = decode<ProxiesSnapshot>(bytes);
  const auto two = decode<ProxiesSnapshot>(bytes);
  EXPECT_EQ(one, two);
  EXPECT_EQ(std::hash<ProxiesSnapshot>{}(one), std::hash<ProxiesSnapshot>{}(two));

  const ProxyGroupKind other_a{ProxyGroupKind::Other{"relay"}};
  const ProxyGroupKind other_b{ProxyGroupKind::Other{"relay"}};
  EXPECT_EQ(other_a, other_b);
  EXPECT_EQ(std::hash<ProxyGroupKind>{}(other_a), std::hash<ProxyGroupKind>{}(other_b));
  // The same variant with another field value must differ; comparing the tag alone would not be
  // enough.
  EXPECT_NE(other_a, (ProxyGroupKind{ProxyGroupKind::Other{"chain"}}));
  // Uses std::hash and operator== as a container does: equal events hash alike, so the duplicate
  // is not inserted.
  std::unordered_set<ZaviraEvent> seen{ZaviraEvent{ZaviraEvent::Error{"x"}}, ZaviraEvent{ZaviraEvent::Error{"x"}}};
  EXPECT_EQ(seen.size(), 1u);
}

TEST(TunnelTypes, TextForms) {
  // A variant without fields still prints its parentheses.
  EXPECT_EQ(to_text(ProxyGroupKind{ProxyGroupKind::Selector{}}), "ProxyGroupKind.selector()");
  EXPECT_EQ(to_text(ZaviraEvent{ZaviraEvent::Error{"boom"}}), "ZaviraEvent.error(field0: boom)");
  EXPECT_EQ(to_text(ZaviraEvent{ZaviraEvent::HandshakeCompleted{42}}),
            "ZaviraEvent.handshakeCompleted(handshakeMs: 42)");
  EXPECT_EQ(to_text(AutoGroupEventKind{AutoGroupEventKind::NoLive{}}), "AutoGroupEventKind.noLive()");
  EXPECT_EQ(to_text(AutoGroupEventKind{AutoGroupEventKind::Paused{"m", 5, AutoPauseReason::freeze}}),
            "AutoGroupEventKind.paused(member: m, untilMs: 5, reason: AutoPauseReason.freeze)");
  EXPECT_EQ(to_text(ZaviraState::connected), "ZaviraState.connected");
  // A present optional prints as its bare value, an absent one as "none", so delay_ms shows 12
  // without a wrapper.
  EXPECT_EQ(to_text(ConnectionTestResult{true, 12, std::nullopt, std::nullopt}),
            "ConnectionTestResult(ok: true, delay_ms: 12, mbps: none, error: none)");
  // The {} value-initialises the kind, which selects the first alternative of its variant; that is
  // why the text shows selector().
  EXPECT_EQ(to_text(ProxyGroupInfo{"G", {}, "a", {"a", "b"}, std::nullopt}),
            "ProxyGroupInfo(name: G, kind: ProxyGroupKind.selector(), current: a, members: [a, b], auto: none)");
}

TEST(TunnelTypes, ConnectInputsAndEntries) {
  EXPECT_EQ(encode(ConnectZaviraInput{ConnectZaviraInput::WireguardConfText{"c"}}), hex("00 00 00 00 01 00 00 00 63"));
  // The tag alone tells the two inputs apart, as both carry one text. Reordering the variant's
  // alternatives would change these bytes.
  EXPECT_EQ(encode(ConnectZaviraInput{ConnectZaviraInput::ClashYaml{"y"}}), hex("01 00 00 00 01 00 00 00 79"));
  // A plain record, unlike the union above, has no tag: only the text is written.
  EXPECT_EQ(encode(ClashConnectInput{"y"}), hex("01 00 00 00 79"));
  // The list count comes first, then the fields of the entry back to back: name, then link, with
  // nothing to mark where a record starts.
  EXPECT_EQ(encode(std::vector<SubscriptionEntry>{{"n", "l"}}), hex("01 00 00 00 01 00 00 00 6e 01 00 00 00 6c"));
  const std::vector<SubscriptionDelay> delays{{"a", 12, std::nullopt}, {"b", std::nullopt, "timeout"}};
  EXPECT_EQ(decode<std::vector<SubscriptionDelay>>(encode(delays)), delays);
}

// An enumeration crosses as its position, so reordering its values breaks the format. Names are no
// guide: auto_ is 1 in LanProxyMode and 2 in AllowLanMode.
TEST(SettingsTypes, EnumerationPositions) {
  EXPECT_EQ(encode(SystemProxyMode::set), hex("01 00 00 00"));
  EXPECT_EQ(encode(LanProxyMode::auto_), hex("01 00 00 00"));
  EXPECT_EQ(encode(AllowLanMode::auto_), hex("02 00 00 00"));
  EXPECT_EQ(encode(RecoveryOutcomeKind::reconnect), hex("04 00 00 00"));
  // The underscore is in the C++ name because auto and public are keywords. The text form takes
  // its names from the declared strings, which leave it out.
  EXPECT_EQ(to_text(LanProxyMode::auto_), "LanProxyMode.auto");
  EXPECT_EQ(to_text(NetworkProfile::public_), "NetworkProfile.public");
  EXPECT_EQ(decode<KillSwitchState>(hex("01 02 00 00 00 01 00 00 00")),
            (KillSwitchState{true, AllowLanMode::auto_, NetworkProfile::private_}));
}

TEST(SettingsTypes, AppStateLayout) {
  // Only three fields are set, so the expected bytes also pin the defaults of the rest: a changed
  // default fails this test just as a moved field does.
  AppState s;
  s.mixed_port = 7890;
  s.system_proxy_bypass = "b";
  s.reach_probe.country = "ru";
  // Absent snapshot (11) and credentials (17) are a single false flag each;
  // the port takes two bytes.
  const Bytes expected = hex(
      "00"                                                 // routing_enabled
      "00"                                                 // active_preset_id: none
      "00"                                                 // kill_switch_enabled
      "00 00 00 00"                                        // allow_lan_mode never
      "02 00 00 00"                                        // log_level info
      "00 00"                                              // auto_connect_on_launch, reconnect_on_network_change
      "00"                                                 // last_active_zavira_id: none
      "00"                                                 // tun_enabled
      "00 00 00 00"                                        // system_proxy_mode doNotChange
      "00"                                                 // system_proxy_snapshot: none
      "d2 1e"                                              // mixed_port 7890
      "01 00 00 00 62"                                     // system_proxy_bypass
      "00"                                                 // system_proxy_bypass_local
      "00 00 00 00 00 00 00 00 00 00 00 00"                // default_dns: network, [], []
      "00 00 00 00"                                        // lan_proxy_mode never
      "00"                                                 // lan_proxy_auth: none
      "00 00 00"                                           // experiments
      "00"                                                 // shipped_preset_dns_cleared
      "00 00 00 00 00 00 00 00 01 02 00 00 00 72 75 00");  // reach_probe
  EXPECT_EQ(encode(s), expected);
  // Reading the expected bytes, not the encoder's own output, checks the decoder independently of
  // the encoder.
  EXPECT_EQ(decode<AppState>(expected), s);
  // Fills two optionals that were absent above, so their present form goes through the round trip
  // as well.
  s.lan_proxy_auth = LanProxyAuth{"u", "p"};
  s.system_proxy_snapshot = SystemProxySnapshot{1, "127.0.0.1:7890", std::nullopt};
  EXPECT_EQ(decode<AppState>(encode(s)), s);
}

TEST(SettingsTypes, DiagnosticsResults) {
  EXPECT_EQ(decode<std::optional<RoutingGaps>>(hex("00")), std::nullopt);
  // Absent and empty stay distinct: the flag 01 is followed by twelve zero bytes, the counts of
  // three empty lists.
  EXPECT_EQ(decode<std::optional<RoutingGaps>>(hex("01 00 00 00 00 00 00 00 00 00 00 00 00")),
            std::optional<RoutingGaps>(RoutingGaps{}));
  const RoutingGaps gaps{{MissingSource{"u", SourceRole::geoipDat}}, {"i"}, {GapDetail{"k", "t"}}};
  EXPECT_EQ(decode<RoutingGaps>(encode(gaps)), gaps);
  const DirectDnsStatus status{DirectMode::network,
                               {"1.1.1.1"},
                               DirectSource{DirectSource::Fallback{FallbackReason::privateDns}},
                               {"8.8.8.8"},
                               "RU"};
  EXPECT_EQ(decode<DirectDnsStatus>(encode(status)), status);
  // A nested enumeration prints with its type name, inside the parentheses of the variant that
  // holds it.
  EXPECT_EQ(to_text(status.source), "DirectSource.fallback(reason: FallbackReason.privateDns)");
  const ConnectionShape wireguard{"wireguard", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The one present field is flag 01, count 9 and the text; the five absent ones follow as a zero
  // byte each, since an absent field still keeps its place.
  EXPECT_EQ(encode(wireguard), hex("01 09 00 00 00 77 69 72 65 67 75 61 72 64 00 00 00 00 00"));
}

TEST(SettingsTypes, WgErrorLayoutsAndTexts) {
  // Tag 14 is 20 in decimal, and the status takes two bytes: 404 is 0x0194, written 94 01.
  EXPECT_EQ(encode(WgError{WgError::SubscriptionHttpStatus{404}}), hex("14 00 00 00 94 01"));
  // 70000 is 0x11170 and does not fit in two bytes, so this field takes four.
  EXPECT_EQ(encode(WgError{WgError::InvalidKeepalive{70000}}), hex("03 00 00 00 70 11 01 00"));
  // The outer tag 1e selects Corp, then the inner union writes its own tag 1, and last comes 403
  // as 93 01.
  EXPECT_EQ(encode(WgError{WgError::Corp{CorpFailure{CorpFailure::ClientRejected{403}}}}),
            hex("1e 00 00 00 01 00 00 00 93 01"));
  EXPECT_EQ(to_text(WgError{WgError::AlreadyDisconnected{}}), "WgError.alreadyDisconnected()");
  // The text form copies strings as they are, so brackets inside a value are not escaped or
  // quoted.
  EXPECT_EQ(to_text(WgError{WgError::InvalidConf{3, "no [Peer] section found"}}),
            "WgError.invalidConf(line: 3, reason: no [Peer] section found)");
  // display_text gives the sentence for an error, unlike the structural form of to_text checked
  // above. Inside a corporate failure, the detail is quoted and its quotes and backslashes are
  // escaped.
  const struct {
    WgError error;
    const char* text;
  } cases[] = {
      {WgError{WgError::InvalidEndpoint{"h:0", "bad port"}}, "invalid endpoint h:0: bad port"},
      {WgError{WgError::HandshakeTimeout{5}}, "handshake timed out after 5s"},
      {WgError{WgError::InvalidConf{3, "x"}}, "Invalid .conf at line 3: x"},
      {WgError{WgError::MultiProxyNotSupported{4}}, "multi-proxy clash YAMLs are not supported (got 4 proxies)"},
      {WgError{WgError::KillSwitchRequiresTun{"proxy mode"}},
       "kill switch requires a TUN-mode connection (proxy mode)"},
      {WgError{WgError::SubscriptionHttpStatus{503}}, "subscription fetch failed: HTTP 503"},
      {WgError{WgError::Corp{CorpFailure{CorpFailure::Protocol{"bad \"x\""}}}},
       "corporate connection: Protocol { detail: \"bad \\\"x\\\"\" }"},
      {WgError{WgError::Corp{CorpFailure{CorpFailure::Unreachable{}}}}, "corporate connection: Unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.error), c.text);
  // The handlers become one overload set: Clash takes its own handler, as a plain function beats
  // an equally good template, and the generic one catches the other variants. Both must return the
  // same type for std::visit, hence the explicit std::string.
  const auto handled = match(
      WgError{WgError::Clash{"x"}}, [](const WgError::Clash& c) { return "clash " + c.field0; },
      [](const auto&) { return std::string("other"); });
  EXPECT_EQ(handled, "clash x");
}

TEST(CheckTypes, Layouts) {
  const WgConfInfo info{"priv", "pub", std::nullopt, "h:51820", 25, {"0.0.0.0/0"}, "10.0.0.2/32", std::nullopt, {}};
  EXPECT_EQ(decode<WgConfInfo>(encode(info)), info);
  // Decoded as an optional record, so the presence flag comes before the fields of the link.
  const std::optional<TelegramProxyLink> link = TelegramProxyLink{TelegramProxyKind::socks, "s", 1080, "", "n"};
  EXPECT_EQ(decode<std::optional<TelegramProxyLink>>(encode(link)), link);
  // One list item of six bytes, "DIRECT", then the number 2 in eight bytes, and a final zero flag
  // for the absent last field.
  EXPECT_EQ(encode(ClashYamlValidation{{"DIRECT"}, 2, std::nullopt}),
            hex("01 00 00 00 06 00 00 00 44 49 52 45 43 54 02 00 00 00 00 00 00 00 00"));
}

}  // namespace
}  // namespace vexo::app::bridge
