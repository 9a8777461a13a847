/*
 * Pins down the UI's small records by three means: comparing them by value, writing them to JSON
 * and reading them back, and checking their exact text forms. The JSON cases feed wrong types and
 * broken text as well as good input, because the readers must fall back to defaults rather than
 * fail. The core's explanation and rule list facts are built by hand here, so the conversions run
 * without a core. The tests share one fixed instant and otherwise no state, so their order does
 * not matter.
 */
#include "app/common/values.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <QJsonDocument>
#include <QLocale>
#include <QTimeZone>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::common {
namespace {

// Noon UTC on a fixed day. The JSON texts below name the same moment, so changing it here means
// changing them too.
QDateTime valuesTestInstant() { return QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC); }

TEST(UpdatePrefs, TheSameInstantInAnotherZoneIsEqual) {
  // The nullopt keeps the default `checkEnabled`, true; the build and the time are given together
  // because a snooze is set as a pair.
  const UpdatePrefs utc = UpdatePrefs{}.with(std::nullopt, "2.1.0", valuesTestInstant());
  // The same moment reads as 15:00 at three hours east, so a comparison of the printed clock time
  // would fail here.
  const UpdatePrefs plusThree = UpdatePrefs{}.with(std::nullopt, "2.1.0",
                                                   valuesTestInstant().toTimeZone(QTimeZone(3 * 3600)));
  EXPECT_EQ(utc, plusThree);
  // One second is enough to differ, so equality does not round the time.
  EXPECT_NE(utc, UpdatePrefs{}.with(std::nullopt, "2.1.0", valuesTestInstant().addSecs(1)));
  EXPECT_NE(utc, UpdatePrefs{}.with(std::nullopt, "2.1.1", valuesTestInstant()));
  // Leaving out both snooze arguments keeps the snooze, so only the flag differs between the two
  // sides.
  EXPECT_NE(utc, utc.with(false));
  // The flag was never changed from its default, so dropping the snooze leads all the way back to
  // a default record.
  EXPECT_EQ(utc.withoutSnooze(), UpdatePrefs{});
}

TEST(UpdatePrefs, ReadsTheFileLeniently) {
  // One `snoozed` flag stands for both optionals: a record holding only half of the pair fails
  // whichever half it is.
  struct Case {
    const char* text;
    bool checkEnabled;
    bool snoozed;
  };
  // The first three texts are empty, no JSON, and JSON that is an array, and each gives the
  // defaults. The text "no" and the number 0 are not JSON flags, so the check stays enabled.
  const Case cases[] = {
      {"", true, false},
      {"not json", true, false},
      {"[false]", true, false},
      {R"({"check_enabled": false})", false, false},
      {R"({"check_enabled": "no"})", true, false},
      {R"({"check_enabled": 0})", true, false},
      {R"({"snoozed_build": "2.1.0", "snoozed_until": "2026-03-01T15:00:00+03:00"})", true, true},
      {R"({"snoozed_build": "2.1.0", "snoozed_until": "2026-03-01T12:00:00.000Z"})", true, true},
      // The pair is kept only together, and only when both read.
      {R"({"snoozed_build": "", "snoozed_until": "2026-03-01T12:00:00Z"})", true, false},
      {R"({"snoozed_build": 7, "snoozed_until": "2026-03-01T12:00:00Z"})", true, false},
      {R"({"snoozed_build": "2.1.0", "snoozed_until": "next tuesday"})", true, false},
      {R"({"snoozed_build": "2.1.0"})", true, false},
      {R"({"snoozed_until": "2026-03-01T12:00:00Z"})", true, false},
  };
  for (const Case& c : cases) {
    // Goes in through the file text overload, so parsing the bytes is covered along with reading
    // the object.
    const UpdatePrefs p = UpdatePrefs::fromJson(QByteArray(c.text));
    EXPECT_EQ(p.checkEnabled, c.checkEnabled) << c.text;
    EXPECT_EQ(p.snoozedBuild.has_value(), c.snoozed) << c.text;
    EXPECT_EQ(p.snoozedUntil.has_value(), c.snoozed) << c.text;
    if (c.snoozed) {
      // Both accepted spellings mean one moment: 15:00 at +03:00 is 15 - 3 = 12:00 UTC.
      EXPECT_EQ(*p.snoozedUntil, valuesTestInstant()) << c.text;
    }
  }
}

TEST(UpdatePrefs, WritesUtcWithZAndReadsItBack) {
  // Noon UTC is 07:00 at five hours west. Writing must convert to UTC, not just put "Z" after the
  // local time.
  const UpdatePrefs p = UpdatePrefs{}.with(false, "2.1.0", valuesTestInstant().toTimeZone(QTimeZone(-5 * 3600)));
  const QJsonObject o = p.toJson();
  EXPECT_EQ(o.value("snoozed_until").toString(), QStringLiteral("2026-03-01T12:00:00.000Z"));
  // The time comes back in UTC while `p` holds it at five hours west; they match because equality
  // looks at the instant.
  EXPECT_EQ(UpdatePrefs::fromJson(QJsonDocument(o).toJson()), p);
  EXPECT_EQ(toText(p), "UpdatePrefs(checkEnabled: false, snoozedBuild: 2.1.0, snoozedUntil: 2026-03-01T12:00:00.000Z)");
  EXPECT_EQ(toText(UpdatePrefs{}), "UpdatePrefs(checkEnabled: true, snoozedBuild: none, snoozedUntil: none)");
  // An absent snooze leaves its key out of the object instead of writing an empty value.
  EXPECT_FALSE(UpdatePrefs{}.toJson().contains("snoozed_build"));
  // A build without a time would break the pair rule, so `with` throws instead of returning half a
  // snooze.
  EXPECT_THROW((void)UpdatePrefs{}.with(true, "2.1.0"), std::invalid_argument);
}

TEST(LineupState, FlagsCountOnlyAsJsonTrue) {
  // The text "true" and the number 1 must not count as set, and a missing key reads as false.
  const std::pair<const char*, LineupState> cases[] = {
      {R"({"russiaDefaultRetired": true, "replacedNoticePending": true})", {true, true}},
      {R"({"russiaDefaultRetired": "true", "replacedNoticePending": 1})", {false, false}},
      {R"({"russiaDefaultRetired": true})", {true, false}},
      {R"({})", {false, false}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(LineupState::fromJson(QJsonDocument::fromJson(text).object()), want) << text;
  }
  const LineupState s{true, false};
  EXPECT_EQ(LineupState::fromJson(s.toJson()), s);
  // Starting from {true, false}, the nullopt keeps the first flag and only the second is replaced.
  EXPECT_EQ(s.with(std::nullopt, true), (LineupState{true, true}));
  // The second argument is left out here and its flag keeps the value false.
  EXPECT_EQ(s.with(false), (LineupState{false, false}));
  EXPECT_EQ(toText(s), "LineupState(russiaDefaultRetired: true, replacedNoticePending: false)");
}

TEST(RouteCheck, AnswerFromTheCoresExplanation) {
  struct Case {
    const char* outcome;
    RuleActionUi action;
  };
  // Anything but "block" and "direct" is proxy, the empty text included.
  for (const Case& c :
       {Case{"block", RuleActionUi::block}, Case{"direct", RuleActionUi::direct}, Case{"proxy", RuleActionUi::proxy},
        Case{"", RuleActionUi::proxy}, Case{"BLOCK", RuleActionUi::proxy}, Case{"reject", RuleActionUi::proxy}}) {
    // Only the outcome is set, so the action cannot come from another field.
    bridge::RouteExplanation e;
    e.outcome = c.outcome;
    EXPECT_EQ(RouteCheckAnswer::fromExplanation(e).action, c.action) << c.outcome;
  }
  // Codes are matched by their exact text. "mrsList" is the enum's spelling, not the core's code,
  // and so falls to `other`.
  const std::pair<const char*, CheckReason> reasons[] = {
      {"ip_rule_for_domain", CheckReason::ipRuleForDomain},
      {"mrs_list", CheckReason::mrsList},
      {"not_downloaded", CheckReason::notDownloaded},
      {"process_rule", CheckReason::processRule},
      {"port_not_given", CheckReason::portNotGiven},
      {"connection_rule", CheckReason::connectionRule},
      {"unreadable_data", CheckReason::unreadableData},
      {"decided_after_lookup", CheckReason::decidedAfterLookup},
      {"mrsList", CheckReason::other},
      {"", CheckReason::other},
  };
  for (const auto& [code, want] : reasons) EXPECT_EQ(checkReasonOfCode(code), want) << code;

  // Rule 3 decided and two steps were passed over; the second step's text is no known code.
  const bridge::RouteExplanation e{3, "direct", {{0, "mrs_list"}, {2, "whatever"}}, true};
  const RouteCheckAnswer a = RouteCheckAnswer::fromExplanation(e);
  // The step with the unknown text is kept with its index 2 and only its reason becomes `other`.
  EXPECT_EQ(a, (RouteCheckAnswer{3, RuleActionUi::direct, {{0, CheckReason::mrsList}, {2, CheckReason::other}}, true}));
  EXPECT_EQ(toText(a),
            "RouteCheckAnswer(3, RuleActionUi.direct, [(index: 0, reason: CheckReason.mrsList), (index: 2, reason: "
            "CheckReason.other)], aiViaComss: true)");
  // An explanation left at its defaults has no matching rule, which prints as "none" rather than
  // as an index.
  EXPECT_EQ(toText(RouteCheckAnswer::fromExplanation({})),
            "RouteCheckAnswer(none, RuleActionUi.proxy, [], aiViaComss: false)");
  // Both sides agree in action, steps and flag, so a missing rule index alone must make them
  // differ.
  EXPECT_NE(a, RouteCheckAnswer::fromExplanation({std::nullopt, "direct", e.steps, true}));
}

TEST(RouteCheck, InputsAndAddressesCompareByValue) {
  EXPECT_EQ(toText(CheckAddress{"example.com", 443}), "CheckAddress(example.com, 443)");
  EXPECT_EQ(toText(CheckAddress{"10.0.0.1", std::nullopt}), "CheckAddress(10.0.0.1, none)");
  // An address without a port is not equal to one with 443: no port is filled in for it.
  EXPECT_NE((CheckAddress{"example.com", 443}), (CheckAddress{"example.com", std::nullopt}));
  EXPECT_EQ(toText(CheckInputInvalid{CheckInputError::badPort}), "CheckInputInvalid(CheckInputError.badPort)");
  EXPECT_EQ(toText(RouteCheckRejected{CheckInputError::notAnAddress}),
            "RouteCheckRejected(CheckInputError.notAnAddress)");

  // The base for one change at a time. Equality must see all inputs, or an outdated answer would
  // stay on screen.
  const RouteCheckInputs base{{{"example.com", RuleActionUi::direct}}, PresetDefaultUi::proxy, false, false, {}, false};
  RouteCheckInputs changed = base;
  EXPECT_EQ(base, changed);
  // Changes the action inside a rule while its text stays, so the comparison has to reach into the
  // pairs.
  changed.rules[0].second = RuleActionUi::block;
  EXPECT_NE(base, changed);
  // Going back to `base` before the next change makes sure that one field alone causes the
  // difference.
  changed = base;
  changed.aiExperiment = true;
  EXPECT_NE(base, changed);
  changed = base;
  // An optional inside the nested sources, going from none to a value.
  changed.geoSources.geoipDat = "https://example.org/geoip.dat";
  EXPECT_NE(base, changed);
}

TEST(RoutingToggleResult, PrintsFetchFailedOnlyWithAFetchError) {
  // A null exception pointer means no fetch failed, and the text then has no second part.
  EXPECT_EQ(toText(RoutingToggleResult{RoutingApplyResult::applied, nullptr}),
            "RoutingToggleResult(RoutingApplyResult.applied)");
  const RoutingToggleResult failed{RoutingApplyResult::appliedNextConnect,
                                   std::make_exception_ptr(std::runtime_error("timeout"))};
  // The text says only that a fetch failed; the exception's own message, "timeout", is not
  // printed.
  EXPECT_EQ(toText(failed), "RoutingToggleResult(RoutingApplyResult.appliedNextConnect, fetch failed)");
}

TEST(RuleListCounts, FromTheCoresFactsAndTheirRowParts) {
  EXPECT_EQ(RuleListCounts::fromInfo(std::nullopt), std::nullopt);
  // Of these facts only 12 and 3 reach the counts, as rules and skipped.
  const bridge::RuleSetInfo info{"text", "domain", 12, 3, std::nullopt, 100};
  EXPECT_EQ(RuleListCounts::fromInfo(info), (RuleListCounts{12, 3}));
  // The language is fixed to English, so the expected rows do not depend on the machine's locale.
  const auto l = texts::catalogueForLocale(QLocale(QStringLiteral("en")));
  EXPECT_EQ(RuleListCounts({12, 3}).parts(*l), (QStringList{"12 rules", "3 skipped"}));
  // A skipped count of 0 gives no part at all, and a count of 1 takes the singular.
  EXPECT_EQ(RuleListCounts({1, 0}).parts(*l), (QStringList{"1 rule"}));
}

TEST(UiErrors, TextForms) {
  // `what()` puts the type's name before the message, while `message()` returns the text as it was
  // given.
  EXPECT_STREQ(TelegramLinkException("bad secret").what(), "TelegramLinkException: bad secret");
  EXPECT_EQ(TelegramLinkException("bad secret").message(), "bad secret");
  EXPECT_STREQ(SecretStoreUnavailable("keyring locked").what(), "SecretStoreUnavailable: keyring locked");
  // The kind's bare name, not "DetectKindError.empty".
  EXPECT_STREQ(DetectKindException(DetectKindError::empty).what(), "DetectKindException(empty)");
  EXPECT_STREQ(DetectKindException(DetectKindError::undetected).what(), "DetectKindException(undetected)");
  EXPECT_STREQ(SubscriptionUrlMissing().what(), "SubscriptionUrlMissing");
  // This one prints a phrase, not its type name as `SubscriptionUrlMissing` does.
  EXPECT_STREQ(UpdateCancelled().what(), "Update cancelled");
  EXPECT_EQ(ReportContext::connectFailed("handshake timed out"),
            (ReportContext{"ConnectFailed", "handshake timed out"}));
}

}  // namespace
}  // namespace vexo::app::common
