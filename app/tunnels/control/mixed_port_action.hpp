#pragma once
// The mixed-port row of the network settings: asks for the port, stores it
// through the AppStateModel and, when the main tunnel was connected or
// connecting, reconnects the same entry so the engine listens on the new
// port ("Mixed-port → {a} — reconnecting…"). A refused port shows
// "Couldn't save port: {a}" and changes nothing.
#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

class ActiveZaviraController;

// The port dialog: given the current port, answers the new one or none.
using MixedPortAsk = std::function<bridge::Future<std::optional<int>>(int current)>;

// What the row did.
enum class MixedPortOutcome { unchanged, stored, reconnected, failed };

bridge::Future<MixedPortOutcome> changeMixedPort(QPointer<QWidget> element, QPointer<shell::AppStateModel> model,
                                                 QPointer<ActiveZaviraController> controller, MixedPortAsk ask);

}  // namespace vexo::app::tunnels
