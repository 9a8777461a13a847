/*
 * Builds a widget with a header, source tabs and two panes, and places the panes by arithmetic
 * instead of a layout. New state enters through setState, which rebuilds the tabs and the input
 * pane when what they depend on has changed, then refreshes the texts and last the positions. A
 * resize of the panes area repeats just that last step. Clicks go out through callbacks that may
 * be empty and do not change state_ by themselves.
 */
#include "app/shell/import_layout.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/import_texts.hpp"

namespace vexo::app::shell {

// Width is tested first, so the text scale has no say in a wide area. Negative sizes, such as
// those of a default QSize, count as 0.
ImportPanesGeometry importPanesGeometry(QSize area, double textScale) {
  ImportPanesGeometry g;
  const int w = std::max(0, area.width());
  const int h = std::max(0, area.height());
  if (w >= kImportPanesRowFrom) {
    // Flex 23 : 20 around the gap.
    const int free = w - kImportPaneGapRow;
    // The preview gets the remainder, so rounding loses no pixel. At width 860 free is 842, and
    // 842 * 23 / 43 is about 450.4: input 450, gap 18, preview 392.
    const int input = static_cast<int>(std::lround(free * 23.0 / 43.0));
    g.arrangement = ImportPanesArrangement::row;
    g.input = QRect(0, 0, input, h);
    g.preview = QRect(input + kImportPaneGapRow, 0, free - input, h);
    g.contentHeight = h;
    return g;
  }
  // Zero, negative, infinite and NaN scales count as 1. The minimum is rounded up: a scale of 1.01
  // gives 262.6, hence 263.
  const double scale = std::isfinite(textScale) && textScale > 0 ? textScale : 1.0;
  const int minPane = static_cast<int>(std::ceil(kImportPaneMinHeight * scale));
  if (h >= 2 * minPane + kImportPaneGapStacked) {
    const int free = h - kImportPaneGapStacked;
    const int input = free / 2;
    g.arrangement = ImportPanesArrangement::column;
    g.input = QRect(0, 0, w, input);
    g.preview = QRect(0, input + kImportPaneGapStacked, w, free - input);
    g.contentHeight = h;
    return g;
  }
  // A height of 533 at scale 1 misses the 534 needed for stacking, so each pane is 533 high and
  // the content 1080. In this branch the content is higher than the area at any height.
  const int pane = std::max(h, minPane);
  g.arrangement = ImportPanesArrangement::scrolling;
  g.input = QRect(0, 0, w, pane);
  g.preview = QRect(0, pane + kImportPaneGapStacked, w, pane);
  g.contentHeight = 2 * pane + kImportPaneGapStacked;
  return g;
}

std::optional<QString> importDisplayName(const std::optional<ImportPreviewNames>& preview, const QString& nameField) {
  if (!preview) return std::nullopt;
  for (const QString* candidate : {&preview->detectedName, &preview->title, &nameField}) {
    QString cleaned = common::sanitizeSingleLine(*candidate);
    if (!cleaned.isEmpty()) return cleaned;
  }
  // An empty name is not the same as none: as displayName, none hides the label in refreshTexts,
  // while an empty text leaves it visible.
  return QString();
}

// Only an unset pendingInput falls back to the entered text; a pending input that is empty is
// returned as it is.
QString importCheckAgainInput(const ImportInputState& state) { return state.pendingInput.value_or(state.enteredText); }

std::optional<QString> acceptImportRecheck(ImportInputState& state) {
  if (!state.pendingInput) return std::nullopt;
  const QString pending = *state.pendingInput;
  state.enteredText = pending + QLatin1Char('\n') + state.enteredText;
  state.recheckOffered = false;
  return pending;
}

void dismissImportRecheck(ImportInputState& state, const std::function<void()>& resetHint) {
  state.recheckOffered = false;
  if (resetHint) resetHint();
}

bool showsImportSubscriptionRow(const ImportInputState& state) {
  return state.knownSubscription && !state.recheckOffered;
}

namespace import_layout_detail {

// By default QLabel guesses the format and would render markup found in a text; PlainText shows it
// literally.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// A pane: the theme's surface with a hairline border.
class PaneSurface final : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  // A pen 1 pixel wide is centred on its path, so the rectangle lies half a pixel inside the
  // widget; otherwise the border would blur over two pixels and be clipped at the edge.
  void paintEvent(QPaintEvent*) override {
    const AppColors& colors = themeOf(this).colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors.line, 1));
    p.setBrush(colors.surface);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

QFrame* paneFrame(QWidget* parent, const char* name) {
  auto* frame = new PaneSurface(parent);
  frame->setObjectName(QString::fromLatin1(name));
  return frame;
}

}  // namespace import_layout_detail

namespace ild = import_layout_detail;

ImportScreenFrame::ImportScreenFrame(ImportLayoutState state, ImportLayoutActions actions,
                                     std::shared_ptr<const texts::AppLocalizations> catalogue, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), actions_(std::move(actions)), texts_(std::move(catalogue)) {
  setObjectName(QStringLiteral("import-screen"));
  const texts::AppLocalizations& l = *texts_;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(kImportBodyPaddingH, 12, kImportBodyPaddingH, 12);
  auto* back = new QPushButton(texts::back(l), header);
  back->setObjectName(QStringLiteral("import-back"));
  connect(back, &QPushButton::clicked, this, [this] {
    if (actions_.back) actions_.back();
  });
  auto* title = ild::plainLabel(texts::addAZavira(l), header, "import-title");
  title->setWordWrap(false);
  auto* import = new QPushButton(texts::importZavira(l), header);
  import->setObjectName(QStringLiteral("import-action"));
  connect(import, &QPushButton::clicked, this, [this] {
    if (actions_.import) actions_.import();
  });
  importButton_ = import;
  headerRow->addWidget(back);
  headerRow->addWidget(title, 1);
  headerRow->addWidget(import);
  column->addWidget(header);

  auto* divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("import-divider"));
  divider->setFixedHeight(1);
  divider_ = divider;
  column->addWidget(divider);

  auto* body = new QWidget(this);
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(kImportBodyPaddingH, kImportBodyPaddingV, kImportBodyPaddingH, kImportBodyPaddingV);
  bodyColumn->setSpacing(0);
  tabs_ = new QWidget(body);
  tabs_->setObjectName(QStringLiteral("import-tabs"));
  bodyColumn->addWidget(tabs_);
  bodyColumn->addSpacing(kImportTabsGap);
  panesArea_ = new QWidget(body);
  panesArea_->setObjectName(QStringLiteral("import-panes"));
  panesArea_->installEventFilter(this);
  bodyColumn->addWidget(panesArea_, 1);
  column->addWidget(body, 1);

  scroller_ = new QScrollArea(panesArea_);
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller_->setWidgetResizable(false);
  scroller_->viewport()->setAutoFillBackground(false);
  // It has no parent yet because setWidget takes ownership of it.
  content_ = new QWidget;
  scroller_->setWidget(content_);
  // setWidget fills the content; the page's background shows through.
  content_->setAutoFillBackground(false);

  previewPane_ = ild::paneFrame(content_, "import-preview-pane");
  auto* previewColumn = new QVBoxLayout(previewPane_);
  previewColumn->addWidget(ild::plainLabel(texts::pickSourcePreview(l), previewPane_, "import-preview-title"));
  previewName_ = ild::plainLabel(QString(), previewPane_, "import-preview-name");
  previewHint_ = ild::plainLabel(QString(), previewPane_, "import-preview-hint");
  previewColumn->addWidget(previewName_);
  previewColumn->addWidget(previewHint_);
  previewColumn->addStretch(1);

  // The argument is a copy of state_, so comparing the two finds no change. The missing tabs
  // layout and the -1 in builtSource_ are what make this first call build the tabs and the input
  // pane.
  setState(state_);
}

void ImportScreenFrame::setState(ImportLayoutState state) {
  const bool tabsChanged = state.corporateOffered != state_.corporateOffered || tabs_->layout() == nullptr ||
                           state.source != state_.source;
  // Compared with the source the pane was built for. The same source keeps the pane, and with it
  // the cursor and undo history of the paste field.
  const bool sourceChanged = state.source != builtSource_;
  state_ = std::move(state);
  if (tabsChanged) {
    // A widget that still has a layout does not accept a new one. Deleting the layout leaves its
    // buttons alive, so the loop below removes them.
    delete tabs_->layout();
    for (QWidget* child : tabs_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    const texts::AppLocalizations& l = *texts_;
    auto* row = new QHBoxLayout(tabs_);
    row->setContentsMargins(0, 0, 0, 0);
    QStringList labels{texts::file(l), texts::paste(l), texts::qr(l)};
    if (state_.corporateOffered) labels << texts::corporateNetwork(l);
    // Sources from 2 up show the QR pane; the corporate tab, when offered,
    // is the one selected for them beyond 2.
    const int selectedTab = std::clamp(state_.source, 0, static_cast<int>(labels.size()) - 1);
    auto* group = new QButtonGroup(tabs_);
    for (int i = 0; i < labels.size(); ++i) {
      auto* tab = new QPushButton(labels[i], tabs_);
      tab->setObjectName(QStringLiteral("import-tab-%1").arg(i));
      tab->setCheckable(true);
      tab->setChecked(i == selectedTab);
      group->addButton(tab, i);
      row->addWidget(tab);
    }
    row->addStretch(1);
    // idClicked fires on clicks and not for the setChecked above, so building the tabs does not
    // call selectSource. The id is the tab's index.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
      if (actions_.selectSource) actions_.selectSource(id);
    });
  }
  if (sourceChanged) rebuildInputPane();
  refreshTexts();
  placePanes();
}

// Deleting the pane deletes its children, so the pointers to them are cleared first thing. A null
// pasteEdit_ or pickImage_ then tells refreshTexts that this source has no such widget.
void ImportScreenFrame::rebuildInputPane() {
  delete inputPane_;
  pasteEdit_ = nullptr;
  pickImage_ = nullptr;
  builtSource_ = state_.source;
  const texts::AppLocalizations& l = *texts_;
  QFrame* pane = nullptr;
  if (state_.source <= 0) {
    pane = ild::paneFrame(content_, "import-file-pane");
    auto* col = new QVBoxLayout(pane);
    col->addWidget(ild::plainLabel(texts::dragConfigFile(l), pane));
    col->addWidget(ild::plainLabel(texts::confYamlTxtUp(l), pane));
    auto* pick = new QPushButton(texts::pickAFile(l), pane);
    pick->setObjectName(QStringLiteral("import-pick-file"));
    connect(pick, &QPushButton::clicked, this, [this] {
      if (actions_.pickFile) actions_.pickFile();
    });
    col->addWidget(pick, 0, Qt::AlignLeft);
    col->addStretch(1);
  } else if (state_.source == 1) {
    pane = ild::paneFrame(content_, "import-paste-pane");
    auto* col = new QVBoxLayout(pane);
    pasteEdit_ = new QPlainTextEdit(pane);
    pasteEdit_->setObjectName(QStringLiteral("import-paste-text"));
    pasteEdit_->setPlainText(state_.enteredText);
    // Connected after the field is filled, so the initial text is not reported as an edit. The
    // handler stores the text before calling out, so state_ is current during the callback.
    connect(pasteEdit_, &QPlainTextEdit::textChanged, this, [this] {
      state_.enteredText = pasteEdit_->toPlainText();
      if (actions_.textEdited) actions_.textEdited(state_.enteredText);
    });
    col->addWidget(pasteEdit_, 1);
    col->addWidget(ild::plainLabel(QString(), pane, "import-paste-hint"));
    auto* paste = new QPushButton(texts::fromClipboard(l), pane);
    paste->setObjectName(QStringLiteral("import-paste"));
    connect(paste, &QPushButton::clicked, this, [this] {
      if (actions_.paste) actions_.paste();
    });
    col->addWidget(paste, 0, Qt::AlignLeft);
  } else {
    pane = ild::paneFrame(content_, "import-qr-pane");
    auto* col = new QVBoxLayout(pane);
    col->addWidget(ild::plainLabel(texts::pickImageQR(l), pane));
    col->addWidget(ild::plainLabel(QString(), pane, "import-qr-message"));
    auto* pick = new QPushButton(texts::chooseImage(l), pane);
    pick->setObjectName(QStringLiteral("import-pick-image"));
    connect(pick, &QPushButton::clicked, this, [this] {
      // The busy flag is read when the click arrives, so the handler follows the latest state, not
      // the one the pane was built with.
      if (actions_.pickImage && !state_.qrBusy) actions_.pickImage();
    });
    pickImage_ = pick;
    col->addWidget(pick, 0, Qt::AlignLeft);
    col->addStretch(1);
  }
  inputPane_ = pane;
  // A child added to a parent that is already visible stays hidden until shown, as happens when
  // the source is switched later.
  pane->show();
}

void ImportScreenFrame::refreshTexts() {
  importButton_->setEnabled(state_.importEnabled);
  if (auto* hint = inputPane_->findChild<QLabel*>(QStringLiteral("import-paste-hint"))) hint->setText(state_.hintText);
  if (auto* message = inputPane_->findChild<QLabel*>(QStringLiteral("import-qr-message")))
    message->setText(state_.qrMessage);
  if (pickImage_ != nullptr) pickImage_->setEnabled(!state_.qrBusy);
  // setPlainText resets the cursor and the undo history, so it runs only when the texts differ.
  // The blocker keeps text set by the screen from going back to it through textEdited.
  if (pasteEdit_ != nullptr && pasteEdit_->toPlainText() != state_.enteredText) {
    const QSignalBlocker quiet(pasteEdit_);
    pasteEdit_->setPlainText(state_.enteredText);
  }
  previewName_->setText(state_.displayName.value_or(QString()));
  previewName_->setVisible(state_.displayName.has_value());
  previewHint_->setText(state_.hintText.isEmpty() ? texts::wellShowWhats(*texts_) : state_.hintText);
}

void ImportScreenFrame::placePanes() {
  const QSize area = panesArea_->size();
  geometry_ = importPanesGeometry(area, state_.textScale);
  scroller_->setGeometry(QRect(QPoint(0, 0), area));
  scroller_->setVerticalScrollBarPolicy(
      geometry_.arrangement == ImportPanesArrangement::scrolling ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // The scroll bar of the scrolling arrangement takes its width from the panes.
  const int bar = geometry_.arrangement == ImportPanesArrangement::scrolling
                      ? scroller_->verticalScrollBar()->sizeHint().width()
                      : 0;
  // geometry_ keeps the full width, and the bar is taken off only here. With an area 700 wide and
  // a bar of 15, content and panes are 685 wide.
  content_->resize(area.width() - bar, geometry_.contentHeight);
  inputPane_->setGeometry(geometry_.input.adjusted(0, 0, -bar, 0));
  previewPane_->setGeometry(geometry_.preview.adjusted(0, 0, -bar, 0));
}

// The event arrives after the new size is set, so placePanes reads the current one. It is passed
// on, so the area still handles its own resize.
bool ImportScreenFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panesArea_ && event->type() == QEvent::Resize) placePanes();
  return QWidget::eventFilter(watched, event);
}

void ImportScreenFrame::paintEvent(QPaintEvent*) {
  const AppColors& colors = themeOf(this).colors;
  QPainter p(this);
  p.fillRect(rect(), colors.background.isValid() ? colors.background : palette().window().color());
  // The divider widget only reserves the space, and the line is painted here. As a direct child,
  // its geometry is already in this widget's coordinates.
  p.fillRect(divider_->geometry(), colors.line);
}

}  // namespace vexo::app::shell
