/*
 * Offers a switch to the draft translation that matches the system's language. The host listens to
 * the router and, on a page, queues a step for after the next frame; that step calls offerOnce,
 * which either closes the offer for this run, leaves it open for a later trigger, or shows the
 * dialog through the navigator. The dialog only emits its answer: the navigator turns it into a
 * future, and offerOnce passes it to the prefs. The done and running flags sit in a shared state,
 * so an answer can still write them after the offer object is gone.
 */
#include "app/shell/draft_language_offer.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QHBoxLayout>

#include "app/shell/after_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::shell {

DraftLanguageOfferDialog::DraftLanguageOfferDialog(const UiLocale& current, const UiLocale& draft, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("draft-offer"));
  setMinimumWidth(kMinWidth);
  setMaximumWidth(kMaxWidth);
  // Has to come before the first localizedTexts call: the catalogue is attached to this widget, so
  // the lookup on the next line finds the draft language and not the app's current one.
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
  // A long translation scrolls in here instead of pushing the buttons out of the dialog.
  auto* scroll = new QScrollArea;
  scroll->setWidget(body);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  // Each button carries its language's own name, readable whatever language the dialog is in: for
  // a Kazakh draft over Russian, "Қазақша" and "Русский".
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
  // Takes the same way as the keep button, so this refusal is recorded too; accepting the event
  // keeps it from going on to a parent widget.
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

// The pending continuation in offerOnce holds its own reference to this. `done` is never set back
// to false; `running` is, once the dialog's wait ends, with or without an answer.
struct DraftLanguageOffer::State {
  bool done = false;
  bool running = false;
};

DraftLanguageOffer::DraftLanguageOffer() : state_(std::make_shared<State>()) {}
bool DraftLanguageOffer::offerDone() const { return state_->done; }
bool DraftLanguageOffer::offerRunning() const { return state_->running; }

// The checks come in three groups: nothing to work with or already busy, not due for this user,
// not possible right now. Only the second sets `done`; after the others a later trigger may try
// again. Each early way out settles the returned future at once.
bridge::Future<void> DraftLanguageOffer::offerOnce(QWidget* host, UiPrefs* prefs, const QList<UiLocale>& preferred,
                                                   const UiLocale& current, const DraftOfferNavigator& navigator) {
  bridge::Promise<void> over;
  auto finish = [over]() mutable { over.set_value(); };
  State& s = *state_;
  if (s.done || s.running || !host || !prefs) {
    finish();
    return over.future();
  }
  // Only the first system language counts: kk-KZ before ru-RU gives Kazakh, the reverse order
  // gives nothing.
  const std::optional<UiLocale> draft = draftSystemLanguage(preferred);
  // An explicit choice or a reviewed system language ends the offer for this
  // run; so does a language offered before.
  if (!draft || prefs->locale() || prefs->draftOffered() == draft->canonicalLanguage()) {
    // The record holds a single language: with "kk" stored, kk-KZ ends here while uk-UA goes on to
    // be offered.
    s.done = true;
    finish();
    return over.future();
  }
  // Something stacked on the root page: try again at the next trigger.
  if (!navigator.available || !navigator.available() || (navigator.canPop && navigator.canPop()) || !navigator.show) {
    finish();
    return over.future();
  }

  // Set before the dialog is shown, so that a trigger arriving while it is open stops at the first
  // check and opens no second one.
  s.running = true;
  // The first of the answer and the host's end decides.
  bridge::Promise<std::optional<bool>> first;
  QObject::connect(host, &QObject::destroyed, [first]() mutable { first.set_value(std::nullopt); });
  navigator.show(showDraftLanguageOffer(current, *draft))
      .then([first](const bridge::Future<std::optional<bool>>& f) mutable {
        // A dialog that failed counts as one without an answer, so the wait below still ends.
        if (f.failed()) {
          first.set_value(std::nullopt);
        } else {
          first.set_value(f.get());
        }
      });
  // The host and the prefs can go while the dialog is open, hence the QPointers; the state is
  // shared and needs no such check.
  first.future().then([state = state_, guardHost = QPointer<QWidget>(host), guardPrefs = QPointer<UiPrefs>(prefs),
                       draftLocale = *draft, finish](const bridge::Future<std::optional<bool>>& f) mutable {
    // Cleared for both outcomes. Without an answer `done` stays false and nothing is saved.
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

DraftOfferNavigator routerDraftOfferNavigator(Router& router) {
  Router* r = &router;
  DraftOfferNavigator navigator;
  navigator.available = [] { return true; };
  navigator.canPop = [r] { return r->canPop(); };
  navigator.show = [r](DraftLanguageOfferDialog* dialog) -> bridge::Future<std::optional<bool>> {
    bridge::Promise<std::optional<bool>> answer;
    QObject::connect(dialog, &DraftLanguageOfferDialog::answered, dialog, [r](bool yes) { r->pop(std::any(yes)); });
    r->showDialog(dialog, Router::DialogOptions{.barrierDismissible = false})
        .then([answer](const bridge::Future<std::any>& shown) mutable {
          // The pointer form of any_cast gives null for an empty result or another type instead of
          // throwing. That becomes nullopt, which is kept apart from false: false is a refusal and
          // gets recorded.
          const bool* yes = shown.failed() ? nullptr : std::any_cast<bool>(&shown.get());
          answer.set_value(yes ? std::optional<bool>(*yes) : std::nullopt);
        });
    return answer.future();
  };
  return navigator;
}

DraftLanguageOfferHost::DraftLanguageOfferHost(Inputs inputs) : in_(std::move(inputs)) {
  if (!in_.afterFrame) in_.afterFrame = [](std::function<void()> step) { afterNextFrame(std::move(step)); };
  // Only `show` decides whether a navigator was given; without it the whole struct is replaced.
  if (!in_.navigator.show && in_.router) in_.navigator = routerDraftOfferNavigator(*in_.router);
}

std::shared_ptr<DraftLanguageOfferHost> DraftLanguageOfferHost::attach(Inputs inputs) {
  if (!inputs.router || !inputs.host || !inputs.prefs) return nullptr;
  Router* router = inputs.router;
  auto host = std::make_shared<DraftLanguageOfferHost>(std::move(inputs));
  // The constructor can't set this, as no shared_ptr owns the object yet. It must be set before
  // check(): with an empty self_ the queued step would find no host and do nothing.
  host->self_ = host;
  // The router lives as long as the app root, and the listener with it.
  router->addListener([host] { host->check(); });
  host->check();
  return host;
}

void DraftLanguageOfferHost::check() {
  if (offer_.offerDone() || !in_.router || !routerOnAPage(*in_.router)) return;
  // The step looks at the host and the prefs again, since a frame has passed, and reads the
  // languages only then.
  in_.afterFrame([weak = self_] {
    const auto held = weak.lock();
    if (!held || !held->in_.host || !held->in_.prefs) return;
    const QList<UiLocale> preferred = held->in_.preferred ? held->in_.preferred() : QList<UiLocale>{};
    const UiLocale current = held->in_.current ? held->in_.current() : UiLocale{QStringLiteral("en"), {}};
    (void)held->offer_.offerOnce(held->in_.host, held->in_.prefs, preferred, current, held->in_.navigator);
  });
}

}  // namespace vexo::app::shell
