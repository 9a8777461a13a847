#pragma once
// The one status line of a corporate connection, shared by the home list's
// rows and the connection's detail page: a text, its tone and, while
// connected, the subnet count as a detail. Built from the state and the
// TUN switch at the time it is shown, so it follows the language.
//
//   const CorpStatusLine line = corpStatusLine(l, controller.stateOf(id), appState.tunEnabled());
#include <QString>

#include <optional>

#include "app/bridge/types_corporate.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

enum class CorpStatusTone { quiet, failed, busy, connected };

struct CorpStatusLine {
  QString text;
  CorpStatusTone tone = CorpStatusTone::quiet;
  // Connected only: "Connected · n subnets" (without the domain).
  std::optional<QString> detail;
  bool operator==(const CorpStatusLine&) const = default;
};

// Off, reconnecting and failed(tunRequired) read "TUN mode required" while
// TUN is off; connecting and signInRequired say so whatever TUN is; any
// other failure gets the short failed text (the failure itself is the
// detail page's card).
CorpStatusLine corpStatusLine(const texts::AppLocalizations& l, const bridge::CorpState& state, bool tunEnabled);

// Whether the state is a failure other than tunRequired: the one the error
// look, the failure card and the "Error" status stand for.
bool corpFailedOtherThanTun(const bridge::CorpState& state);

}  // namespace vexo::app::corporate
