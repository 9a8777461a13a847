#include "app/corporate/corporate_prompter.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <any>

#include "app/common/app_dropdown_button.hpp"
#include "app/common/display_texts.hpp"
#include "app/corporate/corporate_sign_in_dialog.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_prompter_detail {

constexpr int kDialogWidth = 440;
constexpr qsizetype kFingerprintLine = 40;
constexpr int kBannerMaxHeight = 320;
constexpr int kFormContentWidth = 400;
constexpr int kFormMaxHeight = 420;

// The dialogs' panel: a rounded surface with a hairline, like the app's
// other dialogs.
class PromptPanel final : public QWidget {
 public:
  explicit PromptPanel(const QString& name, QWidget* parentForLook) : QWidget(parentForLook) {
    setObjectName(name);
    setAttribute(Qt::WA_TranslucentBackground);
    // A fixed width lets the wrapped texts take the height they need.
    setFixedWidth(kDialogWidth);
  }

  // Takes the keyboard focus once the panel is shown: only then does the
  // field sit in the window that will hold the focus.
  QPointer<QWidget> focusOnShow;

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (focusOnShow) focusOnShow->setFocus(Qt::OtherFocusReason);
    focusOnShow = nullptr;
  }

  void paintEvent(QPaintEvent*) override {
    const shell::AppTheme& theme = shell::themeOf(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme.colors.line, 1));
    p.setBrush(theme.colors.surfaceRaised);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  }
};

// Outside texts (banners, names, hosts, fingerprints) never as markup.
QLabel* plainLabel(const QString& text, const QFont& font, const QString& name, QColor color = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  if (color.isValid()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
  }
  return label;
}
QLabel* plainLabel(const QString& text, const shell::TextStyle& style, const QString& name, QColor color = {}) {
  return plainLabel(text, style.font(), name, color);
}

QVBoxLayout* panelColumn(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  return column;
}

QLabel* titleLabel(const shell::AppTheme& theme, const QString& text, const QString& name) {
  shell::TextStyle style = theme.text.titleLarge;
  style.size = 18;
  style.weight = 600;
  return plainLabel(text, style, name);
}

// The buttons row: `no` as a text button, `yes` filled, at the end.
QHBoxLayout* buttonRow(QPushButton* no, QPushButton* yes) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  no->setProperty("vexoKind", QStringLiteral("text"));
  yes->setProperty("vexoKind", QStringLiteral("filled"));
  row->addWidget(no);
  row->addWidget(yes);
  return row;
}

// Each dialog answers once, whatever is clicked after.
template <class T>
std::function<void(T)> once(std::function<void(T)> answer) {
  auto done = std::make_shared<bool>(false);
  return [done, answer = std::move(answer)](T value) {
    if (*done) return;
    *done = true;
    if (answer) answer(std::move(value));
  };
}

QString hostOf(const bridge::CorpProfile& connection) {
  const QString url = QString::fromStdString(connection.server_url).trimmed();
  QUrl parsed(url.contains(QLatin1String("://")) ? url : QStringLiteral("https://") + url);
  const QString host = parsed.host();
  return common::sanitizeSingleLine(host.isEmpty() ? url : host);
}

QWidget* fingerprintBox(const shell::AppTheme& theme, const QString& caption, const std::string& fingerprint,
                        const QString& name) {
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(2);
  if (!caption.isEmpty()) {
    shell::TextStyle captionStyle = theme.text.labelMedium;
    column->addWidget(plainLabel(caption, captionStyle, name + QStringLiteral("-caption"), theme.colors.textSecondary));
  }
  // Fingerprints have no spaces to wrap at: cut into even lines instead.
  const QString whole = common::sanitizeSingleLine(QString::fromStdString(fingerprint));
  QStringList lines;
  for (qsizetype i = 0; i < whole.size(); i += kFingerprintLine) lines << whole.mid(i, kFingerprintLine);
  auto* value = plainLabel(lines.join(QLatin1Char('\n')), common::monoTextStyle(12.5).font(QFont()),
                           name + QStringLiteral("-value"));
  value->setWordWrap(false);
  value->setProperty("fingerprint", whole);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(value);
  return box;
}

// Pops `dialog` with `result` when it is still the top entry.
void popDialog(shell::Router* router, const QPointer<QWidget>& dialog, std::any result) {
  if (router == nullptr || !dialog) return;
  const auto entries = router->entries();
  if (entries.empty() || !entries.back().dialog || entries.back().widget != dialog) return;
  router->pop(std::move(result));
}

}  // namespace corporate_prompter_detail

QWidget* buildFingerprintDialog(const bridge::CorpProfile& connection, const std::string& fingerprint,
                                std::function<void(bool)> answer, QWidget* parentForLook) {
  using namespace corporate_prompter_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(parentForLook);
  const shell::AppTheme& theme = shell::themeOf(parentForLook);
  const auto reply = once<bool>(std::move(answer));
  const QString trusted = QString::fromStdString(connection.server_pin.value_or("")).trimmed();
  const bool changed = !trusted.isEmpty() && trusted != QString::fromStdString(fingerprint);
  auto* panel = new PromptPanel(QStringLiteral("corporate-fingerprint-dialog"), parentForLook);
  auto* column = panelColumn(panel);
  const QString host = hostOf(connection);
  if (changed) {
    column->addWidget(titleLabel(theme, texts::serversFingerprintChanged(l), QStringLiteral("fingerprint-title")));
    column->addWidget(plainLabel(texts::nowPresentsCertificate(l, host), theme.text.bodyMedium,
                                 QStringLiteral("fingerprint-explanation"), theme.colors.textSecondary));
    column->addWidget(fingerprintBox(theme, texts::trustedBefore(l), trusted.toStdString(),
                                     QStringLiteral("fingerprint-before")));
    column->addWidget(fingerprintBox(theme, texts::presentedNow(l), fingerprint, QStringLiteral("fingerprint-now")));
  } else {
    column->addWidget(titleLabel(theme, texts::unknownServerCertificate(l), QStringLiteral("fingerprint-title")));
    column->addWidget(plainLabel(texts::certificateNotSigned(l, host), theme.text.bodyMedium,
                                 QStringLiteral("fingerprint-explanation"), theme.colors.textSecondary));
    column->addWidget(fingerprintBox(theme, QString(), fingerprint, QStringLiteral("fingerprint-now")));
  }
  column->addSpacing(6);
  auto* no = new QPushButton(texts::cancelAlt(l));
  no->setObjectName(QStringLiteral("fingerprint-cancel"));
  auto* yes = new QPushButton(changed ? texts::trustTheNewFingerprint(l) : texts::trustThisFingerprint(l));
  yes->setObjectName(QStringLiteral("fingerprint-trust"));
  QObject::connect(no, &QPushButton::clicked, panel, [reply] { reply(false); });
  QObject::connect(yes, &QPushButton::clicked, panel, [reply] { reply(true); });
  column->addLayout(buttonRow(no, yes));
  return panel;
}

QWidget* buildBannerDialog(const std::string& banner, std::function<void(bool)> answer, QWidget* parentForLook) {
  using namespace corporate_prompter_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(parentForLook);
  const shell::AppTheme& theme = shell::themeOf(parentForLook);
  const auto reply = once<bool>(std::move(answer));
  auto* panel = new PromptPanel(QStringLiteral("corporate-banner-dialog"), parentForLook);
  auto* column = panelColumn(panel);
  column->addWidget(titleLabel(theme, texts::messageFromTheServer(l), QStringLiteral("banner-title")));
  // The gateway's own words: several lines are fine, markup is not.
  auto* text = plainLabel(QString::fromStdString(banner), theme.text.bodyMedium, QStringLiteral("banner-text"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Gateways send banners of any length: a long one scrolls inside the
  // dialog instead of pushing the buttons off the window.
  auto* scroller = new QScrollArea;
  scroller->setObjectName(QStringLiteral("banner-scroller"));
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidget(text);
  scroller->viewport()->setAutoFillBackground(false);
  text->setAutoFillBackground(false);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setFixedWidth(kDialogWidth - 48 - 16);
  scroller->setMaximumHeight(kBannerMaxHeight);
  scroller->setMinimumHeight(std::min(kBannerMaxHeight, text->heightForWidth(text->width())));
  column->addWidget(scroller);
  column->addSpacing(6);
  auto* no = new QPushButton(texts::disconnectAlt(l));
  no->setObjectName(QStringLiteral("banner-disconnect"));
  auto* yes = new QPushButton(texts::accept(l));
  yes->setObjectName(QStringLiteral("banner-accept"));
  QObject::connect(no, &QPushButton::clicked, panel, [reply] { reply(false); });
  QObject::connect(yes, &QPushButton::clicked, panel, [reply] { reply(true); });
  column->addLayout(buttonRow(no, yes));
  return panel;
}

QWidget* buildCorporateSignInDialog(const SignInDialogInputs& inputs,
                                    std::function<void(std::optional<SignInResult>)> answer,
                                    QWidget* parentForLook) {
  using namespace corporate_prompter_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(parentForLook);
  const shell::AppTheme& theme = shell::themeOf(parentForLook);
  const bridge::CorpLoginForm& form = inputs.form;
  const SignInDialogTexts words = signInDialogTexts(l, inputs.profile, form, inputs.refused);
  const SignInOpening opening = signInOpening(inputs.profile, form);
  const std::optional<std::string> lastTyped = lastTypedField(form);

  auto* panel = new PromptPanel(QStringLiteral("corporate-form-dialog"), parentForLook);
  panel->setFixedWidth(kFormContentWidth + 48);
  auto* column = panelColumn(panel);
  column->addWidget(titleLabel(theme, common::sanitizeSingleLine(words.title), QStringLiteral("form-title")));

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("form-content"));
  content->setFixedWidth(kFormContentWidth);
  auto* fields = new QVBoxLayout(content);
  fields->setContentsMargins(0, 0, 0, 0);
  fields->setSpacing(0);
  fields->addWidget(plainLabel(words.firstLine, theme.text.bodySmall, QStringLiteral("form-message"),
                               theme.colors.textTertiary));
  fields->addSpacing(14);

  // The state the answers are read from; the widgets write into it.
  auto state = std::make_shared<SignInOpening>(opening);
  std::vector<QPointer<QWidget>> inputsInOrder;
  std::vector<QPointer<QLineEdit>> secrets;
  for (const bridge::CorpFormField& field : form.fields) {
    const QString name = QString::fromStdString(field.name);
    fields->addWidget(plainLabel(common::sanitizeSingleLine(QString::fromStdString(field.label)),
                                 theme.text.labelMedium, QStringLiteral("form-label-") + name,
                                 theme.colors.textSecondary));
    if (const auto* select = std::get_if<bridge::CorpFieldKind::Select>(&field.kind.value)) {
      using Dropdown = common::AppDropdownButton<std::string>;
      Dropdown::Inputs look;
      look.value = opening.choices.at(field.name);
      look.expanded = true;
      for (const auto& option : select->options)
        look.items.push_back({option.value, common::sanitizeSingleLine(QString::fromStdString(option.label))});
      look.onChanged = [state, key = field.name](const std::string& value) { state->choices[key] = value; };
      auto* box = new Dropdown(std::move(look));
      box->setObjectName(QStringLiteral("form-field-") + name);
      fields->addWidget(box);
      inputsInOrder.emplace_back(box);
    } else {
      auto* edit = new QLineEdit;
      edit->setObjectName(QStringLiteral("form-field-") + name);
      edit->setPlaceholderText(common::sanitizeSingleLine(QString::fromStdString(field.label)));
      if (std::holds_alternative<bridge::CorpFieldKind::Password>(field.kind.value)) {
        edit->setEchoMode(QLineEdit::Password);
        // Masked with "•" whatever the platform's style would draw.
        edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
        secrets.emplace_back(edit);
      }
      edit->setText(opening.texts.at(field.name));
      QObject::connect(edit, &QLineEdit::textChanged, panel,
                       [state, key = field.name](const QString& text) { state->texts[key] = text; });
      fields->addWidget(edit);
      inputsInOrder.emplace_back(edit);
      if (opening.focusField == field.name) {
        panel->focusOnShow = edit;
        panel->setProperty("focusField", name);
      }
    }
    fields->addSpacing(12);
  }
  if (words.error) {
    QLabel* error = plainLabel(*words.error, theme.text.bodyMedium, QStringLiteral("form-error"), theme.scheme.error);
    // The app's style sheet sets label colours; the alert colour must win.
    error->setStyleSheet(QStringLiteral("color: %1;").arg(theme.scheme.error.name(QColor::HexArgb)));
    fields->addWidget(error);
    fields->addSpacing(6);
  }
  QPointer<QCheckBox> remember;
  if (inputs.offerRemember) {
    remember = new QCheckBox(texts::rememberPasswordDevice(l));
    remember->setObjectName(QStringLiteral("form-remember"));
    remember->setChecked(inputs.profile.rememberByDefault);
    fields->addWidget(remember);
  }
  auto* scroller = new QScrollArea;
  scroller->setObjectName(QStringLiteral("form-scroller"));
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidgetResizable(true);
  scroller->setWidget(content);
  scroller->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  scroller->setMinimumHeight(std::min(kFormMaxHeight, content->sizeHint().height()));
  scroller->setMaximumHeight(kFormMaxHeight);
  column->addWidget(scroller);
  column->addSpacing(6);

  // The typed passwords go with the answer and nowhere else.
  const auto forgetSecrets = [secrets] {
    for (const QPointer<QLineEdit>& edit : secrets)
      if (edit) edit->clear();
  };
  const auto reply = once<std::optional<SignInResult>>(std::move(answer));
  auto submitted = std::make_shared<bool>(false);
  const bool offerRemember = inputs.offerRemember;
  const auto submit = [form, state, remember, offerRemember, submitted, reply, forgetSecrets] {
    if (*submitted) return;
    *submitted = true;
    SignInResult result{signInAnswers(form, *state), std::nullopt};
    if (offerRemember) result.remember = remember && remember->checkState() == Qt::Checked;
    forgetSecrets();
    reply(std::move(result));
  };
  for (std::size_t i = 0; i < inputsInOrder.size(); ++i) {
    auto* edit = qobject_cast<QLineEdit*>(inputsInOrder[i].data());
    if (edit == nullptr) continue;
    if (lastTyped && edit->objectName() == QStringLiteral("form-field-") + QString::fromStdString(*lastTyped)) {
      QObject::connect(edit, &QLineEdit::returnPressed, panel, submit);
    } else if (i + 1 < inputsInOrder.size()) {
      QPointer<QWidget> next = inputsInOrder[i + 1];
      QObject::connect(edit, &QLineEdit::returnPressed, panel, [next] {
        if (next) next->setFocus(Qt::TabFocusReason);
      });
    }
  }
  auto* no = new QPushButton(texts::cancelAlt(l));
  no->setObjectName(QStringLiteral("form-cancel"));
  auto* yes = new QPushButton(texts::sign(l));
  yes->setObjectName(QStringLiteral("form-sign-in"));
  QObject::connect(no, &QPushButton::clicked, panel, [reply, forgetSecrets] {
    forgetSecrets();
    reply(std::nullopt);
  });
  QObject::connect(yes, &QPushButton::clicked, panel, submit);
  column->addLayout(buttonRow(no, yes));
  return panel;
}

QWidget* buildSignInFormDialog(const bridge::CorpProfile& connection, const bridge::CorpLoginStep::Form& step,
                               const CorpFormQuestion& question, std::function<void(CorpFormReply)> answer,
                               QWidget* parentForLook) {
  SignInDialogInputs inputs{signInDialogProfileOf(connection, question.rememberByDefault), step.form,
                            question.offerRemember, question.refused};
  return buildCorporateSignInDialog(
      inputs,
      [answer = std::move(answer)](std::optional<SignInResult> result) {
        if (answer) answer(std::move(result));
      },
      parentForLook);
}

CorporatePrompter::CorporatePrompter(QWidget* context, shell::Router* router) : context_(context), router_(router) {}

shell::Router* CorporatePrompter::router() const {
  if (!context_) return nullptr;
  return router_ != nullptr ? router_ : shell::pageRouter(context_);
}

bridge::Future<bool> CorporatePrompter::askTrustFingerprint(const bridge::CorpProfile& connection,
                                                            const std::string& fingerprint) {
  shell::Router* router = this->router();
  if (router == nullptr) co_return false;
  auto holder = std::make_shared<QPointer<QWidget>>();
  QWidget* dialog = buildFingerprintDialog(
      connection, fingerprint,
      [router, holder](bool yes) { corporate_prompter_detail::popDialog(router, *holder, std::any(yes)); },
      router->view());
  *holder = dialog;
  auto shown = router->showDialog(dialog, shell::Router::DialogOptions{.barrierDismissible = false});
  const std::any result = co_await shown;
  const bool* yes = std::any_cast<bool>(&result);
  co_return yes != nullptr && *yes;
}

bridge::Future<bool> CorporatePrompter::askBanner(const std::string& banner) {
  shell::Router* router = this->router();
  if (router == nullptr) co_return false;
  auto holder = std::make_shared<QPointer<QWidget>>();
  QWidget* dialog = buildBannerDialog(
      banner, [router, holder](bool yes) { corporate_prompter_detail::popDialog(router, *holder, std::any(yes)); },
      router->view());
  *holder = dialog;
  auto shown = router->showDialog(dialog, shell::Router::DialogOptions{.barrierDismissible = false});
  const std::any result = co_await shown;
  const bool* yes = std::any_cast<bool>(&result);
  co_return yes != nullptr && *yes;
}

bridge::Future<CorpFormReply> CorporatePrompter::askForm(const bridge::CorpProfile& connection,
                                                         const bridge::CorpLoginStep::Form& step,
                                                         const CorpFormQuestion& question) {
  shell::Router* router = this->router();
  if (router == nullptr) co_return std::nullopt;
  auto holder = std::make_shared<QPointer<QWidget>>();
  QWidget* dialog = buildSignInFormDialog(
      connection, step, question,
      [router, holder](CorpFormReply reply) {
        corporate_prompter_detail::popDialog(router, *holder, std::any(std::move(reply)));
      },
      router->view());
  *holder = dialog;
  auto shown = router->showDialog(dialog, shell::Router::DialogOptions{.barrierDismissible = false});
  const std::any result = co_await shown;
  const auto* reply = std::any_cast<CorpFormReply>(&result);
  co_return reply != nullptr ? *reply : std::nullopt;
}

bridge::Future<bool> SilentCorporatePrompter::askTrustFingerprint(const bridge::CorpProfile&, const std::string&) {
  interactionNeeded_ = true;
  bridge::Promise<bool> no;
  no.set_value(false);
  return no.future();
}

bridge::Future<bool> SilentCorporatePrompter::askBanner(const std::string&) {
  interactionNeeded_ = true;
  bridge::Promise<bool> no;
  no.set_value(false);
  return no.future();
}

bridge::Future<CorpFormReply> SilentCorporatePrompter::askForm(const bridge::CorpProfile&,
                                                               const bridge::CorpLoginStep::Form&,
                                                               const CorpFormQuestion&) {
  interactionNeeded_ = true;
  bridge::Promise<CorpFormReply> none;
  none.set_value(std::nullopt);
  return none.future();
}

PageRaisingPrompter::PageRaisingPrompter(std::shared_ptr<CorporateSignInPrompter> inner,
                                         std::function<void()> beforeFirstQuestion)
    : inner_(std::move(inner)), beforeFirstQuestion_(std::move(beforeFirstQuestion)) {}

void PageRaisingPrompter::raiseOnce() {
  if (raised_) return;
  raised_ = true;
  if (beforeFirstQuestion_) beforeFirstQuestion_();
}

bridge::Future<bool> PageRaisingPrompter::askTrustFingerprint(const bridge::CorpProfile& connection,
                                                              const std::string& fingerprint) {
  raiseOnce();
  return inner_->askTrustFingerprint(connection, fingerprint);
}

bridge::Future<bool> PageRaisingPrompter::askBanner(const std::string& banner) {
  raiseOnce();
  return inner_->askBanner(banner);
}

bridge::Future<CorpFormReply> PageRaisingPrompter::askForm(const bridge::CorpProfile& connection,
                                                           const bridge::CorpLoginStep::Form& step,
                                                           const CorpFormQuestion& question) {
  raiseOnce();
  return inner_->askForm(connection, step, question);
}

std::function<void()> showCorporatePage(std::function<void(const QString& method)> invokeStatusItem,
                                        shell::Router* router, const std::string& id) {
  return [invokeStatusItem = std::move(invokeStatusItem), router, id] {
    if (invokeStatusItem) invokeStatusItem(QStringLiteral("show"));
    if (router != nullptr) router->go(QStringLiteral("/corporate/") + QString::fromStdString(id));
  };
}

}  // namespace vexo::app::corporate
