/*
 * Converts between the UI's enumerations and the bridge's, and maps enumeration values to
 * warnings, stored texts, routes and labels. Most conversions cast the position, so the
 * declaration order on both sides is part of the contract; one goes through the names instead. Two
 * lookup tables are indexed by position in the same way. The label functions take their sentences
 * from the catalogue passed in, and those that return an optional use none for "show nothing". All
 * functions are stateless.
 */
#include "app/common/enums.hpp"

#include <array>
#include <utility>

#include "app/texts/active_connection_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"

namespace vexo::app::common {

namespace enums_detail {

// A copy with the same values in the same order: the same position.
template <class To, class From>
constexpr To samePosition(From v) {
  // Compares only the number of values. A value added on one side stops the build, but two values
  // swapped on one side still compile and convert to the wrong meaning.
  static_assert(bridge::enum_count<To>() == bridge::enum_count<From>(), "a copy by position has as many values");
  return static_cast<To>(static_cast<std::int32_t>(v));
}

// A copy with the same names in another order: the same name.
template <class To, class From>
To sameName(From v) {
  static_assert(bridge::enum_count<To>() == bridge::enum_count<From>(), "a copy by name has as many values");
  // The dereference needs each name of `From` to exist in `To`; the count check above does not
  // prove that, so rename values on both sides together.
  return *enumByName<To>(enumName(v));
}

// Shared by the writer and the reader of warning texts. Changing it makes texts written earlier
// read as no warning.
constexpr std::string_view kSubWarnPrefix = "subwarn:";

}  // namespace enums_detail

using enums_detail::sameName;
using enums_detail::samePosition;

// AllowLanMode and LanProxyMode have the same names in different orders: position 1 is `always`
// here but `auto_` in LanProxyMode. Never cast one to the other.
bridge::AllowLanMode toBridge(AllowLanMode v) { return samePosition<bridge::AllowLanMode>(v); }
AllowLanMode fromBridge(bridge::AllowLanMode v) { return samePosition<AllowLanMode>(v); }
bridge::LanProxyMode toBridge(LanProxyMode v) { return samePosition<bridge::LanProxyMode>(v); }
LanProxyMode fromBridge(bridge::LanProxyMode v) { return samePosition<LanProxyMode>(v); }
bridge::NetworkProfile toBridge(NetworkProfile v) { return samePosition<bridge::NetworkProfile>(v); }
NetworkProfile fromBridge(bridge::NetworkProfile v) { return samePosition<NetworkProfile>(v); }

// A plain cast, because samePosition would refuse to compile: this side has one value more,
// `unknown`, at the end.
LogLevel fromBridge(bridge::LogLevel v) { return static_cast<LogLevel>(static_cast<std::int32_t>(v)); }

std::optional<bridge::LogLevel> toBridge(LogLevel v) {
  // `unknown` is position 5, past the bridge's last level, so it must leave before the cast.
  if (v == LogLevel::unknown) return std::nullopt;
  return static_cast<bridge::LogLevel>(static_cast<std::int32_t>(v));
}

LogLevel logLevelAt(std::int64_t position) {
  // Looks the position up among the bridge's levels: 4 gives `trace`, while 5 or -1 gives none and
  // so `unknown`.
  const auto level = enumAt<bridge::LogLevel>(position);
  return level ? fromBridge(*level) : LogLevel::unknown;
}

TelegramProxyKind telegramProxyKindOfStored(const std::optional<std::string>& kind) {
  return kind && *kind == "socks" ? TelegramProxyKind::socks : TelegramProxyKind::mtproto;
}
bridge::TelegramProxyKind toBridge(TelegramProxyKind v) { return samePosition<bridge::TelegramProxyKind>(v); }
TelegramProxyKind fromBridge(bridge::TelegramProxyKind v) { return samePosition<TelegramProxyKind>(v); }

bridge::CorpAllTraffic toCoreAllTraffic(CorpAllTrafficPolicy v) {
  return static_cast<std::int32_t>(v) == 0 ? bridge::CorpAllTraffic::privateAndCompanyDomain
                                           : bridge::CorpAllTraffic::everything;
}

SubBodyKind fromBridge(bridge::BodyKind v) { return samePosition<SubBodyKind>(v); }
SubBodyNote fromBridge(bridge::BodyNote v) { return samePosition<SubBodyNote>(v); }
// Matching by name keeps the meaning even if the two orders differ, which a cast would not.
SubDeviceLimit fromBridge(bridge::DeviceLimit v) { return sameName<SubDeviceLimit>(v); }
bridge::SourceRole toBridge(SourceKind v) { return samePosition<bridge::SourceRole>(v); }

SubImportWarning noServersWarning(SubBodyKind kind) {
  // By the body kind's position.
  static constexpr std::array<SubImportWarning, 5> kByKind{
      SubImportWarning::noServersUriList, SubImportWarning::noServersClash, SubImportWarning::noServersSingBox,
      SubImportWarning::noServersXray, SubImportWarning::noServersUnknown};
  // The index is not checked, so a new SubBodyKind needs its entry in the table at the same
  // position. Example: clashYaml is position 1 and gives noServersClash.
  return kByKind[static_cast<std::size_t>(kind)];
}

std::optional<SubImportWarning> bodyNoteWarning(SubBodyNote note) {
  switch (note) {
    case SubBodyNote::none:
      return std::nullopt;
    case SubBodyNote::proxyProvidersOnly:
      return SubImportWarning::proxyProvidersOnly;
    case SubBodyNote::tooComplex:
      return SubImportWarning::tooComplex;
    case SubBodyNote::unreadable:
      return SubImportWarning::unreadable;
  }
  return std::nullopt;
}

// Writes the value's name, not its position, so reordering the warnings leaves stored texts
// readable while renaming one does not.
std::string subImportWarningText(SubImportWarning w) {
  return std::string(enums_detail::kSubWarnPrefix) + std::string(enumName(w));
}

std::optional<SubImportWarning> subImportWarningOf(std::string_view errorText) {
  if (!errorText.starts_with(enums_detail::kSubWarnPrefix)) return std::nullopt;
  // Cuts the 8 characters of the prefix and looks up the rest: "subwarn:notFound" gives notFound.
  // The match is exact, so an empty rest or a different case gives none.
  return enumByName<SubImportWarning>(errorText.substr(enums_detail::kSubWarnPrefix.size()));
}

// Compares two literals rather than calling enumByName, which would also accept "subscription" and
// "protocolUrl".
std::optional<ZaviraKind> storedZaviraKind(std::string_view kind) {
  if (kind == "wireguard") return ZaviraKind::wireguard;
  if (kind == "clash") return ZaviraKind::clash;
  return std::nullopt;
}

std::optional<std::string_view> exportExtension(ZaviraKind kind) {
  switch (kind) {
    case ZaviraKind::wireguard:
      return "conf";
    case ZaviraKind::clash:
      return "yaml";
    case ZaviraKind::subscription:
    case ZaviraKind::protocolUrl:
      break;
  }
  return std::nullopt;
}

EntryError portEntryError(PortError e) {
  static constexpr std::array<EntryError, 6> kByPosition{
      EntryError::portEmpty,          EntryError::portRangeMalformed,
      EntryError::portRangeBoundsNaN, EntryError::portRangeOutOfBounds,
      EntryError::portNotANumber,     EntryError::portOutOfRange};
  // Relies on PortError's declaration order: rangeBoundsNaN is position 2 and gives
  // portRangeBoundsNaN. A reordered PortError would still compile and report the wrong refusal.
  return kByPosition[static_cast<std::size_t>(e)];
}

// Tests prefixes, so subpages and query parts stay on their tab. No tested prefix begins another,
// so the order of the tests does not matter.
MobileNavTab mainTabForLocation(std::string_view location) {
  if (location.starts_with("/settings")) return MobileNavTab::settings;
  if (location.starts_with("/logs")) return MobileNavTab::logs;
  if (location.starts_with("/routing") || location.starts_with("/preset")) return MobileNavTab::routing;
  return MobileNavTab::home;
}

// Each route leads back to its own tab through mainTabForLocation. The reverse does not hold: a
// "/preset" location selects the routing tab, whose route is "/routing".
std::string_view mobileNavTabRoute(MobileNavTab tab) {
  switch (tab) {
    case MobileNavTab::home:
      return "/";
    case MobileNavTab::routing:
      return "/routing";
    case MobileNavTab::logs:
      return "/logs";
    case MobileNavTab::settings:
      return "/settings";
  }
  return "/";
}

QString logLevelLabel(LogLevel level) {
  if (level == LogLevel::unknown) return {};
  // The length is passed along because a string_view does not promise a terminating zero. Example:
  // `warn` gives "WARN".
  return QString::fromLatin1(enumName(level).data(), static_cast<qsizetype>(enumName(level).size())).toUpper();
}

QString networkProfileLabel(const texts::AppLocalizations& l, NetworkProfile p) {
  switch (p) {
    case NetworkProfile::public_:
      return texts::public_(l);
    case NetworkProfile::private_:
      return texts::private_(l);
    case NetworkProfile::domain:
      return texts::domain(l);
    case NetworkProfile::unknown:
      break;
  }
  // Reached by `unknown` and by a value outside the enumeration, so the label is never left empty
  // by a missed case.
  return texts::unknown(l);
}

QString systemProxyModeLabel(const texts::AppLocalizations& l, bridge::SystemProxyMode m) {
  switch (m) {
    case bridge::SystemProxyMode::doNotChange:
      return texts::doNotChange(l);
    case bridge::SystemProxyMode::set:
      return texts::setSystemProxy(l);
    case bridge::SystemProxyMode::clear:
      break;
  }
  // `clear` leaves the switch to get here, so this sentence also serves as the fallback.
  return texts::clearSystemProxy(l);
}

std::optional<QString> corpTlsReasonText(const texts::AppLocalizations& l, bridge::CorpTlsReason r) {
  switch (r) {
    case bridge::CorpTlsReason::starting:
      // None rather than an empty text, so the caller can tell "no reason yet" from a reason.
      return std::nullopt;
    case bridge::CorpTlsReason::setting:
      return texts::chosenInSettings(l);
    case bridge::CorpTlsReason::notOffered:
      return texts::serverDoesNot(l);
    case bridge::CorpTlsReason::unavailable:
      return texts::udpUnavailableDtls(l);
  }
  return std::nullopt;
}

QString zaviraKindLabel(const texts::AppLocalizations& l, std::optional<ZaviraKind> kind) {
  if (!kind) return texts::zaviraConfig(l);
  switch (*kind) {
    case ZaviraKind::wireguard:
      return texts::wireGuardConfig(l);
    case ZaviraKind::clash:
      // A format name, the same in every language.
      return QStringLiteral("Clash YAML");
    case ZaviraKind::protocolUrl:
      return texts::protocolURL(l);
    case ZaviraKind::subscription:
      return texts::subscriptionAlt(l);
  }
  return texts::zaviraConfig(l);
}

QString zaviraKindTitle(const texts::AppLocalizations& l, std::optional<ZaviraKind> kind) {
  // Comparing an empty optional with a value is false, so no check for none is needed: none and
  // protocolUrl both fall through to the general title.
  if (kind == ZaviraKind::wireguard) return QStringLiteral("WireGuard");
  if (kind == ZaviraKind::clash) return QStringLiteral("Clash");
  if (kind == ZaviraKind::subscription) return texts::subscription(l);
  return texts::zaviraAlt2(l);
}

std::optional<QString> noTrafficReasonText(const texts::AppLocalizations& l, NoTrafficReason r) {
  switch (r) {
    case NoTrafficReason::keyInUseElsewhere:
      return texts::configConnectedAnother(l);
    case NoTrafficReason::noInternet:
      return texts::networkNoInternet(l);
    case NoTrafficReason::peerDropsTraffic:
      return texts::serverDropsTraffic(l);
    // These reasons have no sentence here; listing them without a default lets the compiler point
    // out a newly added reason.
    case NoTrafficReason::throttled:
    case NoTrafficReason::unknown:
    case NoTrafficReason::whitelist:
      break;
  }
  return std::nullopt;
}

}  // namespace vexo::app::common
