/*
 * Lays out the Clash import page: a title bar, the YAML field with its two buttons, an error box
 * and a slot for the converted preset's card. Edits flow from the fields into state_, whose
 * changed() signal runs refresh(), and refresh() writes the state back to the widgets. A picked
 * file only fills the YAML field and then takes the same path as the Convert button. The card is
 * thrown away and rebuilt when the preview or the installing flag differs from what it was built
 * with, while the one name field moves from card to card.
 */
#include "app/routing/clash_preset_import_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

#include "app/common/text_styles.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/import/import_screen_io.hpp"
#include "app/import/import_screen_state.hpp"
#include "app/routing/preset_cards.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace clash_preset_import_screen_detail {

// The field's hint: a short Clash example.
const char* kClashHint =
    "proxies:\n"
    "  - { name: my-proxy, type: ss, ... }\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,Proxy\n"
    "  - GEOIP,CN,DIRECT\n"
    "  - MATCH,DIRECT";

// The format is fixed to plain text because a QLabel otherwise guesses it: an error quoting a
// pasted <b> would be drawn as markup instead of being shown as typed.
QLabel* plain(const QString& text, const QString& key, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// A rounded box in the theme's card colours; `danger` draws it in the
// error's tint.
class BorderedBox final : public QWidget {
 public:
  BorderedBox(bool danger, QWidget* parent) : QWidget(parent), danger_(danger) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    // Looked up at each paint rather than kept, so a repaint uses the colours in force at that
    // moment.
    const auto& theme = shell::themeOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(danger_ ? theme.colors.status.dangerMid : theme.colors.line, 1));
    p.setBrush(danger_ ? theme.colors.status.dangerSoft : theme.colors.surface);
    // The 1 px pen is centred on the path, so the rectangle is pulled in by half a pixel on each
    // side. A 100 × 40 box is outlined from 0.5 to 99.5 and from 0.5 to 39.5, which keeps the line
    // whole inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  bool danger_;
};

}  // namespace clash_preset_import_screen_detail

namespace cpisd = clash_preset_import_screen_detail;

// Texts and theme are read from `textsFrom`, since this widget may be built without a parent and
// placed in a tree later.
ClashPresetImportScreen::ClashPresetImportScreen(const bridge::CoreApi& api, shell::PresetsListModel& presets,
                                                 std::shared_ptr<imports::ImportFilePicker> files, QWidget* textsFrom,
                                                 QWidget* parent)
    : QWidget(parent), state_(api, presets), files_(std::move(files)), textsFrom_(textsFrom) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& theme = shell::themeOf(textsFrom);
  setObjectName(QStringLiteral("clash-import-screen"));
  if (!files_) files_ = imports::systemImportServices().files;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  setAutoFillBackground(true);

  // The bar grows with a title of more than two lines (at most four).
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("clash-import-app-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  bar->setMinimumHeight(56);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  back_ = new QPushButton(QStringLiteral("←"), bar);
  back_->setObjectName(QStringLiteral("clash-import-back"));
  back_->setProperty("vexoKind", QStringLiteral("icon"));
  back_->setAccessibleName(texts::back(l));
  connect(back_, &QPushButton::clicked, this, [this] {
    // The router is looked up at the click, when the screen already sits in its page; during
    // construction it may not.
    if (shell::Router* router = shell::pageRouter(this)) router->popOrGo(QStringLiteral("/routing"));
  });
  barRow->addWidget(back_, 0, Qt::AlignVCenter);
  auto* title = cpisd::plain(texts::importFromClashYaml(l), QStringLiteral("clash-import-title"), bar);
  QFont titleFont = title->font();
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  // Room for four lines and 2 px: a line spacing of 22 px would give 4 × 22 + 2 = 90 px. A longer
  // title is cut there instead of pushing the page down.
  title->setMaximumHeight(QFontMetrics(titleFont).lineSpacing() * 4 + 2);
  barRow->addWidget(title, 1, Qt::AlignVCenter);
  outer->addWidget(bar);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("clash-import-body"));
  column_ = new QVBoxLayout(body);
  column_->setContentsMargins(28, 8, 28, 32);
  column_->setSpacing(0);
  auto* intro = cpisd::plain(texts::pasteClashConfig(l), QStringLiteral("clash-import-intro"), body);
  intro->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme.colors.textSecondary.name()));
  column_->addWidget(intro);
  column_->addSpacing(16);

  auto* box = new cpisd::BorderedBox(false, body);
  box->setObjectName(QStringLiteral("clash-import-box"));
  auto* boxColumn = new QVBoxLayout(box);
  boxColumn->setContentsMargins(14, 12, 14, 14);
  boxColumn->setSpacing(10);
  auto* label = cpisd::plain(QStringLiteral("CLASH YAML"), QStringLiteral("clash-import-label"), box);
  QFont caption = label->font();
  caption.setFamily(QStringLiteral("JetBrains Mono"));
  caption.setPixelSize(10);
  caption.setWeight(QFont::DemiBold);
  caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  label->setFont(caption);
  // The buttons at the end of the caption's line, under it when narrow.
  auto* buttons = new QWidget(box);
  auto* buttonRow = new common::WrapRowLayout(6, buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  choose_ = new QPushButton(QStringLiteral("❐  ") + texts::chooseFileAlt(l), buttons);
  choose_->setObjectName(QStringLiteral("clash-import-choose"));
  choose_->setProperty("vexoKind", QStringLiteral("text"));
  buttonRow->addWidget(choose_);
  convert_ = new QPushButton(buttons);
  convert_->setObjectName(QStringLiteral("clash-import-convert"));
  convert_->setProperty("vexoKind", QStringLiteral("text"));
  buttonRow->addWidget(convert_);
  boxColumn->addWidget(
      new common::TextWithTrailingAction(label, buttons, {}, common::AdaptiveRowSpacing{8, 6, 0, 0}, box));
  yaml_ = new QPlainTextEdit(box);
  yaml_->setObjectName(QStringLiteral("clash-import-yaml"));
  yaml_->setPlaceholderText(QString::fromUtf8(cpisd::kClashHint));
  QFont mono = yaml_->font();
  mono.setFamily(QStringLiteral("JetBrains Mono"));
  mono.setPixelSize(13);  // 12.5 px on the pixel grid
  yaml_->setFont(mono);
  common::keepValueLeftToRight(yaml_);
  // Tab leaves the field instead of typing a tab character, so the keyboard can reach the controls
  // after it.
  yaml_->setTabChangesFocus(true);
  const int line = QFontMetrics(mono).lineSpacing();
  // The field is 8 to 28 lines high and scrolls inside itself beyond that. A line spacing of 17 px
  // would give 148 to 488 px.
  yaml_->setMinimumHeight(line * 8 + 12);
  yaml_->setMaximumHeight(line * 28 + 12);
  boxColumn->addWidget(yaml_);
  errorBox_ = new cpisd::BorderedBox(true, box);
  errorBox_->setObjectName(QStringLiteral("clash-import-error-box"));
  auto* errorRow = new QHBoxLayout(errorBox_);
  errorRow->setContentsMargins(12, 10, 12, 10);
  auto* sign = cpisd::plain(QStringLiteral("⚠"), QStringLiteral("clash-import-error-sign"), errorBox_);
  sign->setWordWrap(false);
  errorRow->addWidget(sign, 0, Qt::AlignTop);
  error_ = cpisd::plain(QString(), QStringLiteral("clash-import-error"), errorBox_);
  // Lets the user select the message with the mouse and copy it.
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorRow->addWidget(error_, 1);
  const QString errorColor = QStringLiteral("QLabel { color: %1; }").arg(theme.scheme.error.name());
  sign->setStyleSheet(errorColor);
  error_->setStyleSheet(errorColor);
  boxColumn->addWidget(errorBox_);
  column_->addWidget(box);

  // The 16 px gap above the card is the slot's own margin, so hiding the slot removes the gap as
  // well.
  cardSlot_ = new QWidget(body);
  auto* slotColumn = new QVBoxLayout(cardSlot_);
  slotColumn->setContentsMargins(0, 16, 0, 0);
  column_->addWidget(cardSlot_);
  column_->addStretch(1);
  scroll->setWidget(body);
  // The page's own ground shows through the area and its content.
  body->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QWidget#clash-import-body { background: %1; }").arg(theme.colors.background.name()));
  outer->addWidget(scroll, 1);

  // The name field outlives the cards: each new card takes it over.
  name_ = new QLineEdit(this);
  // Without a layout the field would otherwise appear in the screen's top left corner until a card
  // takes it.
  name_->hide();
  connect(yaml_, &QPlainTextEdit::textChanged, this, [this] { state_.yaml = yaml_->toPlainText(); });
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { state_.name = text; });
  connect(choose_, &QPushButton::clicked, this, [this] { chooseYamlFile(); });
  // Nothing waits for the future here; progress, result and failure reach the widgets through
  // changed().
  connect(convert_, &QPushButton::clicked, this, [this] { (void)convertYaml(); });
  connect(&state_, &ClashPresetImport::changed, this, &ClashPresetImportScreen::refresh);
  places_ = new shell::PlaceLog(QStringLiteral("clash import"), this);
  places_->add(QStringLiteral("YAML"), yaml_);
  places_->add(QStringLiteral("Convert"), convert_);
  // Gives Convert its first text and hides the error box. With no preview yet, refresh() returns
  // before the card part.
  refresh();
}

// Passes this screen to convert(), which takes its texts from it and drops the result if the
// screen is gone by then.
bridge::Future<void> ClashPresetImportScreen::convertYaml() {
  auto converting = state_.convert(this);
  co_await converting;
}

void ClashPresetImportScreen::chooseYamlFile() {
  if (!files_) return;
  // The picker may answer after the screen was closed, so its callback holds a guarded pointer and
  // not `this`.
  QPointer<ClashPresetImportScreen> self(this);
  files_->pick(this, imports::ImportPick::clashYaml, [self](const std::filesystem::path& file) {
    if (!self) return;
    const imports::BoundedRead read = imports::readImportFile(file);
    if (!read.text) {
      // Unreadable or over the cap: the screen stays as it was.
      shell::uiLog(read.tooLarge ? QStringLiteral("clash import: the picked file is over the size cap; nothing read")
                                 : QStringLiteral("clash import: the picked file could not be read"));
      return;
    }
    // setPlainText() emits textChanged at once, so state_.yaml holds the file's text before
    // convertYaml() reads it. A blank file still replaces the field's text, but convert() then
    // does nothing.
    self->yaml_->setPlainText(*read.text);
    (void)self->convertYaml();
  });
}

// Nothing is touched after the wait, because a successful install leaves this page through the
// router.
bridge::Future<void> ClashPresetImportScreen::storeConverted() {
  auto installing = state_.install(this);
  co_await installing;
}

// Runs after each changed() and may run with nothing new to show: the button, name and error are
// simply set again, and the card is rebuilt only on a difference.
void ClashPresetImportScreen::refresh() {
  const auto& l = shell::localizedTexts(textsFrom_ ? textsFrom_.data() : this);
  convert_->setText((state_.converting() ? QStringLiteral("◌  ") : QStringLiteral("✦  ")) + texts::convert(l));
  convert_->setEnabled(!state_.converting());
  // The state may fill the name (with the one the core chose).
  if (name_->text() != state_.name) name_->setText(state_.name);
  errorBox_->setVisible(state_.error().has_value());
  error_->setText(state_.error().value_or(QString()));
  const bool busy = state_.installing();
  // Compares the state with what the present card was built from. Starting an install turns `busy`
  // from false to true, so the card is rebuilt in its busy form; starting a conversion empties the
  // preview, so an old card goes away.
  if (state_.preview() == cardPreview_ && (card_ != nullptr) == state_.preview().has_value() && busy == cardBusy_)
    return;
  if (card_ != nullptr) {
    // The field is taken back before the card goes: Qt deletes children with their parent, which
    // would leave name_ dangling.
    name_->setParent(this);
    name_->hide();
    card_->hide();
    // Deleted later, not now, because this can run inside the click of the card's own Install
    // button, by way of storeConverted() and changed(). Until then the hidden card stays out of
    // sight.
    card_->deleteLater();
    card_ = nullptr;
  }
  // Recorded before the new card is built, as the values the next refresh() compares against.
  cardPreview_ = state_.preview();
  cardBusy_ = busy;
  if (state_.preview()) {
    QPointer<ClashPresetImportScreen> self(this);
    card_ = new ConvertedPresetCard(
        *state_.preview(), name_, busy,
        [self] {
          if (self) (void)self->storeConverted();
        },
        textsFrom_ ? textsFrom_.data() : this, cardSlot_);
    cardSlot_->layout()->addWidget(card_);
    // The field was hidden when it left the last card, or since construction, so it has to be
    // shown again.
    name_->show();
    // Each card brings a new button, so the place is registered anew.
    places_->add(QStringLiteral("Install"), card_->installButton());
  }
  cardSlot_->setVisible(card_ != nullptr);
}

// ---- the page ----

ClashPresetImportPage::ClashPresetImportPage(QWidget* parent)
    : BuiltOnShowPage(QStringLiteral("clash-import-page"), parent) {}

// Builds nothing without a scope that holds a presets list. The page serves both as the source of
// texts and as the parent, and a null picker makes the screen fall back to the system's.
ClashPresetImportScreen* ClashPresetImportPage::build() {
  const shell::ProviderScope* scope = shell::scopeOf(this);
  auto* presets = scope != nullptr ? scope->find<shell::PresetsListModel>() : nullptr;
  if (presets == nullptr) return nullptr;
  return new ClashPresetImportScreen(presets->api(), *presets, scope->share<imports::ImportFilePicker>(), this, this);
}

}  // namespace vexo::app::routing
