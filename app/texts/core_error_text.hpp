#pragma once
// The user text of every core error, in the catalogue's language, with the
// error's fields as the message's arguments. Screens never show a WgError's
// own wording; they show coreErrorText of it.

#include <exception>
#include <optional>

#include <QString>

#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::texts {

// One message per case; the fields are inserted as the core sent them
// (nothing masked), unsigned counts capped at the signed maximum.
QString coreErrorText(const AppLocalizations& l, const bridge::WgError& error);

// One message per corporate failure. The certificate pin is never shown;
// web addresses in a protocol detail are masked.
QString corpFailureText(const AppLocalizations& l, const bridge::CorpFailure& failure);

// Whether a text is the TUN helper's: it starts with "TUN helper: ".
bool isTunHelperMessage(const QString& text);

// The helper state a TUN helper text names: "TUN helper: " followed by
// exactly one of the helper's state phrases (case and spaces count),
// nothing before or after. Nothing for any other text ("ready" is never
// named by an error).
std::optional<bridge::TunHelperStatus> tunHelperStatusOf(const QString& text);

// What the user is told about a helper state; nothing for a ready helper
// or an unsupported system, so the caller shows the error by its own text.
std::optional<QString> tunHelperStatusText(const AppLocalizations& l, bridge::TunHelperStatus status);

// The message of the helper state a TUN helper text names; nothing for a
// text that is no helper message or names no state with a message.
std::optional<QString> tunHelperMessageText(const AppLocalizations& l, const QString& text);

// Whether the error is the core's error value carrying a TUN helper text.
bool isTunHelperError(const std::exception_ptr& error);

}  // namespace vexo::app::texts
