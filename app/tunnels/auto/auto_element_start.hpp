#pragma once
// What an automatic-group element of the tunnel screens does when it is
// created: with an AutoGroupModel in its provider tree, it starts the
// loads of its entry without waiting and makes sure the model keeps the
// entry's record; without one it does nothing.

#include <QWidget>

#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

// True when a model was found and the loads were started.
bool startAutoGroupElement(const QWidget* element, const ZaviraEntry& entry);

}  // namespace vexo::app::tunnels
