#include "core/records/windows_support.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "platform/fake/fake_security_ids.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::core::records {
namespace {

using platform::FakeSecurityIds;
using platform::SidOrigin;
using platform::testing::ip_bytes;

std::vector<std::string> texts_of(const std::vector<IpBytes>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip_address_text(ip));
  return out;
}

TEST(SidsFromTexts, ConvertsInOrderAndReleasesWhatItMadeOnFailure) {
  auto ids = std::make_shared<FakeSecurityIds>();
  auto none = sids_from_texts({}, ids);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  {
    std::vector<std::string> texts{"S-1-15-2-1", "S-1-5-32-544"};
    auto sids = sids_from_texts(texts, ids);
    ASSERT_TRUE(sids) << sids.error();
    ASSERT_EQ(sids->size(), 2u);
    EXPECT_EQ(ids->sid_text((*sids)[0].handle()), std::string("S-1-15-2-1"));
    EXPECT_EQ(ids->sid_text((*sids)[1].handle()), std::string("S-1-5-32-544"));
    EXPECT_EQ(ids->outstanding(), 2u);
  }
  // The receiver dropping them releases each with LocalFree.
  EXPECT_EQ(ids->outstanding(), 0u);
  EXPECT_EQ(ids->releases(), (std::vector<SidOrigin>{SidOrigin::FromText, SidOrigin::FromText}));

  struct Case {
    std::vector<std::string> texts;
    const char* error;
    std::size_t made;  // SIDs made before the failure, all released
  };
  for (const auto& c : std::vector<Case>{
           {{"S-1-5-32-544", "S-1-x"}, "S-1-x is not a SID: error 1337", 1},
           {{"S-1-x", "S-1-5-32-544"}, "S-1-x is not a SID: error 1337", 0},
           {{"S-1-5-19", "S-1-5-20", "S-1-5-18"}, "S-1-5-18 is not a SID: error 87", 2},
           {{""}, " is not a SID: error 1337", 0},
       }) {
    auto fresh = std::make_shared<FakeSecurityIds>();
    fresh->refuse_text("S-1-5-18", 87);
    auto result = sids_from_texts(c.texts, fresh);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(fresh->made(), c.made);
    EXPECT_EQ(fresh->outstanding(), 0u) << c.error;
    EXPECT_EQ(fresh->releases(), std::vector<SidOrigin>(c.made, SidOrigin::FromText));
    EXPECT_EQ(fresh->bad_releases(), 0u);
  }
}

TEST(StoreAppSidTexts, LeavesOutNamesWithoutASidWithOneWarningEach) {
  struct Case {
    const char* what;
    std::function<void(FakeSecurityIds&)> arrange;
    std::vector<std::string> errors;  // the warnings' "error" fields
    std::size_t texts;
  };
  for (const auto& c : std::vector<Case>{
           {"all derive", [](FakeSecurityIds&) {}, {}, 2},
           {"the first refused",
            [](FakeSecurityIds& f) { f.refuse_name("Contoso.Mail_abc", static_cast<std::int32_t>(0x80070057u)); },
            {"DeriveAppContainerSidFromAppContainerName(Contoso.Mail_abc): 0x80070057"},
            1},
           {"a small code keeps its eight digits",
            [](FakeSecurityIds& f) { f.refuse_name("Contoso.Maps_abc", static_cast<std::int32_t>(0x8000000au)); },
            {"DeriveAppContainerSidFromAppContainerName(Contoso.Maps_abc): 0x8000000a"},
            1},
           {"no text without rights",
            [](FakeSecurityIds& f) { f.fail_sid_text_with(5); },
            {"ConvertSidToStringSidW: error 5 (needs administrator rights)",
             "ConvertSidToStringSidW: error 5 (needs administrator rights)"},
            0},
           {"no text for another reason",
            [](FakeSecurityIds& f) { f.fail_sid_text_with(1337); },
            {"ConvertSidToStringSidW: error 1337", "ConvertSidToStringSidW: error 1337"},
            0},
       }) {
    auto ids = std::make_shared<FakeSecurityIds>();
    c.arrange(*ids);
    log::CaptureSink sink;
    std::vector<std::string> names{"Contoso.Mail_abc", "Contoso.Maps_abc"};
    auto texts = store_app_sid_texts(names, ids);
    EXPECT_EQ(texts.size(), c.texts) << c.what;
    for (const auto& t : texts) EXPECT_TRUE(t.starts_with("S-1-15-2-")) << t;

    std::vector<std::string> errors;
    for (const auto& e : sink.events()) {
      if (e.target != "vexo_wg_core::loopback_exempt") continue;
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.message, "loopback exemption: no SID");
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].key, "error");
      errors.push_back(e.fields[0].value);
    }
    EXPECT_EQ(errors, c.errors) << c.what;
    // Every derived SID went back with FreeSid, whether its text came or not.
    EXPECT_EQ(ids->outstanding(), 0u) << c.what;
    EXPECT_EQ(ids->releases(), std::vector<SidOrigin>(ids->made(), SidOrigin::AppContainer)) << c.what;
  }
  // The same name gives the same text; the texts read back as SIDs.
  auto ids = std::make_shared<FakeSecurityIds>();
  std::vector<std::string> names{"Contoso.Mail_abc", "Contoso.Mail_abc"};
  auto texts = store_app_sid_texts(names, ids);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_TRUE(sids_from_texts(texts, ids));
}

TEST(DohAnswerIpv4, KeepsTheReadableARecords) {
  struct Case {
    std::vector<DohRecord> records;
    std::vector<std::string> addresses;
  };
  for (const auto& c : std::vector<Case>{
           {{{5, "host.example."}, {1, "192.0.2.1"}, {1, "300.1.1.1"}}, {"192.0.2.1"}},
           {{{1, "198.51.100.7"}, {28, "2001:db8::1"}, {1, "192.0.2.1"}}, {"198.51.100.7", "192.0.2.1"}},
           {{{1, "2001:db8::1"}, {1, "01.2.3.4"}, {1, " 1.2.3.4"}, {1, "1.2.3.4.5"}, {1, "0000001.2.3.4"}}, {}},
           {{{28, "192.0.2.1"}}, {}},  // an address in a record that is not A
           {{}, {}},
       }) {
    EXPECT_EQ(texts_of(doh_answer_ipv4(c.records)), c.addresses);
  }
}

TEST(AnswerAddressesForQuestion, KeepsTheFamilyAsked) {
  std::vector<AnswerRecord> answers{
      {5, std::nullopt},  // CNAME
      {kDnsTypeA, ip_bytes("192.0.2.1")},
      {kDnsTypeAaaa, ip_bytes("2001:db8::1")},
      {kDnsTypeA, ip_bytes("192.0.2.2")},
      {kDnsTypeA, ip_bytes("2001:db8::9")},  // a record that claims A with an IPv6 address
      {kDnsTypeAaaa, ip_bytes("2001:db8::2")},
  };
  EXPECT_EQ(texts_of(answer_addresses_for_question(answers, true)),
            (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  EXPECT_EQ(texts_of(answer_addresses_for_question(answers, false)),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(answer_addresses_for_question({}, false).empty());
}

TEST(ProfileNetworks, ReadsNetworksAndPlainAddressesInOrder) {
  std::vector<std::string> texts{"10.0.0.0/8",  " \t192.0.2.7\u00a0 ", "2001:db8::/32",
                                 "10.0.0.0/33", "vpn.example",         "10.1.2.3/8",
                                 "::1",         "2001:db8::/129",      "10.0.0.0/",
                                 "/8",          "10.0.0.0/+8",         "10.0.0.0 /8",
                                 "0.0.0.0/0",   "192.0.2.0/024",       ""};
  std::vector<std::string> got;
  for (const auto& n : profile_networks(texts)) got.push_back(ip_network_text(n));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32", "2001:db8::/32", "10.1.2.3/8", "::1/128",
                                           "0.0.0.0/0", "192.0.2.0/24"}));
}

TEST(PendingSignIns, DropExpiredAndThoseOfAProfile) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  const Clock::time_point now{seconds(100000)};
  PendingSignIns<std::string> table;
  auto add = [&](std::string id, std::string profile, Clock::time_point started) {
    table.emplace(id, PendingSignIn<std::string>{"state of " + id, std::move(profile), started});
  };
  add("a", "work", now - seconds(601));
  add("b", "work", now - seconds(600));
  add("c", "lab", now - seconds(3600));
  add("d", "lab", now + seconds(5000));  // started after the reading: no time gone
  add("e", "Work", now);

  EXPECT_EQ(drop_expired_sign_ins(table, now), (std::vector<std::string>{"state of a", "state of c"}));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.contains("b"));
  EXPECT_TRUE(drop_expired_sign_ins(table, now).empty());

  EXPECT_EQ(drop_sign_ins_of_profile(table, "work"), std::vector<std::string>{"state of b"});
  EXPECT_EQ(drop_sign_ins_of_profile(table, "nothing"), std::vector<std::string>{});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains("d"));
  EXPECT_TRUE(table.contains("e"));  // the comparison is exact
}

}  // namespace
}  // namespace vexo::core::records
