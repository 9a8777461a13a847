/*
 * Turns a location string into a stack of widgets inside one view and keeps that stack's layout,
 * slides and futures in step. match() parses the text, walks the route tree and follows redirects;
 * buildEntry() or buildErrorEntry() then wraps the outcome in an Entry. Each navigation call first
 * ends a running slide, then edits stack_, lets relayout() decide what is visible, and calls
 * notify() last. Dialogs share the stack with pages, their widget being a Barrier that owns the
 * content. Widgets are held through QPointer, because Qt's parent tree may delete them first.
 */
#include "app/shell/router.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <utility>

namespace vexo::app::shell {

std::optional<QString> RouteState::pathParameter(const QString& name) const {
  const auto it = pathParameters.find(name);
  if (it == pathParameters.end()) return std::nullopt;
  return it->second;
}

// An absent key gives nullopt while a key without a value gives an empty string, so "?sub=" and no
// "sub" at all can be told apart.
std::optional<QString> RouteState::queryParameter(const QString& name) const {
  const auto it = queryParameters.find(name);
  if (it == queryParameters.end()) return std::nullopt;
  return it->second;
}

namespace router_detail {

// Decoded segments serve the matching and the parameters, encoded ones serve rebuilding a path.
// The two lists run in parallel, index for index.
struct Location {
  QString text;          // path and query as matched
  QString path;          // "/" joined segments
  QStringList segments;  // decoded
  QStringList encoded;   // as in `path`
  std::map<QString, QString> query;
};

// Normalises as it parses: only path and query survive, and empty path parts are dropped, so
// "/logs/" and "/logs" give the same text. match() relies on this when it compares locations to
// spot a redirect to itself or a loop.
Location parseLocation(const QString& raw) {
  Location out;
  const QUrl url(raw, QUrl::TolerantMode);
  // Split the encoded path so that an escaped "/" stays inside its segment.
  const QString encoded = url.path(QUrl::FullyEncoded);
  out.encoded = encoded.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Decoding after the split turns "/import/a%2Fb" into the two segments "import" and "a/b";
  // decoding first would give three.
  for (const QString& part : out.encoded) out.segments.push_back(QUrl::fromPercentEncoding(part.toUtf8()));
  out.path = QStringLiteral("/") + out.encoded.join(QLatin1Char('/'));
  const QUrlQuery query(url);
  for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
    // The first of repeated keys counts.
    out.query.emplace(key, value);
  }
  out.text = out.path;
  const QString q = url.query(QUrl::FullyEncoded);
  if (!q.isEmpty()) out.text += QLatin1Char('?') + q;
  return out;
}

// A location as a person reads it (escapes undone), for the error texts.
QString readable(const QString& location) { return QUrl::fromPercentEncoding(location.toUtf8()); }

QString readableChain(const std::vector<QString>& chain) {
  QStringList parts;
  for (const QString& c : chain) parts.push_back(readable(c));
  return parts.join(QStringLiteral(" => "));
}

QStringList templateSegments(const QString& path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// Builds the full template: "/" with "logs" gives "/logs", "/zavira" with ":id" gives
// "/zavira/:id". A child template that starts with "/" is taken as it stands.
QString joinTemplate(const QString& parent, const QString& child) {
  if (child.startsWith(QLatin1Char('/'))) return child;
  if (parent.isEmpty() || parent == QStringLiteral("/")) return QStringLiteral("/") + child;
  return parent + QLatin1Char('/') + child;
}

// Works on the encoded segments, so the result can be parsed again as a location. A count of 0
// gives "/", which is what a parent route "/" reports as its matched part.
QString prefixPath(const QStringList& encoded, qsizetype count) {
  return QStringLiteral("/") + encoded.mid(0, count).join(QLatin1Char('/'));
}

// Matches `route` at segment `pos`; appends the chain (this route, then the
// child that matched) to `out` only when the whole path is used up.
bool matchRoute(const RouteDef& route, const Location& loc, qsizetype pos, const QString& parentTemplate,
                std::map<QString, QString> params, const std::any& extra, std::vector<RouteMatch>& out) {
  // The template "/" has no segments, so it matches at any position and uses nothing up. That is
  // how "/" can be the parent of "/logs": it matches with next at 0 and leaves "logs" to its
  // children.
  const QStringList pattern = templateSegments(route.path);
  if (pos + pattern.size() > loc.segments.size()) return false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QString& p = pattern[i];
    const QString& s = loc.segments[pos + i];
    if (p.startsWith(QLatin1Char(':'))) {
      if (s.isEmpty()) return false;
      // params is this call's own copy, so names bound in a branch that fails later do not leak
      // into the sibling tried next. A child that reuses its parent's parameter name overwrites
      // the value for itself and its children.
      params[p.mid(1)] = s;
    } else if (p != s) {
      return false;
    }
  }
  const qsizetype next = pos + pattern.size();
  RouteMatch match;
  match.route = &route;
  match.state.location = loc.text;
  match.state.path = loc.path;
  match.state.matchedLocation = prefixPath(loc.encoded, next);
  match.state.fullPath = joinTemplate(parentTemplate, route.path);
  match.state.pathParameters = params;
  match.state.queryParameters = loc.query;
  match.state.extra = extra;
  // With the path used up the chain ends here and the children are not tried, so a child with an
  // empty template would not be reached.
  if (next == loc.segments.size()) {
    out.push_back(std::move(match));
    return true;
  }
  // Children are tried in table order and the first whose subtree uses up the rest wins, so a
  // fixed name has to stand before a ":name" sibling that would also take it.
  for (const RouteDef& child : route.routes) {
    std::vector<RouteMatch> below;
    if (matchRoute(child, loc, next, match.state.fullPath, params, extra, below)) {
      out.push_back(std::move(match));
      for (auto& m : below) out.push_back(std::move(m));
      return true;
    }
  }
  // A route that matched just the front of the path counts as no match, and since nothing was
  // added to out the caller can go on with the next route.
  return false;
}

// The plain page of a location that cannot be shown.
QWidget* defaultErrorPage(const RouteState& state) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("routerErrorPage"));
  auto* column = new QVBoxLayout(page);
  auto* title = new QLabel(QStringLiteral("Page Not Found"));
  title->setTextFormat(Qt::PlainText);
  auto* detail = new QLabel;
  detail->setObjectName(QStringLiteral("routerErrorDetail"));
  detail->setTextFormat(Qt::PlainText);  // the location came from outside
  detail->setWordWrap(true);
  detail->setText(state.error);
  column->addStretch(1);
  column->addWidget(title, 0, Qt::AlignHCenter);
  column->addWidget(detail, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return page;
}

// The shade under a dialog; a click on it closes a dismissible dialog.
class Barrier final : public QWidget {
 public:
  // Reparenting makes the barrier the owner of the content, so deleting the barrier deletes the
  // dialog with it. A negative inset counts as 0.
  Barrier(QWidget* content, bool dismissible, std::function<void()> dismiss, std::optional<QRect> anchor = {},
          int sideInset = 40)
      : content_(content),
        dismissible_(dismissible),
        dismiss_(std::move(dismiss)),
        anchor_(anchor),
        sideInset_(std::max(sideInset, 0)) {
    setObjectName(QStringLiteral("dialogBarrier"));
    // The keyboard comes into the dialog (Escape reaches the barrier from
    // any control in it that leaves the key alone).
    setFocusPolicy(Qt::StrongFocus);
    content->setParent(this);
  }

  QWidget* content() const { return content_; }

  // Sizes the content from its hint and places it, at the anchor or centred. It has to run again
  // whenever the barrier's size or the content's hint changes.
  void place() {
    if (content_ == nullptr) return;
    const QSize hint = content_->sizeHint().expandedTo(content_->minimumSize());
    // Narrower than its hint, a dialog whose text wraps takes the height of
    // its wrapped lines.
    const auto heightAt = [this, &hint](int w) {
      if (!content_->hasHeightForWidth()) return hint.height();
      return std::max(hint.height(), content_->heightForWidth(w));
    };
    if (anchor_) {
      const int w = std::min(hint.width(), width());
      const QSize fitted(w, std::min(heightAt(w), height()));
      content_->setGeometry(QRect(Router::anchoredPlace(*anchor_, fitted, size()), fitted));
      return;
    }
    // Centred, the width gives way to the insets: a 400 px hint in a 300 px view with an inset of
    // 40 becomes 220 px. The outer max keeps a tiny view from giving a negative size.
    const int w = std::min(hint.width(), std::max(width() - 2 * sideInset_, 0));
    const QSize size(w, std::min(heightAt(w), std::max(height() - 48, 0)));
    content_->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (anchor_) return;  // a menu leaves the page visible
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 0x8A));
  }
  void resizeEvent(QResizeEvent*) override { place(); }
  // The content's hint changed (its style and fonts arrive at the first show).
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) place();
    return QWidget::event(event);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // A press that the content leaves unhandled travels up to its parent, this barrier. Without
    // the position check, a click on a blank spot of the dialog would close it.
    if (content_ != nullptr && content_->geometry().contains(event->position().toPoint())) return;
    if (dismissible_ && dismiss_) dismiss_();
  }
  // Escape is the desktop's way back: it closes what a click beside closes.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && dismissible_ && dismiss_) {
      event->accept();
      dismiss_();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  QPointer<QWidget> content_;
  bool dismissible_;
  std::function<void()> dismiss_;
  std::optional<QRect> anchor_;
  int sideInset_;
};

}  // namespace router_detail

// One item of the stack, a page or a dialog. route points into config_.routes, so that table must
// stay unchanged while the router lives; it is null for dialogs and error pages. completer is set
// for entries whose caller holds a future.
struct Router::Entry {
  bool dialog = false;
  bool pushed = false;
  PageKind kind = PageKind::NoTransition;
  const RouteDef* route = nullptr;
  RouteState state;
  // Where the router stands while this page is on top: the whole location
  // for the last page of a chain or a pushed one, the matched part for a
  // parent (popping "/logs" lands on "/").
  QString location;
  QPointer<QWidget> widget;
  std::optional<bridge::Promise<std::any>> completer;
};

class Router::View final : public QWidget {
 public:
  explicit View(Router* router) : router_(router) { setObjectName(QStringLiteral("routerView")); }
  Router* router_;

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The router clears router_ when it goes, so a view that outlives it inside its parent can
    // still be resized.
    if (router_ != nullptr) router_->relayout();
  }
};

Router::Router(RouterConfig config) : config_(std::move(config)) {
  // Page builders of the first location run inside this constructor, before the caller's own
  // pointer to the router is set. An empty initial location leaves the stack empty until the first
  // go() or push().
  if (!config_.initialLocation.isEmpty()) go(config_.initialLocation);
}

Router::~Router() {
  if (animation_ != nullptr) animation_->stop();
  // Callers still awaiting a page or dialog get an empty result rather than waiting on a promise
  // that is gone.
  for (auto& e : stack_) {
    if (e->completer) e->completer->set_value(std::any{});
  }
  auto entries = std::move(stack_);
  if (view_ != nullptr) {
    auto* view = static_cast<View*>(view_.data());
    view->router_ = nullptr;
    // A view nobody placed still belongs to the router, and deleting it takes the pages along as
    // its children. A placed view stays with its parent, so just the entries' widgets are deleted.
    if (view->parent() == nullptr) {
      delete view;
      return;
    }
  }
  for (auto& e : entries) delete e->widget.data();
}

// Matches and follows redirects until a location stands, fails to match, loops or exceeds the
// limit. On an error the matches stay empty and location names the one that failed. The same extra
// is handed to every step.
MatchResult Router::match(const QString& location, const std::any& extra) const {
  MatchResult result;
  QString current = location;
  std::vector<QString> chain;
  std::set<QString> seen;
  for (;;) {
    const router_detail::Location loc = router_detail::parseLocation(current);
    result.location = loc.text;
    chain.push_back(loc.text);
    seen.insert(loc.text);
    std::vector<RouteMatch> matches;
    for (const RouteDef& route : config_.routes) {
      if (router_detail::matchRoute(route, loc, 0, QString(), {}, extra, matches)) break;
      matches.clear();
    }
    if (matches.empty()) {
      result.error = QStringLiteral("no routes for location: ") + router_detail::readable(loc.text);
      return result;
    }
    std::optional<QString> target;
    // Redirects are asked from the outermost route inward, and the first that names another
    // location wins. One that names the current location counts as staying, so the routes below it
    // are still asked.
    for (const RouteMatch& m : matches) {
      if (!m.route->redirect) continue;
      target = m.route->redirect(m.state);
      if (target.has_value()) {
        if (router_detail::parseLocation(*target).text == loc.text) target.reset();  // stays
        else break;
      }
    }
    if (!target.has_value()) {
      result.matches = std::move(matches);
      return result;
    }
    const QString next = router_detail::parseLocation(*target).text;
    chain.push_back(next);
    ++result.redirects;
    // The loop check comes before the limit, so "/a" to "/b" and back to "/a" is reported as a
    // loop with the chain "/a => /b => /a".
    if (seen.count(next) != 0) {
      result.error = QStringLiteral("redirect loop detected ") + router_detail::readableChain(chain);
      result.location = next;
      return result;
    }
    // The count already includes this redirect: with a limit of 5 the fifth is followed and the
    // sixth fails.
    if (result.redirects > config_.redirectLimit) {
      result.error = QStringLiteral("too many redirects ") + router_detail::readableChain(chain);
      result.location = next;
      return result;
    }
    chain.pop_back();  // re-added at the top of the loop
    current = next;
  }
}

std::unique_ptr<Router::Entry> Router::buildEntry(const RouteMatch& match, bool pushed) {
  auto entry = std::make_unique<Entry>();
  entry->pushed = pushed;
  entry->route = match.route;
  entry->state = match.state;
  entry->location = match.state.location;
  QWidget* widget = nullptr;
  // pageBuilder wins when a route has both builders, since it also chooses the transition.
  if (match.route->pageBuilder) {
    const Page page = match.route->pageBuilder(match.state);
    entry->kind = page.kind;
    widget = page.widget;
  } else {
    entry->kind = PageKind::Standard;
    if (match.route->builder) widget = match.route->builder(match.state);
  }
  if (widget == nullptr) widget = new QWidget;  // the empty box of a route that gives none
  widget->setAutoFillBackground(true);          // pages are opaque
  entry->widget = widget;
  return entry;
}

// The entry has no route, so replaceStack() cannot keep it: going to a bad location again builds a
// fresh error page.
std::unique_ptr<Router::Entry> Router::buildErrorEntry(const MatchResult& result) {
  auto entry = std::make_unique<Entry>();
  entry->kind = PageKind::NoTransition;
  entry->state.location = result.location;
  entry->location = result.location;
  entry->state.path = router_detail::parseLocation(result.location).path;
  entry->state.error = result.error;
  QWidget* widget = config_.errorBuilder ? config_.errorBuilder(entry->state) : nullptr;
  if (widget == nullptr) widget = router_detail::defaultErrorPage(entry->state);
  widget->setAutoFillBackground(true);
  entry->widget = widget;
  return entry;
}

void Router::go(const QString& location, std::any extra) { replaceStack(match(location, extra), std::move(extra)); }

// Swaps the whole stack but reuses the leading pages that are unchanged. Going from "/" to "/logs"
// keeps the "/" page and builds just the one for "/logs".
void Router::replaceStack(const MatchResult& result, std::any extra) {
  finishTransition();
  std::vector<std::unique_ptr<Entry>> next;
  if (result.error.isEmpty()) {
    for (size_t i = 0; i < result.matches.size(); ++i) {
      const RouteMatch& m = result.matches[i];
      // A page of the same route, place and query keeps its state.
      Entry* old = i < stack_.size() && stack_[i] != nullptr ? stack_[i].get() : nullptr;
      // An extra on either side forces a rebuild, as std::any values cannot be compared. Going
      // from "/zavira/a" to "/zavira/b" also rebuilds, because the matched part differs.
      const bool keep = old != nullptr && !old->dialog && !old->pushed && old->route == m.route &&
                        old->state.matchedLocation == m.state.matchedLocation &&
                        old->state.queryParameters == m.state.queryParameters && !old->state.extra.has_value() &&
                        !extra.has_value() && old->widget != nullptr;
      if (keep) {
        // Moving the entry out leaves a null slot in stack_, which the clean-up loop below takes
        // as "still in use".
        next.push_back(std::move(stack_[i]));
        next.back()->state.location = m.state.location;
        next.back()->state.path = m.state.path;
      } else {
        // The chain differs from here on.
        for (size_t j = i; j < result.matches.size(); ++j) next.push_back(buildEntry(result.matches[j], false));
        break;
      }
    }
    // Set for kept entries too, as a page that was last in the old chain may now be a parent, or
    // the other way round.
    for (size_t i = 0; i + 1 < next.size(); ++i) next[i]->location = next[i]->state.matchedLocation;
    next.back()->location = result.matches.back().state.location;
  } else {
    next.push_back(buildErrorEntry(result));
  }
  const bool hadPages = !stack_.empty();
  for (auto& old : stack_) {
    if (old == nullptr) continue;
    if (old->widget != nullptr) {
      old->widget->hide();
      old->widget->deleteLater();
    }
    // Pushed pages and dialogs that go() sweeps away settle with an empty result.
    if (old->completer) old->completer->set_value(std::any{});
  }
  // A freshly built widget is not yet a child of the view, a kept one is. This must be read before
  // show() reparents them, and it stops a page that merely stayed on top from sliding in again.
  const bool topIsNew = !next.empty() && next.back()->widget != nullptr && next.back()->widget->parent() != view_;
  stack_ = std::move(next);
  // Every page is first shown in place, bottom to top, to set the stacking order; the top one is
  // then shown again with its slide.
  for (auto& e : stack_) show(*e, false);
  if (hadPages && topIsNew && stack_.size() > 0) show(*stack_.back(), true);
  relayout();
  notify();
}

bridge::Future<std::any> Router::push(const QString& location, std::any extra) {
  finishTransition();
  const MatchResult result = match(location, extra);
  // Just the last match is used: pushing "/logs" stacks that page without another "/" below it.
  std::unique_ptr<Entry> entry = result.error.isEmpty() ? buildEntry(result.matches.back(), true)
                                                        : buildErrorEntry(result);
  entry->pushed = true;
  entry->completer.emplace();
  // The future is taken before notify(), since a listener may already pop the entry and destroy
  // it.
  auto future = entry->completer->future();
  stack_.push_back(std::move(entry));
  show(*stack_.back(), stack_.size() > 1);
  relayout();
  notify();
  return future;
}

bridge::Future<std::any> Router::showDialog(QWidget* content, DialogOptions options) {
  finishTransition();
  auto entry = std::make_unique<Entry>();
  entry->dialog = true;
  entry->kind = PageKind::NoTransition;
  entry->completer.emplace();
  Entry* raw = entry.get();
  auto* barrier = new router_detail::Barrier(
      content, options.barrierDismissible,
      [this, raw]() {
        // raw is compared and not dereferenced. The check keeps a late click or Escape from
        // popping something stacked above this dialog.
        if (!stack_.empty() && stack_.back().get() == raw) pop();
      },
      options.anchor, options.sideInset);
  entry->widget = barrier;
  auto future = entry->completer->future();
  stack_.push_back(std::move(entry));
  show(*stack_.back(), false);
  relayout();
  notify();
  // A dialog that gave none of its controls the focus while it opened still
  // takes the keyboard away from the page below.
  QPointer<QWidget> shown = barrier;
  QMetaObject::invokeMethod(
      barrier,
      [shown] {
        if (!shown) return;
        const QWidget* focused = shown->window()->focusWidget();
        if (focused == nullptr || !shown->isAncestorOf(focused)) shown->setFocus(Qt::OtherFocusReason);
      },
      Qt::QueuedConnection);
  return future;
}

// Each axis is clamped by itself. A 200 px wide menu anchored at 380 in a 400 px view moves to
// 192, keeping 8 px free; at 390 px wide the margins no longer fit and it may use 0 to 10.
QPoint Router::anchoredPlace(const QRect& anchor, const QSize& size, const QSize& view) {
  constexpr int kEdge = 8;
  const auto clampAxis = [](int want, int extent, int room) {
    const int low = extent + 2 * kEdge <= room ? kEdge : 0;
    // The max keeps the upper bound from falling below the lower one, which std::clamp forbids;
    // content larger than the view then starts at 0.
    const int high = std::max(low, room - extent - low);
    return std::clamp(want, low, high);
  };
  return {clampAxis(anchor.left(), size.width(), view.width()), clampAxis(anchor.top(), size.height(), view.height())};
}

// Parents of a matched chain count as well: after go("/logs") with "/" as its parent this is true
// although nothing was pushed.
bool Router::canPop() const { return stack_.size() > 1; }

void Router::popOrGo(const QString& fallback, std::any result) {
  if (canPop()) pop(std::move(result));
  else go(fallback);
}

void Router::pop(std::any result) {
  if (!canPop()) return;
  finishTransition();
  std::unique_ptr<Entry> top = std::move(stack_.back());
  stack_.pop_back();
  // Runs before leave(), because relayout() raises the remaining entries and would otherwise cover
  // the page that is sliding out.
  relayout();
  if (top->widget != nullptr) leave(top->widget, top->dialog ? PageKind::NoTransition : top->kind);
  // Settled after the stack changed, so an awaiting caller sees the page gone.
  if (top->completer) top->completer->set_value(std::move(result));
  notify();
}

void Router::replace(const QString& location, std::any extra) {
  // A dialog on top also ends up in go(), which closes it and replaces the pages below.
  if (!canPop() || stack_.back()->dialog) {
    go(location, std::move(extra));
    return;
  }
  finishTransition();
  const MatchResult result = match(location, extra);
  std::unique_ptr<Entry> entry = result.error.isEmpty() ? buildEntry(result.matches.back(), true)
                                                        : buildErrorEntry(result);
  std::unique_ptr<Entry> old = std::move(stack_.back());
  entry->pushed = old->pushed;
  // The promise moves to the new entry, so the future from the original push() stays valid. pushed
  // moves along too, so replacing a page of the matched chain does not turn it into a pushed one.
  entry->completer = std::move(old->completer);
  stack_.back() = std::move(entry);
  show(*stack_.back(), false);
  relayout();
  if (old->widget != nullptr) leave(old->widget, PageKind::NoTransition);
  notify();
}

QString Router::currentLocation() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (!(*it)->dialog) return (*it)->location;
  }
  return QString();
}

// The pointer leads into the entry and is valid until that page leaves the stack, so it should not
// be held across a navigation.
const RouteState* Router::currentState() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (!(*it)->dialog) return &(*it)->state;
  }
  return nullptr;
}

std::vector<RouteMatch> Router::currentMatches() const {
  std::vector<RouteMatch> out;
  for (const auto& e : stack_) {
    // An error page appears here with a null route, so check it before use.
    if (!e->dialog) out.push_back(RouteMatch{e->route, e->state});
  }
  return out;
}

std::vector<Router::EntryInfo> Router::entries() const {
  std::vector<EntryInfo> out;
  for (const auto& e : stack_) {
    QWidget* widget = e->widget;
    if (e->dialog && widget != nullptr) widget = static_cast<router_detail::Barrier*>(widget)->content();
    out.push_back(EntryInfo{e->dialog ? QString() : e->location, e->kind, e->dialog, widget});
  }
  return out;
}

bool Router::transitionRunning() const {
  return animation_ != nullptr && animation_->state() == QAbstractAnimation::Running;
}

QWidget* Router::view() {
  if (view_ == nullptr) {
    // view_ is set before the loop because show() calls view() again; the nested call then finds
    // it and returns.
    view_ = new View(this);
    for (auto& e : stack_) show(*e, false);
    relayout();
  }
  return view_;
}

Router* Router::ofView(const QWidget* widget) {
  const auto* view = dynamic_cast<const View*>(widget);
  return view != nullptr ? view->router_ : nullptr;
}

int Router::addListener(std::function<void()> listener) {
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Router::removeListener(int id) { listeners_.erase(id); }

void Router::notify() {
  // A listener may remove itself (or others) while it runs.
  std::vector<int> ids;
  // Running from a list of ids also means that a listener added during the round is first called
  // at the next change.
  for (const auto& [id, _] : listeners_) ids.push_back(id);
  for (int id : ids) {
    const auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    // The copy keeps the function alive if the listener removes itself while it runs.
    auto listener = it->second;
    listener();
  }
}

void Router::show(Entry& entry, bool animate) {
  QWidget* widget = entry.widget;
  if (widget == nullptr) return;
  QWidget* view = this->view();
  // setParent() hides a widget, so the show() below is needed even for one that was visible
  // before.
  if (widget->parent() != view) widget->setParent(view);
  widget->setGeometry(view->rect());
  widget->show();
  widget->raise();
  if (!animate || entry.kind == PageKind::NoTransition || entry.dialog) return;
  // As a child of the page the animation dies with it, and animation_ then clears itself.
  auto* animation = new QPropertyAnimation(widget, "pos", widget);
  animation->setDuration(kTransitionMs);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  const QPoint from = entry.kind == PageKind::FullScreenDialog ? QPoint(0, view->height()) : QPoint(view->width(), 0);
  animation->setStartValue(from);
  animation->setEndValue(QPoint(0, 0));
  // Puts the page at its start before anything is painted, so it does not flash at its final
  // place.
  widget->move(from);
  QObject::connect(animation, &QPropertyAnimation::finished, view, [this, animation]() {
    // A slide that is no longer the current one must not clear its successor. Once animation_ is
    // empty, relayout() hides the page that was just covered.
    if (animation_ == animation) {
      animation_ = nullptr;
      relayout();
    }
    animation->deleteLater();
  });
  animation_ = animation;
  animation->start();
}

// A popped page slides out the way it came, above the page it uncovers;
// one that came at once goes at once.
void Router::leave(QWidget* widget, PageKind kind) {
  if (kind == PageKind::NoTransition || view_ == nullptr || !view_->isVisible()) {
    widget->hide();
    // Deletion is deferred because pop() may be running inside an event handler of this very
    // widget, such as the barrier's mouse press.
    widget->deleteLater();
    return;
  }
  widget->show();
  widget->raise();
  // This slide is not kept in animation_: its page has already left the stack, so later navigation
  // neither waits for it nor cuts it short.
  auto* animation = new QPropertyAnimation(widget, "pos", widget);
  animation->setDuration(kTransitionMs);
  animation->setEasingCurve(QEasingCurve::InCubic);
  animation->setStartValue(widget->pos());
  animation->setEndValue(kind == PageKind::FullScreenDialog ? QPoint(0, view_->height()) : QPoint(view_->width(), 0));
  QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget]() { widget->deleteLater(); });
  animation->start();
}

void Router::finishTransition() {
  if (animation_ == nullptr) return;
  QPointer<QPropertyAnimation> running = animation_;
  // Cleared before the stop, so that from here on the router counts as not sliding.
  animation_ = nullptr;
  running->stop();
  // A slide cut short would leave its page part way across the view.
  if (auto* target = qobject_cast<QWidget*>(running->targetObject())) target->move(0, 0);
  running->deleteLater();
}

void Router::relayout() {
  if (view_ == nullptr) return;
  const QRect area = view_->rect();
  // The top page and what is stacked above it show; the pages under it
  // stay built (and keep their state) but hidden, except the one a slide
  // uncovers.
  qsizetype topPage = -1;
  // With a page, a second page and a dialog on the stack, topPage is 1: the first page is hidden,
  // the other two show. With no page at all it stays -1 and everything shows.
  for (qsizetype i = static_cast<qsizetype>(stack_.size()) - 1; i >= 0; --i) {
    if (!stack_[i]->dialog) {
      topPage = i;
      break;
    }
  }
  const bool sliding = transitionRunning();
  for (qsizetype i = 0; i < static_cast<qsizetype>(stack_.size()); ++i) {
    QWidget* w = stack_[i]->widget;
    if (w == nullptr) continue;
    if (!(sliding && i == topPage)) w->setGeometry(area);
    else w->resize(area.size());
    const bool visible = i >= topPage || (sliding && i == topPage - 1);
    w->setVisible(visible);
    // Needed besides the resize event, which does not come when the barrier's size stays the same.
    if (stack_[i]->dialog) static_cast<router_detail::Barrier*>(w)->place();
  }
  // Raising from the bottom up makes the widgets' stacking order follow the stack again.
  for (auto& e : stack_) {
    if (e->widget != nullptr && e->widget->isVisible()) e->widget->raise();
  }
}

// Every page is checked and not just the top one, so a page pushed above "/splash" still gives
// false. An error page counts as a page.
bool routerOnAPage(const Router& router) {
  const std::vector<RouteMatch> matches = router.currentMatches();
  if (matches.empty()) return false;
  return std::none_of(matches.begin(), matches.end(),
                      [](const RouteMatch& m) { return m.state.path == QLatin1String("/splash"); });
}

}  // namespace vexo::app::shell
