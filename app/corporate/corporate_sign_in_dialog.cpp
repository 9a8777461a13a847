/*
 * Builds a corporate gateway's sign-in form as a widget and turns what the user types or picks
 * into one answer. Plain functions first work out the starting state, the shown texts and the
 * field on which Enter submits; the constructor then makes one input per form field from them.
 * Each input writes its changes back into `state_`, so submitting reads that state and not the
 * widgets. Submit and cancel both end in `finish`, which lets only the first of them through,
 * empties the password inputs and emits `answered`. Nothing here closes or deletes the widget
 * afterwards.
 */
#include "app/corporate/corporate_sign_in_dialog.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/app_dropdown_button.hpp"
#include "app/common/display_texts.hpp"
#include "app/corporate/dialog_parts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_sign_in_detail {

// Absent, empty and whitespace-only count alike, so a gateway sending " " gets the same fallback
// as one sending nothing. The trimming serves this test only; callers go on to use the untrimmed
// text.
bool isBlank(const std::optional<std::string>& text) {
  return !text || QString::fromStdString(*text).trimmed().isEmpty();
}

// Decides which map of the form state holds a field: selects live in `choices`, every other kind
// in `textFields`.
bool isSelect(const bridge::CorpFormField& field) {
  return std::holds_alternative<bridge::CorpFieldKind::Select>(field.kind.value);
}

// Compares the option's `value`, not the label the user sees. An empty option list gives false.
bool hasOption(const bridge::CorpFieldKind::Select& select, const std::string& name) {
  return std::any_of(select.options.begin(), select.options.end(),
                     [&](const bridge::CorpSelectOption& option) { return option.value == name; });
}

}  // namespace corporate_sign_in_detail

// Works in two passes, as the focus rule reads the texts that the first pass has filled in.
CorporateSignInForm CorporateSignInForm::startingFor(const CorporateConnection& record,
                                                     const bridge::CorpLoginForm& form) {
  using namespace corporate_sign_in_detail;
  CorporateSignInForm out;
  for (const bridge::CorpFormField& field : form.fields) {
    if (const auto* select = std::get_if<bridge::CorpFieldKind::Select>(&field.kind.value)) {
      // Stays unset only when the select has no options. Each candidate must be among the options
      // before it is taken: with saved group "gone", gateway value "zz" and options "a", "b", the
      // result is "a".
      std::optional<std::string> chosen;
      // Names compare exactly: a saved "Staff" does not pick "staff".
      if (field.name == "group_list" && !isBlank(record.group) && hasOption(*select, *record.group))
        chosen = *record.group;
      else if (field.value && hasOption(*select, *field.value)) chosen = *field.value;
      else if (!select->options.empty()) chosen = select->options.front().value;
      out.choices[field.name] = chosen;
      continue;
    }
    // A blank gateway value is dropped, so "  " in a field other than "username" starts as an
    // empty text and can take the focus.
    QString text;
    if (!isBlank(field.value)) text = QString::fromStdString(*field.value);  // as the gateway gave it, not trimmed
    else if (field.name == "username") text = QString::fromStdString(record.username);
    out.textFields[field.name] = text;
  }
  // The first typed field is a provisional pick that the first empty one replaces. With username
  // "alice" and an empty password the focus goes to the password; with both filled it stays on the
  // username. A form of selects alone leaves it unset.
  for (const bridge::CorpFormField& field : form.fields) {
    if (isSelect(field)) continue;
    if (!out.firstFocus) out.firstFocus = field.name;
    if (out.textFields[field.name].isEmpty()) {
      out.firstFocus = field.name;
      break;
    }
  }
  return out;
}

// Walks the form and not the maps: a map iterates by sorted name and would put "password" before
// "username" whatever the form's order. A name missing from the state still gives an empty answer,
// so there is one answer per field.
std::vector<bridge::CorpAnswer> CorporateSignInForm::answers(const bridge::CorpLoginForm& form) const {
  using namespace corporate_sign_in_detail;
  std::vector<bridge::CorpAnswer> out;
  out.reserve(form.fields.size());
  for (const bridge::CorpFormField& field : form.fields) {
    if (isSelect(field)) {
      const auto found = choices.find(field.name);
      out.push_back({field.name, found != choices.end() ? found->second.value_or("") : std::string()});
    } else {
      const auto found = textFields.find(field.name);
      out.push_back({field.name, found != textFields.end() ? found->second.toStdString() : std::string()});
    }
  }
  return out;
}

SignInDialogTexts signInDialogTexts(const texts::AppLocalizations& l, const CorporateConnection& record,
                                    const bridge::CorpLoginForm& form, bool answerRefused) {
  using namespace corporate_sign_in_detail;
  SignInDialogTexts out;
  // The clean-up to a single line wraps both alternatives, so it covers the record's name as well
  // as the gateway's title.
  out.title = common::sanitizeSingleLine(!isBlank(form.title) ? QString::fromStdString(*form.title)
                                                              : texts::signIn(l, QString::fromStdString(record.name)));
  out.firstLine = !isBlank(form.message) ? QString::fromStdString(*form.message)
                                         : common::hostOrText(QString::fromStdString(record.serverUrl));
  // The gateway's own complaint wins over the general notice: "Wrong PIN" is shown even when
  // `answerRefused` is set. With neither, the error stays unset and the dialog adds no label for
  // it.
  if (!isBlank(form.error)) out.error = QString::fromStdString(*form.error);
  else if (answerRefused) out.error = texts::serverRefusedSign(l);
  return out;
}

// Searches from the end and skips selects: for username, password, group_list it gives "password".
// Without a typed field there is no result, and Enter is then connected to nothing.
std::optional<std::string> lastTypedField(const bridge::CorpLoginForm& form) {
  for (auto it = form.fields.rbegin(); it != form.fields.rend(); ++it)
    if (!corporate_sign_in_detail::isSelect(*it)) return it->name;
  return std::nullopt;
}

// Starts without a parent: `textsFrom` only lends its texts and theme and does not become the
// owner.
CorporateSignInDialog::CorporateSignInDialog(Inputs inputs, QWidget* textsFrom)
    : QWidget(nullptr), inputs_(std::move(inputs)) {
  using namespace corporate_sign_in_detail;
  setObjectName(QStringLiteral("corporate-sign-in-dialog"));
  // The widget's own background is see-through; `paintEvent` draws the panel.
  setAttribute(Qt::WA_TranslucentBackground);
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom);
  const shell::AppTheme& theme = shell::themeOf(textsFrom);
  // Refers to the member, because the `inputs` parameter has already been moved from.
  const bridge::CorpLoginForm& form = inputs_.form;
  const SignInDialogTexts words = signInDialogTexts(l, inputs_.record, form, inputs_.answerRefused);
  // Must be filled before the inputs are made, as they take their first values from it.
  state_ = CorporateSignInForm::startingFor(inputs_.record, form);
  const std::optional<std::string> lastTyped = lastTypedField(form);

  auto* column = dialog_parts::panelColumn(this);
  column->addWidget(dialog_parts::dialogTitle(theme, words.title, QStringLiteral("form-title")));

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("form-content"));
  auto* fields = new QVBoxLayout(content);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(0);
  fields->addWidget(dialog_parts::plainLabel(words.firstLine, theme.text.bodySmall, QStringLiteral("form-message"),
                                             theme.colors.textTertiary));
  fields->addSpacing(14);

  // The gateway's field names are its protocol's ("username", "password").
  auto* places = new shell::PlaceLog(QStringLiteral("sign-in form"), this);
  // Parallel lists: the same index means the same field in both. The Enter wiring below needs them
  // complete, since a field may move on to one created after it.
  std::vector<QPointer<QWidget>> inputsInOrder;
  std::vector<std::string> namesInOrder;
  for (const bridge::CorpFormField& field : form.fields) {
    const QString name = QString::fromStdString(field.name);
    const QString label = common::sanitizeSingleLine(QString::fromStdString(field.label));
    fields->addWidget(dialog_parts::plainLabel(label, theme.text.labelMedium, QStringLiteral("form-label-") + name,
                                               theme.colors.textSecondary));
    if (const auto* select = std::get_if<bridge::CorpFieldKind::Select>(&field.kind.value)) {
      using Dropdown = common::AppDropdownButton<std::string>;
      Dropdown::Inputs look;
      look.value = state_.choices[field.name];
      look.expanded = true;
      for (const auto& option : select->options)
        look.items.push_back({option.value, common::sanitizeSingleLine(QString::fromStdString(option.label))});
      // Keeps its own copy of the name, as the loop's reference is gone by the time the user picks
      // something.
      look.onChanged = [this, key = field.name](const std::string& value) { state_.choices[key] = value; };
      auto* box = new Dropdown(std::move(look));
      box->setObjectName(QStringLiteral("form-field-") + name);
      fields->addWidget(box);
      inputsInOrder.emplace_back(box);
    } else {
      auto* edit = new QLineEdit;
      edit->setObjectName(QStringLiteral("form-field-") + name);
      edit->setPlaceholderText(label);
      if (std::holds_alternative<bridge::CorpFieldKind::Password>(field.kind.value)) {
        edit->setEchoMode(QLineEdit::Password);
        // Masked with "•" whatever the platform's style would draw.
        edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
        // Remembered so that `finish` can empty it.
        secrets_.emplace_back(edit);
      }
      // Set before connecting, so the first fill does not run the handler. Afterwards the state
      // follows every change, including the clearing in `finish`.
      edit->setText(state_.textFields[field.name]);
      connect(edit, &QLineEdit::textChanged, this,
              [this, key = field.name](const QString& text) { state_.textFields[key] = text; });
      fields->addWidget(edit);
      inputsInOrder.emplace_back(edit);
      if (state_.firstFocus == field.name) {
        focusOnShow_ = edit;
        setProperty("focusField", name);
      }
    }
    // Uses the input that either branch has just appended, so it must come after both.
    places->add(QStringLiteral("field ") + common::sanitizeSingleLine(name), inputsInOrder.back());
    namesInOrder.push_back(field.name);
    fields->addSpacing(12);
  }
  if (words.error) {
    fields->addWidget(dialog_parts::plainLabel(*words.error, theme.text.bodyMedium, QStringLiteral("form-error"),
                                               theme.scheme.error));
    fields->addSpacing(6);
  }
  // Without the offer `remember_` stays null, and `rememberBox()` returns null.
  if (inputs_.offerRemember) {
    remember_ = new QCheckBox(texts::rememberPasswordDevice(l));
    remember_->setObjectName(QStringLiteral("form-remember"));
    remember_->setChecked(inputs_.record.rememberPassword);
    fields->addWidget(remember_);
    places->add(QStringLiteral("Remember"), remember_);
  }
  // Only the fields, the error and the remember box scroll; the title and the buttons are in the
  // outer column.
  column->addWidget(
      dialog_parts::scrollingArea(content, kContentWidth, kMaxContentHeight, QStringLiteral("form-scroller")));
  column->addSpacing(6);

  // Enter in the last typed field submits; in an earlier one it moves on.
  for (std::size_t i = 0; i < inputsInOrder.size(); ++i) {
    // A dropdown gives null here and gets no Enter handling, though it can still be the next stop
    // of the field before it.
    auto* edit = qobject_cast<QLineEdit*>(inputsInOrder[i].data());
    if (edit == nullptr) continue;
    if (lastTyped == namesInOrder[i]) {
      connect(edit, &QLineEdit::returnPressed, this, &CorporateSignInDialog::submit);
    } else if (i + 1 < inputsInOrder.size()) {
      // A guarded pointer, so Enter does nothing if the next input has been destroyed.
      QPointer<QWidget> next = inputsInOrder[i + 1];
      connect(edit, &QLineEdit::returnPressed, this, [next] {
        if (next) next->setFocus(Qt::TabFocusReason);
      });
    }
  }
  cancel_ = new QPushButton(texts::cancelAlt(l));
  cancel_->setObjectName(QStringLiteral("form-cancel"));
  signIn_ = new QPushButton(texts::sign(l));
  signIn_->setObjectName(QStringLiteral("form-sign-in"));
  connect(cancel_, &QPushButton::clicked, this, &CorporateSignInDialog::cancel);
  connect(signIn_, &QPushButton::clicked, this, &CorporateSignInDialog::submit);
  column->addLayout(dialog_parts::answerRow(cancel_, signIn_));
  places->add(QStringLiteral("Cancel"), cancel_);
  places->add(QStringLiteral("Sign in"), signIn_);
}

void CorporateSignInDialog::submit() {
  if (answered_) return;
  // Collected before `finish`, which empties the password inputs and, through their handlers, the
  // state as well; the other way round the passwords would go out empty.
  CorpSignInAnswers answers{state_.answers(inputs_.form), std::nullopt};
  // Stays unset when the choice was not offered, which the receiver can tell from an unticked box.
  if (inputs_.offerRemember) answers.remember = remember_ != nullptr && remember_->isChecked();
  finish(std::move(answers));
}

// No value at all means cancelled, unlike a submit of a form without fields, which carries an
// empty list.
void CorporateSignInDialog::cancel() { finish(std::nullopt); }

void CorporateSignInDialog::finish(std::optional<CorpSignInAnswers> answers) {
  if (answered_) return;
  // Set before the signal goes out, so a receiver that calls `submit` or `cancel` from its handler
  // cannot cause a second answer.
  answered_ = true;
  // The typed passwords go with the answer and nowhere else (clearing a
  // field clears its text in the form state too).
  for (const QPointer<QLineEdit>& edit : secrets_)
    if (edit) edit->clear();
  emit answered(std::move(answers));
}

void CorporateSignInDialog::paintEvent(QPaintEvent*) { shell::paintDialogPanel(this); }

// The content width plus 24 px at each side: 400 + 48 = 448.
QSize CorporateSignInDialog::sizeHint() const { return dialog_parts::dialogSizeHint(this, kContentWidth + 48); }

void CorporateSignInDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only once shown does the field sit in the window that holds the focus.
  if (focusOnShow_) focusOnShow_->setFocus(Qt::OtherFocusReason);
  // Forgotten after the first show, so showing the dialog again leaves the focus where the user
  // had put it.
  focusOnShow_ = nullptr;
}

}  // namespace vexo::app::corporate
