// The corporate values' layouts as the UI writes and reads them, their text
// forms, and the core's own codecs (linked into this test) against the UI's.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/bridge/core_api.hpp"
#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_corporate.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::app::bridge {
namespace {

using testing::decode;
using testing::encode;
using testing::hex;
namespace cb = vexo::bridge;

// Checks the UI's corporate codecs against two references, hand-written hex and the core's own
// codecs under the alias cb. Core values pass through corp_core_bytes, are compared with the hex
// and then decoded into UI values; sign-in requests go the other way, from encode into the core's
// reader. Further tests feed hand-made bytes to the UI's decoder to fix its behaviour on odd
// counts, flags, tags and cut-off input. The last ones cover text forms, equality, hashing, the
// wrappers and the hiding of passwords.
template <class CoreT>
Bytes corp_core_bytes(const CoreT& v) {
  // The result is a bare payload without a success byte; decode adds that byte itself, so these
  // bytes can go straight to it.
  cb::WireWriter w;
  cb::wire_write(w, v);
  return w.take();
}

TEST(CorporateTypes, ProfileAndRequestLayouts) {
  // Only three fields are set, so the remaining bytes show the defaults. allow_local_lan and
  // claim_gateway_domain are untouched here and still encode as 01: changing either default breaks
  // this layout.
  CorpProfile p;
  p.id = "c";
  p.all_traffic = CorpAllTraffic::everything;
  p.reconnect_timeout_secs = 1;
  // id "c", three empty texts, no group, no password, two empty lists,
  // allow_local_lan, all_traffic 1, via_main_vpn, four bytes of timeout, no
  // pin, no CA, no user agent, tls_only, claim_gateway_domain.
  const std::string profile =
      "01 00 00 00 63  00 00 00 00  00 00 00 00  00 00 00 00  00  00  00 00 00 00  00 00 00 00  01  01 00 00 00  00 "
      " 01 00 00 00  00  00  00  00  01";
  EXPECT_EQ(encode(p), hex(profile));

  struct Case {
    const char* what;
    CorpLoginRequest request;
    std::string tail;  // after the profile
  };
  // The tail is an optional login id, the list of answers and an optional yes or no. The last part
  // has three states: 00 is no decision, 01 01 accepts the banner and 01 00 declines it, so a
  // decline must not be written as an absent value.
  const std::vector<Case> cases = {
      {"start", {p, std::nullopt, {}, std::nullopt}, "00  00 00 00 00  00"},
      {"accept", {p, "id", {}, true}, "01 02 00 00 00 69 64  00 00 00 00  01 01"},
      {"decline", {p, "id", {}, false}, "01 02 00 00 00 69 64  00 00 00 00  01 00"},
      {"answers",
       {p, "id", {{"a", "b"}}, std::nullopt},
       "01 02 00 00 00 69 64  01 00 00 00 01 00 00 00 61 01 00 00 00 62  00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.request), hex(profile + " " + c.tail)) << c.what;
    // The core reads what the UI writes.
    const Bytes written = encode(c.request);
    cb::WireReader r(written);
    // login_id and accept_banner lie behind the whole profile. If the core took the profile to be
    // a byte longer or shorter than the UI wrote it, these two would be read from the wrong place.
    const auto read = cb::wire_read<cb::CorpLoginRequest>(r);
    EXPECT_EQ(read.login_id, c.request.login_id) << c.what;
    EXPECT_EQ(read.accept_banner, c.request.accept_banner) << c.what;
    EXPECT_EQ(read.profile.all_traffic, cb::CorpAllTraffic::Everything) << c.what;
    EXPECT_EQ(read.profile.reconnect_timeout_secs, 1) << c.what;
  }
}

TEST(CorporateTypes, StepsAsTheCoreWritesThem) {
  using S = cb::CorpLoginStep;
  cb::CorpLoginForm form{"T", std::nullopt, "wrong", {}};
  // The core keeps an option list beside each kind's tag, while the UI holds options only in its
  // select alternative. On the wire the list follows the select tag 2 alone: the password field is
  // tag 1 and then directly 00, its absent value.
  form.fields.push_back({"group_list", "Group", {cb::CorpFieldKind::Tag::Select, {{"g1", "One"}}}, "g1"});
  form.fields.push_back({"password", "Password", {cb::CorpFieldKind::Tag::Password, {}}, std::nullopt});
  struct Case {
    S core;
    CorpLoginStep ui;
    std::string bytes;
  };
  CorpLoginForm ui_form{"T", std::nullopt, "wrong", {}};
  ui_form.fields.push_back({"group_list", "Group", {CorpFieldKind::Select{{{"g1", "One"}}}}, "g1"});
  ui_form.fields.push_back({"password", "Password", {CorpFieldKind::Password{}}, std::nullopt});
  // A step is a 4-byte tag and then that alternative's fields: 0 form, 1 banner, 2 signed in, 3
  // declined. The UI's variant must keep its alternatives at these numbers, whatever order the
  // rows have here.
  const std::vector<Case> cases = {
      {{S::SignedIn{}}, {CorpLoginStep::SignedIn{}}, "02 00 00 00"},
      {{S::Declined{}}, {CorpLoginStep::Declined{}}, "03 00 00 00"},
      {{S::Banner{"ab", "Hi"}}, {CorpLoginStep::Banner{"ab", "Hi"}}, "01 00 00 00 02 00 00 00 61 62 02 00 00 00 48 69"},
      {{S::Form{"ab", form}},
       {CorpLoginStep::Form{"ab", ui_form}},
       "00 00 00 00 02 00 00 00 61 62  01 01 00 00 00 54  00  01 05 00 00 00 77 72 6f 6e 67  02 00 00 00"
       " 0a 00 00 00 67 72 6f 75 70 5f 6c 69 73 74  05 00 00 00 47 72 6f 75 70"
       "  02 00 00 00 01 00 00 00 02 00 00 00 67 31 03 00 00 00 4f 6e 65  01 02 00 00 00 67 31"
       " 08 00 00 00 70 61 73 73 77 6f 72 64  08 00 00 00 50 61 73 73 77 6f 72 64  01 00 00 00  00"},
  };
  // Comparing with the core's bytes and the hex as well as decoding and encoding matters: a
  // mistake made alike in the UI's reader and writer would cancel out in a plain round trip.
  for (const auto& c : cases) {
    const Bytes bytes = corp_core_bytes(c.core);
    EXPECT_EQ(bytes, hex(c.bytes)) << to_text(c.ui);
    EXPECT_EQ(decode<CorpLoginStep>(bytes), c.ui);
    EXPECT_EQ(encode(c.ui), bytes);
  }
}

TEST(CorporateTypes, StatesEventsAndCountersAsTheCoreWritesThem) {
  // The two sides name some fields differently: gateway_networks arrives as server_subnets,
  // claimed_domain as gateway_domain, session_deadline as session_until. Only the position on the
  // wire ties them together, so a field moved on one side has to move on the other.
  cb::CorpConnectedInfo info;
  info.address = "10.0.0.2";
  info.gateway_networks = {"10.1.0.0/16"};
  info.claimed_domain = "corp.test";
  info.all_traffic = true;
  info.connected_since = 7;
  info.session_deadline = 1700000000;
  const Bytes connected = corp_core_bytes(cb::CorpEvent{"c1", cb::CorpState::connected(info)});
  const auto event = decode<CorpEvent>(connected);
  EXPECT_EQ(event.id, "c1");
  const auto* up = std::get_if<CorpState::Connected>(&event.state.value);
  // ASSERT ends the test here if the state is another one, since the lines below dereference the
  // pointer.
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->info.address, "10.0.0.2");
  EXPECT_EQ(up->info.server_subnets, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(up->info.gateway_domain, "corp.test");
  EXPECT_TRUE(up->info.everything);
  EXPECT_EQ(up->info.connected_at, 7);
  EXPECT_EQ(up->info.session_until, 1700000000);
  // Writing the event back also covers the fields not compared one by one above.
  EXPECT_EQ(encode(event), connected);

  struct Case {
    cb::CorpState core;
    CorpState ui;
    std::string bytes;
  };
  using F = vexo::core::records::CorpFailure;
  // A failed state nests a second tag: 05 is the state, the next four bytes the kind of failure,
  // then its payload. For the rejected client that is kind 1 and a 2-byte status, 93 01, which is
  // 0x0193 or 403. The connected state is checked above, with its info.
  const std::vector<Case> states = {
      {cb::CorpState::off(), {CorpState::Off{}}, "00 00 00 00"},
      {cb::CorpState::connecting(), {CorpState::Connecting{}}, "01 00 00 00"},
      {cb::CorpState::reconnecting(), {CorpState::Reconnecting{}}, "03 00 00 00"},
      {cb::CorpState::sign_in_required(), {CorpState::SignInRequired{}}, "04 00 00 00"},
      {cb::CorpState::failed(F::ClientRejected(403)),
       {CorpState::Failed{{CorpFailure::ClientRejected{403}}}},
       "05 00 00 00 01 00 00 00 93 01"},
      {cb::CorpState::failed(F::Protocol("not signed in")),
       {CorpState::Failed{{CorpFailure::Protocol{"not signed in"}}}},
       "05 00 00 00 08 00 00 00 0d 00 00 00 6e 6f 74 20 73 69 67 6e 65 64 20 69 6e"},
  };
  for (const auto& c : states) {
    const Bytes bytes = corp_core_bytes(c.core);
    EXPECT_EQ(bytes, hex(c.bytes)) << to_text(c.ui);
    EXPECT_EQ(decode<CorpState>(bytes), c.ui);
  }

  struct Channel {
    cb::CorpChannel core;
    CorpChannel ui;
    std::string bytes;
  };
  using T = cb::CorpChannel::Tag;
  // The core's channel carries a reason for each tag, but it is written only for Tls. The two Dtls
  // rows set Starting and still give just the four tag bytes.
  const std::vector<Channel> channels = {
      {{T::Tls, cb::CorpTlsReason::Starting}, {CorpChannel::Tls{CorpTlsReason::starting}}, "00 00 00 00 00 00 00 00"},
      {{T::Tls, cb::CorpTlsReason::Unavailable},
       {CorpChannel::Tls{CorpTlsReason::unavailable}},
       "00 00 00 00 03 00 00 00"},
      {{T::Dtls12, cb::CorpTlsReason::Starting}, {CorpChannel::Dtls12{}}, "01 00 00 00"},
      {{T::Dtls10, cb::CorpTlsReason::Starting}, {CorpChannel::Dtls10{}}, "02 00 00 00"},
  };
  for (const auto& c : channels) {
    // The counters are wrapped in an optional because the reply may have none. The leading 01
    // marks them present, then come 5 and 6 in eight bytes each, then the channel.
    const Bytes stats = corp_core_bytes(std::optional(cb::CorpStats{5, 6, c.core}));
    EXPECT_EQ(stats, hex("01 05 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 " + c.bytes));
    EXPECT_EQ(decode<std::optional<CorpStats>>(stats), (CorpStats{5, 6, c.ui}));
  }
  // No counters is an answer, not an error.
  EXPECT_EQ(decode<std::optional<CorpStats>>(hex("00")), std::nullopt);
}

// The select options and the session's two times, byte by byte: what each
// read gives and where it leaves the reader.
TEST(CorporateTypes, OptionListsAndSessionTimesByTheByte) {
  using Options = std::vector<CorpSelectOption>;
  struct OptionCase {
    const char* what;
    std::string bytes;
    Options want;
    std::size_t left;  // bytes behind the list
  };
  // The 07 in the two count rows isn't part of the list; one byte left over shows that reading
  // stopped right behind the count. A count of ff ff ff ff is -1 and gives an empty list instead
  // of an error. Repeated options stay, in the order sent.
  const std::vector<OptionCase> options = {
      {"one option", "01 00 00 00  01 00 00 00 61  01 00 00 00 41", {{"a", "A"}}, 0},
      {"count 0", "00 00 00 00  07", {}, 1},
      {"negative count", "ff ff ff ff  07", {}, 1},
      {"duplicates in order",
       "03 00 00 00  01 00 00 00 62 00 00 00 00  01 00 00 00 61 00 00 00 00"
       "  01 00 00 00 62 00 00 00 00",
       {{"b", ""}, {"a", ""}, {"b", ""}},
       0},
  };
  for (const auto& c : options) {
    const Bytes bytes = hex(c.bytes);
    // A bare Decoder is used because decode returns only the value and not how many bytes were
    // left.
    Decoder d(bytes);
    EXPECT_EQ(read_value<Options>(d), c.want) << c.what;
    EXPECT_EQ(d.r.remaining(), c.left) << c.what;
  }

  struct TimeCase {
    const char* what;
    std::string bytes;
    std::optional<std::int64_t> want;
    std::size_t left;
  };
  // Any nonzero flag means present, as the rows with 02 and ff show, and an absent time takes up
  // the flag byte alone. The value is signed and little-endian: 80 in the last byte is the sign
  // bit and gives the lowest 64-bit number.
  const std::vector<TimeCase> times = {
      {"absent", "00  07", std::nullopt, 1},
      {"present 1", "01  01 00 00 00 00 00 00 00", 1, 0},
      {"flag 02", "02  01 00 00 00 00 00 00 00", 1, 0},
      {"flag ff", "ff  01 00 00 00 00 00 00 00", 1, 0},
      {"minus one", "01  ff ff ff ff ff ff ff ff", -1, 0},
      {"lowest", "01  00 00 00 00 00 00 00 80", std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& c : times) {
    const Bytes bytes = hex(c.bytes);
    Decoder d(bytes);
    EXPECT_EQ(read_value<std::optional<std::int64_t>>(d), c.want) << c.what;
    EXPECT_EQ(d.r.remaining(), c.left) << c.what;
  }
  EXPECT_EQ(decode<std::int64_t>(hex("ff ff ff ff ff ff ff ff")), -1);

  // A session that ends on the absent flag decodes completely: empty
  // address, six empty lists and no domain, three flags, connected_at 1.
  const std::string session_head =
      "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00  00 00 00 00  00 00 00 00"
      "  01 00 00  01 00 00 00 00 00 00 00";
  // The same head is used with and without its final flag byte, so the failure below can only come
  // from that missing byte.
  const Bytes session = hex(session_head + "  00");
  Decoder d(session);
  const auto info = read_value<CorpConnectedInfo>(d);
  EXPECT_EQ(d.r.remaining(), 0u);
  // Of the three flag bytes 01 00 00 only the first is set, which fixes this field as the first of
  // them.
  EXPECT_TRUE(info.server_sent_no_subnets);
  EXPECT_EQ(info.connected_at, 1);
  EXPECT_EQ(info.session_until, std::nullopt);
  EXPECT_THROW(decode<CorpConnectedInfo>(hex(session_head)), RangeError);  // the flag is missing

  // A form whose one select field is cut short inside a label fails as a
  // whole step; bad UTF-8 in a label fails the same way.
  const std::string form_head =
      "00 00 00 00  01 00 00 00 69  00 00 00  01 00 00 00"  // form, loginId "i", no title/message/error, one field
      "  01 00 00 00 67  01 00 00 00 47  02 00 00 00  01 00 00 00  01 00 00 00 61";  // "g" "G", select, one option "a"
  // Completing the head with the label "A" and an absent value decodes, which proves the head
  // sound. The next two lines then fail for their labels alone: one announces two bytes and has
  // one, the other has the right length but holds ff, which never occurs in UTF-8.
  EXPECT_NO_THROW(decode<CorpLoginStep>(hex(form_head + "  01 00 00 00 41  00")));
  EXPECT_THROW(decode<CorpLoginStep>(hex(form_head + "  02 00 00 00 41")), RangeError);
  EXPECT_THROW(decode<CorpLoginStep>(hex(form_head + "  01 00 00 00 ff  00")), FormatError);
}

TEST(CorporateTypes, BadTagsAndPositionsFail) {
  // Turns the outcome into a word, so a mismatch prints what happened instead. Handlers are tried
  // in order, so the broad std::exception has to stay last.
  auto fails = [](auto decode_fn) -> std::string {
    try {
      decode_fn();
    } catch (const UnknownVariantError&) {
      return "variant";
    } catch (const RangeError&) {
      return "range";
    } catch (const std::exception& e) {
      return std::string("other:") + e.what();
    }
    return "decoded";
  };
  // The steps use tags 0 to 3, so 4 is the first unknown one.
  EXPECT_EQ(fails([] { decode<CorpLoginStep>(hex("04 00 00 00")); }), "variant");
  EXPECT_EQ(fails([] { decode<CorpState>(hex("06 00 00 00")); }), "variant");
  // A CorpFailure tag of 11 fails wherever it is nested.
  EXPECT_EQ(fails([] { decode<CorpEvent>(hex("00 00 00 00 05 00 00 00 0b 00 00 00")); }), "variant");
  // Tag 0 is a valid Tls channel; it is the reason that is out of range, as 3 is the last one. A
  // plain enum out of range raises RangeError, unlike a variant's unknown tag, so callers can't
  // tell it from short input by type.
  EXPECT_EQ(fails([] { decode<CorpChannel>(hex("00 00 00 00 04 00 00 00")); }), "range");  // CorpTlsReason
  EXPECT_EQ(fails([] { decode<CorpFieldKind>(hex("03 00 00 00")); }), "variant");
  // Two bytes are there where the first counter needs eight.
  EXPECT_EQ(fails([] { decode<CorpStats>(hex("01 00")); }), "range");  // short
}

TEST(CorporateTypes, TextFormsEqualityAndHash) {
  EXPECT_EQ(to_text(CorpChannel{CorpChannel::Dtls12{}}), "CorpChannel.dtls12()");
  EXPECT_EQ(to_text(CorpChannel{CorpChannel::Tls{CorpTlsReason::notOffered}}),
            "CorpChannel.tls(reason: CorpTlsReason.notOffered)");
  EXPECT_EQ(to_text(CorpLoginStep{CorpLoginStep::Banner{"ab", "Hi"}}), "CorpLoginStep.banner(loginId: ab, text: Hi)");
  EXPECT_EQ(to_text(CorpLoginStep{CorpLoginStep::Declined{}}), "CorpLoginStep.declined()");
  // Only the start is compared here and for the connected state, so the text of the nested values
  // can change without breaking these lines.
  EXPECT_TRUE(
      to_text(CorpFieldKind{CorpFieldKind::Select{{{"v", "L"}}}}).starts_with("CorpFieldKind.select(options: ["));
  EXPECT_TRUE(to_text(CorpState{CorpState::Connected{}}).starts_with("CorpState.connected(info: "));
  EXPECT_EQ(to_text(CorpState{CorpState::Failed{{CorpFailure::ClientRejected{403}}}}),
            "CorpState.failed(failure: CorpFailure.clientRejected(status: 403))");
  EXPECT_EQ(to_text(CorpAllTraffic::everything), "CorpAllTraffic.everything");

  // Two select kinds with equal option lists are equal and hash alike.
  const CorpFieldKind a{CorpFieldKind::Select{{{"v", "L"}}}};
  const CorpFieldKind b{CorpFieldKind::Select{{{"v", "L"}}}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<CorpFieldKind>{}(a), std::hash<CorpFieldKind>{}(b));
  EXPECT_NE(a, (CorpFieldKind{CorpFieldKind::Select{{{"v", "M"}}}}));
  // Three states go in and two remain: the second Off is dropped only if hash and equality both
  // treat it as the same value.
  const std::unordered_set<CorpState> states{CorpState{CorpState::Off{}}, CorpState{CorpState::Off{}},
                                             CorpState{CorpState::Connecting{}}};
  EXPECT_EQ(states.size(), 2u);
}

// The corporate wrappers compile with these types: taking their addresses
// instantiates them.
TEST(CorporateTypes, TheWrappersUseThem) {
  // The wrappers are only named, never called, so no core has to be loaded.
  const auto wrappers = std::tuple{&CoreApi::corpLogin, &CoreApi::corpConnect, &CoreApi::corpDisconnect,
                                   &CoreApi::corpEvents, &CoreApi::corpStats};
  EXPECT_EQ(std::tuple_size_v<decltype(wrappers)>, 5u);
}

TEST(CorporateTypes, TheTextFormHidesPasswordsAndAnswers) {
  CorpProfile p;
  p.id = "c1";
  p.password = "hunter2-secret";
  // Both the profile's password and the typed answer contain the word "secret", so the one search
  // below covers the two places. They are separate types, each with its own TextHiddenFields
  // entry, and losing either entry fails the test.
  const CorpLoginRequest request{
      p, std::string("L1"), {{"password", "typed-secret"}, {"username", "alice"}}, std::nullopt};
  const std::string text = to_text(request);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("password: <hidden>"), std::string::npos) << text;
  // An answer's name stays readable; only its value is replaced.
  EXPECT_NE(text.find("name: password, value: <hidden>"), std::string::npos) << text;
  // An absent password prints as none and not as hidden, so the text still tells whether one is
  // set.
  p.password.reset();
  EXPECT_NE(to_text(p).find("password: none"), std::string::npos);
}

}  // namespace
}  // namespace vexo::app::bridge
