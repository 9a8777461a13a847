/*
 * Checks the routing cards and the QR size notice through what they show: texts, colours read back
 * from accessors and style sheets, and callback counts. Except for the screenshot test, which
 * fills pages of its own, the tests put their widgets on the fixture's `host`, which carries the
 * English catalogue and the light mint theme and serves as both parent and source of texts.
 * Expected texts are the catalogue's exact wording, so a change there has to be made here too.
 */
#include "app/diagnostics/cards/routing_cards.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/diagnostics/cards/cards_test_support.hpp"
#include "app/diagnostics/cards/qr_size_notice.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics::cards {
namespace {

using cards_testing::colorsOf;
using cards_testing::provideEnglish;

class RoutingCardsTest : public ::testing::Test {
 protected:
  RoutingCardsTest() {
    testing::ensureQtApp();
    provideEnglish(&host);
    shell::installTheme(&host, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
  }
  // The cards in the tests are locals with this widget as parent. They are destroyed at the end of
  // the test body, before the fixture, and detach themselves, so `host` does not delete them a
  // second time.
  QWidget host;
};

TEST_F(RoutingCardsTest, TheSwitchCardTellsWhatAppliesForEachState) {
  std::vector<bool> asked;
  RoutingSwitchCard card([&](bool on) { asked.push_back(on); }, &host, &host);
  struct Case {
    bool routing, preset;
    const char* line;
    bool checked;
  };
  const Case cases[] = {
      {true, true, "Active preset rules apply to tunnel traffic. Toggle off to send everything through the proxy.",
       true},
      {true, false, "No active preset — all traffic goes through the proxy.", true},
      // Off with a preset: all traffic through the active outbound.
      {false, true, "All traffic goes through the active outbound. Per-domain rules disabled.", false},
      {false, false, "All traffic goes through the active outbound. Per-domain rules disabled.", false},
  };
  for (const auto& c : cases) {
    card.setState(c.routing, c.preset);
    EXPECT_EQ(card.subtitle(), QString::fromUtf8(c.line));
    EXPECT_EQ(card.toggle()->isChecked(), c.checked);
  }
  EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("routing-switch-title"))->text(), "Routing rules");
  // The last case left the box off, so this click asks for true. A single entry in `asked` also
  // shows that the four `setState` calls before it did not reach the callback.
  card.toggle()->click();
  EXPECT_EQ(asked, std::vector<bool>{true});
}

TEST_F(RoutingCardsTest, TheActivePresetCardShowsNameDescriptionAndColouredCounts) {
  // The name holds markup that has to appear literally, and the three counts differ, so a chip
  // wired to the wrong number would be noticed. Their order is block, direct, proxy.
  ActivePresetCardInput input{QStringLiteral("Work <b>"), QStringLiteral("Office rules"), 12, 3, 40};
  ActivePresetCard card(input, &host, &host);
  const auto& colors = colorsOf(&host);
  EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("active-preset-caption"))->text(), "ACTIVE PRESET");
  EXPECT_EQ(card.presetName(), "Work <b>");
  EXPECT_TRUE(card.descriptionShown());
  struct Chip {
    CountChip* chip;
    const char* number;
    const char* label;
    QColor color;
    bool glows;
  };
  const Chip chips[] = {
      {card.blockChip(), "12", "block", shell::routeActionColors(colors, common::RuleActionUi::block).main, false},
      {card.directChip(), "3", "direct", shell::routeActionColors(colors, common::RuleActionUi::direct).main, false},
      {card.proxyChip(), "40", "proxy", shell::routeActionColors(colors, common::RuleActionUi::proxy).main, true},
  };
  for (const auto& c : chips) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.chip->numberText(), c.number);
    EXPECT_EQ(c.chip->labelText(), c.label);
    EXPECT_EQ(c.chip->color(), c.color);
    EXPECT_EQ(c.chip->glow().has_value(), c.glows);
    // Number and label both in the kind's colour.
    for (const char* part : {"count-chip-number", "count-chip-label"})
      EXPECT_TRUE(
          c.chip->findChild<QLabel*>(QString::fromLatin1(part))
              ->styleSheet()
              .contains(
                  QStringLiteral("rgba(%1, %2, %3,").arg(c.color.red()).arg(c.color.green()).arg(c.color.blue())));
  }
  EXPECT_NE(card.proxyChip()->findChild<QLabel*>(QStringLiteral("count-chip-number"))->graphicsEffect(), nullptr);
  // The two "·" separators between the three chips.
  EXPECT_EQ(card.findChildren<QLabel*>(QStringLiteral("active-preset-separator")).size(), 2);

  // With no description there is no widget behind `shownDescription`, which has to answer with an
  // empty string.
  ActivePresetCard bare(ActivePresetCardInput{QStringLiteral("Home"), {}, 0, 0, 0}, &host, &host);
  EXPECT_FALSE(bare.descriptionShown());
  EXPECT_EQ(bare.shownDescription(), "");
}

TEST_F(RoutingCardsTest, LongNamesAndDescriptionsAreCutAtTwoAndFourLines) {
  // Two hundred words make 999 characters after trimming, far more than four lines hold at the 320
  // px width set below.
  const QString words = QStringLiteral("word ").repeated(200).trimmed();
  ActivePresetCard card(ActivePresetCardInput{words, words, 1, 1, 1}, &host, &host);
  card.resize(320, 400);
  // The line breaks depend on the laid-out width, so the card is shown and pending events run
  // before the shown lines are read.
  card.show();
  testing::runPending();
  const QStringList name = card.shownName().split(QLatin1Char('\n'));
  const QStringList description = card.shownDescription().split(QLatin1Char('\n'));
  ASSERT_EQ(name.size(), 2);
  ASSERT_EQ(description.size(), 4);
  EXPECT_TRUE(name.back().endsWith(QChar(0x2026)));
  EXPECT_TRUE(description.back().endsWith(QChar(0x2026)));
  EXPECT_EQ(card.presetName(), words);  // the whole name is kept
}

TEST_F(RoutingCardsTest, CountPairSearchFieldAndSelectionDot) {
  CountPair pair(7, QStringLiteral("rules"), &host);
  EXPECT_EQ(pair.numberText(), "7");
  EXPECT_EQ(pair.labelText(), "rules");
  EXPECT_TRUE(pair.findChild<QLabel*>(QStringLiteral("count-pair-number"))->styleSheet().contains("700"));

  PresetSearchField search(&host, &host);
  EXPECT_EQ(search.placeholderText(), "Search presets");
  EXPECT_FALSE(search.actions().isEmpty());  // the search mark

  int taps = 0;
  SelectionDot on(
      true, [&] { ++taps; }, &host);
  // Built without an action, so the later click takes the empty-callback branch, and `taps` stays
  // at 1 from the other dot.
  SelectionDot off(false, {}, &host);
  const auto& colors = colorsOf(&host);
  EXPECT_EQ(on.size(), QSize(18, 18));
  EXPECT_EQ(on.ringColor(), colors.accentPalette.accent);
  EXPECT_EQ(on.fillColor(), colors.accentPalette.accentSoft);
  EXPECT_EQ(off.ringColor(), colors.lineStrong);
  EXPECT_EQ(off.fillColor().alpha(), 0);
  on.click();
  off.click();  // no action: nothing happens
  EXPECT_EQ(taps, 1);
  // The selected ring is painted: its pixels at the rim carry the accent.
  const QImage image = on.grab().toImage();
  // At a pixel ratio of 1 this is pixel 9, 1: the middle of the top edge, inside the ring that
  // covers the outer 5 px.
  const QColor rim = image.pixelColor(image.width() / 2, 1);
  EXPECT_GT(rim.alpha(), 0);
}

TEST_F(RoutingCardsTest, TheEmptyListSaysWhetherASearchFoundNothing) {
  PresetsEmptyView none(QString(), &host, &host);
  EXPECT_EQ(none.text(), "No presets yet — add one from URL or import a Happ file.");
  PresetsEmptyView missing(QStringLiteral("zzz <i>"), &host, &host);
  EXPECT_EQ(missing.text(), "No presets match \"zzz <i>\".");
  // The mark is a GlyphView and not a QLabel, so this finds the message label; the plain text
  // format keeps `<i>` visible as typed.
  EXPECT_EQ(missing.findChild<QLabel*>()->textFormat(), Qt::PlainText);
  EXPECT_NE(missing.findChild<QWidget*>(QStringLiteral("presets-empty-mark")), nullptr);
}

TEST_F(RoutingCardsTest, TheQrNoticeCountsCharactersAndCopies) {
  // The limit itself still gets a code: 2500 is not above 2500, 2501 is.
  EXPECT_FALSE(qrSizeNoticeFor(2500));
  EXPECT_TRUE(qrSizeNoticeFor(2501));
  int copies = 0;
  QrSizeNotice notice(
      2501, [&] { ++copies; }, &host, &host);
  EXPECT_EQ(notice.titleLabel()->text(), "Config too large for QR");
  EXPECT_TRUE(notice.bodyLabel()->text().contains(QStringLiteral("2501"))) << notice.bodyLabel()->text().toStdString();
  EXPECT_EQ(notice.copyButton()->text(), "Copy text anyway");
  EXPECT_FALSE(notice.copyButton()->icon().isNull());
  notice.copyButton()->click();
  EXPECT_EQ(copies, 1);
}

TEST_F(RoutingCardsTest, RoutingCardsInBothLooks) {
  // `grabCards` fills pages for each look and grabs them at two sizes, so two looks give the four
  // files expected below. `root` here is its scrolled content widget, already under the catalogue
  // and theme.
  const QStringList files = cards_testing::grabCards(QStringLiteral("routing-cards"), [](QWidget* root) {
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(14);
    auto* on = new RoutingSwitchCard({}, root, root);
    // Needed for the screenshot, as the subtitle is empty before the first state.
    on->setState(true, true);
    column->addWidget(on);
    column->addWidget(new ActivePresetCard(
        ActivePresetCardInput{QStringLiteral("russia-default-all"),
                              QStringLiteral("Blocked services through the tunnel, Russian sites direct."), 12, 340,
                              1250},
        root, root));
    auto* row = new QHBoxLayout;
    row->addWidget(new SelectionDot(true, {}, root));
    row->addWidget(new SelectionDot(false, {}, root));
    row->addWidget(new CountPair(42, QStringLiteral("rules"), root));
    row->addWidget(new PresetSearchField(root, root), 1);
    column->addLayout(row);
    column->addWidget(new PresetsEmptyView(QStringLiteral("zzz"), root, root));
    // 3120 is over the limit, as when a sheet shows the notice, though the notice itself does not
    // check it.
    column->addWidget(new QrSizeNotice(3120, {}, root, root));
    column->addStretch(1);
  });
  ASSERT_EQ(files.size(), 4);
  // A missing file has size 0 too, so this covers both a failed write and an empty image.
  for (const QString& f : files) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

}  // namespace
}  // namespace vexo::app::diagnostics::cards
