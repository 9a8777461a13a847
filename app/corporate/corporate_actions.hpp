#pragma once
// What the corporate screens run on user input: trust the fingerprint a
// gateway presented, delete a connection, copy a connection's route list.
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

// The corporate section's delete (after its confirmation): leaves the
// connection's pages "/corporate/<id>…" for "/tunnels" first, then deletes.
// A failure is logged "[CorporateSection] deleting <id> failed: " and shown
// for 4 s, web addresses masked in both. True when it was deleted.
bridge::Future<bool> deleteCorporateConnection(QWidget* section, CorporateController& controller, std::string id,
                                               shell::LogSink log = shell::defaultLogSink());

// The subnet list card's copy control: the entries, one a line, on the
// clipboard, and "List copied to clipboard" for 2 s.
void copyRouteList(QWidget* card, const QStringList& entries);

}  // namespace vexo::app::corporate
