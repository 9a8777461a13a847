/*
 * Maps the core's error values to sentences of the chosen catalogue. coreErrorText visits the
 * error variant and picks one message per case; a corporate failure is passed on to
 * corpFailureText, and a TunCreate detail is first tried as a TUN helper text. That attempt runs
 * from the prefix test through the phrase table to a status and then to its message, and an empty
 * result at any stage makes coreErrorText fall back to the general adapter message. The functions
 * keep no state between calls.
 */
#include "app/texts/core_error_text.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"

namespace vexo::app::texts {

namespace core_error_text_detail {

// The catalogue's integers are signed; a larger count shows as the maximum.
std::int64_t catalogue_integer(std::uint64_t value) {
  // Capping comes before the cast: 18446744073709551615 becomes 9223372036854775807, where a plain
  // cast would give -1.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

// Core strings are read as UTF-8, which is what fromStdString expects.
QString text_of(const std::string& core_text) { return QString::fromStdString(core_text); }

// Depends on the template argument, so the static_assert using it is judged when its branch is
// instantiated. A new variant case without a branch therefore stops the build instead of showing
// an empty text.
template <class>
inline constexpr bool unhandled_case = false;

// The helper's own phrases after "TUN helper: ", in TunHelperStatus order
// from notInstalled on.
constexpr std::array<std::pair<std::string_view, bridge::TunHelperStatus>, 6> helper_phrases{{
    {"not installed", bridge::TunHelperStatus::notInstalled},
    {"not running", bridge::TunHelperStatus::notRunning},
    {"this user is not in the vexo-tunnel group", bridge::TunHelperStatus::notAuthorized},
    {"its protocol version differs from the app's", bridge::TunHelperStatus::versionMismatch},
    {"another session holds the TUN", bridge::TunHelperStatus::busy},
    {"not supported on this system", bridge::TunHelperStatus::unsupported},
}};

// The trailing blank belongs to the prefix: "TUN helper:" alone does not match, and a phrase
// begins directly after these 12 characters.
constexpr std::u16string_view helper_prefix = u"TUN helper: ";

}  // namespace core_error_text_detail

bool isTunHelperMessage(const QString& text) {
  using namespace core_error_text_detail;
  // The view borrows the string's own UTF-16 buffer, so no copy is made and it must not outlive
  // text.
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()),
                                 static_cast<std::size_t>(text.size()));
  return view.starts_with(helper_prefix);
}

std::optional<bridge::TunHelperStatus> tunHelperStatusOf(const QString& text) {
  using namespace core_error_text_detail;
  // Also guards the substr below: once the prefix matched, the text is at least that long and the
  // offset is in range.
  if (!isTunHelperMessage(text)) return std::nullopt;
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()),
                                 static_cast<std::size_t>(text.size()));
  // For "TUN helper: not running" this leaves the 11 characters "not running"; for the bare prefix
  // it is empty and matches no phrase.
  const std::u16string_view phrase = view.substr(helper_prefix.size());
  for (const auto& [name, status] : helper_phrases) {
    // Equal length keeps phrase[k] in range and makes the match exact: "not running." has 12
    // characters against 11 and is skipped.
    if (phrase.size() != name.size()) continue;
    bool same = true;
    // The two sides have different character types, so they are compared one by one; the table's
    // phrases are plain ASCII, which the cast keeps unchanged.
    for (std::size_t k = 0; k < name.size() && same; ++k) same = phrase[k] == static_cast<char16_t>(name[k]);
    if (same) return status;
  }
  // The prefix was there but the phrase is unknown. isTunHelperMessage is still true for such a
  // text, so the two functions can answer differently.
  return std::nullopt;
}

std::optional<QString> tunHelperStatusText(const AppLocalizations& l, bridge::TunHelperStatus status) {
  // There is no default, so a compiler can warn when a new status is added without a decision
  // here.
  switch (status) {
    case bridge::TunHelperStatus::notInstalled:
      return tunModeNeeds(l);
    case bridge::TunHelperStatus::notRunning:
      return zaviraHelperService(l);
    case bridge::TunHelperStatus::notAuthorized:
      return userMayNot(l);
    case bridge::TunHelperStatus::versionMismatch:
      return helperServiceApp(l);
    case bridge::TunHelperStatus::busy:
      return anotherSessionUsing(l);
    // Neither state has a sentence here. For unsupported, coreErrorText then shows the whole
    // detail, prefix included.
    case bridge::TunHelperStatus::unsupported:
    case bridge::TunHelperStatus::ready:
      return std::nullopt;
  }
  // Reached when the value is none of the enumerators handled above.
  return std::nullopt;
}

std::optional<QString> tunHelperMessageText(const AppLocalizations& l, const QString& text) {
  const auto status = tunHelperStatusOf(text);
  // Stops before the dereference below; an empty status means the text is no exact helper text.
  if (!status) return std::nullopt;
  return tunHelperStatusText(l, *status);
}

// Rethrows the stored exception to learn its type and catches it again at once, so the caller sees
// just the answer. The message need not name a known state: the prefix is enough.
bool isTunHelperError(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so null is answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return std::visit(
        [](const auto& c) {
          // Cases differ in their fields. Those without a field0, such as AlreadyDisconnected or
          // InvalidConf with its line and reason, go straight to false.
          if constexpr (requires { c.field0; }) {
            // A separate test, because field0 may be something else than text, for example the
            // count in HandshakeTimeout or the failure in Corp.
            if constexpr (std::is_same_v<std::decay_t<decltype(c.field0)>, std::string>)
              return isTunHelperMessage(QString::fromStdString(c.field0));
          }
          return false;
        },
        e.error().value);
  } catch (...) {
  }
  // Other exception types end here, even if their what() begins with the helper's prefix.
  return false;
}

// Chooses the sentence by the failure's type. ClientRejected puts its status into the text and
// Protocol its detail, after redactUrls; the other branches read no field, which is what keeps the
// certificate pin out.
QString corpFailureText(const AppLocalizations& l, const bridge::CorpFailure& failure) {
  using namespace core_error_text_detail;
  using F = bridge::CorpFailure;
  // The lambda names QString as its result because std::visit needs the same return type from each
  // case.
  return std::visit(
      [&](const auto& c) -> QString {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, F::UntrustedCertificate>) return serverCertificateNot(l);
        else if constexpr (std::is_same_v<C, F::ClientRejected>) return serverRejectedClient(l, c.status);
        else if constexpr (std::is_same_v<C, F::HostScanRequired>) return serverRequiresComputer(l);
        else if constexpr (std::is_same_v<C, F::ClientCertificateRequired>) return serverRequiresClient(l);
        else if constexpr (std::is_same_v<C, F::SsoRequired>) return serverRequiresSign(l);
        else if constexpr (std::is_same_v<C, F::Unreachable>) return theServerIsUnreachable(l);
        else if constexpr (std::is_same_v<C, F::TunRequired>) return corporateNetworksNeed(l);
        else if constexpr (std::is_same_v<C, F::NoRuntime>) return zaviraCorporateNetworks(l);
        else if constexpr (std::is_same_v<C, F::Protocol>)
          return protocolError(l, diagnostics::redactUrls(text_of(c.detail)));
        else if constexpr (std::is_same_v<C, F::Disabled>) return corporateNetworksTurned(l);
        else if constexpr (std::is_same_v<C, F::Refused>) return serverRefusedSign(l);
        else static_assert(unhandled_case<C>, "a corporate failure without its text");
      },
      failure.value);
}

// Chooses the sentence by the error's type and hands its fields over as arguments. 64-bit counts
// go through catalogue_integer first. Text is not masked here; the masking of a corporate protocol
// detail happens in corpFailureText.
QString coreErrorText(const AppLocalizations& l, const bridge::WgError& error) {
  using namespace core_error_text_detail;
  using E = bridge::WgError;
  return std::visit(
      [&](const auto& c) -> QString {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, E::InvalidKey>) return invalidWireGuardKey(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::InvalidEndpoint>)
          return invalidEndpoint(l, text_of(c.field0), text_of(c.field1));
        else if constexpr (std::is_same_v<C, E::InvalidCidr>)
          return invalidCidr(l, text_of(c.field0), text_of(c.field1));
        else if constexpr (std::is_same_v<C, E::InvalidKeepalive>) return invalidKeepaliveValueS(l, c.field0);
        else if constexpr (std::is_same_v<C, E::ZaviraInit>) return zaviraInitialisationFailed(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::HandshakeTimeout>)
          return handshakeTimedOut(l, catalogue_integer(c.field0));
        else if constexpr (std::is_same_v<C, E::AlreadyDisconnected>) return zaviraIsAlreadyDisconnected(l);
        else if constexpr (std::is_same_v<C, E::LoggingAlreadyInitialized>) return loggingIsAlreadyInitialised(l);
        else if constexpr (std::is_same_v<C, E::EventsAlreadySubscribed>) return eventStreamAlready(l);
        else if constexpr (std::is_same_v<C, E::Clash>) return proxyEngineError(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::InvalidConf>)
          return configFileError(l, catalogue_integer(c.line), text_of(c.reason));
        else if constexpr (std::is_same_v<C, E::WintunMissing>) return wireGuardDriverMissing(l);
        else if constexpr (std::is_same_v<C, E::TunCreate>) {
          const QString detail = text_of(c.field0);
          // A known helper phrase replaces the whole message: "TUN helper: not running" becomes
          // the advice to start the service. The move takes the string out of the optional, which
          // is not used again.
          if (auto helper = tunHelperMessageText(l, detail)) return *std::move(helper);
          // Reached for ordinary details such as "busy", and for helper texts without a message,
          // which keep their prefix.
          return couldNotCreate(l, detail);
        } else if constexpr (std::is_same_v<C, E::InterfaceSetup>) return interfaceSetupFailed(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::InsufficientPrivileges>) return pleaseRunAdministrator(l);
        else if constexpr (std::is_same_v<C, E::PresetNameConflict>) return presetAlreadyExists(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::PresetParse>) return presetParseError(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::PresetEntryInvalid>) return invalidRuleEntry(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::PresetFetch>) return failedToFetchPreset(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::SubscriptionFetch>)
          return subscriptionFetchFailed(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::SubscriptionHttpStatus>)
          return subscriptionFetchFailedHttp(l, c.field0);
        else if constexpr (std::is_same_v<C, E::GeoFetch>) return failedFetchGeo(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::GeoCorrupt>) return geoFileCorrupt(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::MultiProxyNotSupported>)
          return multiProxyConfig(l, catalogue_integer(c.field0));
        else if constexpr (std::is_same_v<C, E::ProtocolUrlParse>) return protocolURLParseError(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::KillSwitchUnavailable>)
          return killSwitchUnavailable(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::KillSwitchRequiresTun>) return killSwitchRequires(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::KillSwitchUnsupported>) return killSwitchNot(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::NetworkProfileUnavailable>)
          return networkProfileDetectionUnavailable(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::KillSwitchInternal>)
          return killSwitchInternalError(l, text_of(c.field0));
        else if constexpr (std::is_same_v<C, E::Corp>) return corpFailureText(l, c.field0);
        else static_assert(unhandled_case<C>, "a core error case without its text");
      },
      error.value);
}

}  // namespace vexo::app::texts
