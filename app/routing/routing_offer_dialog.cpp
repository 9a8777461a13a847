#include "app/routing/routing_offer_dialog.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <chrono>
#include <memory>

#include "app/shell/dialog_kit.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::routing {

namespace routing_offer_dialog_detail {

QPushButton* offerButton(const QString& text, const QString& name, const char* kind) {
  // "&" would mark a shortcut letter; the label shows as written.
  auto* button = new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
  button->setAccessibleName(text);
  button->setObjectName(name);
  button->setProperty("vexoKind", QString::fromLatin1(kind));
  return button;
}

constexpr std::chrono::milliseconds kOfferNoticeShownFor{4000};
constexpr int kOfferDialogMaxWidth = 480;

// The dialog's panel: the theme's surface with a rounded outline, as tall
// as its wrapped texts need at the width the router leaves it.
class RoutingOfferPanel : public QWidget {
 public:
  std::function<void()> onEscape;

  QSize sizeHint() const override {
    int width = kOfferDialogMaxWidth;
    if (const QWidget* around = parentWidget(); around && around->width() > 0) {
      width = std::clamp(around->width() - 80, 0, kOfferDialogMaxWidth);
    }
    // The theme's fonts arrive with the polish; measure with them.
    for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
    layout()->invalidate();
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : layout()->sizeHint().height();
    return {width, height};
  }

 protected:
  // A look installed after the dialog was placed brings other fonts: fit
  // the panel to them again, centred as the router places it.
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::FontChange && event->type() != QEvent::StyleChange) return;
    QTimer::singleShot(0, this, [this] {
      const QWidget* around = parentWidget();
      if (around == nullptr) return;
      const QSize hint = sizeHint();
      const QSize size(hint.width(), std::min(hint.height(), std::max(around->height() - 48, 0)));
      setGeometry(QRect(QPoint((around->width() - size.width()) / 2, (around->height() - size.height()) / 2), size));
    });
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && onEscape) {
      onEscape();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override { shell::paintDialogPanel(this); }
};

}  // namespace routing_offer_dialog_detail

QWidget* makeRoutingOfferDialog(const RoutingOfferQuestion& question, std::function<void(bool)> answer) {
  namespace rod = routing_offer_dialog_detail;
  auto* content = new rod::RoutingOfferPanel;
  const QString& key = question.key;
  content->setObjectName(key);
  QVBoxLayout* column = shell::dialogColumn(content, 12);
  column->addWidget(shell::dialogTitle(question.title, key + QStringLiteral("-title")));
  column->addWidget(shell::dialogLabel(question.text, key + QStringLiteral("-text")));
  if (!question.note.isEmpty()) {
    auto* note = shell::dialogLabel(question.note, key + QStringLiteral("-note"));
    note->setProperty("vexoRole", QStringLiteral("secondary"));
    QFont font = note->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    note->setFont(font);
    column->addWidget(note);
  }
  auto* notNow = rod::offerButton(question.notNow, key + QStringLiteral("-not-now"), "text");
  auto* apply = rod::offerButton(question.apply, key + QLatin1Char('-') + question.applyKeySuffix, "filled");
  apply->setDefault(true);
  column->addLayout(shell::dialogButtonRow({notNow, apply}));
  QObject::connect(notNow, &QPushButton::clicked, content, [answer] { answer(false); });
  QObject::connect(apply, &QPushButton::clicked, content, [answer] { answer(true); });
  if (question.escapeAnswersNo) {
    content->setFocusPolicy(Qt::StrongFocus);
    content->onEscape = [answer] { answer(false); };
  }
  return content;
}

SubscriptionRoutingOfferPresenter::Host routerOfferHost(shell::Router& router, shell::ScaffoldMessengerKey* messenger,
                                                        std::function<std::optional<std::string>()> activePresetId,
                                                        std::function<bool()> inForeground) {
  SubscriptionRoutingOfferPresenter::Host host;
  shell::Router* r = &router;
  if (!inForeground) {
    inForeground = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  }
  // Never over another page or dialog: it waits for the next change of the
  // hooks, the route or the lifecycle.
  host.canShow = [r, inForeground] {
    return inForeground() && !shell::nowhereOrSplash(*r) && shell::freeNavigator(*r) != nullptr;
  };
  // The open dialog, so that the presenter's cancel can close it.
  auto open = std::make_shared<QPointer<QWidget>>();
  host.ask = [r, open](const RoutingOfferQuestion& question) -> bridge::Future<std::optional<bool>> {
    bridge::Promise<std::optional<bool>> answered;
    QWidget* content = makeRoutingOfferDialog(question, [r](bool yes) { r->pop(std::any(yes)); });
    *open = content;
    // Only the buttons answer: a click outside would bring the offer straight
    // back.
    r->showDialog(content, shell::Router::DialogOptions{.barrierDismissible = false})
        .then([answered](const bridge::Future<std::any>& shown) mutable {
          const bool* yes = shown.failed() ? nullptr : std::any_cast<bool>(&shown.get());
          answered.set_value(yes ? std::optional<bool>(*yes) : std::nullopt);
        });
    return answered.future();
  };
  host.dismiss = [r, open] { shell::popDialogIfOnTop(*r, open->data()); };
  host.showMessage = [messenger](const QString& text) {
    if (messenger == nullptr || messenger->currentState() == nullptr) return;
    shell::SnackBar bar;
    bar.text = text;
    bar.duration = routing_offer_dialog_detail::kOfferNoticeShownFor;
    messenger->currentState()->showSnackBar(std::move(bar));
  };
  host.activePresetId = std::move(activePresetId);
  return host;
}

}  // namespace vexo::app::routing
