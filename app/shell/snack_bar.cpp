/*
 * Takes snack bars through three stages: waiting, current and done. Showing a bar queues a shared
 * state and starts it at once when none is current; starting fills the one reused overlay, places
 * it and sets a timer unless the bar persists. Buttons, timeout and handles all close through the
 * same step, which marks the state done, settles its future and starts the next bar. Handles share
 * the state, so they can still be asked after the bar or the messenger is gone. The host owns the
 * overlay and may delete it first, hence the guarded pointers.
 */
#include "app/shell/snack_bar.hpp"

#include "app/shell/place_log.hpp"
#include "app/shell/theme.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <utility>

namespace vexo::app::shell {

// Shared by the messenger and the handles. Whoever sets done also settles the promise, and does so
// once, so done must be checked before closing.
struct SnackBarHandle::State {
  SnackBar bar;
  bridge::Promise<SnackBarClosedReason> closed;
  ScaffoldMessenger* messenger = nullptr;
  // Expires with the messenger; the raw pointer above may be followed only while this has not
  // expired.
  std::weak_ptr<bool> messengerAlive;
  bool shown = false;
  bool done = false;
};

namespace snack_bar_detail {

constexpr int kMargin = 16;
constexpr int kMaxWidth = 640;
constexpr qreal kRadius = 8.0;

}  // namespace snack_bar_detail

// The shown snack bar: a rounded panel at the bottom of the host.
class ScaffoldMessenger::Overlay final : public QWidget {
 public:
  explicit Overlay(QWidget* host) : QWidget(host) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The theme's style sheet has a rule for this kind (its action buttons).
    setProperty("vexoKind", QStringLiteral("snackBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 8, 6);
    row->setSpacing(8);
    layout_ = row;
    hide();
  }

  void setBar(const SnackBar& bar, const SnackBarColors& colors) {
    // The previous content goes with its bar.
    while (QLayoutItem* item = layout_->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        // Later: the old action may be the very button being clicked.
        w->hide();
        // Deletion waits for the event loop, so until then a search by name would find the old
        // widget beside the new one of the same name.
        w->setObjectName(QString());
        w->deleteLater();
      }
      // takeAt hands over the layout item, and deleting it leaves the widget alone.
      delete item;
    }
    background_ = colors.background;
    QWidget* content = bar.content;
    if (content == nullptr) {
      auto* label = new QLabel;
      label->setTextFormat(Qt::PlainText);  // a name's markup stays text
      label->setText(bar.text);
      label->setWordWrap(true);
      content = label;
    }
    QPalette pal = content->palette();
    pal.setColor(QPalette::WindowText, colors.text);
    content->setPalette(pal);
    content->setObjectName(QStringLiteral("snackBarContent"));
    layout_->addWidget(content, 1);
    // Content that waited was hidden explicitly, and showing the overlay would not bring such a
    // child back.
    content->setVisible(true);
    if (!bar.actionLabel.isEmpty()) {
      action_ = new QPushButton(bar.actionLabel);
      action_->setObjectName(QStringLiteral("snackBarAction"));
      action_->setFlat(true);
      QPalette ap = action_->palette();
      ap.setColor(QPalette::ButtonText, colors.action);
      action_->setPalette(ap);
      layout_->addWidget(action_);
    } else {
      // The old button is about to be deleted, so the pointer must not outlast this call.
      action_ = nullptr;
    }
    if (bar.showCloseIcon) {
      close_ = new QToolButton;
      close_->setObjectName(QStringLiteral("snackBarClose"));
      close_->setText(QStringLiteral("\u2715"));
      close_->setAutoRaise(true);
      QPalette cp = close_->palette();
      cp.setColor(QPalette::ButtonText, colors.closeIcon);
      close_->setPalette(cp);
      layout_->addWidget(close_);
    } else {
      close_ = nullptr;
    }
  }

  QPushButton* action() const { return action_; }
  QToolButton* closeButton() const { return close_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), snack_bar_detail::kRadius, snack_bar_detail::kRadius);
    p.fillPath(path, background_);
  }

 private:
  QHBoxLayout* layout_ = nullptr;
  QPushButton* action_ = nullptr;
  QToolButton* close_ = nullptr;
  QColor background_;
};

namespace snack_bar_detail {

// Keeps the overlay placed when the host is resized.
class HostWatch final : public QObject {
 public:
  HostWatch(QObject* parent, std::function<void()> place) : QObject(parent), place_(std::move(place)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The base class returns false, so the host still handles the event itself after the overlay
    // has been moved.
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) place_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> place_;
};

}  // namespace snack_bar_detail

ScaffoldMessenger::ScaffoldMessenger(QWidget* host, std::shared_ptr<common::Clock> clock)
    : host_(host), clock_(std::move(clock)), alive_(std::make_shared<bool>(true)) {
  if (clock_ == nullptr) clock_ = common::systemClock();
  overlay_ = new Overlay(host);
  places_ = new PlaceLog(QStringLiteral("snack bar"), overlay_);
  // The watch is a child of the overlay and goes with it, and the destructor deletes the overlay,
  // so the captured messenger is still there whenever the watch calls.
  host->installEventFilter(new snack_bar_detail::HostWatch(overlay_, [this]() { place(); }));
}

ScaffoldMessenger::~ScaffoldMessenger() {
  // Detached before the futures settle, so code that runs from them no longer finds this messenger
  // through the key.
  appScaffoldMessengerKey().detach(this);
  *alive_ = false;
  // The timer's callback uses this messenger, so it must not stay scheduled.
  if (timer_) clock_->cancel(*timer_);
  // Whoever awaits a bar hears that it went with the messenger.
  auto pending = std::move(waiting_);
  // The shown bar goes in front, so the futures settle in the order the bars were asked for.
  if (current_ != nullptr) pending.push_front(current_);
  current_ = nullptr;
  for (auto& s : pending) {
    s->done = true;
    s->closed.set_value(SnackBarClosedReason::Remove);
  }
  // Null when the host has already deleted its children, and deleting null does nothing.
  delete overlay_.data();
}

SnackBarHandle ScaffoldMessenger::showSnackBar(SnackBar bar) {
  auto state = std::make_shared<SnackBarHandle::State>();
  state->bar = std::move(bar);
  state->messenger = this;
  state->messengerAlive = alive_;
  // Until it is shown the content belongs to the overlay, hidden.
  if (state->bar.content != nullptr && overlay_ != nullptr) {
    state->bar.content->setParent(overlay_);
    state->bar.content->hide();
  }
  waiting_.push_back(state);
  // With no bar current this one is shown before the call returns, so its onShown runs before the
  // caller has the handle.
  if (current_ == nullptr) showNext();
  return SnackBarHandle(state);
}

void ScaffoldMessenger::hideCurrentSnackBar() {
  if (current_ != nullptr) closeState(current_, SnackBarClosedReason::Hide);
}

void ScaffoldMessenger::removeCurrentSnackBar() {
  if (current_ != nullptr) closeState(current_, SnackBarClosedReason::Remove);
}

void ScaffoldMessenger::clearSnackBars() {
  // The queue is emptied before the current bar is removed, because closing that one starts the
  // next bar waiting.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& s : waiting) {
    s->done = true;
    // The content is a hidden child of the overlay and would otherwise stay there as long as the
    // overlay lives.
    if (s->bar.content != nullptr) s->bar.content->deleteLater();
    s->closed.set_value(SnackBarClosedReason::Remove);
  }
  removeCurrentSnackBar();
}

QWidget* ScaffoldMessenger::currentWidget() const {
  return current_ != nullptr && overlay_ != nullptr ? overlay_.data() : nullptr;
}

int ScaffoldMessenger::waitingCount() const { return static_cast<int>(waiting_.size()); }

SnackBarColors snackBarColors(const AppTheme& theme) {
  const AppColors& c = theme.colors;
  return SnackBarColors{c.surfaceHigh, c.textPrimary, c.accentPalette.accent, c.textSecondary};
}

// By value: the caller may pass current_ itself, which this clears.
void ScaffoldMessenger::closeState(std::shared_ptr<SnackBarHandle::State> state, SnackBarClosedReason reason) {
  if (state->done) return;
  state->done = true;
  if (state == current_) {
    // Cancelled here so that this bar's timer cannot run on into the next bar's time.
    if (timer_) {
      clock_->cancel(*timer_);
      timer_.reset();
    }
    // Cleared before the next bar is asked for, since showNext returns at once while a bar is
    // current.
    current_ = nullptr;
    if (overlay_ != nullptr) overlay_->hide();
    state->closed.set_value(reason);
    showNext();
    return;
  }
  // A bar that is not current is still waiting, closed through its handle; the one on screen and
  // its timer stay untouched.
  const auto it = std::find(waiting_.begin(), waiting_.end(), state);
  if (it != waiting_.end()) waiting_.erase(it);
  if (state->bar.content != nullptr) state->bar.content->deleteLater();
  state->closed.set_value(reason);
}

void ScaffoldMessenger::showNext() {
  if (current_ != nullptr || waiting_.empty() || overlay_ == nullptr) return;
  current_ = waiting_.front();
  waiting_.pop_front();
  // A copy of its own keeps the state alive to the end of this method, even if onShown closes the
  // bar and current_ moves on.
  auto state = current_;
  colors_ = snackBarColors(themeOf(host_));
  if (state->bar.background) colors_.background = *state->bar.background;
  overlay_->setBar(state->bar, colors_);
  state->bar.content = nullptr;  // now the overlay's
  places_->clear();
  if (QPushButton* action = overlay_->action()) {
    places_->add(QStringLiteral("action ") + state->bar.actionLabel, action);
    // Held weakly, so a button that still waits for its deletion does not keep a closed bar's
    // state.
    std::weak_ptr<SnackBarHandle::State> weak = state;
    QObject::connect(action, &QPushButton::clicked, action, [this, weak]() {
      auto s = weak.lock();
      if (s == nullptr || s->done) return;
      auto onAction = s->bar.onAction;
      // The bar closes before its action runs, so an action that shows another bar finds this one
      // gone; with an empty queue the new bar comes up at once.
      closeState(s, SnackBarClosedReason::Action);
      if (onAction) onAction();
    });
  }
  if (QToolButton* close = overlay_->closeButton()) {
    std::weak_ptr<SnackBarHandle::State> weak = state;
    QObject::connect(close, &QToolButton::clicked, close, [this, weak]() {
      if (auto s = weak.lock()) closeState(s, SnackBarClosedReason::Dismiss);
    });
  }
  state->shown = true;
  // Placed before it is shown, so the bar does not appear first at the previous bar's geometry.
  place();
  overlay_->show();
  overlay_->raise();
  std::weak_ptr<SnackBarHandle::State> weak = state;
  std::weak_ptr<bool> alive = alive_;
  if (!state->bar.persist) {
    timer_ = clock_->schedule(state->bar.duration, [this, weak, alive]() {
      auto s = weak.lock();
      if (alive.expired() || s == nullptr) return;
      // This timer has already fired, so it is forgotten first and closeState does not cancel it.
      timer_.reset();
      closeState(s, SnackBarClosedReason::Timeout);
    });
  }
  // Last, because the callback may close this bar or queue another, and by now the timer is set
  // and can be cancelled.
  if (state->bar.onShown) state->bar.onShown();
}

void ScaffoldMessenger::place() {
  if (host_ == nullptr || overlay_ == nullptr) return;
  // A host 400 wide gives 400 - 32 = 368 at x 16; one 1000 wide is capped at 640 at x 180; one 20
  // wide gives -12, which the next line raises to 0.
  const int width = std::min(host_->width() - 2 * snack_bar_detail::kMargin, snack_bar_detail::kMaxWidth);
  const int w = std::max(width, 0);
  // A wrapped text grows taller as the bar gets narrower, so the height must be asked for this
  // width; the size hint serves layouts without that link.
  const int h = overlay_->layout()->hasHeightForWidth() ? overlay_->layout()->totalHeightForWidth(w)
                                                        : overlay_->sizeHint().height();
  overlay_->setGeometry((host_->width() - w) / 2, host_->height() - snack_bar_detail::kMargin - h, w, h);
}

void SnackBarHandle::close(SnackBarClosedReason reason) const {
  if (state_ == nullptr || state_->done || state_->messengerAlive.expired()) return;
  state_->messenger->closeState(state_, reason);
}

bool SnackBarHandle::isShown() const { return state_ != nullptr && state_->shown && !state_->done; }

bool SnackBarHandle::isClosed() const { return state_ == nullptr || state_->done; }

bridge::Future<SnackBarClosedReason> SnackBarHandle::closed() const {
  // An empty handle answers with a future already settled, so whoever waits on it does not wait
  // forever.
  if (state_ == nullptr) {
    bridge::Promise<SnackBarClosedReason> done;
    done.set_value(SnackBarClosedReason::Remove);
    return done.future();
  }
  return state_->closed.future();
}

ScaffoldMessengerKey& appScaffoldMessengerKey() {
  // Built on the first call and kept until the program ends, so hosts may ask for it before any
  // messenger exists.
  static ScaffoldMessengerKey key;
  return key;
}

}  // namespace vexo::app::shell
