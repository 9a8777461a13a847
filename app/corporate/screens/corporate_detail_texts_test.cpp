/*
 * Checks the display functions by building states and records by hand and comparing the results
 * with the wording of the test catalogue. No widget is built in these tests, and the time is
 * handed in as a number, so the moment of the run does not matter. A change to the catalogue's
 * wording can break expectations here even if the logic is unchanged.
 */
#include "app/corporate/screens/corporate_detail_texts.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <memory>

#include "app/common/figure_texts.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate::screens {
namespace {

using bridge::CorpFailure;
using bridge::CorpState;
using namespace std::chrono_literals;

// The catalogue is made on the first call and kept for the rest of the run, so the returned
// reference stays valid across tests.
const texts::AppLocalizations& detailTexts() {
  static const std::unique_ptr<texts::AppLocalizations> l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// The parameter type lets a test write failed({}) for an unreachable server; other failures go
// through failedWith.
CorpState failed(CorpFailure::Unreachable f) { return {CorpState::Failed{{f}}}; }
CorpState failedWith(CorpFailure failure) { return {CorpState::Failed{std::move(failure)}}; }

TEST(CorporateDetailFigures, ByteCountsAndClockDurations) {
  // The detail's byte rule is the live traffic one.
  EXPECT_EQ(common::trafficSizeText(999), "999 B");
  // The unit changes at 1000 but the divisor is 1024: 1000 / 1024 is 0.98, shown as 1.0.
  EXPECT_EQ(common::trafficSizeText(1000), "1.0 KB");
  EXPECT_EQ(common::trafficSizeText(1500), "1.5 KB");
  // 1000000 / 1024 is 976.56. It stays in KB because that is still below 1000.
  EXPECT_EQ(common::trafficSizeText(1000000), "976.6 KB");
  EXPECT_EQ(formatClockDuration(309s), "00:05:09");
  EXPECT_EQ(formatClockDuration(125h), "125:00:00");
  EXPECT_EQ(formatClockDuration(-5s), "00:00:00");
}

TEST(CorporateDetailPowerSwitch, LookActionAndTextByState) {
  using L = PowerSwitchLook;
  using A = CorpSwitchAction;
  // Each row pairs a state and the TUN switch with the expected look, action and text. The pairs
  // that differ in TUN alone, such as the two "off" rows, show that it removes the action and
  // leaves the look as it was.
  struct Case {
    const char* name;
    CorpState state;
    bool tun;
    L look;
    A action;
    const char* text;
  } cases[] = {
      {"off", {CorpState::Off{}}, true, L::idle, A::switchOn, "Connect"},
      {"off with TUN off is disabled", {CorpState::Off{}}, false, L::idle, A::none, ""},
      {"connecting", {CorpState::Connecting{}}, true, L::busy, A::switchOff, "Switch off"},
      {"connected with TUN off still switches off", {CorpState::Connected{}}, false, L::on, A::switchOff, "Switch off"},
      {"reconnecting", {CorpState::Reconnecting{}}, true, L::busy, A::switchOff, "Switch off"},
      {"sign-in required", {CorpState::SignInRequired{}}, true, L::idle, A::switchOn, "Sign in"},
      {"unreachable retries", failed({}), true, L::error, A::switchOn, "Retry"},
      {"refused signs in", failedWith({CorpFailure::Refused{}}), true, L::error, A::switchOn, "Sign in"},
      {"tunRequired connects", failedWith({CorpFailure::TunRequired{}}), true, L::idle, A::switchOn, "Connect"},
      {"failed with TUN off", failedWith({CorpFailure::Refused{}}), false, L::error, A::none, ""},
  };
  for (const Case& c : cases) {
    const CorpPowerSwitch power = corpPowerSwitch(detailTexts(), c.state, c.tun);
    // The row name is printed with a mismatch, since all rows share these three checks.
    EXPECT_EQ(power.look, c.look) << c.name;
    EXPECT_EQ(power.action, c.action) << c.name;
    EXPECT_EQ(power.actionText, QString::fromUtf8(c.text)) << c.name;
  }
}

TEST(CorporateDetailFailureCard, CertificateVariantsAndOtherFailures) {
  CorporateConnection pinned;
  // The blanks around the pin are deliberate input: the first case below matches only if the
  // stored pin is trimmed.
  pinned.serverPin = " sha256/AAA ";
  CorporateConnection unpinned;
  unpinned.serverPin = "   ";  // blanks only: none
  const auto untrusted = [](std::string pin) {
    return failedWith({CorpFailure::UntrustedCertificate{std::move(pin)}});
  };

  // The trusted pin itself (apart from blanks): impersonation, nothing to trust.
  const auto same = corpFailureCard(detailTexts(), untrusted("sha256/AAA"), pinned);
  // ASSERT stops the test here, because the next lines dereference the optional.
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->text.contains("possible impersonation"));
  EXPECT_FALSE(same->trustPin);

  // Another pin than the stored one: the text reports a change and the new pin is offered.
  const auto changed = corpFailureCard(detailTexts(), untrusted("sha256/BBB"), pinned);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->text, "The server's fingerprint has changed");
  EXPECT_EQ(changed->trustPin, "sha256/BBB");

  // The same presented pin as before, but the stored one is blank, so the wording changes while
  // the offer remains.
  const auto unknown = corpFailureCard(detailTexts(), untrusted("sha256/BBB"), unpinned);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, "The server certificate is not trusted");
  EXPECT_EQ(unknown->trustPin, "sha256/BBB");

  // A stored pin plays no part in failures that are not about the certificate.
  const auto unreachable = corpFailureCard(detailTexts(), failed({}), pinned);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->text, "The server is unreachable");
  EXPECT_FALSE(unreachable->trustPin);

  // Neither tunRequired nor a state without a failure gives a card.
  EXPECT_FALSE(corpFailureCard(detailTexts(), failedWith({CorpFailure::TunRequired{}}), pinned));
  EXPECT_FALSE(corpFailureCard(detailTexts(), {CorpState::Off{}}, pinned));
}

// One input object is changed step by step, so each block inherits what the earlier ones set;
// moving a block can change its result.
TEST(CorporateDetailHeader, StatusSubtitleChipsAndNotes) {
  CorporateConnection connection;
  connection.name = "Office";
  connection.serverUrl = "https://vpn.corp.example/remote";
  connection.group = "Staff";
  CorpHeaderInputs in;
  in.connection = &connection;
  in.tunEnabled = false;
  in.state = {CorpState::Off{}};
  CorpHeaderTexts off = corpHeaderTexts(detailTexts(), in);
  EXPECT_EQ(off.status, "TUN mode required");
  // The scheme and the path "/remote" are dropped from the server URL, and the group follows the
  // host.
  EXPECT_EQ(off.subtitle, "vpn.corp.example · group Staff");
  EXPECT_TRUE(off.tunNote);
  EXPECT_FALSE(off.channelChip);
  EXPECT_FALSE(off.progress);

  bridge::CorpConnectedInfo session;
  session.connected_at = 1000;
  in.state = {CorpState::Connected{session}};
  // 1309 - 1000 is 309 s, which is the 00:05:09 expected below.
  in.nowSeconds = 1000 + 309;
  CorpHeaderTexts on = corpHeaderTexts(detailTexts(), in);
  EXPECT_EQ(on.status, "Connected · 00:05:09");
  EXPECT_FALSE(on.tunNote);          // TUN off while connected: no note
  EXPECT_EQ(on.channelChip, "TLS");  // no counters yet
  EXPECT_FALSE(on.reasonLine);
  in.stats = bridge::CorpStats{0, 0, {bridge::CorpChannel::Tls{bridge::CorpTlsReason::notOffered}}};
  EXPECT_EQ(corpHeaderTexts(detailTexts(), in).reasonLine, "the server does not offer DTLS");
  // Moving from TLS to DTLS changes the chip and must also remove the reason line.
  in.stats = bridge::CorpStats{0, 0, {bridge::CorpChannel::Dtls12{}}};
  on = corpHeaderTexts(detailTexts(), in);
  EXPECT_EQ(on.channelChip, "DTLS 1.2");
  EXPECT_FALSE(on.reasonLine);

  in.tunEnabled = true;
  in.state = failedWith({CorpFailure::Refused{}});
  EXPECT_EQ(corpHeaderTexts(detailTexts(), in).status, "Error");
  // The connection failed, but the user has not asked for it to be on, so there is nothing to
  // release.
  EXPECT_FALSE(corpHeaderTexts(detailTexts(), in).releaseButton);
  in.switchedOn = true;
  EXPECT_TRUE(corpHeaderTexts(detailTexts(), in).releaseButton);
  in.state = {CorpState::Reconnecting{}};
  EXPECT_TRUE(corpHeaderTexts(detailTexts(), in).progress);
  // switchedOn is still true here. The button goes away because a reconnecting connection is
  // switched off with the power switch.
  EXPECT_FALSE(corpHeaderTexts(detailTexts(), in).releaseButton);
}

TEST(CorporateDetailParts, WhatThePageShowsBelowTheHeader) {
  CorporateConnection bare;
  CorporateConnection withNets;
  withNets.userNets = {"10.1.0.0/16"};
  const CorpState off{CorpState::Off{}};
  bridge::CorpConnectedInfo full;
  full.server_sent_no_subnets = true;
  const CorpState connected{CorpState::Connected{full}};
  // Activity is allowed and a tunnel controller exists, yet without a session and without user
  // routes no part is shown.
  EXPECT_EQ(corpDetailParts(bare, off, false, true, true), CorpDetailParts{});
  EXPECT_TRUE(corpDetailParts(withNets, off, false, true, true).routes);
  // Comparing the whole struct also catches a part that is set without being expected. The bare
  // record shows that a session alone brings up the routes.
  EXPECT_EQ(
      corpDetailParts(bare, connected, true, true, true),
      (CorpDetailParts{
          .regularVpnNote = true, .liveTiles = true, .routes = true, .fullZaviraNotice = true, .activity = true}));
  // Takes away one condition at a time: first the setting, then the controller. Either one hides
  // the activity.
  EXPECT_FALSE(corpDetailParts(bare, connected, true, false, true).activity);
  EXPECT_FALSE(corpDetailParts(bare, connected, true, true, false).activity);
}

TEST(CorporateDetailTiles, AddressBytesAndSessionEnd) {
  bridge::CorpConnectedInfo session;
  session.address = "10.8.0.5";
  // This session has no end time, so the fourth tile is left out; the missing counters turn both
  // byte figures into dashes.
  auto tiles = corpLiveTiles(detailTexts(), session, std::nullopt);
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0].value, "10.8.0.5");
  EXPECT_EQ(tiles[1].label, "Uploaded");
  EXPECT_EQ(tiles[1].value, "—");
  EXPECT_EQ(tiles[2].value, "—");
  EXPECT_TRUE(tiles[2].highlighted);
  session.session_until = 1767225600 + 3600;
  // The received count comes first in the counters and the sent count second, so 1500 ends up in
  // the downloaded tile and 999 in the uploaded one.
  tiles = corpLiveTiles(detailTexts(), session, bridge::CorpStats{1500, 999, {}});
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[1].value, "999 B");
  EXPECT_EQ(tiles[2].value, "1.5 KB");
  EXPECT_EQ(tiles[3].label, "Session until");
  // The text depends on the local time zone, so the expected value comes from the same function.
  // The length check then confirms the form of two digits, a colon and two digits.
  EXPECT_EQ(tiles[3].value, sessionUntilText(1767225600 + 3600));
  EXPECT_EQ(tiles[3].value.size(), 5);
}

}  // namespace
}  // namespace vexo::app::corporate::screens
