/*
 * Checks the import widgets by building them with lambdas as callbacks, driving them through
 * clicks, setters and a hand-moved clock, and reading back their state. The first tests call the
 * pure layout and choice functions with worked numbers and need no Qt application; the widget
 * tests call `ensureQtApp` before they construct anything. Variables that callbacks write to are
 * declared before the widget that holds the callbacks, so they outlive it. Buttons and labels
 * without an accessor are found by object name, so renaming one in a widget breaks its test here.
 * The last test also grabs the wide and compact views as pictures, of which it checks just the
 * number.
 */
#include "app/import/import_screen_widgets.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>

#include "app/common/text_styles.hpp"
#include "app/shell/import_layout.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/action_test_support.hpp"

namespace vexo::app::imports {
namespace {

// The catalogue is built on the first call and then shared; it is const, so no test can change the
// texts another one compares with.
ImportTexts widgetsEnglish() {
  static const ImportTexts catalogue = ::vexo::app::testing::testCatalogue();
  return catalogue;
}

// More columns are taken when the room per tile holds both the widest text and a least room of 130
// times the text scale. At 500 px three tiles have (500-24)/3-110.8 = 47.9 each and fail. Two
// columns would leave 133.2 and fit, yet one is expected, since that would strand the third tile
// on its own row. Four tiles at 400 px have 83.2 each in two columns, so they too end in one.
TEST(ImportSourcePicker, ColumnFitGivesThreeOrOneAndFourTwoOrOne) {
  struct Case {
    int tiles;
    double width;
    double widest;
    double scale;
    int columns;
  };
  // Room per tile: (W - 12 (c - 1)) / c - 110.8.
  const Case cases[] = {
      {3, 800, 100, 1.0, 3},   // (800-24)/3-110.8 = 147.9
      {3, 500, 100, 1.0, 1},   // 3 fail; never 2 with three tiles
      {4, 1100, 120, 1.0, 4},  // (1100-36)/4-110.8 = 155.2 ≥ 130
      {4, 1000, 120, 1.0, 4},  // (1000-36)/4-110.8 = 130.2 ≥ 130
      {4, 980, 120, 1.0, 2},   // 125.2 < 130 although ≥ L: two columns
      {4, 980, 120, 0.9, 4},   // the scaled least room is 117
      {4, 1100, 120, 1.3, 2},  // a larger text scale raises the least room to 169
      {4, 400, 120, 1.0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sourcePickerColumns(c.tiles, c.width, c.widest, c.scale), c.columns)
        << c.tiles << " tiles at " << c.width << " (L " << c.widest << ", scale " << c.scale << ")";
  // Two columns in 500 px: (500-12)/2 = 244 wide, so the second tile starts at 244+12 = 256. The
  // rows lie 8 px apart, which puts the third tile at 74+8 = 82.
  const auto rects = sourceTileRects(4, 2, 500, 74);
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[1], QRect(256, 0, 244, 74));
  EXPECT_EQ(rects[2], QRect(0, 82, 244, 74));
}

TEST(ImportScreenLayout, SheetPanelAndPasteFieldAndCaptions) {
  // At most 88 % of the height, above the keyboard, at the bottom.
  EXPECT_EQ(compactSheetPanelRect(QSize(640, 900), 400, 0), QRect(0, 500, 640, 400));
  // Content of 2000 is cut to 0.88 * 900 = 792, so the panel starts at 900-792 = 108.
  EXPECT_EQ(compactSheetPanelRect(QSize(640, 900), 2000, 0), QRect(0, 108, 640, 792));
  // The 88 % counts from the full height, not from what the keyboard leaves: the limit stays 792,
  // the free 900-300 = 600 is smaller and wins, and the panel fills it from the top. A share of
  // the free height would give 528.
  EXPECT_EQ(compactSheetPanelRect(QSize(640, 900), 2000, 300), QRect(0, 0, 640, 600));
  // The line count is the newlines plus one, held between 4 and 10: empty text is one line and
  // gives 4, six newlines give 7, forty give 10.
  EXPECT_EQ(pasteSheetFieldLines(QString()), 4);
  EXPECT_EQ(pasteSheetFieldLines(QString(6, QLatin1Char('\n'))), 7);
  EXPECT_EQ(pasteSheetFieldLines(QString(40, QLatin1Char('\n'))), 10);
  struct Case {
    const char* language;
    const char* upper;
  };
  // Turkish and Azerbaijani turn a small i into a dotted capital, which plain upper-casing misses;
  // the other languages must keep the ordinary I.
  for (const Case& c :
       {Case{"tr", "DİSPLAY NAME"}, Case{"az", "DİSPLAY NAME"}, Case{"en", "DISPLAY NAME"}, Case{"de", "DISPLAY NAME"}})
    EXPECT_EQ(upperCaseForLanguage(QStringLiteral("Display name"), QString::fromLatin1(c.language)),
              QString::fromUtf8(c.upper))
        << c.language;
  // A two-letter code outside the two dotted-i languages takes the ordinary rule, even if it
  // starts with an i itself.
  EXPECT_EQ(upperCaseForLanguage(QStringLiteral("i"), QStringLiteral("iw")), QStringLiteral("I"));
  EXPECT_EQ(upperCaseForLocale(QStringLiteral("fix"), QLocale(QLocale::Turkish)), QString::fromUtf8("FİX"));
  // Compact below 700 or in portrait.
  EXPECT_TRUE(common::useCompactLayout(QSize(640, 900)));
  // 900 is wide enough, but the window is taller than wide, so the portrait rule alone makes it
  // compact.
  EXPECT_TRUE(common::useCompactLayout(QSize(900, 1000)));
  EXPECT_FALSE(common::useCompactLayout(QSize(1280, 800)));
}

// Several facts can hold at once, so the order of the checks decides: parsing, consent, error,
// Telegram, then the kinds. The first rows set lower-ranked facts as well, to show that they lose.
TEST(ImportPreviewColumn, PreviewForTakesTheFirstMatch) {
  struct Case {
    PreviewFacts facts;
    PreviewState state;
  };
  const QString sub = QStringLiteral("subscription");
  const QString wg = QStringLiteral("wireguard");
  const QString clash = QStringLiteral("clash");
  // A kind's card needs both the kind and its own content flag. Kind "wireguard" with just the
  // `clash` flag set matches neither card and falls through to empty.
  const Case cases[] = {
      {{.parsing = true, .overlay = true, .error = true}, PreviewState::parsing},
      {{.overlay = true, .error = true}, PreviewState::consent},
      {{.error = true, .telegram = true, .kind = wg, .wireGuard = true}, PreviewState::error},
      {{.telegram = true, .kind = clash, .clash = true}, PreviewState::telegram},
      {{.kind = sub, .subscription = true}, PreviewState::subscription},
      {{.kind = sub}, PreviewState::empty},  // the fetch is still missing
      {{.kind = wg, .wireGuard = true}, PreviewState::wg},
      {{.kind = clash, .clash = true}, PreviewState::clash},
      {{.kind = wg, .clash = true}, PreviewState::empty},
      {{}, PreviewState::empty},
  };
  // The comparison goes through the keys, so two states that shared a key would not be told apart
  // here.
  for (const Case& c : cases) EXPECT_EQ(previewStateKey(previewFor(c.facts)), previewStateKey(c.state));
}

TEST(ImportPreviewColumn, NameFieldFollowsKindAndErrorAndStateChangesRebuild) {
  testing::ensureQtApp();
  // Records each state the builder is asked for, including those for which it returns null and the
  // column puts up its own view.
  std::vector<PreviewState> built;
  ImportPreviewColumn column(
      [&](PreviewState s, QWidget*) -> QWidget* {
        built.push_back(s);
        return s == PreviewState::wg ? new QLabel(QStringLiteral("wg card")) : nullptr;
      },
      widgetsEnglish());
  // No facts have been set yet: the constructor has already built the empty view, and without a
  // kind the name field is disabled.
  EXPECT_FALSE(column.nameField()->isEnabled());
  EXPECT_EQ(column.shown()->property("previewState").toString(), QStringLiteral("empty"));
  column.nameField()->setText(QStringLiteral("Office"));
  const PreviewFacts wg{.kind = QStringLiteral("wireguard"), .wireGuard = true};
  column.setFacts(wg);
  EXPECT_TRUE(column.nameField()->isEnabled());
  EXPECT_EQ(column.shown()->property("previewState").toString(), QStringLiteral("wg"));
  const int rebuilds = column.rebuilds();
  column.setFacts(wg);  // the same state: no new area
  EXPECT_EQ(column.rebuilds(), rebuilds);
  // The kind stays set beside the error, so this shows that an error alone disables the field and
  // outranks the card. The typed name must survive that.
  PreviewFacts failed = wg;
  failed.error = true;
  column.setFacts(failed);
  EXPECT_FALSE(column.nameField()->isEnabled());
  EXPECT_EQ(column.nameField()->text(), QStringLiteral("Office"));
  // The builder gave null for the error state, so this title comes from the column's own view.
  // Finding exactly one also shows that the search under `shown` meets no second preview.
  const auto titles = column.shown()->findChildren<QLabel*>(QStringLiteral("import-preview-title"));
  ASSERT_EQ(titles.size(), 1);
  EXPECT_EQ(titles.front()->text(), QStringLiteral("Can't import yet"));
  // Three calls for four states in a row: the repeated `setFacts(wg)` did not ask the builder
  // again.
  EXPECT_EQ(built, (std::vector<PreviewState>{PreviewState::empty, PreviewState::wg, PreviewState::error}));
}

// A new kind of preview fades over the old one in 180 ms; another input of
// the same kind, or a refresh, swaps the card in place.
TEST(ImportPreviewColumn, AChangeOfStateCrossFadesAndTheSameStateDoesNot) {
  testing::ensureQtApp();
  // Time moves only through `advance`, so the fade can be read at exact points without waiting.
  auto clock = std::make_shared<testing::ManualClock>();
  ImportPreviewColumn column(
      [](PreviewState s, QWidget*) -> QWidget* {
        return s == PreviewState::wg ? new QLabel(QStringLiteral("wg card")) : nullptr;
      },
      widgetsEnglish(), nullptr, clock);
  column.resize(400, 500);
  column.show();
  testing::runPending();
  EXPECT_EQ(column.fadingOut(), nullptr) << "the first view shows at once";
  // A `QPointer` turns null when its widget is deleted, which lets the test see later that the old
  // view is really gone and not just hidden.
  QPointer<QWidget> empty = column.shown();
  const PreviewFacts wg{.kind = QStringLiteral("wireguard"), .wireGuard = true};
  column.setFacts(wg);
  ASSERT_EQ(column.fadingOut(), empty.data());
  EXPECT_TRUE(empty->testAttribute(Qt::WA_TransparentForMouseEvents));
  // A view without an effect counts as fully opaque, which is its state outside a fade.
  const auto opacity = [](QWidget* w) {
    const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    return effect != nullptr ? effect->opacity() : 1.0;
  };
  // Before the first step the new view is fully transparent, so it cannot flash up over the old
  // one.
  EXPECT_DOUBLE_EQ(opacity(column.shown()), 0.0);
  clock->advance(std::chrono::milliseconds{96});  // six frames of 16 ms
  // The fade is linear: 96 of 180 ms is 0.533, so the new view stands at 0.533 and the old one at
  // 0.467.
  EXPECT_NEAR(column.fadeProgress(), 96.0 / 180.0, 0.001);
  EXPECT_NEAR(opacity(empty), 1.0 - 96.0 / 180.0, 0.001);
  EXPECT_NEAR(opacity(column.shown()), 96.0 / 180.0, 0.001);
  // This brings the clock to 179 ms and the next step to 180. With 16 ms frames the nearest steps
  // would be 176 and 192, so the end has to be met between two frames.
  clock->advance(std::chrono::milliseconds{83});
  EXPECT_NE(column.fadingOut(), nullptr) << "not before 180 ms";
  clock->advance(std::chrono::milliseconds{1});
  EXPECT_EQ(column.fadingOut(), nullptr);
  EXPECT_TRUE(empty.isNull()) << "the old view goes once faded";
  // The opacity effect is taken off as well, so the finished view is painted directly again.
  EXPECT_EQ(column.shown()->graphicsEffect(), nullptr);
  EXPECT_EQ(column.shown()->property("previewState").toString(), QStringLiteral("wg"));
  // The same state: in place, no fade.
  column.setFacts(wg);
  // `refresh` does build the area anew, but in the same state, so it must swap without a fade.
  column.refresh();
  EXPECT_EQ(column.fadingOut(), nullptr);
  EXPECT_EQ(column.shown()->graphicsEffect(), nullptr);
  // A change during a fade ends the running one at once.
  PreviewFacts failed = wg;
  failed.error = true;
  column.setFacts(failed);
  // This is the wg view, fading out under the error view.
  QPointer<QWidget> fading = column.fadingOut();
  ASSERT_FALSE(fading.isNull());
  column.setFacts(PreviewFacts{});
  // The wg view is deleted within the call, before any pending events are run. The error view then
  // becomes the one fading out, so no more than two views are ever stacked in this sequence.
  EXPECT_TRUE(fading.isNull());
  EXPECT_NE(column.fadingOut(), nullptr);
  clock->advance(kPreviewCrossFade);
  EXPECT_EQ(column.fadingOut(), nullptr);
  EXPECT_EQ(column.shown()->property("previewState").toString(), QStringLiteral("empty"));
}

TEST(ImportHeaderAndPicker, ActionsAndTilesAsTheScreenGivesThem) {
  // Back and Cancel share `onClose`, hence two closes. `click()` on a disabled button does nothing
  // in Qt, so the first press of Import is not counted.
  testing::ensureQtApp();
  int closes = 0;
  int imports = 0;
  ImportHeader header(
      false, [&] { ++closes; }, [&] { ++imports; }, widgetsEnglish());
  EXPECT_FALSE(header.importButton()->isEnabled());
  header.findChild<QPushButton*>(QStringLiteral("import-back"))->click();
  header.findChild<QPushButton*>(QStringLiteral("import-cancel"))->click();
  header.importButton()->click();
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(imports, 0);
  header.setCanImport(true);
  header.importButton()->click();
  EXPECT_EQ(imports, 1);

  std::vector<ImportSource> selected;
  int corporate = 0;
  SourcePicker picker(
      ImportSource::paste, [&](ImportSource s) { selected.push_back(s); }, [&] { ++corporate; }, widgetsEnglish());
  // The corporate tile comes last and is present because its callback was given. It reports
  // through that callback and never through `onSelect`, as it stands for no `ImportSource`.
  ASSERT_EQ(picker.tiles().size(), 4u);
  EXPECT_FALSE(picker.tiles()[0]->selected());
  EXPECT_TRUE(picker.tiles()[1]->selected());
  EXPECT_FALSE(picker.tiles()[3]->selected());
  // Pressing the tile that is already selected still reports it; the picker does not filter
  // repeats, so the receiver must accept them.
  picker.tiles()[1]->click();  // the selected one again
  picker.tiles()[2]->click();
  picker.tiles()[3]->click();
  EXPECT_EQ(selected, (std::vector<ImportSource>{ImportSource::paste, ImportSource::qr}));
  EXPECT_EQ(corporate, 1);
  for (int width : {1200, 700, 300}) {
    picker.resize(width, picker.heightForWidth(width));
    EXPECT_NE(picker.columns(), 3) << width;
  }
  // Without a corporate callback three tiles remain, and two columns become the forbidden count
  // instead of three.
  SourcePicker three(ImportSource::file, nullptr, nullptr, widgetsEnglish());
  for (int width : {1200, 700, 300}) {
    three.resize(width, three.heightForWidth(width));
    EXPECT_NE(three.columns(), 2) << width;
  }
}

// Every caption of every tile shows whole, in each language, at the
// picker widths of a 1280 and a 700 pixel window, with and without the
// corporate tile: the wrapped text lies inside the tile between the icon
// box and the badge, and the tiles of a row line up.
TEST(ImportHeaderAndPicker, EveryCaptionFitsItsTileInEveryLanguage) {
  testing::ensureQtApp();
  // The pickers are children of a themed window so that they measure with the theme's fonts.
  // `WA_DontShowOnScreen` lets it count as shown, so resizes and layouts are delivered, without a
  // window appearing.
  QWidget themed;
  shell::installTheme(&themed, shell::darkAppTheme());
  themed.setAttribute(Qt::WA_DontShowOnScreen);
  themed.resize(1280, 800);
  themed.show();
  // The same alignment and word wrap are used for measuring below; without the wrap flag a long
  // caption would be measured as one line.
  const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
  for (const QString& language : texts::supportedUiLanguages()) {
    const ImportTexts catalogue = texts::catalogueForLocale(QLocale(language));
    for (const bool corporate : {false, true}) {
      // Left empty, the function stands for "no corporate tile"; an empty lambda is enough to
      // bring the tile in.
      std::function<void()> onCorporate;
      if (corporate) onCorporate = [] {};
      auto* picker = new SourcePicker(ImportSource::paste, nullptr, onCorporate, catalogue, &themed);
      picker->show();
      for (const int width : {1280 - 2 * shell::kImportBodyPaddingH, 700 - 2 * shell::kImportBodyPaddingH}) {
        picker->resize(width, picker->heightForWidth(width));
        testing::runPending();
        EXPECT_EQ(picker->height(), picker->heightForWidth(width));
        for (SourceTile* tile : picker->tiles()) {
          const std::string where = language.toStdString() + " " + std::to_string(width) + " px, " +
                                    tile->content().title.toStdString();
          // Compared with the first tile of the picker, so the height is uniform across rows too,
          // not just within one.
          EXPECT_EQ(tile->height(), picker->tiles().front()->height()) << where;
          // Right of the icon box, left of the badge, inside the outline.
          const QRectF inside = QRectF(tile->rect()).adjusted(3 + 14 + 42, 3, -(3 + 30), -3);
          const SourceTile::TextBoxes boxes = tile->textBoxes(tile->size());
          const struct {
            QFont font;
            QString text;
            QRectF box;
          } captions[] = {{tile->titleFont(), tile->content().title, boxes.title},
                          {tile->subtitleFont(), tile->content().subtitle, boxes.subtitle}};
          for (const auto& c : captions) {
            // Measures the text in a box of the same width but almost unlimited height, which
            // gives the height the wrapped text really wants.
            const QRectF needed = QFontMetricsF(c.font).boundingRect(
                QRectF(c.box.topLeft(), QSizeF(c.box.width(), 1e6)), flags, c.text);
            EXPECT_TRUE(inside.contains(c.box)) << where << ": " << c.text.toStdString();
            EXPECT_LE(needed.height(), c.box.height() + 0.5) << where << ": " << c.text.toStdString();
            // Wrapping breaks between words, so a single word longer than the box would still
            // stick out sideways; the height check alone would miss that. The half pixel allows
            // for rounding in the font metrics.
            EXPECT_LE(needed.width(), c.box.width() + 0.5) << where << ": " << c.text.toStdString();
          }
          EXPECT_LE(boxes.title.bottom(), boxes.subtitle.top()) << where;
        }
      }
      // The window would otherwise keep every picker until the end of the test.
      delete picker;
    }
  }
}

TEST(ImportPanels, QrPanelWhileDecodingAndAfterAFailure) {
  testing::ensureQtApp();
  int picks = 0;
  // While decoding there is no button at all, so callers must test `chooseButton()` for null
  // before using it.
  QrImagePanel decoding(nullptr, true, std::nullopt, widgetsEnglish());
  EXPECT_EQ(decoding.chooseButton(), nullptr);
  EXPECT_NE(decoding.spinner(), nullptr);
  QrImagePanel failed([&] { ++picks; }, false, QStringLiteral("No QR code found"), widgetsEnglish());
  ASSERT_NE(failed.chooseButton(), nullptr);
  failed.chooseButton()->click();
  EXPECT_EQ(picks, 1);
  ASSERT_NE(failed.errorLabel(), nullptr);
  // Plain text keeps an error message that contains markup from being rendered as rich text.
  EXPECT_EQ(failed.errorLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(failed.errorLabel()->text(), QStringLiteral("No QR code found"));

  QStringList edits;
  PastePanel paste(
      QString(), std::nullopt, nullptr, [&](QString t) { edits << t; }, widgetsEnglish());
  EXPECT_EQ(paste.counter()->text(), QStringLiteral("auto-detect format on paste"));
  // `isHidden` reads the box's own flag. `isVisible` would be false in both states, as the panel
  // itself is never shown here.
  EXPECT_TRUE(paste.errorBox()->isHidden());
  // Changing the field directly stands for a user's edit: it updates the counter, 9 characters for
  // this text, and is reported once.
  paste.field()->setPlainText(QStringLiteral("vless://x"));
  EXPECT_EQ(paste.counter()->text(), QStringLiteral("9 chars"));
  EXPECT_EQ(edits, QStringList{QStringLiteral("vless://x")});
  paste.setText(QStringLiteral("vless://xy"));  // the screen's own text does not echo back
  EXPECT_EQ(edits.size(), 1);
  paste.setMessage(QStringLiteral("Unknown format"));
  EXPECT_FALSE(paste.errorBox()->isHidden());
}

TEST(ImportCompactSheet, SourceRowsBarrierAndPasteSheet) {
  testing::ensureQtApp();
  std::vector<ImportSource> selected;
  int closes = 0;
  CompactImportSheet sheet([&] { ++closes; });
  sheet.resize(640, 900);
  auto* list = new ImportSourceList({}, {.onSelect = [&](ImportSource s) { selected.push_back(s); }}, widgetsEnglish());
  sheet.setContent(list);
  // The rows come as QR, paste, file, unlike the wide picker's order. QR is disabled, so its click
  // below is dropped and two selections remain.
  ASSERT_EQ(list->rows().size(), 3u);  // no corporate row without its action
  EXPECT_FALSE(list->rows()[0]->isEnabled());
  list->rows()[0]->click();
  list->rows()[1]->click();
  list->rows()[2]->click();
  EXPECT_EQ(selected, (std::vector<ImportSource>{ImportSource::paste, ImportSource::file}));
  EXPECT_LE(sheet.panel()->height(), 792);
  // `QRect::bottom()` is the top plus the height minus one, so a panel that ends flush with a 900
  // px sheet reports 899.
  EXPECT_EQ(sheet.panel()->geometry().bottom(), 899);
  // The panel is at most 792 high and starts no higher than 108, so this point is on the barrier.
  QTest::mouseClick(&sheet, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(closes, 1);

  tunnels::action_testing::ActionHost host(std::make_shared<testing::ManualClock>());
  // The outer optional tells whether the future has settled, the inner one whether it brought a
  // text. A cancelled sheet is thus a set outer value with an empty inner one.
  std::optional<std::optional<QString>> result;
  // Opens the sheet, presses "From clipboard" and then the named button, and waits for the result.
  // If no sheet came up it returns early with `result` unset, which the caller's `ASSERT_TRUE`
  // reports.
  auto run = [&](QString initial, const char* press, QString clip) {
    result.reset();
    auto opening = openPasteSheet(
        &host.widget, std::move(initial), [clip] { return clip; }, widgetsEnglish());
    opening.then([&](const bridge::Future<std::optional<QString>>& f) { result = f.get(); });
    auto* shown = qobject_cast<PasteSheet*>(host.topDialog());
    if (shown == nullptr) return;
    EXPECT_EQ(shown->field()->toPlainText().isEmpty(), false);
    shown->findChild<QPushButton*>(QStringLiteral("import-from-clipboard"))->click();
    shown->findChild<QPushButton*>(QString::fromLatin1(press))->click();
    testing::runUntil([&] { return result.has_value(); });
  };
  run(QStringLiteral("ss://old"), "import-paste-sheet-done", QString());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("ss://old")));  // an empty clipboard changes nothing
  run(QStringLiteral("ss://old"), "import-paste-sheet-done", QStringLiteral("vless://new"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<QString>(QStringLiteral("vless://new")));
  // The clipboard text has already replaced the field's text when Cancel is pressed, yet neither
  // text comes back.
  run(QStringLiteral("ss://old"), "import-paste-sheet-cancel", QStringLiteral("vless://new"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(ImportScreenWidgets, WidePageUsesThePanesGeometry) {
  testing::ensureQtApp();
  // Returns a page without a parent, so the caller has to own it; the panes passed in belong to
  // the page.
  auto build = [](ImportSource source) {
    ImportTexts l = widgetsEnglish();
    QWidget* input = nullptr;
    switch (source) {
      case ImportSource::file:
        input = new FileDropPanel([] {}, l);
        break;
      case ImportSource::paste:
        input = new PastePanel(
            QString(), std::nullopt, [] {}, nullptr, l);
        break;
      case ImportSource::qr:
        input = new QrImagePanel([] {}, false, std::nullopt, l);
        break;
    }
    return new ImportWidePage({new ImportHeader(
                                   false, [] {}, [] {}, l),
                               new SourcePicker(source, nullptr, nullptr, l), input,
                               new ImportPreviewColumn(nullptr, l)},
                              1.0);
  };
  std::unique_ptr<ImportWidePage> page(build(ImportSource::file));
  page->resize(1280, 800);
  page->show();
  QCoreApplication::processEvents();
  // The expected places are computed from the real size of the panes area after layout, so the
  // test holds if the header or the margins change height.
  const shell::ImportPanesGeometry g = shell::importPanesGeometry(page->panesArea()->size(), 1.0);
  EXPECT_EQ(g.arrangement, shell::ImportPanesArrangement::row);
  EXPECT_EQ(page->panes().input->geometry(), g.input);
  EXPECT_EQ(page->panes().preview->geometry(), g.preview);

  // The grabs below check how many pictures come back, not what is in them; each call passes one
  // window size.
  const auto looks = shell::themeGrabLooks();
  const QSize wide[] = {QSize(1280, 800)};
  for (auto [source, name] :
       {std::pair{ImportSource::file, "import-wide-file"}, std::pair{ImportSource::paste, "import-wide-paste"},
        std::pair{ImportSource::qr, "import-wide-qr"}})
    EXPECT_EQ(testing::grabScreens(
                  QString::fromLatin1(name), [&] { return build(source); }, looks, wide)
                  .size(),
              2);
  const QSize compact[] = {QSize(640, 900)};
  EXPECT_EQ(testing::grabScreens(
                QStringLiteral("import-compact-sources"),
                [] {
                  auto* s = new CompactImportSheet(nullptr);
                  // Sets a message and a corporate action together, so the picture shows the list
                  // with its message box and its optional row.
                  s->setContent(new ImportSourceList({.message = QStringLiteral("Unknown format")},
                                                     {.onSelect = [](ImportSource) {}, .onCorporate = [] {}},
                                                     widgetsEnglish()));
                  return s;
                },
                looks, compact)
                .size(),
            2);
  EXPECT_EQ(testing::grabScreens(
                QStringLiteral("import-compact-preview"),
                [] {
                  auto* s = new CompactImportSheet(nullptr);
                  // `telegram` is left false, so this is the ordinary form with the name field and
                  // Import.
                  s->setContent(new CompactPreviewView({.kindLabel = QStringLiteral("VLESS"),
                                                        .sourceLabel = QStringLiteral("via Paste"),
                                                        .canImport = true,
                                                        .card = new QLabel(QStringLiteral("card slot"))},
                                                       {.onImport = [] {}, .onCancel = [] {}}, widgetsEnglish()));
                  return s;
                },
                looks, compact)
                .size(),
            2);
  EXPECT_EQ(testing::grabScreens(
                QStringLiteral("import-paste-sheet"),
                [] {
                  // The sheet is only drawn here and its clipboard button is not pressed, so no
                  // clipboard function is given.
                  return new PasteSheet(QStringLiteral("vless://uuid@host:443?type=ws#name"), nullptr,
                                        widgetsEnglish());
                },
                looks, compact)
                .size(),
            2);
}

}  // namespace
}  // namespace vexo::app::imports
