#include "app/shell/preset_url_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <any>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::shell {

namespace preset_url_dialog_detail {

QLabel* presetUrlLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// What the error line shows for a failure: its own text form, the empty
// address as the exception's, anything else with web addresses masked (a
// preset address may carry a token).
QString presetUrlFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::invalid_argument& e) {
    return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
  } catch (...) {
    return diagnostics::errorLogText(error);
  }
}

}  // namespace preset_url_dialog_detail

namespace pud = preset_url_dialog_detail;

void BusyRingButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  if (!spinning) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::Disabled, QPalette::ButtonText), 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF ring(width() / 2.0 - 7, height() / 2.0 - 7, 14, 14);
  p.drawArc(ring, 90 * 16, -270 * 16);
}

PresetUrlDialog::PresetUrlDialog(Router& router, PresetsListModel& presets, QWidget* textsFrom)
    : router_(router), presets_(&presets) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("preset-url-dialog"));
  setMaximumWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(0);
  auto* title = pud::presetUrlLabel(texts::addPresetFromURL(l), QStringLiteral("preset-url-title"), this);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  column->addWidget(title);
  column->addSpacing(16);
  auto* hint = pud::presetUrlLabel(texts::pasteURLPreset(l), QStringLiteral("preset-url-hint"), this);
  hint->setFont(themeOf(textsFrom).text.bodySmall.font());
  column->addWidget(hint);
  column->addSpacing(14);
  column->addWidget(pud::presetUrlLabel(texts::presetYamlURL(l), QStringLiteral("preset-url-label"), this));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("preset-url-field"));
  field_->setPlaceholderText(QStringLiteral("https://example.com/preset.yaml"));
  field_->setStyleSheet(QStringLiteral("QLineEdit { border-radius: 4px; }"));
  column->addWidget(field_);
  errorGap_ = new QWidget(this);
  errorGap_->setFixedHeight(12);
  column->addWidget(errorGap_);
  error_ = pud::presetUrlLabel(QString(), QStringLiteral("preset-url-error"), this);
  QFont errorFont = error_->font();
  errorFont.setPixelSize(12);
  error_->setFont(errorFont);
  column->addWidget(error_);
  column->addSpacing(20);
  cancel_ = new QPushButton(texts::cancelAlt(l), this);
  cancel_->setObjectName(QStringLiteral("preset-url-cancel"));
  cancel_->setProperty("vexoKind", QStringLiteral("text"));
  addText_ = texts::add(l);
  add_ = new BusyRingButton(addText_, this);
  add_->setObjectName(QStringLiteral("preset-url-add"));
  add_->setProperty("vexoKind", QStringLiteral("filled"));
  add_->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(cancel_);
  row->addWidget(add_);
  column->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    const auto entries = router_.entries();
    if (!busy_ && !entries.empty() && entries.back().dialog && entries.back().widget == this) router_.pop();
  });
  connect(add_, &QPushButton::clicked, this, [this] { (void)submit(); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { (void)submit(); });
  rebuild();
}

void PresetUrlDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The look in force once shown: the theme's style sheet colours labels,
  // so the error colour goes in as a rule of its own.
  error_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(themeOf(this).scheme.error.name()));
  field_->setFocus(Qt::OtherFocusReason);
}

void PresetUrlDialog::paintEvent(QPaintEvent*) { paintDialogPanel(this); }

QSize PresetUrlDialog::sizeHint() const {
  const QLayout* column = layout();
  return {kWidth, column->hasHeightForWidth() ? column->heightForWidth(kWidth) : column->sizeHint().height()};
}

void paintDialogPanel(QWidget* panel) {
  const AppTheme& theme = themeOf(panel);
  QPainter p(panel);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(theme.colors.line, 1));
  p.setBrush(theme.colors.surface);
  p.drawRoundedRect(QRectF(panel->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

void PresetUrlDialog::rebuild() {
  field_->setEnabled(!busy_);
  cancel_->setEnabled(!busy_);
  add_->setEnabled(!busy_);
  static_cast<BusyRingButton*>(add_)->spinning = busy_;
  add_->setText(busy_ ? QString() : addText_);
  add_->setMinimumWidth(busy_ ? add_->width() : 0);
  errorGap_->setVisible(errorText_.has_value());
  error_->setVisible(errorText_.has_value());
  error_->setText(errorText_.value_or(QString()));
}

bridge::Future<void> PresetUrlDialog::submit() {
  if (busy_) co_return;
  busy_ = true;
  errorText_.reset();
  rebuild();
  QPointer<PresetUrlDialog> self(this);
  const std::string url = field_->text().trimmed().toStdString();
  std::exception_ptr failure;
  try {
    if (url.empty()) throw std::invalid_argument("URL is empty");
    if (presets_ == nullptr) throw std::runtime_error("the presets list is gone");
    auto adding = presets_->addFromUrl(url);
    co_await adding;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    // Done: the dialog goes; busy stays, nothing can be pressed meanwhile.
    const auto entries = router_.entries();
    if (!entries.empty() && entries.back().dialog && entries.back().widget == this) router_.pop();
    co_return;
  }
  busy_ = false;
  errorText_ = pud::presetUrlFailureText(failure);
  rebuild();
}

}  // namespace vexo::app::shell
