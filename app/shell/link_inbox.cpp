/*
 * Carries deep links from the platform channel to the import screen, holding them back until the
 * UI can take them. A LinkInbox turns channel calls and the "takePending" answer into trimmed
 * texts and passes them to its callback, which startLinkRouting() points at a PendingLinks queue.
 * The queue stores them until it gets a handler, which startLinkRouting() sets a frame after a
 * route other than the splash appears. From then on each link goes straight to
 * routeLinkToImport(), which uses the process-wide router pointer.
 */
#include "app/shell/link_inbox.hpp"

#include "app/shell/after_frame.hpp"
#include "app/shell/route_table.hpp"
#include "app/shell/router.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

PendingLinks& PendingLinks::instance() {
  static PendingLinks queue;
  return queue;
}

void PendingLinks::add(const QString& link) {
  if (!handler_) {
    pending_.push_back(link);
    return;
  }
  handler_(link);
}

void PendingLinks::setHandler(Handler handler) {
  handler_ = std::move(handler);
  std::vector<QString> waiting;
  // The queue is emptied before delivery, and the handler is already set, so a link added from
  // inside the handler is delivered directly and does not alter the list being walked.
  waiting.swap(pending_);
  for (const QString& link : waiting) handler_(link);
}

std::optional<QString> linkFromValue(const uikit::Value& value) {
  const auto* text = value.get_if<std::string>();
  if (!text) return std::nullopt;
  const QString trimmed = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

void handleLinksCall(const uikit::MethodCall& call, const std::function<void(const QString&)>& deliver) {
  if (call.method != "link") return;
  if (auto link = linkFromValue(call.arguments)) deliver(*link);
}

// The callback is shared so that the lambdas in start() hold it themselves and need no pointer to
// this inbox.
LinkInbox::LinkInbox(uikit::BinaryMessenger& messenger, Deliver deliver)
    : channel_(messenger, kLinksChannel), deliver_(std::make_shared<Deliver>(std::move(deliver))) {}

void LinkInbox::start() {
  std::shared_ptr<Deliver> deliver = deliver_;
  // Installed before "takePending" is asked, so a link sent while the answer is on its way has a
  // receiver.
  channel_.set_method_call_handler([deliver](const uikit::MethodCall& call, uikit::MethodResult result) {
    handleLinksCall(call, *deliver);
    result.success();
  });
  uikit::MethodResultCallbacks callbacks;
  callbacks.on_success = [deliver](uikit::Value answer) {
    // A null answer is an empty list; other items than texts are skipped.
    const auto* items = answer.get_if<uikit::ValueList>();
    if (!items) return;
    for (const uikit::Value& item : *items)
      if (auto link = linkFromValue(item)) (*deliver)(*link);
  };
  callbacks.on_error = [](std::string code, std::string, uikit::Value) {
    // The code only: the message could quote a link.
    uiLog(QStringLiteral("vexo/links takePending failed: ") + QString::fromStdString(code));
  };
  // A desktop program without the channel: links never arrive; nothing to say.
  callbacks.on_not_implemented = [] {};
  callbacks.on_no_handler = [] {};
  channel_.invoke_method("takePending", uikit::Value(), std::move(callbacks));
}

namespace link_inbox_detail {
// Returns a reference to the one static pointer, so the setter and the getter share it.
Router*& routerSlot() {
  static Router* router = nullptr;
  return router;
}

// A splash anywhere in the matches counts as not ready, even with another page above it.
bool showsRealRoute(const Router& router) {
  const std::vector<RouteMatch> matches = router.currentMatches();
  if (matches.empty()) return false;
  for (const RouteMatch& match : matches)
    if (match.state.path == QLatin1String("/splash")) return false;
  return true;
}
}  // namespace link_inbox_detail

void setGlobalRouter(Router* router) { link_inbox_detail::routerSlot() = router; }
Router* globalRouter() { return link_inbox_detail::routerSlot(); }

void routeLinkToImport(const QString& link) {
  Router* router = globalRouter();
  if (!router) return;
  // The import screen decides what to do with it once the user taps.
  (void)router->push(QStringLiteral("/import"), ImportLinkRequest{link});
}

void startLinkRouting(Router& router, uikit::BinaryMessenger* messenger, PendingLinks& queue) {
  setGlobalRouter(&router);
  if (messenger) {
    // Lives as long as the process, like the root application.
    auto* inbox = new LinkInbox(*messenger, [&queue](const QString& link) { queue.add(link); });
    inbox->start();
  }
  auto fired = std::make_shared<bool>(false);
  // The id is known only after addListener() returns, so the listener reads it through shared
  // storage.
  auto id = std::make_shared<int>(0);
  Router* watched = &router;
  auto listener = [watched, fired, id, &queue] {
    // `fired` lets the hand-over be scheduled just once, however often the router notifies.
    if (*fired || !link_inbox_detail::showsRealRoute(*watched)) return;
    *fired = true;
    watched->removeListener(*id);
    afterNextFrame([&queue] { queue.setHandler(&routeLinkToImport); });
  };
  *id = router.addListener(listener);
  // Checks the current route right away, as a router already past the splash might not notify
  // again.
  listener();
}

}  // namespace vexo::app::shell
