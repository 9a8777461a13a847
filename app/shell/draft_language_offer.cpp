#include "app/shell/draft_language_offer.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QHBoxLayout>

#include "app/shell/localized_texts.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::shell {

DraftLanguageOfferDialog::DraftLanguageOfferDialog(const UiLocale& current, const UiLocale& draft, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("draft-offer"));
  setMinimumWidth(kMinWidth);
  setMaximumWidth(kMaxWidth);
  provideLocalizedTexts(this, texts::catalogueForLocale(draft.toQLocale()));
  const texts::AppLocalizations& l = localizedTexts(this);

  auto* title = new QLabel(texts::appLanguage(l));
  title->setObjectName(QStringLiteral("draft-offer-title"));
  title->setTextFormat(Qt::PlainText);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);

  auto* body = new QLabel(texts::draftLanguageAvailable(l));
  body->setObjectName(QStringLiteral("draft-offer-body"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  auto* scroll = new QScrollArea;
  scroll->setWidget(body);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  switch_ = new QPushButton(languageNativeName(draft));
  switch_->setObjectName(QStringLiteral("draft-offer-switch"));
  switch_->setFlat(true);
  keep_ = new QPushButton(languageNativeName(current));
  keep_->setObjectName(QStringLiteral("draft-offer-keep"));
  keep_->setDefault(true);
  connect(switch_, &QPushButton::clicked, this, [this] { emit answered(true); });
  connect(keep_, &QPushButton::clicked, this, [this] { emit answered(false); });

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  actions->addWidget(switch_);
  actions->addWidget(keep_);
  auto* column = new QVBoxLayout(this);
  column->addWidget(title);
  column->addWidget(scroll, 1);
  column->addLayout(actions);
}

void DraftLanguageOfferDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    emit answered(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

DraftLanguageOfferDialog* showDraftLanguageOffer(const UiLocale& current, const UiLocale& draft) {
  return new DraftLanguageOfferDialog(current, draft);
}

struct DraftLanguageOffer::State {
  bool done = false;
  bool running = false;
};

DraftLanguageOffer::DraftLanguageOffer() : state_(std::make_shared<State>()) {}
bool DraftLanguageOffer::offerDone() const { return state_->done; }
bool DraftLanguageOffer::offerRunning() const { return state_->running; }

bridge::Future<void> DraftLanguageOffer::offerOnce(QWidget* host, UiPrefs* prefs, const QList<UiLocale>& preferred,
                                                   const UiLocale& current, const DraftOfferNavigator& navigator) {
  bridge::Promise<void> over;
  auto finish = [over]() mutable { over.set_value(); };
  State& s = *state_;
  if (s.done || s.running || !host || !prefs) {
    finish();
    return over.future();
  }
  const std::optional<UiLocale> draft = draftSystemLanguage(preferred);
  // An explicit choice or a reviewed system language ends the offer for this
  // run; so does a language offered before.
  if (!draft || prefs->locale() || prefs->draftOffered() == draft->canonicalLanguage()) {
    s.done = true;
    finish();
    return over.future();
  }
  // Something stacked on the root page: try again at the next trigger.
  if (!navigator.available || !navigator.available() || (navigator.canPop && navigator.canPop()) || !navigator.show) {
    finish();
    return over.future();
  }

  s.running = true;
  // The first of the answer and the host's end decides.
  bridge::Promise<std::optional<bool>> first;
  QObject::connect(host, &QObject::destroyed, [first]() mutable { first.set_value(std::nullopt); });
  navigator.show(showDraftLanguageOffer(current, *draft)).then([first](const bridge::Future<std::optional<bool>>& f) mutable {
    if (f.failed()) {
      first.set_value(std::nullopt);
    } else {
      first.set_value(f.get());
    }
  });
  first.future().then([state = state_, guardHost = QPointer<QWidget>(host), guardPrefs = QPointer<UiPrefs>(prefs),
                       draftLocale = *draft, finish](const bridge::Future<std::optional<bool>>& f) mutable {
    state->running = false;
    const std::optional<bool> answer = f.get();
    if (answer && guardHost && guardPrefs) {
      state->done = true;
      // Not waited for: a failed save only means the offer may come again.
      (void)guardPrefs->recordDraftOffer(draftLocale, *answer);
    }
    finish();
  });
  return over.future();
}

}  // namespace vexo::app::shell
