/*
 * Checks the contracts of the app's enumerations through name lookup, position lookup, conversion
 * to and from the bridge, and display text. Most tests put calls and expected results in a table,
 * then compare the pairs in one loop; others walk an enumeration from zero up to its count. Names
 * and positions are pinned as literals, so renaming or reordering a value fails here even when the
 * rest still compiles. Lookups that may miss return an empty optional, and the tests cover both
 * the miss and the fallback a caller would choose. The tests share no mutable state and can run in
 * any order.
 */
#include "app/common/enums.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <QLocale>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::common {
namespace {

// The locale is passed explicitly, so the expected wording does not depend on the language of the
// machine running the tests. The caller owns the catalogue and must keep it alive while label
// functions use the reference.
std::unique_ptr<texts::AppLocalizations> enumsTestEnglish() {
  return texts::catalogueForLocale(QLocale(QStringLiteral("en")));
}

// Every value's name round-trips through enumByName, and names are unique.
template <class E>
void expectEnumNamesRoundTrip() {
  // Holds views, not copies, so the text behind enumName has to outlive the loop.
  std::set<std::string_view> seen;
  // Casting a counter to E relies on the values being numbered from zero without gaps.
  for (std::int32_t i = 0; i < bridge::enum_count<E>(); ++i) {
    const E v = static_cast<E>(i);
    // insert reports false in second when the name is already present, which is how a duplicate is
    // caught. EXPECT rather than ASSERT lets the loop go on and report every bad value in one run.
    EXPECT_TRUE(seen.insert(enumName(v)).second) << bridge::EnumInfo<E>::name << " repeats " << enumName(v);
    // An empty optional never equals a plain value, so a failed lookup is reported here just like
    // a wrong one.
    EXPECT_EQ(enumByName<E>(enumName(v)), v) << enumText(v);
  }
}

TEST(Enums, TextFormIsTheEnumerationNameAFullStopAndTheValueName) {
  const std::pair<std::string, std::string> cases[] = {
      {enumText(SendOutcome::delivered), "SendOutcome.delivered"},
      {enumText(SendOutcome::tooLarge), "SendOutcome.tooLarge"},
      // The bridge's value named set_, not set.
      {enumText(bridge::SystemProxyMode::set), "SystemProxyMode.set_"},
      {enumText(bridge::SystemProxyMode::doNotChange), "SystemProxyMode.doNotChange"},
      // A screen's own enumeration keeps its underscore.
      {enumText(screen::Field::userAgent), "_Field.userAgent"},
      {enumText(screen::RowMenu::delete_), "_RowMenu.delete"},
      {enumText(screen::End::oversize), "_End.oversize"},
      // C++ keywords carry an underscore in code only.
      {enumText(AutoGroupKind::operator_), "AutoGroupKind.operator"},
      {enumText(CorpChannelPolicy::auto_), "CorpChannelPolicy.auto"},
      {enumText(AllowLanMode::auto_), "AllowLanMode.auto"},
      {enumText(NetworkProfile::public_), "NetworkProfile.public"},
      {enumText(LogLevel::unknown), "LogLevel.unknown"},
      {enumText(bridge::TelegramProxyKind::socks), "TelegramProxyKind.socks"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(enumName(bridge::SystemProxyMode::set), "set_");
  // Lookup goes by the name text, not by the C++ spelling: the enumerator is written set, yet only
  // "set_" finds it.
  EXPECT_EQ(enumByName<bridge::SystemProxyMode>("set"), std::nullopt);
}

TEST(Enums, NamesAreUniqueAndLookUpToTheirValue) {
  expectEnumNamesRoundTrip<SubImportWarning>();
  expectEnumNamesRoundTrip<EntryError>();
  expectEnumNamesRoundTrip<CheckReason>();
  expectEnumNamesRoundTrip<AppAccent>();
  expectEnumNamesRoundTrip<AppThemeMode>();
  expectEnumNamesRoundTrip<AppDensity>();
  expectEnumNamesRoundTrip<LogLevel>();
  expectEnumNamesRoundTrip<screen::Field>();
  expectEnumNamesRoundTrip<bridge::SystemProxyMode>();
  expectEnumNamesRoundTrip<bridge::RecoveryOutcomeKind>();
}

// Pins chosen values to their numeric positions. enumAt returns an optional that the table
// dereferences at once, so each position listed must lie inside its enumeration.
TEST(Enums, FixedOrdersHoldTheirPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {enumText(*enumAt<AppThemeMode>(3)), "AppThemeMode.system"},
      {enumText(*enumAt<AppAccent>(0)), "AppAccent.mint"},
      {enumText(*enumAt<AppAccent>(7)), "AppAccent.gold"},
      {enumText(*enumAt<AppDensity>(1)), "AppDensity.standard"},
      {enumText(*enumAt<LogLevel>(5)), "LogLevel.unknown"},
      {enumText(*enumAt<MobileNavTab>(2)), "MobileNavTab.logs"},
      {enumText(*enumAt<ConnectButtonPhase>(2)), "ConnectButtonPhase.on"},
      {enumText(*enumAt<SubImportWarning>(14)), "SubImportWarning.refreshFailed"},
      {enumText(*enumAt<PortError>(4)), "PortError.notANumber"},
      {enumText(*enumAt<ZaviraKind>(0)), "ZaviraKind.wireguard"},
      {enumText(*enumAt<ZaviraKind>(1)), "ZaviraKind.clash"},
      {enumText(*enumAt<AutoGroupKind>(1)), "AutoGroupKind.operator"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Together with refreshFailed at position 14 above, a count of 15 makes it the last value;
  // appending another warning means updating this number.
  EXPECT_EQ(bridge::enum_count<SubImportWarning>(), 15);
  // gold sits at position 7, so 8 is the first position past the end. Both this and a negative
  // position give an empty result instead of an invalid value.
  EXPECT_EQ(enumAt<AppAccent>(8), std::nullopt);
  EXPECT_EQ(enumAt<AppAccent>(-1), std::nullopt);
}

TEST(Enums, AnUnknownStoredNameLeavesTheCallersDefault) {
  // How "appearance.json" reads back: names as stored, case and all.
  EXPECT_EQ(enumByName<AppAccent>("teal").value_or(AppAccent::mint), AppAccent::mint);
  // Matching is case-sensitive: "Gold" misses and yields the fallback mint, while "gold" on the
  // next line is found.
  EXPECT_EQ(enumByName<AppAccent>("Gold").value_or(AppAccent::mint), AppAccent::mint);
  EXPECT_EQ(enumByName<AppAccent>("gold").value_or(AppAccent::mint), AppAccent::gold);
  EXPECT_EQ(enumByName<AppDensity>("").value_or(AppDensity::standard), AppDensity::standard);
  // The fallback differs from the expected value, so this passes only if the lookup really hit.
  EXPECT_EQ(enumByName<AppDensity>("comfy").value_or(AppDensity::standard), AppDensity::comfy);
  EXPECT_EQ(enumByName<AppThemeMode>("sepia"), std::nullopt);
  EXPECT_EQ(enumByName<AppThemeMode>("warm"), AppThemeMode::warm);
}

// Each loop runs over the bridge's count, comparing names and then converting there and back. A
// value that exists only on the app side is therefore not visited and needs its own check, as
// LogLevel::unknown gets below.
TEST(Enums, CopiesOfBridgeTypesAgreeWithTheBridgeByPosition) {
  for (std::int32_t i = 0; i < bridge::enum_count<bridge::AllowLanMode>(); ++i) {
    const auto b = static_cast<bridge::AllowLanMode>(i);
    EXPECT_EQ(enumName(fromBridge(b)), enumName(b));
    EXPECT_EQ(toBridge(fromBridge(b)), b);
  }
  for (std::int32_t i = 0; i < bridge::enum_count<bridge::LanProxyMode>(); ++i) {
    const auto b = static_cast<bridge::LanProxyMode>(i);
    EXPECT_EQ(enumName(fromBridge(b)), enumName(b));
    EXPECT_EQ(toBridge(fromBridge(b)), b);
  }
  for (std::int32_t i = 0; i < bridge::enum_count<bridge::NetworkProfile>(); ++i) {
    const auto b = static_cast<bridge::NetworkProfile>(i);
    EXPECT_EQ(enumName(fromBridge(b)), enumName(b));
    EXPECT_EQ(toBridge(fromBridge(b)), b);
  }
  for (std::int32_t i = 0; i < bridge::enum_count<bridge::LogLevel>(); ++i) {
    const auto b = static_cast<bridge::LogLevel>(i);
    EXPECT_EQ(enumName(fromBridge(b)), enumName(b));
    EXPECT_EQ(toBridge(fromBridge(b)), b);
  }
  // The bridge has no counterpart for unknown, so this conversion can come back empty and callers
  // have to handle that.
  EXPECT_EQ(toBridge(LogLevel::unknown), std::nullopt);
  EXPECT_EQ(logLevelAt(4), LogLevel::trace);
  EXPECT_EQ(logLevelAt(5), LogLevel::unknown);
  // Unlike enumAt, logLevelAt answers an out-of-range position with unknown instead of an empty
  // optional. Position 5 above is unknown's own place.
  EXPECT_EQ(logLevelAt(-1), LogLevel::unknown);

  EXPECT_EQ(fromBridge(bridge::BodyKind::xrayJson), SubBodyKind::xrayJson);
  EXPECT_EQ(fromBridge(bridge::BodyNote::tooComplex), SubBodyNote::tooComplex);
  // Unordered copy: by name, though the positions differ.
  EXPECT_EQ(fromBridge(bridge::DeviceLimit::none), SubDeviceLimit::none);
  EXPECT_EQ(fromBridge(bridge::DeviceLimit::idRequired), SubDeviceLimit::idRequired);
  EXPECT_EQ(fromBridge(bridge::DeviceLimit::limitReached), SubDeviceLimit::limitReached);
  EXPECT_EQ(toBridge(SourceKind::geoipDat), bridge::SourceRole::geoipDat);
  EXPECT_EQ(toBridge(SourceKind::geoip), bridge::SourceRole::geoip);

  EXPECT_EQ(toCoreAllTraffic(CorpAllTrafficPolicy::privateAndCompanyDomain),
            bridge::CorpAllTraffic::privateAndCompanyDomain);
  EXPECT_EQ(toCoreAllTraffic(CorpAllTrafficPolicy::everything), bridge::CorpAllTraffic::everything);
}

// Only the exact lower-case text selects socks. "SOCKS" rules out case folding and "socks5" rules
// out prefix matching; a missing or empty value also becomes mtproto.
TEST(Enums, TelegramKindReadsSocksOnlyFromSocks) {
  const std::pair<std::optional<std::string>, TelegramProxyKind> cases[] = {
      {"socks", TelegramProxyKind::socks},     {std::nullopt, TelegramProxyKind::mtproto},
      {"mtproto", TelegramProxyKind::mtproto}, {"SOCKS", TelegramProxyKind::mtproto},
      {"", TelegramProxyKind::mtproto},        {"socks5", TelegramProxyKind::mtproto},
  };
  // The placeholder tells a missing value apart from an empty string in the failure message.
  for (const auto& [stored, want] : cases)
    EXPECT_EQ(telegramProxyKindOfStored(stored), want) << stored.value_or("<missing>");
  EXPECT_EQ(toBridge(TelegramProxyKind::socks), bridge::TelegramProxyKind::socks);
}

// A warning travels as text made of the prefix "subwarn:" and the value's name, and is read back
// from that text. The whole string has to match: a trailing space, or words placed before the
// prefix as in "timeout: subwarn:notFound", makes it unrecognised. Code that wraps such an error
// text would lose the warning.
TEST(Enums, SubscriptionWarningsKeptInTheErrorText) {
  for (std::int32_t i = 0; i < bridge::enum_count<SubImportWarning>(); ++i) {
    const auto w = static_cast<SubImportWarning>(i);
    EXPECT_EQ(subImportWarningOf(subImportWarningText(w)), w);
  }
  EXPECT_EQ(subImportWarningText(SubImportWarning::tooComplex), "subwarn:tooComplex");
  const std::pair<std::string_view, std::optional<SubImportWarning>> cases[] = {
      {"subwarn:notFound", SubImportWarning::notFound},
      {"subwarn:bogus", std::nullopt},
      {"subwarn:", std::nullopt},
      {"notFound", std::nullopt},
      {"subwarn:notFound ", std::nullopt},
      {"timeout: subwarn:notFound", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(subImportWarningOf(text), want) << text;
}

TEST(Enums, SubscriptionBodyWarnings) {
  const std::pair<SubBodyKind, SubImportWarning> kinds[] = {
      {SubBodyKind::uriList, SubImportWarning::noServersUriList},
      {SubBodyKind::clashYaml, SubImportWarning::noServersClash},
      {SubBodyKind::singBoxJson, SubImportWarning::noServersSingBox},
      {SubBodyKind::xrayJson, SubImportWarning::noServersXray},
      {SubBodyKind::unknown, SubImportWarning::noServersUnknown},
  };
  for (const auto& [kind, want] : kinds) EXPECT_EQ(noServersWarning(kind), want) << enumText(kind);
  // A body without a note gives no warning, so the result is optional.
  EXPECT_EQ(bodyNoteWarning(SubBodyNote::none), std::nullopt);
  EXPECT_EQ(bodyNoteWarning(SubBodyNote::proxyProvidersOnly), SubImportWarning::proxyProvidersOnly);
  EXPECT_EQ(bodyNoteWarning(SubBodyNote::tooComplex), SubImportWarning::tooComplex);
  EXPECT_EQ(bodyNoteWarning(SubBodyNote::unreadable), SubImportWarning::unreadable);
}

TEST(Enums, StoredTunnelKindAndExportExtension) {
  EXPECT_EQ(storedZaviraKind("wireguard"), ZaviraKind::wireguard);
  EXPECT_EQ(storedZaviraKind("clash"), ZaviraKind::clash);
  // subscription is a value of ZaviraKind, yet its stored name is refused, so this reader is
  // narrower than a plain lookup by name.
  EXPECT_EQ(storedZaviraKind("subscription"), std::nullopt);
  EXPECT_EQ(storedZaviraKind("WireGuard"), std::nullopt);
  EXPECT_EQ(exportExtension(ZaviraKind::wireguard), "conf");
  EXPECT_EQ(exportExtension(ZaviraKind::clash), "yaml");
  // Extensions come without a dot, and a protocol URL has none, so callers must check before
  // building a file name.
  EXPECT_EQ(exportExtension(ZaviraKind::protocolUrl), std::nullopt);
}

// Pairs are written out by name, so a conversion that counts positions fails here once a value is
// inserted in the middle of just one of the two enumerations.
TEST(Enums, PortErrorsMapToEntryErrorsByPosition) {
  const std::pair<PortError, EntryError> cases[] = {
      {PortError::empty, EntryError::portEmpty},
      {PortError::rangeMalformed, EntryError::portRangeMalformed},
      {PortError::rangeBoundsNaN, EntryError::portRangeBoundsNaN},
      {PortError::rangeOutOfBounds, EntryError::portRangeOutOfBounds},
      {PortError::notANumber, EntryError::portNotANumber},
      {PortError::outOfRange, EntryError::portOutOfRange},
  };
  for (const auto& [port, want] : cases) EXPECT_EQ(portEntryError(port), want) << enumText(port);
}

// Sub-pages select their parent's tab, and "/preset-catalog" counts as routing although it is not
// below "/preset/". Locations without a tab of their own, including the empty one, fall back to
// home.
TEST(Enums, MobileTabFollowsTheLocation) {
  const std::pair<std::string_view, MobileNavTab> cases[] = {
      {"/", MobileNavTab::home},
      {"/settings", MobileNavTab::settings},
      {"/settings/language", MobileNavTab::settings},
      {"/logs", MobileNavTab::logs},
      {"/routing", MobileNavTab::routing},
      {"/preset/abc", MobileNavTab::routing},
      {"/preset-catalog", MobileNavTab::routing},
      {"/preset-import-clash", MobileNavTab::routing},
      {"/tunnels", MobileNavTab::home},
      {"/import", MobileNavTab::home},
      {"/report", MobileNavTab::home},
      {"/zavira/abc?sub=s1", MobileNavTab::home},
      {"", MobileNavTab::home},
  };
  for (const auto& [location, want] : cases) EXPECT_EQ(mainTabForLocation(location), want) << location;
  for (std::int32_t i = 0; i < bridge::enum_count<MobileNavTab>(); ++i) {
    const auto tab = static_cast<MobileNavTab>(i);
    // A tab's own route must lead back to that tab, otherwise opening it would report a different
    // tab as current.
    EXPECT_EQ(mainTabForLocation(mobileNavTabRoute(tab)), tab);
  }
}

TEST(Enums, SharedDisplayNamesInEnglish) {
  const auto l = enumsTestEnglish();
  // Entries with a leading star dereference an optional text, so only reasons that have wording
  // belong in this table. A missing kind still gets a label, "zavira config", and shares the title
  // "Zavira" with protocolUrl.
  const std::pair<QString, QString> cases[] = {
      {logLevelLabel(LogLevel::error), "ERROR"},
      {logLevelLabel(LogLevel::trace), "TRACE"},
      {logLevelLabel(LogLevel::unknown), ""},
      {networkProfileLabel(*l, NetworkProfile::public_), "Public"},
      {networkProfileLabel(*l, NetworkProfile::private_), "Private"},
      {networkProfileLabel(*l, NetworkProfile::domain), "Domain"},
      {networkProfileLabel(*l, NetworkProfile::unknown), "Unknown"},
      {systemProxyModeLabel(*l, bridge::SystemProxyMode::doNotChange), "Do not change"},
      {systemProxyModeLabel(*l, bridge::SystemProxyMode::set), "Set system proxy"},
      {*corpTlsReasonText(*l, bridge::CorpTlsReason::setting), "chosen in settings"},
      {*corpTlsReasonText(*l, bridge::CorpTlsReason::notOffered), "the server does not offer DTLS"},
      {*corpTlsReasonText(*l, bridge::CorpTlsReason::unavailable), "UDP unavailable, DTLS will be retried"},
      {zaviraKindLabel(*l, ZaviraKind::wireguard), "WireGuard config"},
      {zaviraKindLabel(*l, ZaviraKind::clash), "Clash YAML"},
      {zaviraKindLabel(*l, ZaviraKind::protocolUrl), "protocol URL"},
      {zaviraKindLabel(*l, ZaviraKind::subscription), "subscription"},
      {zaviraKindLabel(*l, std::nullopt), "zavira config"},
      {zaviraKindTitle(*l, ZaviraKind::wireguard), "WireGuard"},
      {zaviraKindTitle(*l, ZaviraKind::clash), "Clash"},
      {zaviraKindTitle(*l, ZaviraKind::subscription), "Subscription"},
      {zaviraKindTitle(*l, ZaviraKind::protocolUrl), "Zavira"},
      {zaviraKindTitle(*l, std::nullopt), "Zavira"},
      {*noTrafficReasonText(*l, NoTrafficReason::keyInUseElsewhere),
       QStringLiteral("This config is connected on another device — each device needs its own")},
      {*noTrafficReasonText(*l, NoTrafficReason::noInternet),
       QStringLiteral("This network has no internet — the VPN resumes once it is back")},
      {*noTrafficReasonText(*l, NoTrafficReason::peerDropsTraffic),
       QStringLiteral("The server drops the traffic — check the tunnel address")},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // These two reasons have no wording, so callers must test the result before showing it.
  EXPECT_EQ(corpTlsReasonText(*l, bridge::CorpTlsReason::starting), std::nullopt);
  EXPECT_EQ(noTrafficReasonText(*l, NoTrafficReason::throttled), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::common
