#pragma once
// What an import text is, decided from the text alone before anything is
// fetched, parsed by the core or stored; and the helpers every later step
// uses on the same text: install-config links, the scheme of a link, the
// comparison key of a subscription address, the name cleaners and the
// User-Agent a subscription is fetched with.
//
// Everything here is a pure function of its arguments (appVersionInfo reads
// the package information once). Letter case is folded for ASCII only, so a
// look-alike such as U+017F never passes for an "s" of a scheme.

#include <QDateTime>
#include <QString>

#include <optional>

#include "app/common/enums.hpp"
#include "app/common/values.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::imports {

// The kinds of an import text are the tunnel kinds the import screen
// detects; the failure carries `empty` or `undetected`.
using ImportKind = common::ZaviraKind;
using ImportDetectionFailure = common::DetectKindError;
using ImportDetectionError = common::DetectKindException;

enum class InstallLinkScheme { clash, vexotunnel };

struct InstallConfigLink {
  InstallLinkScheme scheme = InstallLinkScheme::vexotunnel;
  QString url;  // always an http or https address with a host
  std::optional<QString> linkName;
  bool operator==(const InstallConfigLink&) const = default;
};

enum class UserAgentKind { v2rayNg, clashMeta, custom };

// The core fetches with this User-Agent when a subscription has none.
inline constexpr char kDefaultSubscriptionUserAgent[] = "v2rayNG/1.9.5";
// The Clash Meta User-Agent while the package version is not known.
inline constexpr char kClashMetaUserAgentBase[] = "clash.meta/1.19.15";
inline constexpr int kLinkNameMax = 100;
inline constexpr int kDisplayNameMax = 100;

// The kind of `text`; throws ImportDetectionError (empty: nothing but
// whitespace; undetected: no test matched). Telegram proxy links are the
// core's to recognise, before this is asked.
ImportKind detectImportKind(const QString& text);

// The import screen's message for a failure of detectImportKind.
QString importDetectionText(const texts::AppLocalizations& l, ImportDetectionFailure failure);

// The subscription address `text` stands for: an http(s) address itself,
// the address of an install-config link, or the http(s) "url" query
// parameter of any link with a query.
std::optional<QString> subscriptionLinkOf(const QString& text);

// Whether the left-trimmed text begins with "vexotunnel:" in any case.
bool isAppSchemeLink(const QString& text);

// A clash:// or vexotunnel:// install-config link with an http(s) "url";
// nothing for anything else.
std::optional<InstallConfigLink> parseInstallConfigLink(const QString& text);

// Where the value of parameter `name` begins in `query` less the name and
// "=": 0 when the query starts with it, else just after the first "&" that
// is followed by it; -1 when absent. Names match in any ASCII case.
qsizetype queryParamPosition(const QString& query, const QString& name);

// Percent-decoding of a query component, "+" read as a space, the bytes as
// UTF-8; nothing for a malformed escape or bytes that are not UTF-8.
std::optional<QString> decodeQueryComponentOrNull(const QString& text);

// Control characters (below 32, 127-159) dropped, trimmed, at most 100 code
// points; nothing when empty.
std::optional<QString> cleanLinkName(const QString& text);

// A provider's name as one line: tab and line breaks as spaces, control and
// invisible format characters dropped, white space runs as one space, at
// most 100 code points.
QString cleanDisplayName(const QString& text);

// The lower-cased scheme at the very start of `text` ("vless" of
// "VLESS://..."), nothing without "<scheme>://".
std::optional<QString> linkScheme(const QString& text);

// The text by which two subscription addresses count as the same: no
// fragment, scheme and host lower-cased, the default port dropped; user
// information, path and query as written.
QString subscriptionAddressKey(const QString& address);

// "clash.meta/1.19.15 VexoZavira/" + version.
QString importUserAgent(const QString& versionText);
// importUserAgent of a known, non-empty version; else the base text.
QString clashMetaUserAgent(const std::optional<QString>& versionText);
bool isClashMetaUserAgent(const std::optional<QString>& text);
UserAgentKind userAgentKind(const QString& userAgent);

struct AppVersionInfo {
  QString versionText;                // everything from the first "+" cut off, trimmed
  std::optional<QString> buildLabel;  // nothing when the label is empty
  QDateTime buildDate;
  bool operator==(const AppVersionInfo&) const = default;
};

// The record of a package version text.
AppVersionInfo appVersionInfoOf(const QString& packageVersion, const QString& buildLabel, const QDateTime& buildDate);
// The running program's record, read once and kept for the process.
const AppVersionInfo& appVersionInfo();

}  // namespace vexo::app::imports
