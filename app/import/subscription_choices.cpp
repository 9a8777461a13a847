/*
 * Turns the user's refresh interval and User-Agent choices into values for a subscription.
 * askAutoRefresh() puts a dialog on the router and suspends; the dialog only emits `finished`, and
 * the handler connected there pops the route with the answer. Saving is a separate step,
 * storeAutoRefresh(), so a cancelled dialog changes nothing. Both widgets hold a little state and
 * redraw from it in sync(), which has to run after a change of that state. The rules for the hours
 * sit in free functions that need no widget.
 */
#include "app/import/subscription_choices.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <any>
#include <utility>

#include "app/common/wrap_row_layout.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::imports {

namespace subscription_choices_detail {

// Plain text format shows characters such as < and & as they are, where Qt's automatic detection
// could take them for markup.
QLabel* choiceLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(name);
  return label;
}

void muteLabel(QLabel* label, const QColor& color) {
  // HexArgb keeps the alpha channel, as in #80rrggbb for half transparency; the default form of
  // name() would drop it.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

// The chosen chip filled, the others outlined.
void markChip(QAbstractButton* chip, bool chosen) {
  const QString kind = chosen ? QStringLiteral("filled") : QStringLiteral("outlined");
  // sync() calls this at every text change, so an unchanged chip skips the costly restyling below.
  if (chip->property("vexoKind").toString() == kind) return;
  chip->setProperty("vexoKind", kind);
  // Qt does not evaluate style sheet selectors again when a dynamic property changes; without this
  // pair the chip would keep its former look.
  chip->style()->unpolish(chip);
  chip->style()->polish(chip);
}

}  // namespace subscription_choices_detail

using namespace subscription_choices_detail;

std::int64_t autoRefreshDefaultHours(const std::optional<std::int64_t>& suggested) {
  return suggested && *suggested >= 1 ? *suggested : kAutoRefreshDefaultHours;
}

// Two levels of "none" must stay apart: an empty result refuses the text, while a choice with
// empty hours means "follow the default". With a default of 6, "6" gives empty hours, "12" gives
// 12 and "721" is refused.
std::optional<AutoRefreshChoice> autoRefreshSave(bool automatically, const QString& fieldText,
                                                 std::int64_t defaultHours) {
  // Tested before the text is read, so whatever is left in the hidden field cannot block switching
  // off.
  if (!automatically) return AutoRefreshChoice{0};
  bool ok = false;
  // toLongLong() clears `ok` for empty text, for non-digits and for numbers beyond 64 bits, so all
  // of these are refused below.
  const qlonglong value = fieldText.trimmed().toLongLong(&ok);
  if (!ok || value < 1 || value > kAutoRefreshMaxHours) return std::nullopt;
  if (value == defaultHours) return AutoRefreshChoice{std::nullopt};
  return AutoRefreshChoice{value};
}

// ---- the auto-refresh dialog ----

AutoRefreshDialog::AutoRefreshDialog(const texts::AppLocalizations& l, const Subscription& subscription,
                                     QWidget* parent)
    : QWidget(parent), defaultHours_(autoRefreshDefaultHours(subscription.serverUpdateIntervalHours)) {
  setObjectName(QStringLiteral("auto-refresh-dialog"));
  // Only a stored 0 means off; a subscription with no stored hours counts as automatic.
  automatically_ = !(subscription.autoRefreshHours && *subscription.autoRefreshHours == 0);
  // A stored 0 is not shown as a number: the field gets the default instead, so turning the switch
  // on offers a period straight away.
  const std::int64_t shown = subscription.autoRefreshHours && *subscription.autoRefreshHours > 0
                                 ? *subscription.autoRefreshHours
                                 : defaultHours_;
  auto* column = new QVBoxLayout(this);
  column->addWidget(choiceLabel(texts::autoRefresh(l), QStringLiteral("auto-refresh-title"), this));
  switch_ = new QCheckBox(texts::automatically(l), this);
  switch_->setObjectName(QStringLiteral("auto-refresh-switch"));
  switch_->setChecked(automatically_);
  column->addWidget(switch_);

  // The field, its hint and the error share this box, so sync() hides or shows them together.
  intervalBox_ = new QWidget(this);
  auto* interval = new QVBoxLayout(intervalBox_);
  interval->setContentsMargins(0, 0, 0, 0);
  field_ = new QLineEdit(QString::number(shown), intervalBox_);
  field_->setObjectName(QStringLiteral("auto-refresh-hours"));
  field_->setPlaceholderText(texts::intervalHours(l));
  field_->setAccessibleName(texts::intervalHours(l));
  // The pattern keeps typed input to digits but sets no range and accepts an empty field.
  // QLineEdit emits returnPressed only for acceptable input, so Return on an empty field still
  // reaches submit() and brings up the error.
  field_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field_));
  interval->addWidget(field_);
  // The same threshold as in autoRefreshDefaultHours(), so the hint names the number that Save
  // treats as the default.
  const bool suggested = subscription.serverUpdateIntervalHours && *subscription.serverUpdateIntervalHours >= 1;
  hint_ = choiceLabel(suggested ? texts::yourProviderSuggestsH(l, *subscription.serverUpdateIntervalHours)
                                : texts::defaultH(l, kAutoRefreshDefaultHours),
                      QStringLiteral("auto-refresh-hint"), intervalBox_);
  interval->addWidget(hint_);
  error_ = choiceLabel(texts::wholeHoursTo(l, kAutoRefreshMaxHours), QStringLiteral("auto-refresh-error"),
                       intervalBox_);
  interval->addWidget(error_);
  column->addWidget(intervalBox_);

  offLine_ = choiceLabel(texts::onlyWhenRefresh(l), QStringLiteral("auto-refresh-off"), this);
  column->addWidget(offLine_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new QPushButton(texts::cancelAlt(l), this);
  cancel_->setObjectName(QStringLiteral("auto-refresh-cancel"));
  cancel_->setProperty("vexoKind", QStringLiteral("text"));
  save_ = new QPushButton(texts::saveAlt(l), this);
  save_->setObjectName(QStringLiteral("auto-refresh-save"));
  save_->setProperty("vexoKind", QStringLiteral("filled"));
  save_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  column->addLayout(buttons);

  // Connected only after the children exist: sync() dereferences the box and both lines, and the
  // setChecked() above would otherwise reach it while they are still null.
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    automatically_ = on;
    invalid_ = false;
    sync();
  });
  // textEdited reports the user's edits only; setText() from code leaves a shown error in place.
  connect(field_, &QLineEdit::textEdited, this, [this] {
    invalid_ = false;
    sync();
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { emit finished(std::nullopt); });
  connect(save_, &QPushButton::clicked, this, [this] { submit(); });
  sync();
}

void AutoRefreshDialog::showEvent(QShowEvent* event) {
  // The theme is known once the dialog sits on the navigator.
  const shell::AppColors& colors = shell::themeOf(this).colors;
  muteLabel(hint_, colors.textTertiary);
  muteLabel(error_, colors.status.danger);
  muteLabel(offLine_, colors.textTertiary);
  QWidget::showEvent(event);
}

// A refused text emits nothing, so the dialog stays open with its error until the user edits the
// field, moves the switch or saves a valid value.
void AutoRefreshDialog::submit() {
  const std::optional<AutoRefreshChoice> choice = autoRefreshSave(automatically_, field_->text(), defaultHours_);
  if (!choice) {
    invalid_ = true;
    sync();
    return;
  }
  emit finished(choice);
}

void AutoRefreshDialog::sync() {
  intervalBox_->setVisible(automatically_);
  offLine_->setVisible(!automatically_);
  // The error lies inside intervalBox_, so it is seen only while the switch is on, whatever
  // invalid_ says.
  error_->setVisible(invalid_);
}

// `item` is used only before the await, so it may go away while the dialog is open. The
// subscription comes by value and belongs to the coroutine.
bridge::Future<std::optional<AutoRefreshChoice>> askAutoRefresh(QWidget* item, Subscription subscription) {
  shell::Router* router = tunnels::actionRouterOf(item);
  if (router == nullptr || item == nullptr) co_return std::nullopt;
  auto* content = new AutoRefreshDialog(shell::localizedTexts(item), subscription);
  // The dialog is also the connection's context, so the handler goes with it. An empty std::any
  // stands for Cancel.
  QObject::connect(content, &AutoRefreshDialog::finished, content, [router](std::optional<AutoRefreshChoice> choice) {
    router->pop(choice ? std::any(*choice) : std::any{});
  });
  auto answering = router->showDialog(content);
  content->intervalField()->setFocus(Qt::OtherFocusReason);
  shell::uiLog(QStringLiteral("dialog shown: auto-refresh"));
  const std::any answer = co_await answering;
  // The pointer form of any_cast gives null for an empty answer instead of throwing. "Follow the
  // default" still arrives as a choice, one whose hours are empty.
  const auto* choice = std::any_cast<AutoRefreshChoice>(&answer);
  co_return choice == nullptr ? std::nullopt : std::optional<AutoRefreshChoice>(*choice);
}

bridge::Future<bool> storeAutoRefresh(SubscriptionsModel& model, std::string id, AutoRefreshChoice choice) {
  // The change is applied to the record the model hands in, not to the copy the dialog was opened
  // with, so the other fields keep the values they have there.
  auto updating = model.update(std::move(id), [choice](const Subscription& s) {
    Subscription next = s;
    next.autoRefreshHours = choice.hours;
    return next;
  });
  const std::optional<Subscription> stored = co_await updating;
  co_return stored.has_value();
}

// ---- the User-Agent choice ----

UserAgentChoice::UserAgentChoice(const texts::AppLocalizations& l, QLineEdit* field, QString clashMetaUserAgent,
                                 std::function<void()> refetchPreview, QWidget* parent)
    : QWidget(parent), field_(field), clashMeta_(std::move(clashMetaUserAgent)), refetch_(std::move(refetchPreview)) {
  setObjectName(QStringLiteral("user-agent-choice"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  caption_ = choiceLabel(texts::userAgentLabel(l), QStringLiteral("user-agent-label"), this);
  auto* caption = caption_;
  QFont small = caption->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  caption->setFont(small);
  column->addWidget(caption);
  // The chips go on to a further line when the width runs out.
  auto* chips = new common::WrapRowLayout(6);
  const struct {
    UserAgentKind kind;
    QString label;
    const char* name;
  } rows[] = {{UserAgentKind::v2rayNg, texts::v2rayNGDefault(l), "user-agent-v2rayng"},
              {UserAgentKind::clashMeta, texts::clashMeta(l), "user-agent-clash-meta"},
              {UserAgentKind::custom, texts::custom(l), "user-agent-custom"}};
  // The enum values serve as indexes into chips_, so they must be 0, 1 and 2; sync() walks all
  // three entries and expects each to be filled.
  for (const auto& row : rows) {
    auto* chip = new QPushButton(row.label, this);
    chip->setObjectName(QString::fromLatin1(row.name));
    chip->setCheckable(true);
    chip->setProperty("vexoKind", QStringLiteral("outlined"));
    // Copied for the click handler, which outlives the constructor's local `rows`.
    const UserAgentKind kind = row.kind;
    // The chip's own toggling is undone by sync(): only choose() decides.
    connect(chip, &QPushButton::clicked, this, [this, kind] { choose(kind); });
    chips->addWidget(chip);
    chips_[static_cast<int>(kind)] = chip;
  }
  column->addLayout(chips);
  if (field_) {
    // The choice becomes the field's parent and so deletes it. field_ is a QPointer and turns null
    // if the field is destroyed earlier, which is why it is tested before use.
    field_->setParent(this);
    column->addWidget(field_);
    customChosen_ = userAgentKind(field_->text()) == UserAgentKind::custom;
    // Typing a custom text keeps the custom field open even when it is
    // cleared afterwards.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
      // textChanged also fires for changes made by choose(). The flag is only raised here and
      // lowered in choose(), so clashMeta_ must be a text that userAgentKind() does not take for
      // custom.
      if (userAgentKind(text) == UserAgentKind::custom) customChosen_ = true;
      sync();
    });
  }
  sync();
}

// The flag wins over the text. After Clash Meta and then Custom the field still holds the Clash
// Meta text, which by itself would be classed as Clash Meta.
UserAgentKind UserAgentChoice::current() const {
  if (customChosen_) return UserAgentKind::custom;
  return userAgentKind(field_ ? field_->text() : QString());
}

void UserAgentChoice::choose(UserAgentKind kind) {
  // The click has already toggled the checkable chip, so choosing the current kind again needs
  // sync() to check it once more. No fetch follows.
  if (kind == current() || !field_) {
    sync();
    return;
  }
  // Set before the field changes, because the textChanged handler runs inside clear() and
  // setText() and calls sync(), which reads the flag.
  customChosen_ = kind == UserAgentKind::custom;
  if (kind == UserAgentKind::v2rayNg) field_->clear();
  if (kind == UserAgentKind::clashMeta) field_->setText(clashMeta_);
  sync();
  // Runs last, when the field already holds the new text. Custom leaves the text as it was, so
  // there is nothing new to fetch.
  if (kind != UserAgentKind::custom && refetch_) refetch_();
}

void UserAgentChoice::showEvent(QShowEvent* event) {
  muteLabel(caption_, shell::themeOf(this).colors.textTertiary);
  QWidget::showEvent(event);
}

QAbstractButton* UserAgentChoice::chip(UserAgentKind kind) const { return chips_[static_cast<int>(kind)]; }

// Chips and field are derived from current() alone. setChecked() does not emit clicked, so this
// never leads back into choose().
void UserAgentChoice::sync() {
  const UserAgentKind now = current();
  for (int i = 0; i < 3; ++i) {
    chips_[i]->setChecked(static_cast<int>(now) == i);
    markChip(chips_[i], static_cast<int>(now) == i);
  }
  if (field_) field_->setVisible(now == UserAgentKind::custom);
}

}  // namespace vexo::app::imports
