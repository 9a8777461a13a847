#pragma once
// The keyed controls of the whole UI in the UI test log, without a line in
// the screens that hold them: every widget whose object name begins with
// one of the prefixes logs, from its first show,
//   its place            "key: <name> at X,Y" (as PlaceLog does);
//   its text on changes  "key text: <name>: <text>" — a label's, button's or
//                        status title's text, a drop-down's choice and
//                        items, a container's visible labels and titles
//                        joined by " | "; a field's typed text never;
//   the keyboard focus   "key focus: <name>";
//   its leaving          "key gone: <name>" (hidden or destroyed; shown
//                        again, it logs its place anew).
// Only while the test log is on (`uiTestLog`): the end-to-end tests click
// these places and read these texts.
#include <QStringList>

class QObject;
class QWidget;

namespace vexo::app::shell {

// Watches for the life of `owner` (the root view). Does nothing while the
// test log is off.
void logKeyedControls(QObject* owner, QStringList prefixes);

// The text a keyed control shows, as logged; empty when it shows none.
QString keyedControlText(const QWidget* control);

}  // namespace vexo::app::shell
