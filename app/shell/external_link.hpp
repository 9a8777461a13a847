#pragma once
// Opens an address in the user's browser. Only an absolute http or https
// address is opened (`common::isHttpUrl`): anything else, a local file or a
// program's scheme among them, is refused before the platform sees it.
//
// The launcher is the provider tree's `uikit::UrlLauncher` above `context`
// when there is one (tests put a fake there), else the desktop's own.

#include <QString>

class QWidget;

namespace vexo::app::shell {

// True when the address was handed to the browser.
bool openExternalLink(const QWidget* context, const QString& address);

}  // namespace vexo::app::shell
