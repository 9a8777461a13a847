/*
 * Pins the user texts of core errors and corporate failures, mostly as complete English sentences.
 * Two tables run through the error and failure variants in declaration order, so a missing or
 * moved case is noticed. Further tests cover the exact matching of TUN helper phrases, what is
 * masked and what is not, the capping of large counts, and that fields appear the right number of
 * times in all UI languages. Each test makes its own catalogue through catalogueForLocale.
 */
#include "app/texts/core_error_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vexo::app::texts {
namespace {

using bridge::CorpFailure;
using bridge::WgError;

std::unique_ptr<AppLocalizations> english_for_errors() { return catalogueForLocale(QLocale(QStringLiteral("en"))); }

// Expected texts hold characters outside ASCII, such as the long dash and the arrow, so they are
// decoded explicitly as UTF-8.
QString err_text(const char* utf8) { return QString::fromUtf8(utf8); }

// An error and the complete sentence expected for it, not a part of it.
struct ErrorRow {
  WgError error;
  const char* english;
};

TEST(CoreErrorText, EveryCaseAnswersItsEnglishMessage) {
  // The order is part of the test: row i must hold the variant's alternative i, so a new case
  // needs its row at the same position.
  const std::vector<ErrorRow> rows{
      {{WgError::InvalidKey{"bad length"}}, "Invalid WireGuard key: bad length"},
      {{WgError::InvalidEndpoint{"vpn:x", "no port"}}, "Invalid endpoint \"vpn:x\": no port"},
      {{WgError::InvalidCidr{"10.0.0.0/33", "prefix too long"}}, "Invalid CIDR \"10.0.0.0/33\": prefix too long"},
      {{WgError::InvalidKeepalive{70000}}, "Invalid keepalive value (70000 s)."},
      {{WgError::ZaviraInit{"no device"}}, "Zavira initialisation failed: no device"},
      {{WgError::HandshakeTimeout{5}}, "Handshake timed out after 5s. Check peer public key and firewall rules."},
      {{WgError::AlreadyDisconnected{}}, "Zavira is already disconnected."},
      {{WgError::LoggingAlreadyInitialized{}}, "Logging is already initialised."},
      {{WgError::EventsAlreadySubscribed{}}, "Event stream is already subscribed."},
      {{WgError::Clash{"load failed"}}, "Proxy engine error: load failed"},
      {{WgError::InvalidConf{12, "no [Peer] section found"}}, "Config file error on line 12: no [Peer] section found"},
      {{WgError::WintunMissing{}}, "WireGuard driver missing. Please reinstall the app."},
      {{WgError::TunCreate{"busy"}}, "Could not create TUN adapter: busy"},
      {{WgError::InterfaceSetup{"mtu"}}, "Interface setup failed: mtu"},
      {{WgError::InsufficientPrivileges{}}, "Please run as administrator (Windows) or with sudo (Linux)."},
      {{WgError::PresetNameConflict{"Work"}}, "Preset \"Work\" already exists."},
      {{WgError::PresetParse{"line 3"}}, "Preset parse error: line 3"},
      {{WgError::PresetEntryInvalid{"DOMAIN,"}}, "Invalid rule entry: DOMAIN,"},
      {{WgError::PresetFetch{"timeout"}}, "Failed to fetch preset: timeout"},
      {{WgError::SubscriptionFetch{"reset"}}, "Subscription fetch failed: reset"},
      {{WgError::SubscriptionHttpStatus{404}}, "Subscription fetch failed: HTTP 404"},
      {{WgError::GeoFetch{"refused"}}, "Failed to fetch geo data: refused"},
      {{WgError::GeoCorrupt{"short"}}, "Geo file corrupt: short"},
      {{WgError::MultiProxyNotSupported{3}},
       "Multi-proxy config not supported (3 proxies). Use a single-proxy YAML or protocol URL."},
      {{WgError::ProtocolUrlParse{"no host"}}, "Protocol URL parse error: no host"},
      {{WgError::KillSwitchUnavailable{"no nft"}}, "Kill switch unavailable: no nft"},
      {{WgError::KillSwitchRequiresTun{"proxy mode"}}, "Kill switch requires a TUN-mode connection: proxy mode"},
      {{WgError::KillSwitchUnsupported{"linux"}}, "Kill switch is not supported on this platform: linux"},
      {{WgError::NetworkProfileUnavailable{"dbus"}}, "Network profile detection unavailable: dbus"},
      {{WgError::KillSwitchInternal{"rule"}}, "Kill switch internal error: rule"},
      {{WgError::Corp{CorpFailure{CorpFailure::Unreachable{}}}}, "The server is unreachable"},
  };
  // Together with the index check in the loop this proves that each alternative has exactly one
  // row. It is an ASSERT, so a table of the wrong length ends the test before any text is
  // compared.
  ASSERT_EQ(rows.size(), std::variant_size_v<decltype(WgError::value)>);
  const auto l = english_for_errors();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row 0 must be InvalidKey, row 1 InvalidEndpoint and so on; two rows of the same case cannot
    // hide a missing one.
    EXPECT_EQ(rows[i].error.value.index(), i) << "rows follow the cases' order";
    EXPECT_EQ(coreErrorText(*l, rows[i].error), err_text(rows[i].english));
  }
}

// Goes through coreErrorText, so both outcomes are seen: the helper's own advice for an exact
// phrase, and the general adapter message with the untouched detail for the rest.
TEST(CoreErrorText, TunCreateNamesTheHelperStateOnlyForTheExactPhrase) {
  struct Row {
    const char* detail;
    const char* english;
  };
  // The first five rows are phrases with a message. The later ones each miss in one way: no
  // message for the state, an unlisted phrase, text before the prefix, a full stop at the end, a
  // capital letter, a missing blank, or nothing after the prefix.
  const Row rows[]{
      {"TUN helper: not installed",
       "TUN mode needs the Vexo Zavira helper service, which is not installed. Reinstall the vexo-tunnel package."},
      {"TUN helper: not running",
       "The Vexo Zavira helper service is not running. Start it with: sudo systemctl start vexo-tunnel-helper"},
      {"TUN helper: this user is not in the vexo-tunnel group",
       "Your user may not use TUN mode yet. Run this once in a terminal, then connect again: sudo usermod -aG "
       "vexo-tunnel $USER"},
      {"TUN helper: its protocol version differs from the app's",
       "The helper service and the app come from different builds. Reinstall the vexo-tunnel package."},
      {"TUN helper: another session holds the TUN",
       "Another session is using TUN mode. Disconnect it, or turn TUN off here."},
      // No message of its own: the whole detail, prefix included.
      {"TUN helper: not supported on this system",
       "Could not create TUN adapter: TUN helper: not supported on this system"},
      {"TUN helper: ready", "Could not create TUN adapter: TUN helper: ready"},
      {"error: TUN helper: not running", "Could not create TUN adapter: error: TUN helper: not running"},
      {"TUN helper: not running.", "Could not create TUN adapter: TUN helper: not running."},
      {"TUN helper: Not running", "Could not create TUN adapter: TUN helper: Not running"},
      {"TUN helper:not running", "Could not create TUN adapter: TUN helper:not running"},
      {"TUN helper: ", "Could not create TUN adapter: TUN helper: "},
  };
  const auto l = english_for_errors();
  for (const Row& row : rows) {
    EXPECT_EQ(coreErrorText(*l, WgError{WgError::TunCreate{row.detail}}), err_text(row.english)) << row.detail;
  }
}

// The helper's texts are matched exactly after the prefix; anything else
// is shown by the error's own text.
TEST(CoreErrorText, TunHelperTextsGiveTheirStateAndMessage) {
  using S = bridge::TunHelperStatus;
  // Status and message are separate columns because they can differ: "not supported on this
  // system" names a state but has no message.
  struct Row {
    const char* text;
    std::optional<S> status;
    const char* message;  // null: none
  };
  const Row rows[] = {
      {"TUN helper: not installed", S::notInstalled,
       "TUN mode needs the Vexo Zavira helper service, which is not installed. Reinstall the vexo-tunnel package."},
      {"TUN helper: not running", S::notRunning,
       "The Vexo Zavira helper service is not running. Start it with: sudo systemctl start vexo-tunnel-helper"},
      {"TUN helper: this user is not in the vexo-tunnel group", S::notAuthorized,
       "Your user may not use TUN mode yet. Run this once in a terminal, then connect again: sudo usermod -aG "
       "vexo-tunnel $USER"},
      {"TUN helper: its protocol version differs from the app's", S::versionMismatch,
       "The helper service and the app come from different builds. Reinstall the vexo-tunnel package."},
      {"TUN helper: another session holds the TUN", S::busy,
       "Another session is using TUN mode. Disconnect it, or turn TUN off here."},
      {"TUN helper: not supported on this system", S::unsupported, nullptr},
      {"TUN helper:  not running", std::nullopt, nullptr},
      {"TUN helper: Not running", std::nullopt, nullptr},
      {"tun helper: not running", std::nullopt, nullptr},
      {"TUN helper: not running ", std::nullopt, nullptr},
      {"TUN helper: ready", std::nullopt, nullptr},
      {"not installed", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  const auto l = english_for_errors();
  for (const Row& row : rows) {
    // Adds the row's text to a failure report, since the checks below do not print it themselves.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tunHelperStatusOf(err_text(row.text)), row.status);
    const auto message = tunHelperMessageText(*l, err_text(row.text));
    // A null message stands for an empty optional, which is different from an optional holding an
    // empty string.
    EXPECT_EQ(message, row.message ? std::optional<QString>(err_text(row.message)) : std::nullopt);
  }
  // No text leads to ready, so this branch is asked for directly by its status.
  EXPECT_EQ(tunHelperStatusText(*l, S::ready), std::nullopt);
  // The prefix test does not look at the phrase: an unknown word after it still counts, while the
  // prefix without its blank does not.
  EXPECT_TRUE(isTunHelperMessage(err_text("TUN helper: exploded")));
  EXPECT_FALSE(isTunHelperMessage(err_text("TUN helper:")));
}

TEST(CoreErrorText, OnlyTheCoresErrorWithAHelperTextIsATunHelperError) {
  // Packs an error into an exception_ptr the way a caller would hold it after catching one.
  const auto wg = [](WgError e) { return std::make_exception_ptr(bridge::WgErrorException(std::move(e))); };
  EXPECT_TRUE(isTunHelperError(wg({WgError::TunCreate{"TUN helper: not running"}})));
  // The case does not matter, and neither does a known phrase: ZaviraInit with "exploded" counts
  // because its first field is a string with the prefix.
  EXPECT_TRUE(isTunHelperError(wg({WgError::ZaviraInit{"TUN helper: exploded"}})));
  // Here the type is right but the text lacks the prefix; the next error has no field at all,
  // which must compile and give false.
  EXPECT_FALSE(isTunHelperError(wg({WgError::TunCreate{"busy"}})));
  EXPECT_FALSE(isTunHelperError(wg({WgError::AlreadyDisconnected{}})));
  // The same words in another exception type are refused, because the type is checked before any
  // text.
  EXPECT_FALSE(isTunHelperError(std::make_exception_ptr(std::runtime_error("TUN helper: not running"))));
  EXPECT_FALSE(isTunHelperError(nullptr));
}

TEST(CoreErrorText, FieldsGoInAsSentAndCountsStayInPlainDigits) {
  const auto l = english_for_errors();
  // An empty detail leaves the colon and the blank.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::Clash{""}}), err_text("Proxy engine error: "));
  // Nothing a field holds is read as a placeholder or a format.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::InvalidEndpoint{"{b}", "%s {a}"}}),
            err_text("Invalid endpoint \"{b}\": %s {a}"));
  // This table masks nothing: a web address in a detail stays.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::SubscriptionFetch{"https://sub.example/x?token=s3cret"}}),
            err_text("Subscription fetch failed: https://sub.example/x?token=s3cret"));
  // Seven digits show that no thousands separator is put in: 1234567, not 1,234,567.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::MultiProxyNotSupported{1234567}}),
            err_text("Multi-proxy config not supported (1234567 proxies). Use a single-proxy YAML or protocol URL."));
  // The catalogue's integers are signed 64-bit: a larger count shows as the largest.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::HandshakeTimeout{std::numeric_limits<std::uint64_t>::max()}}),
            err_text("Handshake timed out after 9223372036854775807s. Check peer public key and firewall rules."));
  // The line number takes the same cap as the seconds above: 18446744073709551615 shows as
  // 9223372036854775807.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::InvalidConf{std::numeric_limits<std::uint64_t>::max(), "x"}}),
            err_text("Config file error on line 9223372036854775807: x"));
  // Text outside ASCII must come through the conversion from the core's UTF-8 unchanged.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::InvalidKey{"ключ ✓"}}), err_text("Invalid WireGuard key: ключ ✓"));
}

TEST(CorpFailureText, EveryFailureAnswersItsEnglishMessage) {
  // Same layout as the error table, for the variant inside a corporate failure.
  struct Row {
    CorpFailure failure;
    const char* english;
  };
  // Keep the rows in the order of the variant's alternatives. The two with a visible field,
  // ClientRejected and Protocol, show it as "403" and "bad answer"; the pin given to
  // UntrustedCertificate must not appear.
  const std::vector<Row> rows{
      {{CorpFailure::UntrustedCertificate{"sha256:AAAA"}}, "The server certificate is not trusted"},
      {{CorpFailure::ClientRejected{403}},
       "The server rejected this client (403). Try the \"How to present to the server\" setting."},
      {{CorpFailure::HostScanRequired{}}, "The server requires a computer check (Host Scan) — not supported"},
      {{CorpFailure::ClientCertificateRequired{}}, "The server requires a client certificate — not supported yet"},
      {{CorpFailure::SsoRequired{}}, "The server requires sign-in through a browser (SAML) — not supported yet"},
      {{CorpFailure::Unreachable{}}, "The server is unreachable"},
      {{CorpFailure::TunRequired{}}, "Corporate networks need TUN mode — turn it on in the connection settings"},
      {{CorpFailure::NoRuntime{}}, "The tunnel for corporate networks did not start — try again"},
      {{CorpFailure::Protocol{"bad answer"}}, "Protocol error: bad answer"},
      {{CorpFailure::Disabled{}}, "Corporate networks are turned off (Settings → Experimental features)."},
      {{CorpFailure::Refused{}}, "The server refused the sign-in — check the username and password"},
  };
  // As in the error table, the size check and the index check together leave no alternative
  // without a row.
  ASSERT_EQ(rows.size(), std::variant_size_v<decltype(CorpFailure::value)>);
  const auto l = english_for_errors();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].failure.value.index(), i) << "rows follow the variants' order";
    EXPECT_EQ(corpFailureText(*l, rows[i].failure), err_text(rows[i].english));
    // Wrapped in a core error, the failure must give the same sentence, with nothing added around
    // it.
    EXPECT_EQ(coreErrorText(*l, WgError{WgError::Corp{rows[i].failure}}), err_text(rows[i].english));
  }
}

TEST(CorpFailureText, OnlyTheProtocolDetailIsMaskedAndThePinNeverShows) {
  const auto l = english_for_errors();
  // The address has words on both sides, so the test also shows that masking ends where the
  // address ends and keeps "refused".
  const std::string detail = "redirect to https://vpn.corp.example/+CSCOE+/logon.html?tok=abc refused";
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::Corp{CorpFailure{CorpFailure::Protocol{detail}}}}),
            err_text("Protocol error: redirect to <url> refused"));
  // The same detail in a different case stays whole, which shows that the masking belongs to the
  // protocol failure and not to coreErrorText in general.
  EXPECT_EQ(coreErrorText(*l, WgError{WgError::Clash{detail}}),
            err_text("Proxy engine error: ") + err_text(detail.c_str()));
  const QString untrusted = corpFailureText(*l, CorpFailure{CorpFailure::UntrustedCertificate{"pin-sha256:Zm9v"}});
  // Searches for a piece of the pin instead of the whole, so showing it without its "pin-sha256:"
  // label would be caught too.
  EXPECT_FALSE(untrusted.contains(err_text("Zm9v")));
}

// Looks for a marker instead of whole sentences, so it can run over all languages without knowing
// their wording. A translation that drops or repeats a field changes the count.
TEST(CoreErrorText, EveryLanguageKeepsTheFieldsOnce) {
  // The brackets set the marker apart from the words of a message, so a hit comes from the field.
  const QString marker = QStringLiteral("\u27e6D\u27e7");
  const std::string m = marker.toStdString();
  // InvalidEndpoint has two text fields. Its second one is the marker with a 2 after it, which
  // still contains the marker and is counted as well.
  const std::vector<WgError> errors{
      {WgError::InvalidKey{m}},          {WgError::InvalidEndpoint{m, m + "2"}},
      {WgError::ZaviraInit{m}},          {WgError::Clash{m}},
      {WgError::InvalidConf{424242, m}}, {WgError::TunCreate{m}},
      {WgError::PresetNameConflict{m}},  {WgError::SubscriptionFetch{m}},
      {WgError::KillSwitchInternal{m}},  {WgError::Corp{CorpFailure{CorpFailure::Protocol{m}}}},
  };
  for (const QString& code : supportedUiLanguages()) {
    const auto l = catalogueForLocale(QLocale(code));
    for (const WgError& error : errors) {
      const QString text = coreErrorText(*l, error);
      // Index 1 is InvalidEndpoint, a position fixed by the table in the first test, and expects
      // two hits. Moving that alternative in the variant would make this number wrong.
      EXPECT_EQ(text.count(marker), error.value.index() == 1 ? 2 : 1)
          << code.toStdString() << ": " << text.toStdString();
    }
    // Numbers must appear in ASCII digits in each language, Arabic and Persian included, and
    // without grouping: 424242 is searched as one run.
    EXPECT_TRUE(coreErrorText(*l, WgError{WgError::SubscriptionHttpStatus{404}}).contains(u"404"));
    EXPECT_TRUE(coreErrorText(*l, WgError{WgError::InvalidConf{424242, m}}).contains(u"424242"));
    const QString helper = coreErrorText(*l, WgError{WgError::TunCreate{"TUN helper: not running"}});
    // If a language had no advice for this state, the general adapter message would carry the
    // detail and its prefix would show up here.
    EXPECT_FALSE(helper.contains(u"TUN helper: ")) << code.toStdString();
  }
}

}  // namespace
}  // namespace vexo::app::texts
