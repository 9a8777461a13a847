// The subscription values as the UI reads and writes them: byte tables of
// a whole fetched subscription, the device identity's constant os, the
// four-text skip with an empty detail, and the enumerations' ranges and
// text forms.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_subscriptions.hpp"

namespace vexo::app::bridge {
namespace subscription_types_test {

using testing::decode;
using testing::encode;
using testing::hex;

// Payload bytes written field by field, as the core writes them.
struct Payload {
  Bytes b;
  Payload& raw(std::string_view hex_text) {
    const Bytes more = hex(std::string(hex_text));
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // Writes the low n bytes of v, lowest first: le(1080, 2) gives 38 04. n may be at most 8, since
  // a larger one would shift by the full width of v.
  Payload& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The cast to unsigned 32 bits keeps the two's complement pattern, so -1 becomes ff ff ff ff.
  Payload& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  Payload& flag(bool v) { return le(v ? 1 : 0, 1); }
  // A text is its length in bytes as an i32, then the bytes with no terminator; an empty one is
  // four zero bytes.
  Payload& text(std::string_view s) {
    i32(static_cast<std::int32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

TEST(SubscriptionTypes, DeviceIdentityAlwaysSendsWindows) {
  const DeviceIdentity linux_one{"device-0001", "Linux"};
  // The expected bytes hold "Windows" although the value says "Linux". Only encoding is checked,
  // because Codec<DeviceIdentity> has a write and no read.
  EXPECT_EQ(encode(linux_one), Payload{}.text("device-0001").text("Windows").b);
  EXPECT_EQ(encode(std::optional<DeviceIdentity>(linux_one)),
            Payload{}.flag(true).text("device-0001").text("Windows").b);
  // An absent identity is the flag alone; neither text follows it.
  EXPECT_EQ(encode(std::optional<DeviceIdentity>()), hex("00"));
  // The os is not part of the identity.
  const DeviceIdentity windows_one{"device-0001"};
  EXPECT_EQ(windows_one.os, "Windows");
  EXPECT_EQ(linux_one, windows_one);
  // The hash must ignore the os just as equality does, or equal identities could land in different
  // hash buckets.
  EXPECT_EQ(std::hash<DeviceIdentity>{}(linux_one), std::hash<DeviceIdentity>{}(windows_one));
  EXPECT_NE(linux_one, DeviceIdentity{"device-0002"});
}

TEST(SubscriptionTypes, SkipWithAnEmptyDetailStillCarriesFourTexts) {
  const SubscriptionSkip skip{"srv", "the engine refused the entry", "core_rejected", ""};
  const Bytes bytes = Payload{}.text("srv").text("the engine refused the entry").text("core_rejected").text("").b;
  EXPECT_EQ(encode(skip), bytes);
  // The last four bytes are the zero length of `detail`: an empty text is still written, not left
  // out.
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), hex("00 00 00 00"));
  EXPECT_EQ(decode<SubscriptionSkip>(bytes), skip);
}

// Every field of a fetched subscription in wire order.
Payload full_subscription_bytes() {
  // Must describe the same value as full_subscription(), field for field; the byte table test
  // compares the two in both directions.
  Payload p;
  p.i32(2);                                                                         // body_kind singBoxJson
  p.i32(1).text("vless://a@h:1#n").text("n").text("type: vless").text("0123abcd");  // entries
  // The first flag says that usage is present, the second that its own `expire` is.
  p.flag(true).le(10, 8).le(20, 8).le(1000, 8).flag(true).le(1700000000, 8);        // usage
  p.flag(true).text("Provider");                                                    // title
  p.flag(true).le(12, 4);                                                           // update_interval
  p.flag(false);                                                                    // web_page_url
  p.i32(1).text("x").text("bad").text("unsupported_scheme").text("ftp");            // skipped
  // The first 1 is the list count, the second the kind, socks. The port takes two bytes, unlike
  // the four-byte numbers around it.
  p.i32(1).i32(1).text("198.51.100.7").le(1080, 2).text("tg").text("tg://socks?server=198.51.100.7&port=1080");
  p.i32(2);                               // device_limit limitReached
  p.flag(true).text("too many devices");  // device_limit_text
  // One flag for the whole routing record, then its fields. Inside it last_updated is present with
  // eight bytes, geoip_dat_url is a lone false flag, and dropped_fields is 3 in four bytes.
  p.flag(true)
      .text("Routing")
      .text("name: Routing\n")
      .flag(true)
      .le(1700000001, 8)
      .text(std::string(64, 'f'))
      .text("https://geo.example/geosite.dat")
      .flag(false)
      .le(3, 4);                                                           // routing
  p.flag(false);                                                           // routing_disabled
  p.flag(true).text("1 entry skipped");                                    // notice
  p.i32(3);                                                                // body_note unreadable
  // Two counts: one group, and after its id and name one member, which is the link text of the
  // entry above.
  p.i32(1).text("g0000abcd").text("Fast").i32(1).text("vless://a@h:1#n");  // server_groups
  p.i32(1);                                                                // server_groups_source header
  return p;
}

FetchedSubscription full_subscription() {
  // web_page_url stays absent and routing_disabled false, so the table also covers empty places
  // between filled ones.
  FetchedSubscription f;
  f.body_kind = BodyKind::singBoxJson;
  f.entries = {{"vless://a@h:1#n", "n", "type: vless", "0123abcd"}};
  f.usage = SubscriptionUsage{10, 20, 1000, 1700000000};
  f.title = "Provider";
  f.update_interval = 12;
  f.skipped = {{"x", "bad", "unsupported_scheme", "ftp"}};
  f.telegram_proxies = {
      {TelegramProxyKind::socks, "198.51.100.7", 1080, "tg", "tg://socks?server=198.51.100.7&port=1080"}};
  f.device_limit = DeviceLimit::limitReached;
  f.device_limit_text = "too many devices";
  f.routing = SubscriptionRouting{
      "Routing", "name: Routing\n", 1700000001, std::string(64, 'f'), "https://geo.example/geosite.dat", std::nullopt,
      3};
  f.notice = "1 entry skipped";
  f.body_note = BodyNote::unreadable;
  f.server_groups = {{"g0000abcd", "Fast", {"vless://a@h:1#n"}}};
  f.server_groups_source = ServerGroupsSource::header;
  return f;
}

TEST(SubscriptionTypes, FetchedSubscriptionByteTable) {
  const Bytes bytes = full_subscription_bytes().b;
  const FetchedSubscription want = full_subscription();
  EXPECT_EQ(decode<FetchedSubscription>(bytes), want);
  EXPECT_EQ(encode(want), bytes);
  // The smallest answer: every list empty, every optional absent.
  const Bytes empty = hex(
      "04 00 00 00  00 00 00 00  00  00  00  00  00 00 00 00  00 00 00 00  00 00 00 00  00  00  00  00"
      "00 00 00 00  00 00 00 00  00 00 00 00");
  FetchedSubscription none;
  // Has to be set by hand, since a default FetchedSubscription starts as uriList (0) while the
  // bytes begin with 4. The other defaults already match: eight four-byte values and eight single
  // flags make 40 bytes.
  none.body_kind = BodyKind::unknown;
  EXPECT_EQ(decode<FetchedSubscription>(empty), none);
  EXPECT_EQ(encode(none), empty);
}

TEST(SubscriptionTypes, OutOfRangeAndShortPayloadsFail) {
  // True only for a RangeError. A payload that decodes, or one that fails with another exception,
  // gives false, so the expectation fails without ending the test.
  const auto range_error = [](const Bytes& payload) {
    try {
      decode<FetchedSubscription>(payload);
    } catch (const RangeError&) {
      return true;
    } catch (...) {
    }
    return false;
  };
  Bytes bytes = full_subscription_bytes().b;
  // One past the last value of each enumeration, at its place.
  Bytes body_kind = bytes;
  // The position is stored low byte first, so this one byte turns 2 into 5, one past `unknown`.
  body_kind[0] = 5;
  EXPECT_TRUE(range_error(body_kind));
  EXPECT_TRUE(range_error(Payload{}.i32(-1).b));
  // The first 20 bytes of a smallest answer, body_kind to telegram_proxies, ending right before
  // device_limit. Each tail below supplies the other 20, so the payload has its full length and
  // only the one position is out of range.
  const Bytes empty_head = hex("00 00 00 00  00 00 00 00  00  00  00  00  00 00 00 00  00 00 00 00");
  for (std::int32_t device_limit : {3, -1}) {
    Bytes b = empty_head;
    Payload tail;
    tail.i32(device_limit).flag(false).flag(false).flag(false).flag(false).i32(0).i32(0).i32(0);
    b.insert(b.end(), tail.b.begin(), tail.b.end());
    EXPECT_TRUE(range_error(b)) << device_limit;
  }
  Payload tail_note;
  // After device_limit and four false flags comes body_note: 4 is one past `unreadable`. The two
  // zeros are an empty server_groups and a valid source.
  tail_note.i32(0).flag(false).flag(false).flag(false).flag(false).i32(4).i32(0).i32(0);
  Bytes note = empty_head;
  note.insert(note.end(), tail_note.b.begin(), tail_note.b.end());
  EXPECT_TRUE(range_error(note));
  Payload tail_source;
  // The same tail with a valid body_note; the last value, 3, is one past `clashYaml`.
  tail_source.i32(0).flag(false).flag(false).flag(false).flag(false).i32(0).i32(0).i32(3);
  Bytes source = empty_head;
  source.insert(source.end(), tail_source.b.begin(), tail_source.b.end());
  EXPECT_TRUE(range_error(source));
  // Every cut of the full table runs past its end.
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_TRUE(range_error(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)))) << keep;
  }
}

TEST(SubscriptionTypes, TextFormsOfTheEnumerations) {
  EXPECT_EQ(to_text(BodyKind::singBoxJson), "BodyKind.singBoxJson");
  EXPECT_EQ(to_text(BodyNote::proxyProvidersOnly), "BodyNote.proxyProvidersOnly");
  EXPECT_EQ(to_text(DeviceLimit::idRequired), "DeviceLimit.idRequired");
  EXPECT_EQ(to_text(ServerGroupsSource::clashYaml), "ServerGroupsSource.clashYaml");
  // An absent optional is written as "none"; the field keeps its place in the text.
  EXPECT_EQ(to_text(SubscriptionUsage{1, 2, 3, std::nullopt}),
            "SubscriptionUsage(upload: 1, download: 2, total: 3, expire: none)");
  // Equal values hash alike.
  EXPECT_EQ(std::hash<FetchedSubscription>{}(full_subscription()),
            std::hash<FetchedSubscription>{}(full_subscription()));
}

}  // namespace subscription_types_test
}  // namespace vexo::app::bridge
