#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/zavira_card_model.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <map>

#include "app/corporate/corporate_test_support.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels::screens {
namespace {

std::shared_ptr<const texts::AppLocalizations> cardModelEnglish() { return ::vexo::app::testing::testCatalogue(); }

ZaviraEntry cardAutoEntry() {
  ClashZaviraEntry e;
  e.id = "auto-s1";
  e.displayName = "Provider";
  e.subscriptionId = "s1";
  e.subscriptionItemKey = "vexo-auto";
  e.autoGroup = AutoGroupInfo{};
  return e;
}

AutoMemberRow cardRow(std::string name, std::string title, bool extra = false) {
  AutoMemberRow r;
  r.name = std::move(name);
  r.title = std::move(title);
  r.extra = extra;
  return r;
}

MemberDetails cardDetails(std::optional<std::string> flag, std::optional<std::string> endpoint = std::nullopt) {
  MemberDetails d;
  d.flag = std::move(flag);
  d.endpointText = std::move(endpoint);
  return d;
}

// An automatic entry's context with three members: de, nl and a second de.
CardContext cardAutoContext() {
  CardContext c;
  c.entry = cardAutoEntry();
  c.serverCount = 3;
  c.hasAutoGroups = true;
  c.memberRows = {cardRow("m1", "Berlin"), cardRow("m2", "Amsterdam"), cardRow("m3", "Munich")};
  static const std::map<std::string, MemberDetails> known = {
      {"m1", cardDetails("🇩🇪")}, {"m2", cardDetails("🇳🇱")}, {"m3", cardDetails("🇩🇪")}};
  c.detailsOf = [](const std::string& name) -> std::optional<MemberDetails> {
    const auto it = known.find(name);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
  return c;
}

TEST(ZaviraCardModelTest, CardCases) {
  const auto l = cardModelEnglish();
  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.displayName = "Home";
  WireGuardZaviraEntry wgEndpoint = wg;
  wgEndpoint.previewEndpoint = "vpn.example.com:51820";
  wgEndpoint.customName = "Mine";
  WireGuardZaviraEntry wgCustom = wg;
  wgCustom.customName = "Mine";
  ClashZaviraEntry clash;
  clash.id = "c";
  clash.displayName = "Clash";
  ClashZaviraEntry clashCustom = clash;
  clashCustom.customName = "Work";

  struct Case {
    const char* name;
    CardContext context;
    std::optional<CurrentMember> current;
    QString line;
    std::vector<QString> chips;
    std::optional<QString> location;
    std::optional<int> maxLines;
    std::optional<QString> preferred;
    std::optional<QString> address;
  };
  const auto plain = [](ZaviraEntry e) {
    CardContext c;
    c.entry = std::move(e);
    return c;
  };
  CardContext lastGood = cardAutoContext();
  lastGood.lastGood = "m2";
  CardContext marked = cardAutoContext();
  marked.marksFilter = std::vector<std::string>{"m2", "m3"};
  CardContext allMarkedOff = cardAutoContext();
  allMarkedOff.marksFilter = std::vector<std::string>{};
  CardContext allExtra = cardAutoContext();
  for (AutoMemberRow& r : allExtra.memberRows) r.extra = true;
  CardContext noModel = cardAutoContext();
  noModel.hasAutoGroups = false;
  CardContext connected = cardAutoContext();
  connected.isActive = true;
  connected.phase = PhaseConnected{.entry = connected.entry};
  CardContext connectedNoMember = connected;
  CardContext sameAddress = connected;
  sameAddress.detailsOf = [](const std::string&) { return std::optional<MemberDetails>(cardDetails("🇩🇪", "Berlin")); };
  CardContext otherAddress = connected;
  otherAddress.detailsOf = [](const std::string&) {
    MemberDetails d = cardDetails("🇩🇪", "1.2.3.4:443");
    d.protocolLabel = "VLESS";
    d.countryLabel = "🇩🇪 Germany";
    d.mtu = 1400;
    return std::optional<MemberDetails>(d);
  };
  const QString servers = QStringLiteral("Auto · 3 servers");
  const std::vector<Case> cases = {
      {"wireguard", plain(wg), {}, "Home", {}, {}, 1, {}, {}},
      {"wireguard endpoint first", plain(wgEndpoint), {}, "vpn.example.com:51820", {}, {}, 1, {}, {}},
      {"wireguard custom name", plain(wgCustom), {}, "Mine", {}, {}, 1, {}, {}},
      {"clash", plain(clash), {}, "Clash", {}, {}, 1, {}, {}},
      {"clash custom name", plain(clashCustom), {}, "Work", {}, {}, 1, {}, {}},
      {"idle auto: first member",
       cardAutoContext(),
       {},
       "Auto · will try Berlin first",
       {servers},
       QStringLiteral("🇩🇪 🇳🇱"),
       2,
       QStringLiteral("Berlin"),
       {}},
      {"idle auto: last good",
       lastGood,
       {},
       "Auto · will try Amsterdam first",
       {servers},
       QStringLiteral("🇩🇪 🇳🇱"),
       2,
       QStringLiteral("Amsterdam"),
       {}},
      {"idle auto: marks",
       marked,
       {},
       "Auto · will try Amsterdam first",
       {servers},
       QStringLiteral("🇳🇱 🇩🇪"),
       2,
       QStringLiteral("Amsterdam"),
       {}},
      {"idle auto: all marked off", allMarkedOff, {}, servers, {servers}, {}, {}, {}, {}},
      {"idle auto: all extra", allExtra, {}, servers, {servers}, {}, {}, {}, {}},
      {"idle auto: no group model", noModel, {}, servers, {servers}, {}, {}, {}, {}},
      {"connected auto: no member", connectedNoMember, {}, servers, {servers}, {}, {}, {}, {}},
      {"connected auto: address is the title",
       sameAddress,
       CurrentMember{"m1", "Berlin"},
       "Berlin",
       {servers},
       {},
       {},
       {},
       {}},
      {"connected auto: member",
       otherAddress,
       CurrentMember{"m1", "Berlin"},
       "Berlin",
       {servers, QStringLiteral("VLESS")},
       QStringLiteral("🇩🇪 Germany"),
       {},
       {},
       QStringLiteral("1.2.3.4:443")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZaviraCardModel m = buildZaviraCardModel(*l, c.context, c.current);
    EXPECT_EQ(m.cardLine, c.line);
    EXPECT_EQ(m.chipTexts, c.chips);
    EXPECT_EQ(m.locationText, c.location);
    EXPECT_EQ(m.cardLineMaxLines, c.maxLines);
    EXPECT_EQ(m.preferredMemberName, c.preferred);
    EXPECT_EQ(m.memberAddress, c.address);
    EXPECT_EQ(m.notice, CardNotice::none);
  }
}

TEST(ZaviraCardModelTest, ThePhaseIsTheControllersOnlyForTheActiveEntry) {
  const auto l = cardModelEnglish();
  CardContext c = cardAutoContext();
  c.phase = PhaseConnected{.entry = c.entry};
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(buildZaviraCardModel(*l, c, std::nullopt).phase));
  c.isActive = true;
  const ZaviraCardModel m = buildZaviraCardModel(*l, c, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<PhaseConnected>(m.phase));
  EXPECT_TRUE(m.isActive);
}

TEST(ZaviraCardModelTest, LaterNoticesWin) {
  const auto l = cardModelEnglish();
  CardContext c = cardAutoContext();
  c.isActive = true;
  c.phase = PhaseConnected{.entry = c.entry};
  MemberSwitchEvent toM1;
  toM1.to = "m1";
  toM1.toTitle = "Berlin";
  c.switchToCurrent = toM1;
  const CurrentMember m1{"m1", "Berlin"};
  EXPECT_EQ(buildZaviraCardModel(*l, c, m1).notice, CardNotice::switchReason);
  EXPECT_EQ(buildZaviraCardModel(*l, c, m1).switchEvent, toM1);
  // A switch to another member than the one in use shows nothing.
  EXPECT_EQ(buildZaviraCardModel(*l, c, CurrentMember{"m2", "Amsterdam"}).notice, CardNotice::none);
  c.recoveryShown = true;
  EXPECT_EQ(buildZaviraCardModel(*l, c, m1).notice, CardNotice::recovery);
  EXPECT_FALSE(buildZaviraCardModel(*l, c, m1).switchEvent.has_value());
  c.subscriptionTrouble = true;
  EXPECT_EQ(buildZaviraCardModel(*l, c, m1).notice, CardNotice::serverProblem);
  EXPECT_TRUE(buildZaviraCardModel(*l, c, m1).subscriptionTrouble);
  c.singleServerNotice = true;
  EXPECT_EQ(buildZaviraCardModel(*l, c, m1).notice, CardNotice::pickAnotherServer);
}

TEST(ZaviraCardModelTest, TheServersLineCountsOneServerAlone) {
  const auto l = cardModelEnglish();
  EXPECT_EQ(autoServersLine(*l, 1), QStringLiteral("Auto · 1 server"));
  EXPECT_EQ(autoServersLine(*l, 12), QStringLiteral("Auto · 12 servers"));
}

TEST(ZaviraCardModelTest, ConnectedCorporateNamesInProfileOrderOnlyWhileOffered) {
  EXPECT_TRUE(connectedCorporateNames(nullptr).empty());
  corporate::corporate_testing::CorporateRig rig;
  const auto profile = [](std::string id, std::string name) {
    corporate::CorporateConnection p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
  };
  rig.corporate.setConnections({profile("p1", "Office <b>HQ</b>"), profile("p2", "Lab"), profile("p3", "Branch")});
  rig.corporate.onCorpEvent({"p1", bridge::CorpState{bridge::CorpState::Connected{}}});
  rig.corporate.onCorpEvent({"p2", bridge::CorpState{bridge::CorpState::Connecting{}}});
  rig.corporate.onCorpEvent({"p3", bridge::CorpState{bridge::CorpState::Connected{}}});
  // The experiment is off: nothing.
  rig.appState.experimentCorporateConnections = false;
  rig.corporate.onSettingsChanged();
  EXPECT_TRUE(connectedCorporateNames(&rig.corporate).empty());
  rig.appState.experimentCorporateConnections = true;
  rig.corporate.onSettingsChanged();
  if (shell::regionBlocksCorporate()) {
    EXPECT_TRUE(connectedCorporateNames(&rig.corporate).empty());
    GTEST_SKIP() << "this machine's region hides corporate connections";
  }
  EXPECT_EQ(connectedCorporateNames(&rig.corporate),
            (std::vector<QString>{QStringLiteral("Office <b>HQ</b>"), QStringLiteral("Branch")}));
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
