/*
 * Runs the duplicate, pull and delete actions as coroutines that watch their page through a
 * QPointer and stop quietly once it is gone. Duplicate and delete first open a dialog on the
 * page's router; the dialog pops itself with a std::any, which the asking function turns back into
 * a name or a yes. The model's call is awaited inside a try block, and its exception is kept until
 * the page has been checked again. The outcome then becomes a snack bar, a change of route, or
 * both.
 */
#include "app/shell/preset_actions.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <any>
#include <chrono>
#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::shell {

namespace preset_actions_detail {

constexpr std::chrono::milliseconds kPresetResultFor{4000};

// The row has no parent until the caller's layout takes it in. Adding the buttons to this layout
// moves them from the dialog to the row, while the dialog's own pointers to them stay valid.
QWidget* buttonRow(QPushButton* cancel, QPushButton* yes) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  layout->addWidget(cancel);
  layout->addWidget(yes);
  return row;
}

}  // namespace preset_actions_detail

namespace pad = preset_actions_detail;

// With no messenger attached the text is dropped without an error, so callers need not check for
// one.
void showPresetSnack(const QString& text) {
  ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState();
  if (messenger == nullptr) return;
  SnackBar bar;
  bar.text = text;
  bar.duration = pad::kPresetResultFor;
  messenger->showSnackBar(std::move(bar));
}

// The id "A & B" gives "/preset/A%20%26%20B". A slash in an id is encoded too, so the id stays one
// segment of the path. The encoded bytes are plain ASCII, which is why reading them as Latin-1
// loses nothing.
QString presetLocation(const std::string& presetId) {
  return QStringLiteral("/preset/") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(presetId)));
}

// `textsFrom` serves only to look up the texts during construction and is not kept. The router is
// kept by reference and must outlive the dialog, because closing goes through it.
PresetNameDialog::PresetNameDialog(Router& router, const QString& prefill, QWidget* textsFrom,
                                   const QString& explanation)
    : router_(router) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("preset-name-dialog"));
  auto* layout = new QVBoxLayout(this);
  // Preset names are the user's or a source's own text: never markup.
  layout->addWidget(dialogLabel(texts::duplicatePreset(l), QStringLiteral("preset-name-title"), this));
  if (!explanation.isEmpty()) {
    explanation_ = dialogLabel(explanation, QStringLiteral("preset-name-explanation"), this);
    explanation_->setForegroundRole(QPalette::PlaceholderText);  // muted
    layout->addWidget(explanation_);
    layout->addSpacing(12);
  }
  field_ = new QLineEdit(prefill, this);
  field_->setPlaceholderText(texts::newPresetName(l));
  // With the prefill selected, the first key typed replaces it, and Enter alone accepts it.
  field_->selectAll();
  layout->addWidget(field_);
  cancel_ = new QPushButton(texts::cancel(l), this);
  accept_ = new QPushButton(texts::makeACopy(l), this);
  accept_->setDefault(true);
  cancel_->setProperty("vexoKind", QStringLiteral("text"));
  layout->addWidget(pad::buttonRow(cancel_, accept_));
  styleAsDialogCard(this);
  connect(cancel_, &QPushButton::clicked, this, [this] { close(std::nullopt); });
  connect(accept_, &QPushButton::clicked, this, [this] { close(field_->text().trimmed()); });
  // Enter needs a connection of its own: this dialog is a plain QWidget, and it is QDialog that
  // clicks a default button on Enter.
  connect(field_, &QLineEdit::returnPressed, this, [this] { close(field_->text().trimmed()); });
}

// An empty std::any stands for no answer. A blank name is still an answer here and travels as an
// empty QString; the caller decides what it means.
void PresetNameDialog::close(std::optional<QString> answer) {
  popDialogHolding(router_, this, answer ? std::any(*answer) : std::any());
}

PresetDeleteDialog::PresetDeleteDialog(Router& router, const std::string& presetId, QWidget* textsFrom)
    : router_(router) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("preset-delete-dialog"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(dialogLabel(texts::deletePreset(l), QStringLiteral("preset-delete-title"), this));
  layout->addWidget(dialogLabel(texts::permanentlyRemove(l, QString::fromStdString(presetId)),
                                QStringLiteral("preset-delete-body"), this));
  cancel_ = new QPushButton(texts::cancel(l), this);
  delete_ = new QPushButton(texts::delete_(l), this);
  layout->addWidget(pad::buttonRow(cancel_, delete_));
  cancel_->setProperty("vexoKind", QStringLiteral("text"));
  markDestructive(delete_);
  styleAsDialogCard(this);
  connect(cancel_, &QPushButton::clicked, this, [this] { close(false); });
  connect(delete_, &QPushButton::clicked, this, [this] { close(true); });
}

// Cancel sends a held false, not an empty std::any; confirmPresetDelete reads both as no.
void PresetDeleteDialog::close(bool yes) { popDialogHolding(router_, this, std::any(yes)); }

// The strings are taken by value because the coroutine's frame outlives the call. The dialog opens
// before the first suspension, so it is already up when the caller gets the future.
bridge::Future<std::optional<QString>> askPresetName(Router& router, QString prefill, QWidget* textsFrom,
                                                     QString explanation) {
  auto asking = router.showDialog(new PresetNameDialog(router, prefill, textsFrom, explanation));
  const std::any answer = co_await asking;
  // The pointer form of any_cast gives null for an empty std::any instead of throwing. The type
  // must match what the dialog stored, a QString.
  if (const auto* text = std::any_cast<QString>(&answer)) co_return *text;
  co_return std::nullopt;
}

bridge::Future<bool> confirmPresetDelete(Router& router, std::string presetId, QWidget* textsFrom) {
  auto asking = router.showDialog(new PresetDeleteDialog(router, presetId, textsFrom));
  const std::any answer = co_await asking;
  const auto* yes = std::any_cast<bool>(&answer);
  co_return yes != nullptr&&* yes;
}

// `presetId` is a copy because it is read again after the question was answered. `screen` is used
// raw only before the first await; from then on `shown` stands in for it and turns null when the
// page is destroyed.
bridge::Future<void> duplicatePresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId,
                                           DuplicateQuestion question) {
  QPointer<QWidget> shown(screen);
  Router* router = pageRouter(screen);
  if (router == nullptr) co_return;
  const auto& l = localizedTexts(screen);
  const QString shownName = question.shownName.value_or(QString::fromStdString(presetId));
  auto asking = askPresetName(*router, texts::copy(l, shownName), screen, question.explanation);
  const std::optional<QString> name = co_await asking;
  // Four endings meet here: cancelled, dismissed, blank after trimming, and a page that went away
  // while the dialog was open.
  if (!name || name->isEmpty() || !shown) co_return;
  std::exception_ptr failure;
  std::string newId;
  try {
    auto duplicating = presets.duplicateAs(presetId, name->toStdString());
    // The message and the new page use the id that the model returns, not the text that was typed.
    newId = co_await duplicating;
  } catch (...) {
    failure = std::current_exception();
  }
  // The page may also have closed during the copying. The copy is then stored all the same, but
  // nothing is shown and the route stays.
  if (!shown) co_return;
  const auto& after = localizedTexts(shown);
  if (failure) {
    showPresetSnack(texts::duplicateFailed(after, common::userErrorText(after, failure)));
    co_return;
  }
  showPresetSnack(texts::created(after, QString::fromStdString(newId)));
  // The copy takes the page's place: back leads where it led before.
  if (Router* now = pageRouter(shown)) now->replace(presetLocation(newId));
}

// There is no question to ask, so no router is needed. The route stays the same whether the pull
// succeeds or fails.
bridge::Future<void> pullPresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId) {
  QPointer<QWidget> shown(screen);
  std::exception_ptr failure;
  try {
    auto pulling = presets.pull(presetId);
    co_await pulling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shown) co_return;
  const auto& l = localizedTexts(shown);
  if (failure) {
    showPresetSnack(texts::pullFailed(l, common::userErrorText(l, failure)));
  } else {
    showPresetSnack(texts::pulledReopenSee(l, QString::fromStdString(presetId)));
  }
}

bridge::Future<void> deletePresetAction(QWidget* screen, PresetsListModel& presets, std::string presetId) {
  QPointer<QWidget> shown(screen);
  Router* router = pageRouter(screen);
  if (router == nullptr) co_return;
  auto asking = confirmPresetDelete(*router, presetId, screen);
  const bool yes = co_await asking;
  // Checked before the model is called: a page that closed during the question cancels the
  // deletion even after a yes.
  if (!yes || !shown) co_return;
  std::exception_ptr failure;
  try {
    auto deleting = presets.deletePreset(presetId);
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shown) co_return;
  if (failure) {
    const auto& l = localizedTexts(shown);
    showPresetSnack(texts::deleteFailed(l, common::userErrorText(l, failure)));
    co_return;
  }
  // Success is shown by leaving the page, without a snack bar. The router is looked up again from
  // the live page rather than reused from before the awaits.
  if (Router* now = pageRouter(shown)) now->go(QStringLiteral("/routing"));
}

}  // namespace vexo::app::shell
