/*
 * Checks the corporate routes section at three levels: the layout and filter rules as plain
 * function calls, the built widgets by their object names, and screen grabs of both views. The
 * widget tests share a fixture whose root widget owns the sections and whose manual clock is the
 * one their height animation reads, so time moves only when a test advances it. The chosen view is
 * remembered per profile for the whole process, beyond the life of a section, so the tests use
 * profile ids of their own to stay independent of each other.
 */
#include "app/corporate/corporate_routes_section.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {
namespace {

// The width is the larger of the widest piece and the capped whole label, rounded up: 90.2 gives
// 91, 300 is capped to 132, and a piece of 150 passes the cap because it cannot be broken. At text
// scale 1.5 the cap is 132 * 1.5 = 198.
TEST(CorporateRoutesRules, LabelColumnAndOneLineOrStacked) {
  struct Case {
    double piece, whole;
    int want;
  } widths[] = {{40, 90.2, 91}, {40, 300, 132}, {150, 300, 150}, {0, 0, 0}};
  for (const Case& c : widths) EXPECT_EQ(routesLabelColumnWidth(c.piece, c.whole), c.want) << c.whole;
  EXPECT_EQ(routesLabelColumnWidth(10, 300, 1.5), 198);
  struct Fit {
    double table;
    int label;
    bool oneLine;
  } fits[] = {{420, 150, true}, {340, 150, false}, {356, 150, true}, {355, 150, false}};
  // The limit lies at 356 for a label of 150: 356 - 150 leaves 206, of which 36 go to the copy
  // button and gap, so exactly 170 remain. One pixel less stacks the row.
  for (const Fit& f : fits) EXPECT_EQ(routesRowOnOneLine(f.table, f.label), f.oneLine) << f.table;
  // The add button beside the title while both fit with 8 px between.
  EXPECT_TRUE(routesAddBesideTitle(300, 200, 92));
  // 200 + 8 + 92 = 300, so 300 is the narrowest width that still fits and 299 is one too few.
  EXPECT_FALSE(routesAddBesideTitle(299, 200, 92));
}

TEST(CorporateRoutesRules, CompactShowsOnlyDomainsWithValues) {
  const std::vector<CorpRouteGroup> withDomains{
      {"subnets", "Subnets", {{"10.0.0.0/8"}}}, {"domains", "Domains", {{"corp.example"}}}, {"dns", "Company DNS", {}}};
  // Here a domains group exists but has no entries, which must give an empty compact view, not a
  // row without values.
  const std::vector<CorpRouteGroup> noDomains{{"subnets", "Subnets", {{"10.0.0.0/8"}}}, {"domains", "Domains", {}}};
  ASSERT_EQ(corporateRoutesShown(withDomains, true).size(), 1u);
  EXPECT_EQ(corporateRoutesShown(withDomains, true).front().key, "domains");
  EXPECT_TRUE(corporateRoutesShown(noDomains, true).empty());
  EXPECT_EQ(corporateRoutesShown(withDomains, false).size(), 3u);
}

class RoutesSectionTest : public ::testing::Test {
 protected:
  // Texts and theme are put on the root before a section is built under it.
  RoutesSectionTest() {
    shell::provideLocalizedTexts(root.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::installTheme(root.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    new QVBoxLayout(root.get());
  }
  // Builds nine domains (1 + 7 + 1), enough to collapse the list. The one with markup in its name
  // comes last, so it is hidden until the list is expanded. `onAdd` stays unset, which leaves the
  // add button disabled.
  CorporateRoutesSection* section(const QString& profile, bool reducedMotion = false) {
    CorporateRoutesSection::Inputs in;
    in.clock = clock;
    in.reducedMotion = reducedMotion;
    std::vector<CorpRouteEntry> domains{{"corp.example"}};
    for (int i = 1; i <= 7; ++i) domains.push_back({QStringLiteral("d%1.example").arg(i)});
    domains.push_back({"<b>c.example</b>", CorpRouteSource::mine});
    in.groups = {{"subnets", "Subnets", {{"10.0.0.0/8"}, {"172.16.0.0/12"}}}, {"domains", "Domains", domains}};
    in.ipv6Ignored = true;
    in.profileId = profile;
    auto* s = new CorporateRoutesSection(in, root.get());
    root->layout()->addWidget(s);
    return s;
  }

  // Members are initialised in the order they are declared, so the application must stand above
  // `root`: Qt does not allow a QWidget before the QApplication exists.
  QApplication& app = app::testing::ensureQtApp();
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
};

TEST_F(RoutesSectionTest, TheChosenViewIsRememberedPerProfileForTheRun) {
  CorporateRoutesSection* first = section("p-remembered");
  EXPECT_TRUE(first->compact());
  EXPECT_FALSE(first->findChild<QWidget*>("routes-row-subnets"));
  EXPECT_TRUE(first->findChild<QWidget*>("routes-row-domains"));
  EXPECT_FALSE(first->findChild<QLabel*>("routes-ipv6-note"));
  EXPECT_FALSE(first->findChild<QPushButton*>("routes-add")->isEnabled());
  first->findChild<QToolButton*>("routes-expand")->click();
  EXPECT_FALSE(first->compact());
  EXPECT_TRUE(first->findChild<QWidget*>("routes-row-subnets"));
  EXPECT_TRUE(first->findChild<QLabel*>("routes-ipv6-note"));
  // A second section for the same profile starts in the full view the first one was switched to,
  // while an unknown profile starts compact.
  EXPECT_FALSE(section("p-remembered")->compact());
  EXPECT_TRUE(section("p-other")->compact());
}

TEST_F(RoutesSectionTest, LongListsCollapseAndValuesStayPlainText) {
  CorporateRoutesSection* s = section("p-values");
  auto* table = s->findChild<CorporateRoutesTable*>();
  ASSERT_TRUE(table);
  auto* domains = table->findChild<QWidget*>("routes-values-domains");
  ASSERT_TRUE(domains);
  EXPECT_EQ(domains->findChildren<QLabel*>("corp-route-text").size(), kCorpRouteListShown);
  EXPECT_FALSE(domains->findChild<QWidget*>("corp-route-<b>c.example</b>"));
  auto* toggle = domains->findChild<QPushButton*>("corp-route-toggle");
  ASSERT_TRUE(toggle);
  // The number counts the whole list, not just the entries still hidden.
  EXPECT_EQ(toggle->text(), "Show all (9)");
  toggle->click();
  QCoreApplication::processEvents();
  // Expanding replaces the row's widgets. `processEvents` alone does not deliver deferred deletes
  // here, so they are sent by hand; otherwise the lookups below could find the old widgets.
  // `domains` is fetched again for the same reason.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  domains = table->findChild<QWidget*>("routes-values-domains");
  const auto values = domains->findChildren<QLabel*>("corp-route-text");
  ASSERT_EQ(values.size(), 9);
  // With Qt's automatic text format the tags would be taken as rich text and vanish from the
  // label; the entry has to show them literally.
  EXPECT_EQ(values.back()->textFormat(), Qt::PlainText);
  EXPECT_EQ(values.back()->text(), "<b>c.example</b>");
  EXPECT_EQ(domains->findChild<QPushButton*>("corp-route-toggle")->text(), "Show less");
}

TEST_F(RoutesSectionTest, TheAddButtonSharesTheTitlesLineUntilItIsNarrow) {
  CorporateRoutesSection* s = section("p-header");
  root->resize(700, 400);
  root->show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(s->addBesideTitle());
  auto* title = s->findChild<QLabel*>("routes-title");
  auto* add = s->findChild<QPushButton*>("routes-add");
  // The button starting above the title's lower edge means they share a line; in the narrow case
  // below it must start at or under that edge.
  EXPECT_LT(add->geometry().top(), title->geometry().bottom());
  root->resize(260, 400);
  QCoreApplication::processEvents();
  EXPECT_FALSE(s->addBesideTitle());
  EXPECT_GE(add->geometry().top(), title->geometry().bottom());
}

// A change of view moves the body's height over 200 ms, easing out.
TEST_F(RoutesSectionTest, TheBodysHeightFollowsAChangeOfViewOver200Ms) {
  CorporateRoutesSection* s = section("p-animated");
  root->resize(700, 600);
  root->show();
  QCoreApplication::processEvents();
  const int compactHeight = s->bodyHeight();
  s->toggleCompact();
  ASSERT_TRUE(s->bodyAnimating());
  // The clock has not moved yet, so the body is still held at the height it had before the switch.
  EXPECT_EQ(s->bodyHeight(), compactHeight);
  clock->advance(std::chrono::milliseconds(96));  // six 16 ms frames
  QCoreApplication::processEvents();
  // The target is asked from the layout, because the body itself is held at the animated height
  // and cannot tell it.
  const int fullHeight =
      s->findChild<QWidget*>("routes-body")->layout()->heightForWidth(s->findChild<QWidget*>("routes-body")->width());
  ASSERT_GT(fullHeight, compactHeight);
  // 96 / 200 = 0.48, and 1 - 0.52^3 is about 0.859: a body going from 100 to 300 px would stand
  // near 272 px.
  const double eased = 1.0 - std::pow(1.0 - 0.48, 3);  // ease-out cubic at 96 of 200 ms
  EXPECT_NEAR(s->bodyHeight(), compactHeight + eased * (fullHeight - compactHeight), 1.0);
  // 96 + 120 = 216 ms, past the end of the 200 ms.
  clock->advance(std::chrono::milliseconds(120));
  QCoreApplication::processEvents();
  EXPECT_FALSE(s->bodyAnimating());
  // QWIDGETSIZE_MAX is Qt's value for no limit, so the body can grow with its content again after
  // the animation.
  EXPECT_EQ(s->findChild<QWidget*>("routes-body")->maximumHeight(), QWIDGETSIZE_MAX);

  // With reduced motion the new height is there at once.
  CorporateRoutesSection* still = section("p-still", /*reducedMotion=*/true);
  QCoreApplication::processEvents();
  still->toggleCompact();
  EXPECT_FALSE(still->bodyAnimating());
}

TEST_F(RoutesSectionTest, TheTableStacksWhenNarrow) {
  CorporateRoutesSection* s = section("p-narrow");
  auto* table = s->findChild<CorporateRoutesTable*>();
  // Qt holds back resize events for hidden widgets, so the root is shown first; then each `resize`
  // reaches the table before the next check.
  root->show();
  table->resize(1000, 200);
  EXPECT_TRUE(table->rowsOnOneLine());
  // 150 px is below the 170 px the entries need, so the row stacks whatever the label width.
  table->resize(150, 200);
  EXPECT_FALSE(table->rowsOnOneLine());
}

TEST(CorporateRoutesGrab, CompactAndFullInBothLooks) {
  app::testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  QStringList files;
  for (const bool full : {false, true}) {
    const QString profile = full ? QStringLiteral("grab-full") : QStringLiteral("grab-compact");
    // The view is set before the section is built, since a new section takes its first view from
    // what is remembered for the profile.
    rememberCorporateRoutesCompact(profile, !full);
    files += app::testing::grabScreens(
        full ? QStringLiteral("corporate-routes-full") : QStringLiteral("corporate-routes-compact"),
        [profile] {
          auto* root = new QWidget;
          shell::provideLocalizedTexts(
              root, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
          auto* column = new QVBoxLayout(root);
          CorporateRoutesSection::Inputs in;
          const auto& l = shell::localizedTexts(root);
          in.groups = {
              {"subnets",
               texts::subnets(l),
               {{"10.0.0.0/8"}, {"172.16.0.0/12"}, {"192.168.50.0/24", CorpRouteSource::mine}}},
              {"domains", texts::domains(l), {{"corp.example"}, {"intranet.corp.example", CorpRouteSource::gateway}}},
              {"dns", texts::companyDNS(l), {{"10.0.0.53"}}},
              {"local", texts::localNetwork(l), {}}};
          // An empty callback is enough to have the add button drawn enabled.
          in.onAdd = [] {};
          in.ipv6Ignored = true;
          in.profileId = profile;
          column->addWidget(new CorporateRoutesSection(in, root));
          column->addStretch(1);
          return root;
        },
        looks);
  }
  // Four files for each of the two views.
  EXPECT_EQ(files.size(), 8);
}

}  // namespace
}  // namespace vexo::app::corporate
