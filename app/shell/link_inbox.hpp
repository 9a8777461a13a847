#pragma once
// The UI side of "vexo/links": deep links from the desktop program wait in
// the process's PendingLinks until the first real route has been drawn, then
// each opens the import screen ("/import" with an ImportLinkRequest). A link
// is only text for that screen: nothing here fetches, connects or logs it.

#include <functional>
#include <memory>
#include <vector>

#include <QString>

#include "uikit/messenger.hpp"
#include "uikit/method_channel.hpp"

namespace vexo::app::shell {

class Router;

inline constexpr const char* kLinksChannel = "vexo/links";

// The links that arrived before the UI could act, in arrival order.
class PendingLinks {
 public:
  using Handler = std::function<void(const QString& link)>;
  // The process's queue, created on first use.
  static PendingLinks& instance();

  // To the handler at once when one is set, else queued.
  void add(const QString& link);
  // Sets the handler and hands it everything queued, oldest first.
  void setHandler(Handler handler);
  const std::vector<QString>& pending() const { return pending_; }
  bool hasHandler() const { return static_cast<bool>(handler_); }

 private:
  std::vector<QString> pending_;
  Handler handler_;
};

// The trimmed link a "link" call or a "takePending" item carries; none for
// anything but non-blank text.
std::optional<QString> linkFromValue(const uikit::Value& value);

// The channel handler's work on one call: a "link" with a usable text is
// delivered; everything else is ignored. The handler answers every call
// with an empty success.
void handleLinksCall(const uikit::MethodCall& call, const std::function<void(const QString&)>& deliver);

class LinkInbox {
 public:
  using Deliver = std::function<void(const QString& link)>;
  LinkInbox(uikit::BinaryMessenger& messenger, Deliver deliver);

  // Installs the handler, then asks "takePending" once; the answer's links
  // follow whatever "link" delivered meanwhile.
  void start();

 private:
  uikit::MethodChannel channel_;
  std::shared_ptr<Deliver> deliver_;
};

// The root application's router, for routeLinkToImport; none before the
// root application starts.
void setGlobalRouter(Router* router);
Router* globalRouter();

// Pushes "/import" with the link as its request; nothing without a router.
void routeLinkToImport(const QString& link);

// The root application's start of link routing: stores the router, starts
// an inbox on the messenger (when there is one) that feeds `queue`, and
// hands the queue to routeLinkToImport after one frame of the first route
// that is not "/splash". The router must outlive the process's links.
void startLinkRouting(Router& router, uikit::BinaryMessenger* messenger, PendingLinks& queue);

}  // namespace vexo::app::shell
