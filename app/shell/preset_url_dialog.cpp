/*
 * Builds the dialog that adds a preset by address and runs its one action. Add or Enter calls
 * submit(), which passes the trimmed address to the presets list model and waits for the store and
 * the reload behind it. The changing state is busy_ and errorText_, and rebuild() carries both to
 * the widgets, so a change to them shows only after a rebuild. Success closes the dialog, while a
 * failure turns into the error line and makes the dialog usable again.
 */
#include "app/shell/preset_url_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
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

// What the error line shows for a failure: its own text form, the empty
// address as the exception's, anything else with web addresses masked (a
// preset address may carry a token).
QString presetUrlFailureText(const std::exception_ptr& error) {
  // The type of a stored exception shows only when it is rethrown, so the catch clauses do the
  // sorting. A blank address gives "Exception: URL is empty". `error` must not be null, because
  // rethrowing a null pointer is undefined.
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

PresetUrlDialog::PresetUrlDialog(Router& router, PresetsListModel& presets, QWidget* textsFrom)
    : FieldDialog(router, kWidth), presets_(&presets) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("preset-url-dialog"));
  QVBoxLayout* column = dialogColumn(this);
  column->addWidget(dialogTitle(texts::addPresetFromURL(l), QStringLiteral("preset-url-title"), this));
  column->addSpacing(16);
  auto* hint = dialogLabel(texts::pasteURLPreset(l), QStringLiteral("preset-url-hint"), this);
  hint->setFont(themeOf(textsFrom).text.bodySmall.font());
  column->addWidget(hint);
  column->addSpacing(14);
  column->addWidget(dialogLabel(texts::presetYamlURL(l), QStringLiteral("preset-url-label"), this));
  urlField_ = new QLineEdit(this);
  urlField_->setObjectName(QStringLiteral("preset-url-field"));
  urlField_->setPlaceholderText(QStringLiteral("https://example.com/preset.yaml"));
  urlField_->setStyleSheet(QStringLiteral("QLineEdit { border-radius: 4px; }"));
  column->addWidget(urlField_);
  field_ = urlField_;
  // A widget and not layout spacing, because it can be hidden: without an error neither the gap
  // nor the label takes up room.
  errorGap_ = new QWidget(this);
  errorGap_->setFixedHeight(12);
  column->addWidget(errorGap_);
  error_ = dialogErrorLabel(QStringLiteral("preset-url-error"), this);
  column->addWidget(error_);
  column->addSpacing(20);
  cancel_ = dialogTextButton(texts::cancelAlt(l), QStringLiteral("preset-url-cancel"), this);
  submit_ = new BusyRingButton(texts::add(l), QStringLiteral("preset-url-add"), this);
  submit_->setDefault(true);
  column->addLayout(dialogButtonRow({cancel_, submit_}));
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy_) closeDialog();
  });
  // The future can be dropped because submit() catches what the add throws and shows it in the
  // dialog.
  connect(submit_, &QPushButton::clicked, this, [this] { (void)submit(); });
  connect(urlField_, &QLineEdit::returnPressed, this, [this] { (void)submit(); });
  // errorText_ is still empty here, so this first pass hides the error line and its gap.
  rebuild();
}

void PresetUrlDialog::rebuild() {
  urlField_->setEnabled(!busy_);
  cancel_->setEnabled(!busy_);
  submit_->setBusy(busy_);
  errorGap_->setVisible(errorText_.has_value());
  error_->setVisible(errorText_.has_value());
  error_->setText(errorText_.value_or(QString()));
}

bridge::Future<void> PresetUrlDialog::submit() {
  // Nothing waits between this check and the assignment below it, so two quick presses cannot both
  // get past it.
  if (busy_) co_return;
  busy_ = true;
  errorText_.reset();
  rebuild();
  // The dialog can be destroyed while the add is awaited. The guarded pointer is then null, and it
  // must be checked before any member is touched again.
  QPointer<PresetUrlDialog> self(this);
  const std::string url = urlField_->text().trimmed().toStdString();
  std::exception_ptr failure;
  try {
    // Thrown inside the try so that a blank address takes the same way out as a failed add: busy
    // is dropped and the error line appears.
    if (url.empty()) throw std::invalid_argument("URL is empty");
    if (presets_ == nullptr) throw std::runtime_error("the presets list is gone");
    auto adding = presets_->addFromUrl(url);
    co_await adding;
  } catch (...) {
    // Only kept here, so that the check for a living dialog comes first for both outcomes.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (!failure) {
    // Done: the dialog goes; busy stays, nothing can be pressed meanwhile.
    closeDialog();
    co_return;
  }
  busy_ = false;
  errorText_ = pud::presetUrlFailureText(failure);
  rebuild();
}

}  // namespace vexo::app::shell
