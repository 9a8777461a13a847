/*
 * Lays out a paste field with a hint, an error line and two buttons, and hands the pasted text to
 * an import. A click on the import button runs submit(), which passes shell::runHappImport the
 * text, three callbacks for busy, error and close, and a function that calls the presets model.
 * The callbacks lead back into setBusy(), setError() and closeDialog(), so progress shows through
 * the same two setters the constructor uses for the idle state.
 */
#include "app/routing/happ_import_dialog.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::routing {

namespace happ_import_dialog_detail {

// The two accepted forms, as the field's hint shows them.
const char* kHappHint =
    "happ://routing/add/…\n"
    "\n"
    "{\n"
    "  \"version\": 1,\n"
    "  \"name\": \"My routing\",\n"
    "  …\n"
    "}";

}  // namespace happ_import_dialog_detail

namespace hidd = happ_import_dialog_detail;

// Passes the base a width of 640 + 48 = 688. Texts and theme are read from textsFrom once, here,
// so it must already carry both.
HappImportDialog::HappImportDialog(shell::Router& router, shell::PresetsListModel& presets, QWidget* textsFrom)
    : FieldDialog(router, kContentWidth + 48), presets_(&presets) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& theme = shell::themeOf(textsFrom);
  setObjectName(QStringLiteral("happ-import-dialog"));
  QVBoxLayout* column = shell::dialogColumn(this);
  column->addWidget(shell::dialogTitle(texts::importFromHapp(l), QStringLiteral("happ-import-title"), this));
  column->addSpacing(12);
  auto* hint = shell::dialogLabel(texts::pasteHappDeeplink(l), QStringLiteral("happ-import-hint"), this);
  hint->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(theme.colors.textSecondary.name()));
  column->addWidget(hint);
  column->addSpacing(14);
  textField_ = new QPlainTextEdit(this);
  textField_->setObjectName(QStringLiteral("happ-import-field"));
  textField_->setPlaceholderText(QString::fromUtf8(hidd::kHappHint));
  QFont mono = textField_->font();
  mono.setFamily(QStringLiteral("JetBrains Mono"));
  mono.setPixelSize(13);  // 12.5 px, rounded to the pixel grid
  textField_->setFont(mono);
  common::keepValueLeftToRight(textField_);
  // Tab moves on to the buttons instead of typing a tab character into the text.
  textField_->setTabChangesFocus(true);
  // 10 lines high, growing to 12.
  const int line = QFontMetrics(mono).lineSpacing();
  // With a line spacing of 17 the field is at least 17 * 10 + 16 = 186 and at most 17 * 12 + 16 =
  // 220 pixels high.
  textField_->setMinimumHeight(line * 10 + 16);
  textField_->setMaximumHeight(line * 12 + 16);
  textField_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; }")
                                .arg(theme.colors.lineStrong.name()));
  column->addWidget(textField_);
  // field_, error_, cancel_ and submit_ are inherited pointers that this constructor fills in.
  field_ = textField_;
  error_ = shell::dialogErrorLabel(QStringLiteral("happ-import-error"), this);
  error_->setContentsMargins(0, 8, 0, 0);
  column->addWidget(error_);
  column->addSpacing(20);
  cancel_ = shell::dialogTextButton(texts::cancelAlt(l), QStringLiteral("happ-import-cancel"), this);
  submit_ = new shell::BusyRingButton(texts::importAlt(l), QStringLiteral("happ-import-submit"), this);
  column->addLayout(shell::dialogButtonRow({cancel_, submit_}));
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy_) closeDialog();
  });
  connect(submit_, &QPushButton::clicked, this, [this] { (void)submit(); });
  // Both setters dereference the widgets made above, so they come last.
  setBusy(false);
  setError(std::nullopt);
}

// busy_ is what submit() and the cancel handler test, so it changes together with the widgets.
void HappImportDialog::setBusy(bool on) {
  busy_ = on;
  textField_->setReadOnly(on);
  textField_->setEnabled(!on);
  cancel_->setEnabled(!on);
  submit_->setBusy(on);
}

// The optional decides visibility: nullopt hides the label and clears its text.
void HappImportDialog::setError(std::optional<QString> text) {
  errorText_ = std::move(text);
  error_->setVisible(errorText_.has_value());
  error_->setText(errorText_.value_or(QString()));
}

bridge::Future<void> HappImportDialog::submit() {
  if (busy_) co_return;
  // The import may outlast the dialog or the model. Guarded pointers turn null when their object
  // is deleted, and the callbacks then do nothing.
  QPointer<HappImportDialog> self(this);
  QPointer<shell::PresetsListModel> presets = presets_;
  shell::HappDialogControls controls;
  controls.dialog = this;
  controls.setBusy = [self](bool on) {
    if (self) self->setBusy(on);
  };
  controls.setError = [self](std::optional<QString> text) {
    if (self) self->setError(std::move(text));
  };
  controls.close = [self] {
    if (self) self->closeDialog();
  };
  // The text is read once, at the click, and is passed on as typed, without trimming.
  auto importing = shell::runHappImport(std::move(controls), textField_->toPlainText().toStdString(),
                                        [presets](std::string text) -> bridge::Future<bridge::HappImportResult> {
                                          // A model deleted in the meantime cannot give a future,
                                          // so the import ends in an exception instead of a null
                                          // dereference.
                                          if (!presets) throw std::runtime_error("the presets list is gone");
                                          return presets->importHapp(std::move(text));
                                        });
  co_await importing;
}

bridge::Future<std::any> showHappImportDialog(shell::Router& router, shell::PresetsListModel& presets,
                                              QWidget* textsFrom) {
  return router.showDialog(new HappImportDialog(router, presets, textsFrom));
}

}  // namespace vexo::app::routing
