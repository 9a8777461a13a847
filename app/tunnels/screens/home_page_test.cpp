// The home screen's pieces: the title row's budget, which title it shows,
// the pane of a missing tunnel, the compact back button, the header's
// buttons at 699/700 pixels, the search field, the notice row.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <string>

#include "app/routing/routing_problem_views.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/settings/lan_proxy_settings.hpp"
#include "app/tunnels/screens/home_page.hpp"
#include "app/tunnels/screens/navigation.hpp"
#include "app/tunnels/screens/title_row_controls.hpp"
#include "app/tunnels/screens/zavira_detail_page.hpp"
#include "app/tunnels/screens/notice_row.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using control_testing::ControllerRig;

// Gives the catalogue as a shared pointer to const. The expected strings in the tests below are
// this catalogue's texts.
std::shared_ptr<const texts::AppLocalizations> homePageEnglish() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

// Each width lies exactly on a threshold or one pixel below it, because the budget compares with
// >=. With a kind and 104 left the badge is one short, and the selector does not get in either, as
// 104 is also below 206.
TEST(ZaviraPaneTitle, TheBudgetOfTheTitleRow) {
  // 22 + 104·s is the title's; the badge takes 105·s, the selector 206, the
  // address chip needs 210·s after the selector.
  struct Case {
    double width, scale;
    bool hasKind;
    ZaviraPaneTitleParts parts;
  } cases[] = {
      {22 + 104 + 205, 1, false, {false, false, false}},
      {22 + 104 + 206, 1, false, {false, true, false}},
      {22 + 104 + 206 + 209, 1, false, {false, true, false}},
      {22 + 104 + 206 + 210, 1, false, {false, true, true}},
      {22 + 104 + 104, 1, true, {false, false, false}},
      {22 + 104 + 105, 1, true, {true, false, false}},
      {22 + 104 + 105 + 206, 1, true, {true, true, false}},
      {22 + 104 + 105 + 206 + 210, 1, true, {true, true, true}},
      // Scaled text: the fixed 206 does not scale, the others do.
      {22 + 208 + 206 + 419, 2, false, {false, true, false}},
      {22 + 208 + 206 + 420, 2, false, {false, true, true}},
      {22 + 208 + 210 + 206, 2, true, {true, true, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zaviraPaneTitleParts(c.width, c.scale, c.hasKind), c.parts) << c.width << " s=" << c.scale;
}

// Runs each kind of entry through both text functions, so a change to the card line that the title
// rule does not follow shows up here.
TEST(ZaviraPaneTitle, ShowsTheTitleOnlyWhereTheCardDoesNot) {
  const auto texts = homePageEnglish();
  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.displayName = "Home";
  // A copy that differs only in the endpoint, so that field alone accounts for the different
  // result in the table.
  WireGuardZaviraEntry wgWithEndpoint = wg;
  wgWithEndpoint.previewEndpoint = "vpn.example.net:51820";
  ClashZaviraEntry clash;
  clash.id = "c";
  clash.displayName = "provider";
  // The custom name replaces the display name on the card and in the title alike, so the two still
  // agree and no title is shown.
  ClashZaviraEntry clashNamed = clash;
  clashNamed.customName = "Mine";
  ClashZaviraEntry automatic;
  automatic.id = autoEntryId("s1");
  automatic.displayName = "Auto";
  automatic.subscriptionId = "s1";
  automatic.subscriptionItemKey = std::string(kAutoItemKey);
  struct Case {
    const char* what;
    ZaviraEntry entry;
    bool shown;
  } cases[] = {
      {"a WireGuard entry without endpoint says its name on the card", wg, false},
      {"a WireGuard entry with an endpoint shows its name here", wgWithEndpoint, true},
      {"a Clash entry without custom name", clash, false},
      {"a Clash entry with a custom name", clashNamed, false},
      {"an automatic entry of the whole subscription is titled \"Auto\"", automatic, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zaviraPaneShowsTitle(*texts, c.entry), c.shown) << c.what;
  // The same automatic entry, now standing for a named group. The card keeps the line it had, but
  // the title differs from it, so the pane has to show it.
  ClashZaviraEntry group = automatic;
  group.autoGroup = AutoGroupInfo{};
  group.autoGroup->kind = AutoGroupKind::operator_;
  group.autoGroup->name = "Fast";
  EXPECT_TRUE(zaviraPaneShowsTitle(*texts, group)) << zaviraEntryTitle(*texts, group).toStdString();
}

// Gives each test its own storage directory, a rig with list and controller, and a scope offering
// those two. The app state is not offered by default; tests that need it provide it themselves
// before they open a window.
class ZaviraPaneWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    // The test name and the process id keep tests that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("vexo-home-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(QCoreApplication::applicationPid()));
    // Clears what an aborted run with the same name and process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    rig_ = std::make_unique<ControllerRig>(dir_);
    // The list and the controller are members of the rig. The shared pointers only lend them to
    // the scope and must not delete them.
    const auto noDelete = [](auto*) {};
    scope_.provide(std::shared_ptr<ZaviraListModel>(&rig_->list, noDelete));
    scope_.provide(std::shared_ptr<ActiveZaviraController>(&rig_->controller, noDelete));
  }
  void TearDown() override {
    // The models are withdrawn before the rig goes, because scope_ lives on after the reset and
    // would otherwise hold pointers into a destroyed rig. The directory is removed last, once
    // nothing in the rig can use it.
    scope_.provide(std::shared_ptr<shell::AppStateModel>());
    scope_.provide(std::shared_ptr<ZaviraListModel>());
    scope_.provide(std::shared_ptr<ActiveZaviraController>());
    rig_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A window with the scope and the English texts holding `child`.
  std::unique_ptr<QWidget> window(QWidget* child, QSize size) {
    // The returned window owns the child, so the plain pointers in the tests are valid only while
    // the window is kept.
    auto w = std::make_unique<QWidget>();
    // Scope and texts are attached before show: the pane binds its models and builds its content
    // in its first show event and looks them up above itself.
    shell::attachScope(w.get(), &scope_);
    shell::provideLocalizedTexts(w.get(), homePageEnglish());
    auto* column = new QVBoxLayout(w.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(child);
    w->resize(size);
    w->show();
    // Lets the queued rebuilds and layout requests run, so that a test sees the settled state.
    testing::runPending();
    return w;
  }

  // A saved WireGuard entry whose endpoint is its card line, so the pane
  // shows its name as the title.
  WireGuardZaviraEntry saveWithEndpoint(const std::string& id, const std::string& name, const std::string& endpoint) {
    WireGuardZaviraEntry e;
    e.id = id;
    e.displayName = name;
    e.previewEndpoint = endpoint;
    // A fixed time makes the entry the same in every run.
    e.createdAt = EntryTime{std::chrono::seconds{1767225600}};
    auto saved = rig_->list.save(e, "[Interface]\n");
    // The save is finished here, so a pane created right afterwards finds the id in the list.
    rig_->settle(saved);
    return e;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ControllerRig> rig_;
  shell::ProviderScope scope_;
};

// No entry has this id, so the lookup gives null and the pane takes its other branch. The bar
// keeps its object name but carries the general word in place of a tunnel's title.
TEST_F(ZaviraPaneWidgets, AMissingTunnelShowsZaviraNotFound) {
  auto* pane = new ZaviraPane("gone");
  auto w = window(pane, QSize(900, 600));
  EXPECT_FALSE(pane->found());
  const auto* title = pane->findChild<QLabel*>("zaviraPaneTitleText");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Zavira");
  const auto* body = pane->findChild<QLabel*>("zaviraNotFound");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), "Zavira not found");
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
}

TEST_F(ZaviraPaneWidgets, DeletingTheShownTunnelTurnsThePaneIntoNotFound) {
  auto* pane = new ZaviraPane("b");
  auto w = window(pane, QSize(900, 600));
  // Makes sure that the pane starts with the tunnel present, otherwise the checks after the
  // removal would prove nothing.
  EXPECT_TRUE(pane->found());
  EXPECT_NE(pane->findChild<QWidget*>(ZaviraDetailPage::kObjectName), nullptr);
  auto removed = rig_->list.remove("b");
  rig_->settle(removed);
  // The list's change only queues the rebuild, so the pane still shows the old content until the
  // loop has run.
  testing::runPending();
  EXPECT_FALSE(pane->found());
  EXPECT_NE(pane->findChild<QLabel*>("zaviraNotFound"), nullptr);
}

// The endpoint is needed for this test: without one the card would already show the name, the row
// would leave the title out, and there would be no label to look at.
TEST_F(ZaviraPaneWidgets, ANameFromOutsideIsPlainText) {
  saveWithEndpoint("html", "<b>bold</b>", "host:1");
  auto* pane = new ZaviraPane("html");
  auto w = window(pane, QSize(900, 600));
  const auto* title = pane->findChild<QLabel*>("zaviraPaneTitleText");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "<b>bold</b>");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
}

TEST_F(ZaviraPaneWidgets, TheActiveTunnelGetsItsEngineBadgeWhenThereIsRoom) {
  // The reply is set before the pane exists, because the pane asks for the kind in its first
  // rebuild and then keeps the answer for that session.
  rig_->core.setReply(bridge::id::ZaviraHandle_backend_kind, {0, 1, 0, 0, 0});  // wireguardViaClashRouting
  auto connect = rig_->controller.connect(store_testing::wireGuard("a"), &rig_->appState, false);
  rig_->settle(connect);
  // Lent from the rig like the other models and withdrawn again in TearDown.
  scope_.provide(std::shared_ptr<shell::AppStateModel>(&rig_->appState, [](auto*) {}));
  auto* pane = new ZaviraPane("a");
  // At 1000 pixels all parts fit: 1000 - 16 - 126 leaves 858, the badge 753 and the selector 547,
  // well above the 210 that the chip needs.
  auto w = window(pane, QSize(1000, 600));
  EXPECT_TRUE(pane->isActive());
  EXPECT_TRUE(pane->titleParts().kindBadge);
  const auto* badge = pane->findChild<QLabel*>("engine-kind-chip");
  ASSERT_NE(badge, nullptr);
  EXPECT_TRUE(badge->text().endsWith("Clash routing"));
  EXPECT_EQ(badge->toolTip(), "WireGuard via Clash routing — preset rules applied");
  EXPECT_NE(pane->findChild<QWidget*>(TunModeSwitch::kObjectName), nullptr);
  EXPECT_NE(pane->findChild<QWidget*>(SystemProxyModeSelector::kObjectName), nullptr);
  // The local proxy's address chip stands last in the row and copies it.
  auto* chip = pane->findChild<settings::MixedPortAddressChip*>("mixed-port-chip");
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(chip->isVisible());
  const QString address = QStringLiteral("127.0.0.1:") + QString::number(rig_->appState.mixedProxyPort);
  EXPECT_EQ(chip->addressText(), address);
  EXPECT_TRUE(chip->text().startsWith(address));
  const auto* row = pane->findChild<QWidget*>("zaviraPaneTitle");
  ASSERT_NE(row, nullptr);
  // Both positions are mapped into the row, so they can be compared whatever widgets lie between.
  EXPECT_GT(chip->mapTo(row, QPoint(0, 0)).x(),
            pane->findChild<QWidget*>(SystemProxyModeSelector::kObjectName)->mapTo(row, QPoint(0, 0)).x());
  chip->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
  // Without the room for it the row leaves it out.
  auto* narrow = new ZaviraPane("a");
  // This pane is compact, so 520 - 40 - 126 leaves 354. The badge and the selector bring that down
  // to 43, too little for the chip.
  auto w3 = window(narrow, QSize(520, 600));
  EXPECT_FALSE(narrow->titleParts().addressChip);
  EXPECT_EQ(narrow->findChild<QWidget*>("mixed-port-chip"), nullptr);

  // Another tunnel while "a" is connected: the room is the same, but an inactive pane never asks
  // for a kind and so has no badge.
  auto* other = new ZaviraPane("b");
  auto w2 = window(other, QSize(1000, 600));
  EXPECT_FALSE(other->isActive());
  EXPECT_EQ(other->findChild<QLabel*>("engine-kind-chip"), nullptr);
}

// The title row of a running tunnel whose title shows, at the pane widths
// of a 1280 pixel window and narrower ones: no two parts overlap, each
// stays inside the row, a long title is cut with an ellipsis, and the
// mode selector shows each of its choices whole.
TEST_F(ZaviraPaneWidgets, TheTitleRowsPartsNeitherOverlapNorCut) {
  // The endpoint brings the title into the row, and the long name makes it compete with the
  // controls for width.
  const WireGuardZaviraEntry e = saveWithEndpoint("long", "Frankfurt office gateway of the whole company",
                                                  "gw.example:51820");
  rig_->core.setReply(bridge::id::ZaviraHandle_backend_kind, {0, 1, 0, 0, 0});  // wireguardViaClashRouting
  auto connect = rig_->controller.connect(e, &rig_->appState, false);
  rig_->settle(connect);
  scope_.provide(std::shared_ptr<shell::AppStateModel>(&rig_->appState, [](auto*) {}));
  // The widths cover both outcomes for the chip. At 768 the budget ends with 315 after the
  // selector and the chip is in. At 620, which is compact, it ends with 143 and the chip is left
  // out.
  for (const int width : {768, 900, 620, 520}) {
    auto* pane = new ZaviraPane("long");
    auto w = window(pane, QSize(width, 600));
    const std::string at = std::to_string(width) + " px";
    const auto* row = pane->findChild<QWidget*>("zaviraPaneTitle");
    ASSERT_NE(row, nullptr) << at;
    auto* title = pane->findChild<QLabel*>("zaviraPaneTitleText");
    ASSERT_NE(title, nullptr) << at;
    // Collects only the parts that this width really shows, so one set of checks serves all
    // widths.
    std::vector<std::pair<std::string, const QWidget*>> parts{{"title", title}};
    for (const char* name :
         {"engine-kind-chip", TunModeSwitch::kObjectName, SystemProxyModeSelector::kObjectName, "mixed-port-chip"})
      if (const auto* part = pane->findChild<QWidget*>(QString::fromLatin1(name)); part && part->isVisible())
        parts.emplace_back(name, part);
    // Guards against an empty pass: with too few parts found, the overlap checks below would have
    // nothing to compare.
    EXPECT_GE(parts.size(), 3u) << at;
    // Gives a part's rectangle in the row's coordinates, the common ground for comparing parts
    // that may have different parents.
    const auto rectOf = [row](const QWidget* part) { return QRect(part->mapTo(row, QPoint(0, 0)), part->size()); };
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(row->rect().contains(rectOf(parts[i].second))) << at << ": " << parts[i].first;
      // Starts after i, so each pair is checked once and no part is compared with itself.
      for (std::size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(rectOf(parts[i].second).intersects(rectOf(parts[j].second)))
            << at << ": " << parts[i].first << " and " << parts[j].first;
    }
    // What the title shows fits it; cut, it ends with an ellipsis.
    const QString shown = title->text();
    EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width()) << at;
    // A title that fits is shown whole and has no ellipsis, so the ending is checked only when the
    // text was shortened.
    if (shown != QString::fromStdString(e.displayName)) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << at;
    }
    if (auto* selector = pane->findChild<SystemProxyModeSelector*>(SystemProxyModeSelector::kObjectName)) {
      SystemProxyPicker* picker = selector->picker();
      // Asks the style for the area it leaves to the text, since the frame and the arrow of the
      // box take part of the picker's width.
      QStyleOptionComboBox option;
      option.initFrom(picker);
      option.editable = false;
      const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                                          picker);
      // Checks all choices and not just the current one, because the user may pick a longer one
      // without the row being built again.
      for (int i = 0; i < picker->count(); ++i)
        EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->itemText(i)), field.width())
            << at << ": " << picker->itemText(i).toStdString();
    }
  }
}

// A section that, once shown, gives the pane another width, as a layout
// settling around the detail page does while the page builds its body.
class NarrowsThePaneOnShow final : public QWidget {
 public:
  NarrowsThePaneOnShow(QWidget* pane, QWidget* parent) : QWidget(parent), pane_(pane) { setFixedHeight(40); }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (pane_ == nullptr) return;
    QWidget* pane = pane_;
    // Cleared before the resize, so a second show event of the same section does not narrow the
    // pane again.
    pane_ = nullptr;
    // Arrives in the pane's resizeEvent while its rebuild is still running. At 300 pixels less
    // than 206 is left after the title, so the selector has to go, and the shape really changes.
    pane->resize(300, pane->height());
  }

 private:
  // Becomes null by itself if the pane is destroyed before the section is shown.
  QPointer<QWidget> pane_;
};

// The pane's content is being shown (its detail page building its body)
// when the pane's width changes under it: the new title row comes a turn
// later, and the content that is being shown is not taken down meanwhile.
TEST_F(ZaviraPaneWidgets, AWidthChangeWhileItsContentIsShownRebuildsThePaneAfterwards) {
  auto* pane = new ZaviraPane("a");
  int built = 0;
  scope_.provide(std::make_shared<DetailSectionBuilder>(
      [&](DetailSection section, const DetailSectionContext&, QWidget* parent) -> QWidget* {
        // Returns nothing for the other sections, so the status card is the only one that this
        // test builds.
        if (section != DetailSection::statusCard) return nullptr;
        ++built;
        // Only the first section gets the pane. Those made by the later rebuild leave the width
        // alone, which lets the test come to rest.
        return new NarrowsThePaneOnShow(built == 1 ? pane : nullptr, parent);
      }));
  auto w = window(pane, QSize(1000, 600));
  // The builder refers to local variables of this test, while the scope outlives them, so it is
  // withdrawn here. TearDown does not remove this type.
  scope_.provide(std::shared_ptr<DetailSectionBuilder>());
  EXPECT_GE(built, 1);
  EXPECT_TRUE(pane->found());
  const auto* page = pane->findChild<ZaviraDetailPage*>(ZaviraDetailPage::kObjectName);
  ASSERT_NE(page, nullptr);
  // The detail page must still have its body, which shows that the page on display at the end was
  // built to completion.
  EXPECT_NE(page->widget(), nullptr);
}

TEST_F(ZaviraPaneWidgets, CompactBackGoesToTunnelsWithNothingToPop) {
  auto* pane = new ZaviraPane("a");
  // Narrow and upright, so compact on both counts. The backdrop and the back button belong to that
  // layout only, as the wide pane below shows.
  auto w = window(pane, QSize(480, 800));
  EXPECT_NE(pane->findChild<PaneBackdrop*>(), nullptr);
  auto* back = pane->findChild<QToolButton*>("zaviraPaneBack");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->toolTip(), "Back");

  auto* wide = new ZaviraPane("a");
  auto w2 = window(wide, QSize(900, 600));
  EXPECT_EQ(wide->findChild<QToolButton*>("zaviraPaneBack"), nullptr);
  EXPECT_EQ(wide->findChild<PaneBackdrop*>(), nullptr);
}

TEST_F(ZaviraPaneWidgets, NoHeaderButtonsBelow700Pixels) {
  struct Case {
    int width;
    bool buttons;
  } cases[] = {{699, false}, {700, true}};
  for (const auto& c : cases) {
    auto* bar = new HomeHeaderBar;
    auto w = window(bar, QSize(c.width, 500));  // landscape: portrait is compact too
    // The window is 500 high, so this also shows that the layout cannot stretch the bar.
    EXPECT_EQ(bar->height(), 56);
    EXPECT_EQ(bar->findChild<QWidget*>("homeHeaderButtons") != nullptr, c.buttons) << c.width;
    // The narrow case ends here, as there are no buttons to look up.
    if (!c.buttons) continue;
    struct Button {
      const char* name;
      const char* tip;
      bool badged;
    } buttons[] = {
        {"header-routing", "Routing", true}, {"header-settings", "Settings", false}, {"header-logs", "Logs", false}};
    for (const auto& b : buttons) {
      const auto* button = bar->findChild<HeaderIconButton*>(b.name);
      ASSERT_NE(button, nullptr) << b.name;
      EXPECT_EQ(button->toolTip(), b.tip);
      EXPECT_EQ(button->badged(), b.badged);
      EXPECT_GE(button->minimumWidth(), 32);
    }
  }
}

// The header's routing button and the navigation bar's routing item carry
// the dot while the scope's model has new problems.
TEST_F(ZaviraPaneWidgets, TheRoutingIconsCarryTheDotOfNewRoutingProblems) {
  auto issues = std::make_shared<routing::RoutingIssuesModel>();
  // Must be in the scope before the window opens, because the header hands the model to the dot
  // while it builds its buttons.
  scope_.provide(issues);
  auto* header = new HomeHeaderBar;
  auto* nav = new MainTabBar;
  auto* both = new QWidget;
  auto* column = new QVBoxLayout(both);
  column->addWidget(header);
  column->addWidget(nav);
  auto w = window(both, QSize(900, 500));
  // The dot widget wraps the button and is therefore its parent. Were the button placed directly
  // in the row, the cast would give null and the assertion below would stop the test.
  const std::vector<routing::RoutingProblemsDot*> dots{
      qobject_cast<routing::RoutingProblemsDot*>(
          header->findChild<HeaderIconButton*>("header-routing")->parentWidget()),
      nav->routingDot()};
  for (const auto* dot : dots) {
    ASSERT_NE(dot, nullptr);
    EXPECT_FALSE(dot->dotShown());
  }
  EXPECT_EQ(nav->routingDot()->findChild<QToolButton*>("nav-routing")->parentWidget(), nav->routingDot());
  // The issue is taken back further down by its kind and key, so both calls must use the same
  // values.
  const RoutingIssue issue{RoutingIssueKind::downloadFailed, "https://lists.example/a.txt", "lists.example",
                           bridge::SourceRole::list, std::nullopt};
  issues->add(issue);
  testing::runPending();
  for (const auto* dot : dots) EXPECT_TRUE(dot->dotShown());
  issues->resolve(issue.kind, issue.key);
  testing::runPending();
  for (const auto* dot : dots) EXPECT_FALSE(dot->dotShown());
  // TearDown does not withdraw this type, so the test does it itself.
  scope_.provide(std::shared_ptr<routing::RoutingIssuesModel>());
}

TEST_F(ZaviraPaneWidgets, SearchFieldReportsTypingAndClearing) {
  std::vector<QString> seen;
  auto* field = new ZaviraSearchField([&](const QString& text) { seen.push_back(text); });
  auto w = window(field, QSize(400, 60));
  EXPECT_EQ(field->editor()->placeholderText(), "Search tunnels");
  EXPECT_FALSE(field->clearButton()->isVisible());
  // Typed key by key, so the callback runs once per key, with " ", " a" and " ab". The leading
  // blank would vanish if the field trimmed its text.
  QTest::keyClicks(field->editor(), " ab");
  EXPECT_EQ(seen.back(), " ab") << "the query is handed on untrimmed";
  EXPECT_TRUE(field->clearButton()->isVisible());
  QTest::mouseClick(field->clearButton(), Qt::LeftButton);
  // Depends on the explicit report in the clear button's handler, as clearing a line edit does not
  // count as an edit by the user.
  EXPECT_EQ(seen.back(), "");
  EXPECT_TRUE(field->editor()->text().isEmpty());
  EXPECT_FALSE(field->clearButton()->isVisible());
}

TEST_F(ZaviraPaneWidgets, EmptyPanelAndSmallPieces) {
  auto* panel = new NoZavirasPanel;
  auto w = window(panel, QSize(480, 800));
  EXPECT_EQ(panel->findChild<QLabel*>("noZavirasTitle")->text(), "No tunnels yet");
  EXPECT_EQ(panel->findChild<QLabel*>("noZavirasHint")->text(), "Tap + to import a .conf or YAML.");
  EXPECT_NE(panel->findChild<QPushButton*>("noZavirasImport"), nullptr);

  int pressed = 0;
  auto* add = new AddZaviraButton([&] { ++pressed; });
  auto w2 = window(add, QSize(100, 100));
  EXPECT_EQ(add->size(), QSize(36, 36));
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);

  // Stands on the stack without a window: the labels are filled in the constructor, so the text
  // can be read without a show event.
  SectionCountLabel count("Tunnels", 12);
  EXPECT_EQ(count.shownText(), "Tunnels · 12");
}

TEST_F(ZaviraPaneWidgets, TheEmptyDetailPaneOffersTheImport) {
  shell::RouterConfig config;
  for (const char* path : {"/tunnels", "/import"})
    config.routes.push_back(shell::RouteDef{.path = QString::fromLatin1(path),
                                            .builder = [](const shell::RouteState&) { return new QWidget; }});
  config.initialLocation = QStringLiteral("/tunnels");
  // Declared before the window and so destroyed after it, which keeps the router alive as long as
  // the widgets that point to it.
  shell::Router router(std::move(config));
  router.go(QStringLiteral("/tunnels"));
  auto* pane = new NoZaviraSelectedPane;
  auto w = window(pane, QSize(760, 600));
  // Setting the router after the window is shown is early enough, because the panel looks for it
  // only when the button is clicked.
  shell::setPageRouter(w.get(), &router);
  EXPECT_EQ(pane->findChild<QLabel*>("noZaviraSelectedTitle")->text(), "No tunnel selected");
  EXPECT_EQ(pane->findChild<QLabel*>("noZaviraSelectedHint")->text(), "Tap a tunnel on the left\nor import a new one.");
  auto* import = pane->findChild<QPushButton*>("noZaviraSelectedImport");
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->text(), "+ Import");
  EXPECT_EQ(pane->findChild<QLabel*>("noZaviraSelectedShield")->size(), QSize(56, 56));
  QTest::mouseClick(import, Qt::LeftButton);
  testing::runPending();
  EXPECT_EQ(router.currentLocation(), "/import");
  // go put "/tunnels" in place with nothing beneath it, so a page to pop proves that the button
  // pushed.
  EXPECT_TRUE(router.canPop());  // pushed
}

TEST_F(ZaviraPaneWidgets, TheEmptyDetailPaneInBothLooks) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  const QStringList written = testing::grabScreens(
      QStringLiteral("no-zavira-selected"),
      [&] {
        // Each picture gets a tree of its own. Texts are provided but no scope, since the panel
        // reads only the theme and the texts while it is built.
        auto* root = new QWidget;
        shell::provideLocalizedTexts(root, homePageEnglish());
        auto* column = new QVBoxLayout(root);
        column->addWidget(new NoZaviraSelectedPane);
        return root;
      },
      looks, sizes);
  // One picture for each look and size: two sizes give four pictures when there are two looks.
  EXPECT_EQ(written.size(), 4);
}

TEST_F(ZaviraPaneWidgets, NoticeRowWithAndWithoutActions) {
  // The text carries markup to show that the row displays it literally and does not interpret it.
  auto* bare = new NoticeRow(new QLabel("!"), "<i>server</i> is down", {});
  auto w = window(bare, QSize(300, 200));
  EXPECT_EQ(bare->actionsHolder(), nullptr) << "no empty space under the text";
  EXPECT_EQ(bare->textLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(bare->textLabel()->text(), "<i>server</i> is down");

  int pressed = 0;
  std::vector<QWidget*> actions;
  // Eight buttons with such labels cannot stand side by side in 300 pixels, so the row has to wrap
  // them.
  for (int i = 0; i < 8; ++i)
    actions.push_back(new CompactTextButton(QStringLiteral("Action number %1").arg(i), [&] { ++pressed; }));
  auto* many = new NoticeRow(new QLabel("!"), "Trouble", actions);
  auto w2 = window(many, QSize(300, 400));
  ASSERT_NE(many->actionsHolder(), nullptr);
  const QWidget* first = actions.front();
  const QWidget* last = actions.back();
  // Both buttons have the same parent, so their y values can be compared directly.
  EXPECT_GT(last->y(), first->y()) << "the actions wrap onto further lines";
  for (const QWidget* a : actions) EXPECT_LE(a->geometry().right(), many->actionsHolder()->width());
  EXPECT_GE(first->height(), CompactTextButton::kMinHeight);
  // Clicks a button from the middle of the list, to see that wrapped actions still respond, and
  // only once per click.
  QTest::mouseClick(static_cast<QPushButton*>(actions[3]), Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
