/*
 * Turns a connection's state and the TUN switch into one line of text with a tone. The TUN wording
 * is prepared up front, and the branches that depend on the switch put it in place of their own
 * text; the others ignore it. Nothing is kept between calls.
 */
#include "app/corporate/corp_status_line.hpp"

#include <type_traits>
#include <variant>

#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

CorpStatusLine corpStatusLine(const texts::AppLocalizations& l, const bridge::CorpState& state, bool tunEnabled) {
  // Empty while TUN is on, so `value_or` below falls through to the state's own text.
  const std::optional<QString> tunOverride = tunEnabled ? std::nullopt
                                                        : std::optional<QString>(texts::tunModeRequired(l));
  // The last branch is for `Failed` and reads `s.failure`, so a new state without that member
  // stops the build here until it gets its own branch.
  return std::visit(
      [&](const auto& s) -> CorpStatusLine {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, bridge::CorpState::Off>) {
          return {tunOverride.value_or(texts::noConectado(l)), CorpStatusTone::quiet, std::nullopt};
        } else if constexpr (std::is_same_v<S, bridge::CorpState::Connecting>) {
          return {texts::connectingAlt2(l), CorpStatusTone::busy, std::nullopt};
        } else if constexpr (std::is_same_v<S, bridge::CorpState::Connected>) {
          const bridge::CorpConnectedInfo& info = s.info;
          const auto subnets = static_cast<std::int64_t>(info.server_subnets.size() + info.user_subnets.size());
          // The user's domains count only when the gateway sent none, and just the first is shown:
          // corp.example from the server hides mine.example from the user.
          const std::vector<std::string>& domains = info.server_domains.empty() ? info.user_domains
                                                                                : info.server_domains;
          const QString counted = texts::subnetsAlt2(l, subnets);
          const QString text = domains.empty() ? counted
                                               : texts::subnetsAlt(l, subnets, QString::fromStdString(domains.front()));
          return {text, CorpStatusTone::connected, counted};
        } else if constexpr (std::is_same_v<S, bridge::CorpState::Reconnecting>) {
          return {tunOverride.value_or(texts::reconnecting(l)), CorpStatusTone::busy, std::nullopt};
        } else if constexpr (std::is_same_v<S, bridge::CorpState::SignInRequired>) {
          return {texts::signInRequired(l), CorpStatusTone::busy, std::nullopt};
        } else {
          // A missing TUN is not shown as an error: the tone stays quiet, and with TUN on again
          // the line reads like the off state.
          if (std::holds_alternative<bridge::CorpFailure::TunRequired>(s.failure.value))
            return {tunOverride.value_or(texts::noConectado(l)), CorpStatusTone::quiet, std::nullopt};
          return {texts::corpFailedShort(l), CorpStatusTone::failed, std::nullopt};
        }
      },
      state.value);
}

bool corpFailedOtherThanTun(const bridge::CorpState& state) {
  // `get_if` gives null for any state but `Failed`, so the failure is read only when there is one.
  const auto* failed = std::get_if<bridge::CorpState::Failed>(&state.value);
  return failed != nullptr && !std::holds_alternative<bridge::CorpFailure::TunRequired>(failed->failure.value);
}

}  // namespace vexo::app::corporate
