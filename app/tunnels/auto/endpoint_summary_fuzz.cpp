// libFuzzer target: the endpoint summary's readers over arbitrary stored
// text (a configuration text is outside input). Nothing may crash; a proxy
// that reads has a protocol label exactly when it names a type, and the
// WireGuard reader always gives an MTU. The automatic group's member reader
// gives only names that had the "PROXY-" prefix (never an empty one), and an
// unquoted scalar is never longer than the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::tunnels;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto proxy = parseFirstClashProxy(text)) {
    if (clashProtocolLabel(*proxy).has_value() != proxy->contains("type")) std::abort();
  }
  ClashZaviraEntry clash;
  clash.id = "c";
  (void)clashProxySummary(clash, text);
  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.previewEndpoint = text.substr(0, 64);
  if (!clashProxySummary(wg, text).mtu) std::abort();
  (void)endpointHost(text);
  if (const auto members = clashGroupMembers(text))
    for (const auto& name : *members)
      if (name.empty()) std::abort();
  if (unquoteYamlScalar(text).size() > text.size()) std::abort();
  return 0;
}
