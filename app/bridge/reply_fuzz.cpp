// Hostile reply messages against the UI's decoders. The first byte picks
// the result type, the rest is the reply (action byte and payload) as the
// core would post it, decoded the way a call decodes it (WgError as the
// error type). Anything malformed must end in one of the bridge's errors,
// never a crash; a value that decodes must encode to bytes that decode and
// encode to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/bridge/reply.hpp"
#include "app/bridge/types_autostart.hpp"
#include "app/bridge/types_checks.hpp"
#include "app/bridge/types_route.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/bridge/types_geo.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_subscriptions.hpp"
#include "app/bridge/types_tunnel.hpp"

namespace {

using namespace vexo::app::bridge;

template <class T>
Bytes success_bytes(const T& v) {
  Encoder e;
  e.w.write_u8(0);
  e.put(v);
  return e.finish();
}

template <class T>
void decode(std::span<const std::uint8_t> reply) {
  std::optional<T> value;
  try {
    value.emplace(decode_reply<T>(reply, ErrorKind::wgError));
  } catch (const std::exception&) {
    return;  // refused, as the call would be
  }
  const Bytes once = success_bytes(*value);
  const Bytes twice = success_bytes(decode_reply<T>(once, ErrorKind::wgError));
  if (once != twice) std::abort();
}

void decode_unit(std::span<const std::uint8_t> reply) {
  try {
    decode_reply<void>(reply, ErrorKind::wgError);
  } catch (const std::exception&) {
  }
}

using Shape = void (*)(std::span<const std::uint8_t>);
// A seed names its shape by its first byte: new shapes go at the end.
constexpr Shape kShapes[] = {
    decode<AppState>,
    decode<ZaviraEvent>,
    decode<ZaviraStats>,
    decode<ConnectionTestResult>,
    decode<std::vector<SubscriptionDelay>>,
    decode<SubscriptionDelay>,
    decode<DirectDnsStatus>,
    decode<std::optional<RoutingGaps>>,
    decode<KillSwitchState>,
    decode<FirewallRuleStatus>,
    decode<ConnectionShape>,
    decode<std::vector<RedactionTarget>>,
    decode<ReachDefaults>,
    decode<DefaultDns>,
    decode<WgConfInfo>,
    decode<ClashYamlValidation>,
    decode<std::optional<TelegramProxyLink>>,
    decode<ParsedProtocolUrl>,
    decode<ZaviraBackendKind>,
    decode<DownloadCheckKind>,
    decode<ReachVerdictKind>,
    decode<std::optional<std::string>>,
    decode<std::vector<std::string>>,
    decode<bool>,
    decode<std::uint64_t>,
    decode<std::optional<std::uint32_t>>,
    decode_unit,
    decode<RouteExplanation>,
    decode<std::vector<StaleSource>>,
    decode<std::optional<RuleSetInfo>>,
    decode<std::optional<CountryInfo>>,
    decode<Preset>,
    decode<PresetSummary>,
    decode<std::vector<PresetSummary>>,
    decode<HappImportResult>,
    decode<FetchedSubscription>,
    decode<KeyMemory>,
    decode<std::vector<BalancerMember>>,
    decode<std::vector<AutoBalancerMember>>,
    decode<CorpLoginStep>,
    decode<CorpEvent>,
    decode<std::optional<CorpStats>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data, size);
  kShapes[data[0] % std::size(kShapes)](input.subspan(1));
  return 0;
}
