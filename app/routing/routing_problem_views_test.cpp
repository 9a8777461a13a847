/*
 * Checks the sentences, lines, header and dot that report routing problems, using small issues
 * built by hand. The fixture supplies a parent widget that carries the texts, and the tests hang
 * their widgets on it so that these can look up their words. Sentences are compared as whole
 * strings, while the dot is driven through a shared issues model. The dot answers a model change
 * on a later loop turn, so its test runs the pending work between a change and the look at the
 * result, except where the delay itself is checked.
 */
#include "app/routing/routing_problem_views.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

using tunnels::RoutingIssueKind;

// Serves both as an issue's key and as the configured database address; a failed download gets the
// Settings sentence when the two are equal.
constexpr const char* kCountryDb = "https://geo.example/country.mmdb";

// Members are built in the order they stand: appReady_ precedes root_ because a QWidget needs an
// existing application object, and the constructor body may use root_ because it runs after all
// members are built.
class RoutingProblemViewsTest : public ::testing::Test {
 protected:
  RoutingProblemViewsTest() {
    shell::provideLocalizedTexts(&root_,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  }
  // The application before any widget member.
  bool appReady_ = (testing::ensureQtApp(), true);
  std::unique_ptr<texts::AppLocalizations> l_ = ::vexo::app::testing::testCatalogue();
  QWidget root_;
};

// The source name is fixed whatever the key, so an issue keyed with the geo.example address still
// reads "from lists.example.org" when it counts as an ordinary download.
RoutingIssue issueOf(RoutingIssueKind kind, std::string key = "https://lists.example.org/a.txt",
                     std::optional<bridge::SourceRole> role = std::nullopt, std::optional<std::string> detail = {}) {
  return RoutingIssue{kind, std::move(key), "lists.example.org", role, std::move(detail)};
}

TEST_F(RoutingProblemViewsTest, EveryKindHasItsSentenceAndTheCountryDatabasePointsToSettings) {
  const struct {
    RoutingIssue issue;
    const char* text;
  } cases[] = {
      {issueOf(RoutingIssueKind::downloadFailed, kCountryDb),
       "Could not save the country database for routing. Update it in Settings → GeoIP database."},
      {issueOf(RoutingIssueKind::downloadFailed), "Could not download from lists.example.org"},
      {issueOf(RoutingIssueKind::missingAtConnect),
       "Not downloaded yet from lists.example.org: its rules are off for this connection"},
      {issueOf(RoutingIssueKind::failedInCore), "The core could not load the list from lists.example.org"},
      {issueOf(RoutingIssueKind::entrySkipped), "Invalid rule skipped: lists.example.org"},
      {issueOf(RoutingIssueKind::checkFailed), "Could not check the lists of lists.example.org"},
      {issueOf(RoutingIssueKind::cleanupFailed), "Could not remove an old geo file from the cache"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routingProblemText(*l_, c.issue, kCountryDb), QString::fromUtf8(c.text)) << c.text;
  // Another database address is an ordinary download.
  EXPECT_EQ(routingProblemText(*l_, issueOf(RoutingIssueKind::downloadFailed, kCountryDb), "https://other.example/x"),
            QStringLiteral("Could not download from lists.example.org"));
}

TEST_F(RoutingProblemViewsTest, LinesPrefixTheRoleAndShowTheDetailAsPlainText) {
  // Both GeoIP roles share one prefix, and an issue without a role gets an empty one, with no
  // stray separator.
  const struct {
    std::optional<bridge::SourceRole> role;
    const char* prefix;
  } roles[] = {{std::nullopt, ""},
               {bridge::SourceRole::geoip, "GeoIP · "},
               {bridge::SourceRole::geoipDat, "GeoIP · "},
               {bridge::SourceRole::geosite, "GeoSite · "},
               {bridge::SourceRole::list, "List · "}};
  for (const auto& r : roles) {
    RoutingProblemLine line(issueOf(RoutingIssueKind::missingAtConnect, "k", r.role), kCountryDb, &root_);
    EXPECT_EQ(line.prefixText(), QString::fromUtf8(r.prefix));
    EXPECT_EQ(line.detailLabel(), nullptr);
  }
  // The markup in the detail must appear as typed characters. Qt's default label format guesses at
  // rich text, hence the check of each label's format besides the text.
  RoutingProblemLine detailed(
      issueOf(RoutingIssueKind::entrySkipped, "k", std::nullopt, std::string("<i>bad port</i>")), kCountryDb, &root_);
  ASSERT_NE(detailed.detailLabel(), nullptr);
  EXPECT_EQ(detailed.detailLabel()->text(), QStringLiteral("<i>bad port</i>"));
  for (QLabel* label : detailed.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // An empty detail counts like an absent one: no label is made for it.
  RoutingProblemLine empty(issueOf(RoutingIssueKind::entrySkipped, "k", std::nullopt, std::string()), kCountryDb,
                           &root_);
  EXPECT_EQ(empty.detailLabel(), nullptr);
}

TEST_F(RoutingProblemViewsTest, HeaderCapitalisesForTheLanguageAndCarriesTheButton) {
  // Made without a parent; the header adopts it, so it is destroyed together with the header.
  auto* hide = new QPushButton(QStringLiteral("Hide"));
  RoutingProblemsHeader header(3, hide, &root_);
  EXPECT_EQ(header.titleText(), QStringLiteral("ROUTING PROBLEMS  3"));
  EXPECT_EQ(hide->parentWidget(), &header);
}

TEST_F(RoutingProblemViewsTest, TheDotFollowsUnacknowledgedIssuesOncePerTurn) {
  RoutingProblemsDot bare(nullptr, new QPushButton(QStringLiteral("Routing")), &root_);
  EXPECT_FALSE(bare.dotShown());

  auto model = std::make_shared<RoutingIssuesModel>();
  RoutingProblemsDot dot(model, new QPushButton(QStringLiteral("Routing")), &root_);
  EXPECT_FALSE(dot.dotShown());
  EXPECT_EQ(dot.dot()->objectName(), QStringLiteral("routing-issues-dot"));
  EXPECT_EQ(dot.dot()->toolTip(), QStringLiteral("New routing problems"));

  // Same kind but different keys, so these are two issues, and resolve() picks one of them by kind
  // and key.
  const RoutingIssue a = issueOf(RoutingIssueKind::downloadFailed, "a");
  const RoutingIssue b = issueOf(RoutingIssueKind::downloadFailed, "b");
  model->add(a);
  model->add(b);
  EXPECT_FALSE(dot.dotShown());  // not before the next turn
  testing::runPending();
  EXPECT_TRUE(dot.dotShown());

  model->acknowledgeAll();
  testing::runPending();
  EXPECT_FALSE(dot.dotShown());
  // Still listed but seen: resolving one of them does not bring it back.
  model->resolve(RoutingIssueKind::downloadFailed, "a");
  testing::runPending();
  EXPECT_FALSE(dot.dotShown());

  // This issue was resolved above, so adding it again counts as new. Resolving it then clears the
  // dot, because what is left, "b", was already acknowledged.
  model->add(a);
  testing::runPending();
  EXPECT_TRUE(dot.dotShown());
  model->resolve(RoutingIssueKind::downloadFailed, "a");
  testing::runPending();
  EXPECT_FALSE(dot.dotShown());
}

}  // namespace
}  // namespace vexo::app::routing
