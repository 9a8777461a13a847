#pragma once
// The user text of every core error, in the catalogue's language, with the
// error's fields as the message's arguments. Screens never show a WgError's
// own wording; they show coreErrorText of it.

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

// The helper state a TUN error detail names: "TUN helper: " followed by
// exactly one of the helper's state phrases, nothing before or after.
// Nothing for any other detail ("ready" is never named by an error).
std::optional<bridge::TunHelperStatus> tunHelperStatusOfDetail(const QString& detail);

// The message of the helper state named in a TUN error detail; nothing for
// an unsupported system, another phrase or a detail without the prefix, so
// the caller shows the error by its own text.
std::optional<QString> tunHelperFailureText(const AppLocalizations& l, const QString& detail);

}  // namespace vexo::app::texts
