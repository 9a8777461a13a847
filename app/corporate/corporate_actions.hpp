#pragma once
// What the corporate screens run on user input: switch a connection on,
// trust the fingerprint a gateway presented, copy a connection's route list.
// Each applies its result only while the widget that started it is shown.

#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::corporate {

class CorporateController;
class CorpSignInPresenter;

// A switch-on the user asked for (the list row's switch, the detail page's
// power control): while another VPN owns the default route, the "Another VPN
// is on" question in its corporate wording first, over the probe the scope
// provides (else the platform's); only "Connect anyway" goes on, and only
// while `from` is still shown.
bridge::Future<void> switchOnAfterOtherVpnCheck(QWidget* from, CorporateController& controller, std::string id,
                                                std::shared_ptr<CorpSignInPresenter> presenter);

// The detail screen's trust control for the fingerprint the gateway
// presented: asks through `presenter`; yes stores it. A first trusted
// fingerprint then switches the connection on through the same presenter;
// a replacement only stores it, and the user switches on again once the
// change is confirmed. A
// failed save is logged "[CorporateDetailScreen] saving the fingerprint of
// <id> failed: " with web addresses masked.
bridge::Future<void> trustPresentedFingerprint(QWidget* screen, CorporateController& controller, std::string id,
                                               std::string fingerprint, std::shared_ptr<CorpSignInPresenter> presenter,
                                               shell::LogSink log = shell::defaultLogSink());

// The subnet list card's copy control: the entries, one a line, on the
// clipboard, and "List copied to clipboard" for 2 s.
void copyRouteList(QWidget* card, const QStringList& entries);

}  // namespace vexo::app::corporate
