#pragma once
// Our router: every location the UI can show, matched against a route table
// (first match wins, ":name" segments become parameters, child routes sit
// below their parent), redirects (at most five in a chain), and a navigator
// that holds the pages of the current location, the pages pushed on top of
// it and the dialogs shown above them.
//
//   go(location)   replaces the whole page stack with the location's pages;
//   push(location) stacks the location's page on top and settles its future
//                  with the value the page is popped with;
//   showDialog     stacks a dialog entry (no nested event loop: the caller
//                  awaits the future);
//   pop(result)    removes the top entry.
//
// The navigator's view is `view()`: the root application places it and the
// router lays its entries over each other inside it.
//
// The snack-bar messenger (`appScaffoldMessengerKey`) and the call after the
// next frame (`afterNextFrame`) live beside it; this header is their one
// include for the shell.

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/snack_bar.hpp"

class QPropertyAnimation;

namespace vexo::app::shell {

// How a page enters and leaves the screen.
enum class PageKind {
  NoTransition,      // at once, both ways
  Standard,          // the platform's page transition (a slide)
  FullScreenDialog,  // a standard page that rises as a full-screen dialog
};

// The inputs a route builds its page from.
struct RouteState {
  QString location;         // the whole location, query included ("/zavira/abc?sub=s1")
  QString path;             // its path alone ("/zavira/abc")
  QString matchedLocation;  // the part this route matched ("/" for the parent of "/logs")
  QString fullPath;         // the route's template, parents included ("/zavira/:id")
  std::map<QString, QString> pathParameters;
  std::map<QString, QString> queryParameters;
  std::any extra;
  QString error;  // set on the error page only

  std::optional<QString> pathParameter(const QString& name) const;
  std::optional<QString> queryParameter(const QString& name) const;
};

// A route's redirect: the location to go to instead, or none to let the
// location stand.
using RouteRedirect = std::function<std::optional<QString>(const RouteState&)>;

// A built page: its widget and how it enters. `builder` routes give their
// content only; the router wraps it in a standard page.
struct Page {
  PageKind kind = PageKind::Standard;
  QWidget* widget = nullptr;  // the router takes ownership
};

struct RouteDef {
  QString path;  // template; relative for child routes
  RouteRedirect redirect{};
  std::function<Page(const RouteState&)> pageBuilder{};  // decides the transition
  std::function<QWidget*(const RouteState&)> builder;    // content in a standard page
  std::vector<RouteDef> routes{};                        // children
};

// One matched route of a location: top-level first, the child last.
struct RouteMatch {
  const RouteDef* route = nullptr;
  RouteState state;
};

// The result of matching a location, redirects followed.
struct MatchResult {
  std::vector<RouteMatch> matches;  // empty when `error` is set
  QString location;                 // the location that was finally matched
  QString error;
  int redirects = 0;
};

struct RouterConfig {
  std::vector<RouteDef> routes;
  QString initialLocation = QStringLiteral("/");
  int redirectLimit = 5;
  // The error page of a location that matches nothing or whose redirects
  // fail; a plain page naming the location when none is given.
  std::function<QWidget*(const RouteState&)> errorBuilder;
};

class Router {
 public:
  // The slide of a standard page.
  static constexpr int kTransitionMs = 300;

  explicit Router(RouterConfig config);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Matching alone, without navigating: the table, the parameters and the
  // redirects, as go() would see them.
  MatchResult match(const QString& location, const std::any& extra = {}) const;

  void go(const QString& location, std::any extra = {});
  bridge::Future<std::any> push(const QString& location, std::any extra = {});

  struct DialogOptions {
    bool barrierDismissible = true;  // a click outside closes it
    // A menu's place in the navigator view: the content's top left at the
    // anchor's top left, moved back inside the view when it would stick
    // out, over no shade. None: centred over the shade.
    std::optional<QRect> anchor{};
    // What a centred dialog keeps free of the view at its left and right
    // (24 px above and below).
    int sideInset = 40;
  };
  // Where an anchored entry of `size` goes in a view of `view` (8 px kept
  // free at each edge where it fits).
  static QPoint anchoredPlace(const QRect& anchor, const QSize& size, const QSize& view);
  // Stacks `content` (the router takes ownership) as a dialog entry above
  // every page; the future settles when it is popped.
  bridge::Future<std::any> showDialog(QWidget* content, DialogOptions options);
  bridge::Future<std::any> showDialog(QWidget* content) { return showDialog(content, DialogOptions{}); }

  // True when a page or a dialog is stacked above the first page.
  bool canPop() const;
  // Removes the top entry; its future (if pushed) settles with `result`.
  void pop(std::any result = {});
  // Back from a page that may have been opened directly: pops when there is
  // something below, else goes to `fallback`.
  void popOrGo(const QString& fallback, std::any result = {});
  // The top page (not a dialog) swapped for the location's page, without a
  // slide; whoever awaited the old page's push hears nothing until the new
  // one is popped. With no page to swap (nothing pushed) it goes there.
  void replace(const QString& location, std::any extra = {});

  // The location the top page shows ("" before the first navigation).
  QString currentLocation() const;
  // The matches of every page on the stack, bottom first (dialogs are not
  // routes and do not appear).
  std::vector<RouteMatch> currentMatches() const;
  // The state of the top page; nullptr before the first navigation.
  const RouteState* currentState() const;

  // The navigator's view; built on first use, owned by whoever parents it.
  QWidget* view();
  // The router whose view `widget` is; none once that router is gone (the
  // view may outlive it inside its parent). Lets a holder of the view's
  // QPointer tell whether the router behind it still stands.
  static Router* ofView(const QWidget* widget);

  // What the entries are, for the hosts that stay away while something is
  // stacked, and for tests.
  struct EntryInfo {
    QString location;  // empty for a dialog
    PageKind kind = PageKind::Standard;
    bool dialog = false;
    QWidget* widget = nullptr;  // the page or the dialog's content
  };
  std::vector<EntryInfo> entries() const;
  // The slide of the top page, while it runs.
  bool transitionRunning() const;

  // Called after every change of the page stack (the route information);
  // removed by the id addListener gave.
  int addListener(std::function<void()> listener);
  void removeListener(int id);

 private:
  struct Entry;
  class View;

  void replaceStack(const MatchResult& result, std::any extra);
  std::unique_ptr<Entry> buildEntry(const RouteMatch& match, bool pushed);
  std::unique_ptr<Entry> buildErrorEntry(const MatchResult& result);
  void show(Entry& entry, bool animate);
  void relayout();
  void finishTransition();
  void leave(QWidget* widget, PageKind kind);

  RouterConfig config_;
  std::vector<std::unique_ptr<Entry>> stack_;
  QPointer<QWidget> view_;
  QPointer<QPropertyAnimation> animation_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 1;
  void notify();
};

// Whether the router is on a page the app's notices and offers may cover:
// at least one page is stacked and none of them is "/splash".
bool routerOnAPage(const Router& router);
// The opposite: no route yet, or "/splash" among the current matches.
inline bool nowhereOrSplash(const Router& router) { return !routerOnAPage(router); }
// The navigator an app-wide offer may show its dialog on: none while a
// page or dialog is stacked above the current page.
inline Router* freeNavigator(Router& router) { return router.canPop() ? nullptr : &router; }

}  // namespace vexo::app::shell
