/*
 * Builds the form controls as Qt widgets and places them by measured width. The plain width rules
 * at the top decide between two layouts, and the boxes derived from WidthRuledBox apply them in
 * arrange. That one method both measures (apply false) and places (apply true), so the height told
 * to the parent agrees with the placement. Presses leave through callbacks; the sections and
 * choices don't change their own look, so a new value shows only when the owner builds the control
 * again. BusyTextButton is the exception, with a busy flag that can be switched in place.
 */
#include "app/common/form_controls.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/common/figure_texts.hpp"
#include "app/common/text_styles.hpp"

namespace vexo::app::common {

namespace form_controls_detail {

QLabel* plainLabel(const QString& text, const QColor& color, double pixelSize, int weight = 400) {
  auto* label = new QLabel(text);
  // Keeps a text that looks like markup from being rendered as rich text, which QLabel would
  // otherwise detect by itself.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  // Pixel sizes are whole numbers in QFont, and lround rounds halves up here: 13.5 becomes 14 and
  // 10.5 becomes 11.
  font.setPixelSize(static_cast<int>(std::lround(pixelSize)));
  font.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(font);
  // The transparent background lets the tint of a chosen row or the card's surface show through.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(cssColor(color)));
  return label;
}

// A one-pixel line in the border colour between rows.
QFrame* divider(const QColor& color) {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("form-divider"));
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(color)));
  return line;
}

}  // namespace form_controls_detail

namespace fcd = form_controls_detail;

// ---- width rules ----

double formRowLabelColumnWidth(double availableWidth, double widestLabelText) {
  const double fromText = std::ceil(widestLabelText) + 2;
  // A width of 600 gives 204, a width of 400 is lifted from 136 to 150, and from about 677 on the
  // share stays at 230. A text 250.3 wide asks for 253 and wins over any share.
  const double share = std::clamp(0.34 * availableWidth, 150.0, 230.0);
  return std::max(fromText, share);
}

// At width 520 a column of 177 leaves 327 for the control, which is enough; a column of 300 leaves
// 204, under the minimum of 240, so the row stacks although it is wide enough by the first test.
bool formRowSideBySide(double availableWidth, double labelColumnWidth) {
  return availableWidth >= kFormRowSideBySideFrom &&
         availableWidth - labelColumnWidth - kFormRowGap >= kFormRowControlMinWidth;
}

bool choiceSelectorSegmented(double availableWidth, int optionCount, double density, double widestLabel) {
  // Also keeps the division below from a zero count; a selector without options falls back to the
  // list.
  if (optionCount <= 0) return false;
  const double d = std::max(0.0, density);
  // Three options in 300 pixels at density 0 leave 100 - 26 = 74 each, so the widest label may
  // measure up to 72.
  return availableWidth / optionCount - (2 * d + 26) >= std::ceil(widestLabel) + 2;
}

bool fieldWithButtonSideBySide(std::optional<double> availableWidth) {
  // The optional is for callers that have no width limit; FieldWithButton::arrange always passes a
  // width.
  return !availableWidth || *availableWidth >= kFieldWithButtonSideBySideFrom;
}

int heightAtWidth(const QWidget* widget, int width) {
  // A hidden widget takes no room. A child that should count must therefore have been shown before
  // it is measured, which is why the constructors below call show() after setParent().
  if (widget == nullptr || widget->isHidden()) return 0;
  const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
  // minimumSizeHint is invalid, with height -1, for a widget that has none; minimumHeight is at
  // least 0 and so keeps the result from going negative.
  return std::max({wanted, widget->minimumSizeHint().height(), widget->minimumHeight()});
}

// ---- WidthRuledBox ----

QSize WidthRuledBox::sizeHint() const {
  // A box of width 0 has nothing to measure against, so 600 is assumed.
  const int width = this->width() > 0 ? this->width() : 600;
  return {width, layoutHeight(width)};
}

// The width of 0 lets the parent make the box as narrow as it likes, while the height is what the
// children need at the present width. The floor of 1 keeps a zero width out of arrange.
QSize WidthRuledBox::minimumSizeHint() const { return {0, layoutHeight(std::max(1, width()))}; }

void WidthRuledBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width(), true);
}

bool WidthRuledBox::event(QEvent* event) {
  // A child changed its size or was shown or hidden: place again and let
  // the parent ask for the new height.
  if (event->type() == QEvent::LayoutRequest) {
    // updateGeometry makes the parent ask for the height again. The explicit arrange is still
    // needed, because no resize event follows when the box ends up with the same size.
    updateGeometry();
    arrange(width(), true);
    return true;
  }
  return QWidget::event(event);
}

// ---- FormSection ----

FormSection::FormSection(Inputs inputs, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("form-section"));
  // The callback alone makes a section collapsible; without it `expanded` has no effect on whether
  // the children show.
  collapsible_ = static_cast<bool>(inputs.onToggle);
  childrenShown_ = !collapsible_ || inputs.expanded;
  const ControlColors& c = inputs.colors;
  // The object name in the selector keeps the card's border and background from spreading to the
  // frames inside it.
  setStyleSheet(QStringLiteral("QFrame#form-section { background: %1; border: 1px solid %2; border-radius: 12px; }")
                    .arg(cssColor(c.cardSurface), cssColor(c.border)));
  auto* column = new QVBoxLayout(this);
  // One pixel on each side keeps the rows from painting over the border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);

  const QString title = upperForLanguage(inputs.title, inputs.languageCode);
  const QFont captionFont = monoCaptionStyle().font(font());
  if (collapsible_) {
    header_ = new QToolButton;
    header_->setObjectName(QStringLiteral("form-section-header"));
    header_->setAutoRaise(true);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The accessible name keeps the title as it was given, not in capitals.
    header_->setAccessibleName(inputs.title);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(16, 12, 16, 12);
    auto* text = fcd::plainLabel(title, c.accent, 10.5, 600);
    text->setFont(captionFont);
    text->setWordWrap(false);
    row->addWidget(text, 1);
    // Expand-less while open, expand-more while closed.
    auto* arrow = fcd::plainLabel(inputs.expanded ? QStringLiteral("\u2303") : QStringLiteral("\u2304"), c.mutedText,
                                  14);
    arrow->setObjectName(QStringLiteral("form-section-arrow"));
    arrow->setWordWrap(false);
    row->addWidget(arrow);
    // QToolButton works out its size hint from its own text and icon, which are empty here, and
    // not from the layout placed in it. The height is therefore set by hand: the caption plus the
    // row's margins of 12 above and below.
    header_->setMinimumHeight(text->sizeHint().height() + 24);
    // The click only reports. The section doesn't fold or unfold itself; the owner has to build it
    // again with the other `expanded` value. The lambda keeps its own copy of the callback, since
    // `inputs` ends with the constructor.
    connect(header_, &QToolButton::clicked, this, [toggle = inputs.onToggle] { toggle(); });
    column->addWidget(header_);
  } else {
    auto* text = fcd::plainLabel(title, c.accent, 10.5, 600);
    text->setObjectName(QStringLiteral("form-section-title"));
    text->setFont(captionFont);
    text->setContentsMargins(16, 12, 16, 4);
    column->addWidget(text);
  }

  bool first = true;
  for (QWidget* child : inputs.children) {
    if (!childrenShown_) {
      // Children of a closed section are still taken, so that they are deleted with it, but they
      // get no holder and no divider.
      child->setParent(this);
      child->hide();
      continue;
    }
    // Lines between the shown children; in a collapsible section one also
    // under the header.
    if (!first || collapsible_) column->addWidget(fcd::divider(c.border));
    auto* holder = new QWidget;
    auto* pad = new QVBoxLayout(holder);
    pad->setContentsMargins(16, 10, 16, 10);
    // addWidget moves the child under the holder, whose only purpose is the padding around the
    // row.
    pad->addWidget(child);
    column->addWidget(holder);
    first = false;
  }
}

// ---- FormRow ----

FormRow::FormRow(Inputs inputs, QWidget* parent) : WidthRuledBox(parent), control_(inputs.control) {
  setObjectName(QStringLiteral("form-row"));
  labelColumn_ = new QWidget(this);
  labelColumn_->setObjectName(QStringLiteral("form-row-labels"));
  auto* column = new QVBoxLayout(labelColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* label = fcd::plainLabel(inputs.label, inputs.colors.secondaryText, 13.5, 500);
  label->setObjectName(QStringLiteral("form-row-label"));
  column->addWidget(label);
  if (inputs.description) {
    auto* description = fcd::plainLabel(*inputs.description, inputs.colors.mutedText, 12);
    description->setObjectName(QStringLiteral("form-row-description"));
    column->addWidget(description);
  }
  if (control_ != nullptr) {
    // setParent hands the control to the row but also hides it, so without the show() below it
    // would stay invisible and be measured with height 0.
    control_->setParent(this);
    control_->setAccessibleName(inputs.label);
    control_->show();
  }
}

// Measures label and description as if each stood on one line, although both can wrap. A long
// description thus widens the column and can push the row into the stacked form: 400 wide text in
// a row of 640 asks for 402 and leaves 222 for the control, less than the 240 it needs.
double FormRow::labelTextWidth() const {
  double widest = 0;
  for (const QLabel* label : labelColumn_->findChildren<QLabel*>()) {
    const QFontMetricsF metrics(label->font());
    widest = std::max(widest, metrics.horizontalAdvance(label->text()));
  }
  return widest;
}

double FormRow::labelColumnWidth(double width) const { return formRowLabelColumnWidth(width, labelTextWidth()); }

// Both passes go through the same sums; only the placing pass moves widgets and records
// sideBySide_, so that measuring for some other width leaves the row as it is.
int FormRow::arrange(int width, bool apply) {
  const double labelColumn = labelColumnWidth(width);
  const bool side = formRowSideBySide(width, labelColumn);
  if (side) {
    const int c = static_cast<int>(std::ceil(labelColumn));
    // The gap and the rounded-up label column come off first, and the control gets whatever
    // remains.
    const int controlWidth = std::max(0, width - c - kFormRowGap);
    const int labelsHeight = heightAtWidth(labelColumn_, c);
    const int controlHeight = heightAtWidth(control_, controlWidth);
    if (apply) {
      sideBySide_ = true;
      // A one-line control stands level with the label; a taller one starts
      // at the label's top.
      const int labelTop = controlHeight > labelsHeight && controlHeight <= 56 ? (controlHeight - labelsHeight) / 2 : 0;
      // Labels 20 high beside a control of 36 start at 8; beside a control of 120, which is over
      // the limit of 56, they start at 0. A shifted label column still ends within the control's
      // height, so the larger of the two heights covers both.
      labelColumn_->setGeometry(0, labelTop, c, labelsHeight);
      if (control_) control_->setGeometry(c + kFormRowGap, 0, controlWidth, controlHeight);
    }
    return std::max(labelsHeight, controlHeight);
  }
  const int labelsHeight = heightAtWidth(labelColumn_, width);
  const int controlHeight = heightAtWidth(control_, width);
  if (apply) {
    sideBySide_ = false;
    labelColumn_->setGeometry(0, 0, width, labelsHeight);
    if (control_) control_->setGeometry(0, labelsHeight + 8, width, controlHeight);
  }
  return labelsHeight + 8 + controlHeight;
}

// ---- ChoiceList ----

namespace {

// A row of the list: the whole row takes the press, and Space or Enter
// when it has the focus.
class ChoiceListRow final : public QFrame {
 public:
  explicit ChoiceListRow(std::function<void()> onPressed) : onPressed_(std::move(onPressed)) {
    // A QFrame takes no focus by default, and without focus the key handler below would not be
    // reached by Tab or click.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QFrame::mouseReleaseEvent(event);
    // The widget that got the press also gets the release, even when the pointer has left it. Such
    // a release is dropped, so a press can be cancelled by dragging away.
    if (rect().contains(event->position().toPoint())) onPressed_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      onPressed_();
      return;
    }
    // The base class ignores the keys not handled here, which passes them on to the parent.
    QFrame::keyPressEvent(event);
  }

 private:
  std::function<void()> onPressed_;
};

}  // namespace

ChoiceList::ChoiceList(ChoiceInputs inputs, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("choice-list"));
  const ControlColors& c = inputs.colors;
  setStyleSheet(
      QStringLiteral("QFrame#choice-list { border: 1px solid %1; border-radius: 10px; background: transparent; }")
          .arg(cssColor(c.border)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  // The rows outlive `inputs`, so they share one copy of the callback on the heap; it goes when
  // the last row's lambda does.
  const auto onChanged = std::make_shared<std::function<void(int)>>(inputs.onChanged);
  for (std::size_t i = 0; i < inputs.options.size(); ++i) {
    const ChoiceOption& option = inputs.options[i];
    const bool current = option.value == inputs.current;
    if (i > 0) column->addWidget(fcd::divider(c.border));
    const int value = option.value;
    const int currentValue = inputs.current;
    auto* row = new ChoiceListRow([onChanged, value, currentValue] {
      // Pressing the current row does nothing, and an empty callback is allowed.
      if (value != currentValue && *onChanged) (*onChanged)(value);
    });
    row->setObjectName(QStringLiteral("choice-list-row"));
    row->setAccessibleName(option.label);
    row->setProperty("current", current);
    row->setStyleSheet(QStringLiteral("QFrame#choice-list-row { background: %1; border: none; }")
                           .arg(current ? cssColor(c.accentTint) : QStringLiteral("transparent")));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 8, 14, 8);
    line->setSpacing(10);
    // The mark's place stays when the row is not the current one.
    auto* mark = fcd::plainLabel(current ? QStringLiteral("\u2713") : QString(), c.accent, 15, 600);
    mark->setObjectName(QStringLiteral("choice-list-check"));
    mark->setWordWrap(false);
    mark->setFixedWidth(18);
    line->addWidget(mark);
    auto* text = fcd::plainLabel(option.label, current ? c.accent : c.secondaryText, 13.5, current ? 600 : 400);
    text->setObjectName(QStringLiteral("choice-list-label"));
    line->addWidget(text, 1);
    // At least 48 high: the layout's own minimum still wins for long labels.
    auto* strut = new QWidget;
    // The strut has no width and is 48 - 16 = 32 high; with the row's margins of 8 above and below
    // that makes 48.
    strut->setFixedSize(0, kChoiceListRowMinHeight - 16);
    line->addWidget(strut);
    column->addWidget(row);
    rows_.push_back(row);
  }
}

QWidget* ChoiceList::row(int index) const {
  return index >= 0 && index < rowCount() ? rows_[static_cast<std::size_t>(index)] : nullptr;
}

// ---- ChoiceSelector ----

ChoiceSelector::ChoiceSelector(ChoiceInputs inputs, QWidget* parent)
    : WidthRuledBox(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("choice-selector"));
  const ControlColors& c = inputs_.colors;
  // Both forms are built here, and arrange later shows one of them, so crossing the width limit
  // creates no widgets.
  segments_ = new QWidget(this);
  segments_->setObjectName(QStringLiteral("choice-segments"));
  auto* row = new QHBoxLayout(segments_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  const int count = static_cast<int>(inputs_.options.size());
  for (int i = 0; i < count; ++i) {
    const ChoiceOption& option = inputs_.options[static_cast<std::size_t>(i)];
    const bool current = option.value == inputs_.current;
    auto* segment = new QToolButton;
    segment->setObjectName(QStringLiteral("choice-segment"));
    segment->setText(option.label);
    segment->setAccessibleName(option.label);
    segment->setCheckable(true);
    segment->setChecked(current);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    segment->setMinimumHeight(36);
    segment->setCursor(Qt::PointingHandCursor);
    // Neighbours share one line: a segment after the first leaves out its left border and relies
    // on the right border of the one before. Only the outer ends are rounded.
    const QString left = i == 0 ? QStringLiteral("border-top-left-radius: 10px; border-bottom-left-radius: 10px;")
                                : QStringLiteral("border-left: none;");
    const QString right = i == count - 1
                              ? QStringLiteral("border-top-right-radius: 10px; border-bottom-right-radius: 10px;")
                              : QString();
    const QColor background = current ? c.accentTint : QColor(Qt::transparent);
    // Press, hover and focus lay the accent over the segment at 10, 8 and 10 %.
    auto over = [&](double opacity) {
      QColor blended = withOpacity(c.accent, opacity);
      if (current) {
        const double a = c.accentTint.alphaF(), b = opacity;
        // A hover or press rule replaces the background instead of painting over it, so the
        // current segment's tint has to be worked into the colour. Laying one alpha over another
        // gives a + b(1 - a): 0.2 under 0.1 becomes 0.28.
        const double out = a + b * (1 - a);
        blended.setAlphaF(static_cast<float>(out));
      }
      return cssColor(blended);
    };
    // The state rules weigh the same in a style sheet, so the later one wins: a segment that is
    // both hovered and pressed takes the pressed colour.
    segment->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; color: %2; border: 1px solid %3; %4 %5 padding: 6px 10px; }"
                       "QToolButton:hover { background: %6; } QToolButton:focus { background: %7; }"
                       "QToolButton:pressed { background: %7; }")
            .arg(cssColor(background), cssColor(current ? c.accent : c.secondaryText), cssColor(c.border), left, right,
                 over(0.08), over(0.10)));
    // A checkable button has already flipped its checked state when `clicked` arrives, so the
    // handler first puts it back and then reports the choice.
    connect(segment, &QToolButton::clicked, this, [this, i, segment, current] {
      // The look follows the inputs only: the screen redraws on a change.
      segment->setChecked(current);
      choose(i);
    });
    row->addWidget(segment, 1);
    segmentButtons_.push_back(segment);
  }
  // The list gets a copy of the inputs, callback included, and reports its presses directly
  // without going through choose.
  list_ = new ChoiceList(inputs_, this);
  list_->hide();
}

QToolButton* ChoiceSelector::segment(int index) const {
  // segmented_ holds the result of the last placing pass and is true before the first one.
  if (!segmented_ || index < 0 || index >= static_cast<int>(segmentButtons_.size())) return nullptr;
  return segmentButtons_[static_cast<std::size_t>(index)];
}

void ChoiceSelector::choose(int index) {
  if (index < 0 || index >= static_cast<int>(inputs_.options.size())) return;
  const int value = inputs_.options[static_cast<std::size_t>(index)].value;
  // `current` isn't updated here. Until the owner builds the selector again, pressing the same new
  // option reports it each time.
  if (value != inputs_.current && inputs_.onChanged) inputs_.onChanged(value);
}

double ChoiceSelector::widestLabel() const {
  double widest = 0;
  // The buttons are measured even while the list is shown, which lets a box that has grown wider
  // return to the segments.
  for (const QToolButton* segment : segmentButtons_)
    widest = std::max(widest, QFontMetricsF(segment->font()).horizontalAdvance(segment->text()));
  return widest;
}

int ChoiceSelector::arrange(int width, bool apply) {
  const bool segmented = choiceSelectorSegmented(width, static_cast<int>(inputs_.options.size()), inputs_.density,
                                                 widestLabel());
  QWidget* shown = segmented ? segments_ : static_cast<QWidget*>(list_);
  QWidget* other = segmented ? static_cast<QWidget*>(list_) : segments_;
  // Visibility changes belong to the placing pass only: showing or hiding a child brings a layout
  // request, which WidthRuledBox::event answers with another arrange.
  if (apply) {
    segmented_ = segmented;
    other->hide();
    if (shown->isHidden()) shown->show();
  }
  // heightAtWidth wouldn't do here: while measuring, the form wanted for this width may still be
  // hidden and would count as 0. A result of -1 means there is no height for width, and the size
  // hint takes over.
  int height = shown->hasHeightForWidth() ? shown->heightForWidth(width) : -1;
  if (height < 0) height = shown->sizeHint().height();
  height = std::max(height, shown->minimumSizeHint().height());
  if (apply) shown->setGeometry(0, 0, width, height);
  return height;
}

// ---- BusyTextButton ----

BusyTextButton::BusyTextButton(Inputs inputs, QWidget* parent)
    : QPushButton(inputs.label, parent), onPressed_(std::move(inputs.onPressed)), colors_(inputs.colors) {
  setObjectName(QStringLiteral("busy-text-button"));
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(kBusyTextButtonMinHeight);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  connect(this, &QPushButton::clicked, this, [this] {
    // busy_ is read at the time of the press, so setBusy needs no new connection.
    if (!busy_ && onPressed_) onPressed_();
  });
  // Set directly and not through setBusy, which returns early when the flag is unchanged and would
  // leave an idle button without its look.
  busy_ = inputs.busy;
  applyLook();
}

void BusyTextButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  applyLook();
}

void BusyTextButton::applyLook() {
  // A button without a callback stays disabled and muted whether busy or not.
  setEnabled(!busy_ && static_cast<bool>(onPressed_));
  setProperty("busy", busy_);
  const QColor text = busy_ || !onPressed_ ? colors_.mutedText : colors_.accent;
  // The busy circle takes the space before the label.
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 4px 10px 4px "
                               "%2px; font-weight: 600; } QPushButton:hover { background: %3; border-radius: 8px; }")
                    .arg(cssColor(text))
                    .arg(busy_ ? 30 : 10)
                    .arg(cssColor(withOpacity(colors_.accent, 0.08))));
  // The left padding changes between 10 and 30 with the busy flag, so the parent layout has to
  // read the size hint again.
  updateGeometry();
  update();
}

QSize BusyTextButton::sizeHint() const {
  const QFontMetrics metrics(font());
  const int textWidth = metrics.horizontalAdvance(text());
  // The 30 and 10 have to match the left padding in applyLook, or the label would be cut. A label
  // 60 wide asks for 82 when idle and 102 when busy.
  return {textWidth + (busy_ ? 30 : 10) + 12, std::max(kBusyTextButtonMinHeight, metrics.height() + 10)};
}

void BusyTextButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  if (!busy_) return;
  // A still arc: the busy state is shown, not animated, so that the
  // control needs no clock of its own.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colors_.accent, 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // The circle spans 10 to 24 from the left edge, inside the 30 pixels that the busy padding keeps
  // free of the label.
  const QRectF circle(10, (height() - 14) / 2.0, 14, 14);
  // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock. The arc starts
  // at the top and runs 270 degrees clockwise to nine o'clock, which leaves the upper left quarter
  // open.
  p.drawArc(circle, 90 * 16, -270 * 16);
}

// ---- FieldWithButton ----

FieldWithButton::FieldWithButton(QWidget* field, QWidget* button, QWidget* parent)
    : WidthRuledBox(parent), field_(field), button_(button) {
  setObjectName(QStringLiteral("field-with-button"));
  // Both widgets must exist, since they are used without a check here and in arrange. setParent
  // hides them, hence the show() calls.
  field_->setParent(this);
  button_->setParent(this);
  field_->show();
  button_->show();
}

int FieldWithButton::arrange(int width, bool apply) {
  const bool side = fieldWithButtonSideBySide(width);
  // The button keeps its preferred width in both layouts and is cut only when the box itself is
  // narrower.
  const int buttonWidth = std::min(width, button_->sizeHint().width());
  if (side) {
    // A box of 500 with a button of 120 leaves 372 for the field.
    const int fieldWidth = std::max(0, width - buttonWidth - kFieldButtonGap);
    const int fieldHeight = heightAtWidth(field_, fieldWidth);
    const int buttonHeight = heightAtWidth(button_, buttonWidth);
    if (apply) {
      sideBySide_ = true;
      field_->setGeometry(0, 0, fieldWidth, fieldHeight);
      // The button stands level with the field's first line.
      const int firstLine = std::min(fieldHeight, field_->sizeHint().height());
      // firstLine is the field's size hint height, capped at its real height. With 40 there and a
      // button of 32 the button starts at 4; a button taller than the line starts at 0.
      button_->setGeometry(fieldWidth + kFieldButtonGap, std::max(0, (firstLine - buttonHeight) / 2), buttonWidth,
                           buttonHeight);
    }
    return std::max(fieldHeight, buttonHeight);
  }
  const int fieldHeight = heightAtWidth(field_, width);
  const int buttonHeight = heightAtWidth(button_, buttonWidth);
  if (apply) {
    sideBySide_ = false;
    field_->setGeometry(0, 0, width, fieldHeight);
    button_->setGeometry(0, fieldHeight + kFieldButtonStackedGap, buttonWidth, buttonHeight);
  }
  return fieldHeight + kFieldButtonStackedGap + buttonHeight;
}

}  // namespace vexo::app::common
