#pragma once
// The UI's closed sets of states, kinds, reasons and choices.
//
// Every value has a position (declaration order, from 0) and a name; its
// text form is "<Enumeration>.<name>" (enumText), what log lines and
// interpolated texts show. A value kept in a JSON file is kept by its name
// alone (enumName) and read back with enumByName, which walks the values in
// declaration order and takes the first whose name matches.
//
// The enumerations that cross the bridge are the bridge client's own
// (app/bridge/types_*.hpp, encoded by position in the core's order); they
// are not repeated here. What is here is the UI's: the copies some models
// keep of a bridge type (converted by position or by name, as each says),
// and the enumerations that exist only in the UI.
//
// Where "fixed order" is written the program relies on the positions; every
// other enumeration is unordered and listed alphabetically.
//
// A screen's own enumerations print with a leading underscore ("_Field.name").
// C++ reserves such identifiers, so they live in namespace `screen` under the
// name without it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QString>

#include "app/bridge/types_corporate.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_subscriptions.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::common {

// ---- Copies of bridge types kept by the UI's models ----

// Same values in the same order as the bridge's; converted by position.
enum class AllowLanMode : std::int32_t { never, always, auto_ };
enum class LanProxyMode : std::int32_t { never, auto_, always };
enum class NetworkProfile : std::int32_t { public_, private_, domain, unknown };
// The log model's level: the bridge's five, then `unknown` for a line whose
// level cannot be read. Fixed order.
enum class LogLevel : std::int32_t { error, warn, info, debug, trace, unknown };
// The subscription record's copy, filled from the stored "kind" text.
enum class TelegramProxyKind : std::int32_t { mtproto, socks };

// ---- The UI's own ----

enum class SendOutcome : std::int32_t { delivered, rejected, retryable, tooLarge };
// Fixed order: position 0 is the one the core gets as privateAndCompanyDomain.
enum class CorpAllTrafficPolicy : std::int32_t { privateAndCompanyDomain, everything };
enum class CorpChannelPolicy : std::int32_t { auto_, tlsOnly };
enum class LanProxyUserError : std::int32_t { colon, edgeSpaces, empty, none, tooLong };
enum class LanProxyPasswordError : std::int32_t { empty, none, tooLong };
enum class NoTrafficReason : std::int32_t {
  keyInUseElsewhere,
  noInternet,
  peerDropsTraffic,
  throttled,
  unknown,
  whitelist
};
enum class SubscriptionMode : std::int32_t { clashConfig, uriList };
// Fixed order: the copy of BodyKind.
enum class SubBodyKind : std::int32_t { uriList, clashYaml, singBoxJson, xrayJson, unknown };
// Fixed order: the copy of BodyNote.
enum class SubBodyNote : std::int32_t { none, proxyProvidersOnly, tooComplex, unreadable };
// Fixed order: read back from a stored error text by name over these values.
enum class SubImportWarning : std::int32_t {
  clashUnsupported,
  noServersSingBox,
  noServersXray,
  noServersUnknown,
  noServersUriList,
  urlMissing,
  deviceIdRequired,
  deviceLimitReached,
  notFound,
  noServersClash,
  proxyProvidersOnly,
  tooComplex,
  unreadable,
  providerMessage,
  refreshFailed
};
enum class SubDeviceLimit : std::int32_t { idRequired, limitReached, none };
// A stored tunnel entry is one of the first two (fixed positions); the
// import screen also detects the other two.
enum class ZaviraKind : std::int32_t { wireguard, clash, subscription, protocolUrl };
enum class AutoGroupKind : std::int32_t { all, operator_, balancer };
enum class ReadOnlyKind : std::int32_t { catalog, subscription };
enum class SettingsNavId : std::int32_t { about, advanced, appearance, general };
enum class ActivityRuleKind : std::int32_t { entry, everythingElse, list };
enum class PerAppRoutingMode : std::int32_t { all };
enum class AppThemeMode : std::int32_t { light, dark, warm, system };
enum class AutoServerState : std::int32_t {
  awaitingCheck,
  noAddress,
  notAnswering,
  paused,
  probation,
  ready,
  slow,
  working
};
enum class AutoPauseCause : std::int32_t { freeze, handshake };
enum class AutoFlowState : std::int32_t { exhausted, idle, noInternet, refreshing, whitelist };
enum class ActivityCategory : std::int32_t { block, direct, proxy };
enum class GeoIpSource : std::int32_t { bundled, cached };
enum class GeoIpErrorKind : std::int32_t { cachedInvalid, downloadStalled, networkError, other, updateCancelled };
enum class ListPhase : std::int32_t { failed, loading, missing, ready };
enum class RuleActionUi : std::int32_t { block, direct, proxy };
enum class PresetDefaultUi : std::int32_t { direct, proxy };
enum class RegionAnswer : std::int32_t { no, unknown, yes };
enum class CheckInputError : std::int32_t { badPort, empty, notAnAddress };
enum class CheckReason : std::int32_t {
  connectionRule,
  decidedAfterLookup,
  ipRuleForDomain,
  mrsList,
  notDownloaded,
  other,
  portNotGiven,
  processRule,
  unreadableData
};
enum class RoutingIssueKind : std::int32_t {
  checkFailed,
  cleanupFailed,
  downloadFailed,
  entrySkipped,
  failedInCore,
  missingAtConnect
};
enum class ServerRecoveryState : std::int32_t { gone, idle, noInternet, notAnswering, refreshing, whitelist };
// Fixed order: the copy of SourceRole.
enum class SourceKind : std::int32_t { geoip, geosite, list, geoipDat };
enum class RoutingApplyResult : std::int32_t { applied, appliedNextConnect, failed, noProfile };
enum class AppAccent : std::int32_t { mint, cyan, magenta, amber, lime, violet, red, gold };
enum class AppDensity : std::int32_t { compact, standard, comfy };
enum class UpdatePlatform : std::int32_t { windowsX64 };
enum class FetchFailure : std::int32_t { network, server, tooLarge };
enum class UpdateCheckState : std::int32_t { available, checking, failed, idle, upToDate };
enum class DownloadPhase : std::int32_t { downloading, failed, installing, none, ready, verifying, waiting };
enum class DownloadFailure : std::int32_t { cancelled, damaged, diskFull, network, server, signature };
enum class InstallFailure : std::int32_t { notStarted, permissionNeeded };
enum class ResumeOutcome : std::int32_t { none, notInstalled, updated };
enum class BuildSignature : std::int32_t { bad, missing, valid };
enum class CorpInputIssue : std::int32_t {
  domainInvalid,
  domainNonAscii,
  netInvalid,
  pinInvalid,
  reconnectRange,
  serverHttp,
  serverInvalid,
  serverRequired,
  userAgentInvalid
};
enum class DetectKindError : std::int32_t { empty, undetected };
enum class InstallLinkScheme : std::int32_t { clash, vexotunnel };
enum class EntryKind : std::int32_t {
  cidr,
  domain,
  full,
  geoip,
  geosite,
  keyword,
  list,
  port,
  process,
  regexp,
  unknown
};
enum class EntryError : std::int32_t {
  cidrAddrInvalid,
  cidrPrefixNaN,
  cidrPrefixV4Range,
  cidrPrefixV6Range,
  comma,
  domainInvalid,
  empty,
  geoipInvalidCode,
  geositeNoSpaces,
  geositePayloadMissing,
  keywordInvalid,
  listCredentials,
  listInvalid,
  listNotHttps,
  notRecognized,
  portEmpty,
  portNotANumber,
  portOutOfRange,
  portRangeBoundsNaN,
  portRangeMalformed,
  portRangeOutOfBounds,
  processEmpty,
  processPath,
  regexpInvalid,
  whitespace
};
// Fixed order: a rule-list entry maps it by position (portEntryError).
enum class PortError : std::int32_t { empty, rangeMalformed, rangeBoundsNaN, rangeOutOfBounds, notANumber, outOfRange };
enum class CorpOrigin : std::int32_t { excluded, gateway, mine, server };
enum class CorpTone : std::int32_t { busy, connected, failed, quiet };
// Fixed order: the narrow layout's tabs as shown.
enum class MobileNavTab : std::int32_t { home, routing, logs, settings };
// Fixed order: the connect button's colours are chosen by position.
enum class ConnectButtonPhase : std::int32_t { idle, busy, on, error };
enum class ExpiryUrgency : std::int32_t { expired, normal, soon };

// Enumerations of one screen each (text forms "_<Name>.<value>").
namespace screen {
enum class Field : std::int32_t { domains, name, nets, pin, reconnect, server, userAgent };
enum class ImportSource : std::int32_t { file, paste, qr };
enum class MobileStage : std::int32_t { pick, preview };
enum class EmptyTone : std::int32_t { danger, muted };
enum class SaveStage : std::int32_t { failed, saved, saving, unsaved };
enum class Pinned : std::int32_t { controls, list };
enum class RowMenu : std::int32_t { delete_, edit };
enum class ModeTileShape : std::int32_t { column, row };
enum class Kept : std::int32_t { current, failed, written };
enum class CancelCause : std::int32_t { keyChanged, refused, untrusted, user };
enum class End : std::int32_t { cancelled, complete, network, oversize, server };
enum class Slot : std::int32_t { leading, subtitle, title, trailing };
enum class Arrangement : std::int32_t { below, besideAll, besideTitle };
enum class UaKind : std::int32_t { clashMeta, custom, v2rayNg };
}  // namespace screen

}  // namespace vexo::app::common

// Names and text forms through the bridge client's scheme (value_codec.hpp),
// so a UI enumeration prints inside a record like a bridge one.
#define VEXO_APP_ENUM_NAMED(E, NAME, ...)                       \
  template <>                                                   \
  struct EnumInfo<::vexo::app::common::E> {                     \
    static constexpr std::string_view name = NAME;              \
    static constexpr std::string_view values[] = {__VA_ARGS__}; \
  }
#define VEXO_APP_ENUM(E, ...) VEXO_APP_ENUM_NAMED(E, #E, __VA_ARGS__)
#define VEXO_APP_SCREEN_ENUM(E, ...) VEXO_APP_ENUM_NAMED(screen::E, "_" #E, __VA_ARGS__)

namespace vexo::app::bridge {
VEXO_APP_ENUM(AllowLanMode, "never", "always", "auto");
VEXO_APP_ENUM(LanProxyMode, "never", "auto", "always");
VEXO_APP_ENUM(NetworkProfile, "public", "private", "domain", "unknown");
VEXO_APP_ENUM(LogLevel, "error", "warn", "info", "debug", "trace", "unknown");
VEXO_APP_ENUM(TelegramProxyKind, "mtproto", "socks");
VEXO_APP_ENUM(SendOutcome, "delivered", "rejected", "retryable", "tooLarge");
VEXO_APP_ENUM(CorpAllTrafficPolicy, "privateAndCompanyDomain", "everything");
VEXO_APP_ENUM(CorpChannelPolicy, "auto", "tlsOnly");
VEXO_APP_ENUM(LanProxyUserError, "colon", "edgeSpaces", "empty", "none", "tooLong");
VEXO_APP_ENUM(LanProxyPasswordError, "empty", "none", "tooLong");
VEXO_APP_ENUM(NoTrafficReason, "keyInUseElsewhere", "noInternet", "peerDropsTraffic", "throttled", "unknown",
              "whitelist");
VEXO_APP_ENUM(SubscriptionMode, "clashConfig", "uriList");
VEXO_APP_ENUM(SubBodyKind, "uriList", "clashYaml", "singBoxJson", "xrayJson", "unknown");
VEXO_APP_ENUM(SubBodyNote, "none", "proxyProvidersOnly", "tooComplex", "unreadable");
VEXO_APP_ENUM(SubImportWarning, "clashUnsupported", "noServersSingBox", "noServersXray", "noServersUnknown",
              "noServersUriList", "urlMissing", "deviceIdRequired", "deviceLimitReached", "notFound", "noServersClash",
              "proxyProvidersOnly", "tooComplex", "unreadable", "providerMessage", "refreshFailed");
VEXO_APP_ENUM(SubDeviceLimit, "idRequired", "limitReached", "none");
VEXO_APP_ENUM(ZaviraKind, "wireguard", "clash", "subscription", "protocolUrl");
VEXO_APP_ENUM(AutoGroupKind, "all", "operator", "balancer");
VEXO_APP_ENUM(ReadOnlyKind, "catalog", "subscription");
VEXO_APP_ENUM(SettingsNavId, "about", "advanced", "appearance", "general");
VEXO_APP_ENUM(ActivityRuleKind, "entry", "everythingElse", "list");
VEXO_APP_ENUM(PerAppRoutingMode, "all");
VEXO_APP_ENUM(AppThemeMode, "light", "dark", "warm", "system");
VEXO_APP_ENUM(AutoServerState, "awaitingCheck", "noAddress", "notAnswering", "paused", "probation", "ready", "slow",
              "working");
VEXO_APP_ENUM(AutoPauseCause, "freeze", "handshake");
VEXO_APP_ENUM(AutoFlowState, "exhausted", "idle", "noInternet", "refreshing", "whitelist");
VEXO_APP_ENUM(ActivityCategory, "block", "direct", "proxy");
VEXO_APP_ENUM(GeoIpSource, "bundled", "cached");
VEXO_APP_ENUM(GeoIpErrorKind, "cachedInvalid", "downloadStalled", "networkError", "other", "updateCancelled");
VEXO_APP_ENUM(ListPhase, "failed", "loading", "missing", "ready");
VEXO_APP_ENUM(RuleActionUi, "block", "direct", "proxy");
VEXO_APP_ENUM(PresetDefaultUi, "direct", "proxy");
VEXO_APP_ENUM(RegionAnswer, "no", "unknown", "yes");
VEXO_APP_ENUM(CheckInputError, "badPort", "empty", "notAnAddress");
VEXO_APP_ENUM(CheckReason, "connectionRule", "decidedAfterLookup", "ipRuleForDomain", "mrsList", "notDownloaded",
              "other", "portNotGiven", "processRule", "unreadableData");
VEXO_APP_ENUM(RoutingIssueKind, "checkFailed", "cleanupFailed", "downloadFailed", "entrySkipped", "failedInCore",
              "missingAtConnect");
VEXO_APP_ENUM(ServerRecoveryState, "gone", "idle", "noInternet", "notAnswering", "refreshing", "whitelist");
VEXO_APP_ENUM(SourceKind, "geoip", "geosite", "list", "geoipDat");
VEXO_APP_ENUM(RoutingApplyResult, "applied", "appliedNextConnect", "failed", "noProfile");
VEXO_APP_ENUM(AppAccent, "mint", "cyan", "magenta", "amber", "lime", "violet", "red", "gold");
VEXO_APP_ENUM(AppDensity, "compact", "standard", "comfy");
VEXO_APP_ENUM(UpdatePlatform, "windowsX64");
VEXO_APP_ENUM(FetchFailure, "network", "server", "tooLarge");
VEXO_APP_ENUM(UpdateCheckState, "available", "checking", "failed", "idle", "upToDate");
VEXO_APP_ENUM(DownloadPhase, "downloading", "failed", "installing", "none", "ready", "verifying", "waiting");
VEXO_APP_ENUM(DownloadFailure, "cancelled", "damaged", "diskFull", "network", "server", "signature");
VEXO_APP_ENUM(InstallFailure, "notStarted", "permissionNeeded");
VEXO_APP_ENUM(ResumeOutcome, "none", "notInstalled", "updated");
VEXO_APP_ENUM(BuildSignature, "bad", "missing", "valid");
VEXO_APP_ENUM(CorpInputIssue, "domainInvalid", "domainNonAscii", "netInvalid", "pinInvalid", "reconnectRange",
              "serverHttp", "serverInvalid", "serverRequired", "userAgentInvalid");
VEXO_APP_ENUM(DetectKindError, "empty", "undetected");
VEXO_APP_ENUM(InstallLinkScheme, "clash", "vexotunnel");
VEXO_APP_ENUM(EntryKind, "cidr", "domain", "full", "geoip", "geosite", "keyword", "list", "port", "process", "regexp",
              "unknown");
VEXO_APP_ENUM(EntryError, "cidrAddrInvalid", "cidrPrefixNaN", "cidrPrefixV4Range", "cidrPrefixV6Range", "comma",
              "domainInvalid", "empty", "geoipInvalidCode", "geositeNoSpaces", "geositePayloadMissing",
              "keywordInvalid", "listCredentials", "listInvalid", "listNotHttps", "notRecognized", "portEmpty",
              "portNotANumber", "portOutOfRange", "portRangeBoundsNaN", "portRangeMalformed", "portRangeOutOfBounds",
              "processEmpty", "processPath", "regexpInvalid", "whitespace");
VEXO_APP_ENUM(PortError, "empty", "rangeMalformed", "rangeBoundsNaN", "rangeOutOfBounds", "notANumber", "outOfRange");
VEXO_APP_ENUM(CorpOrigin, "excluded", "gateway", "mine", "server");
VEXO_APP_ENUM(CorpTone, "busy", "connected", "failed", "quiet");
VEXO_APP_ENUM(MobileNavTab, "home", "routing", "logs", "settings");
VEXO_APP_ENUM(ConnectButtonPhase, "idle", "busy", "on", "error");
VEXO_APP_ENUM(ExpiryUrgency, "expired", "normal", "soon");
VEXO_APP_SCREEN_ENUM(Field, "domains", "name", "nets", "pin", "reconnect", "server", "userAgent");
VEXO_APP_SCREEN_ENUM(ImportSource, "file", "paste", "qr");
VEXO_APP_SCREEN_ENUM(MobileStage, "pick", "preview");
VEXO_APP_SCREEN_ENUM(EmptyTone, "danger", "muted");
VEXO_APP_SCREEN_ENUM(SaveStage, "failed", "saved", "saving", "unsaved");
VEXO_APP_SCREEN_ENUM(Pinned, "controls", "list");
VEXO_APP_SCREEN_ENUM(RowMenu, "delete", "edit");
VEXO_APP_SCREEN_ENUM(ModeTileShape, "column", "row");
VEXO_APP_SCREEN_ENUM(Kept, "current", "failed", "written");
VEXO_APP_SCREEN_ENUM(CancelCause, "keyChanged", "refused", "untrusted", "user");
VEXO_APP_SCREEN_ENUM(End, "cancelled", "complete", "network", "oversize", "server");
VEXO_APP_SCREEN_ENUM(Slot, "leading", "subtitle", "title", "trailing");
VEXO_APP_SCREEN_ENUM(Arrangement, "below", "besideAll", "besideTitle");
VEXO_APP_SCREEN_ENUM(UaKind, "clashMeta", "custom", "v2rayNg");
}  // namespace vexo::app::bridge

#undef VEXO_APP_SCREEN_ENUM
#undef VEXO_APP_ENUM
#undef VEXO_APP_ENUM_NAMED

namespace vexo::app::common {

using bridge::UiEnum;

// ---- Names, text forms, lookup ----

template <UiEnum E>
constexpr std::string_view enumName(E v) {
  return bridge::enum_value_name(v);
}

template <UiEnum E>
std::string enumText(E v) {
  return bridge::to_text(v);
}

// The first value in declaration order whose name is `name`; none when no
// name matches (the caller's default applies).
template <UiEnum E>
constexpr std::optional<E> enumByName(std::string_view name) {
  for (std::int32_t i = 0; i < bridge::enum_count<E>(); ++i) {
    if (bridge::EnumInfo<E>::values[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The value at `position`, none when out of range.
template <UiEnum E>
constexpr std::optional<E> enumAt(std::int64_t position) {
  if (position < 0 || position >= bridge::enum_count<E>()) return std::nullopt;
  return static_cast<E>(position);
}

// The value paired with `text` in a table of (text, value) pairs; none
// when no pair has it.
template <class V, std::size_t N>
constexpr std::optional<V> valueOfText(const std::array<std::pair<std::string_view, V>, N>& table,
                                       std::string_view text) {
  for (const auto& [key, value] : table) {
    if (key == text) return value;
  }
  return std::nullopt;
}

// ---- Copies of bridge types ----

bridge::AllowLanMode toBridge(AllowLanMode v);
AllowLanMode fromBridge(bridge::AllowLanMode v);
bridge::LanProxyMode toBridge(LanProxyMode v);
LanProxyMode fromBridge(bridge::LanProxyMode v);
bridge::NetworkProfile toBridge(NetworkProfile v);
NetworkProfile fromBridge(bridge::NetworkProfile v);
LogLevel fromBridge(bridge::LogLevel v);
// `unknown` has no bridge value.
std::optional<bridge::LogLevel> toBridge(LogLevel v);
// A level read from a log line by its position; anything else is unknown.
LogLevel logLevelAt(std::int64_t position);

// The stored "kind" of a Telegram proxy: "socks" is socks, anything else
// (missing included) mtproto.
TelegramProxyKind telegramProxyKindOfStored(const std::optional<std::string>& kind);
bridge::TelegramProxyKind toBridge(TelegramProxyKind v);
TelegramProxyKind fromBridge(bridge::TelegramProxyKind v);

// Position 0 is privateAndCompanyDomain, any other everything.
bridge::CorpAllTraffic toCoreAllTraffic(CorpAllTrafficPolicy v);

SubBodyKind fromBridge(bridge::BodyKind v);
SubBodyNote fromBridge(bridge::BodyNote v);
// Unordered copy: by name.
SubDeviceLimit fromBridge(bridge::DeviceLimit v);
bridge::SourceRole toBridge(SourceKind v);

// ---- Rules that hang on a value ----

// A subscription without servers: the warning of its body kind.
SubImportWarning noServersWarning(SubBodyKind kind);
// The warning of a body note; none for `none`.
std::optional<SubImportWarning> bodyNoteWarning(SubBodyNote note);
// A warning kept in a subscription's error text: "subwarn:<name>". Reading
// back, a text without the prefix or with a name none of the 15 is no warning.
std::string subImportWarningText(SubImportWarning w);
std::optional<SubImportWarning> subImportWarningOf(std::string_view errorText);

// The "kind" of a stored tunnel entry: only "wireguard" and "clash".
std::optional<ZaviraKind> storedZaviraKind(std::string_view kind);
// The extension of an exported tunnel file ("conf", "yaml"); none for the
// kinds no file is exported of.
std::optional<std::string_view> exportExtension(ZaviraKind kind);

// The refusal of a rule-list entry whose port part failed.
EntryError portEntryError(PortError e);

// The narrow layout's tab of a location ("/settings…" settings, "/logs…"
// logs, "/routing…" and "/preset…" routing, else home) and the route a tab
// opens.
MobileNavTab mainTabForLocation(std::string_view location);
std::string_view mobileNavTabRoute(MobileNavTab tab);

// ---- Display names shared by several screens ----

// "ERROR" ... "TRACE"; empty for unknown (a log row shows no level then).
QString logLevelLabel(LogLevel level);
QString networkProfileLabel(const texts::AppLocalizations& l, NetworkProfile p);
QString systemProxyModeLabel(const texts::AppLocalizations& l, bridge::SystemProxyMode m);
// Why a corporate tunnel runs over TLS only; none while it is starting.
std::optional<QString> corpTlsReasonText(const texts::AppLocalizations& l, bridge::CorpTlsReason r);
// The import screen's kind label and title; `kind` none is a text of no known kind.
QString zaviraKindLabel(const texts::AppLocalizations& l, std::optional<ZaviraKind> kind);
QString zaviraKindTitle(const texts::AppLocalizations& l, std::optional<ZaviraKind> kind);
// The home screen's line for the reasons it names; none for the others.
std::optional<QString> noTrafficReasonText(const texts::AppLocalizations& l, NoTrafficReason r);

}  // namespace vexo::app::common
