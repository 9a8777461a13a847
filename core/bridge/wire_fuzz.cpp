// Hostile argument buffers against every argument shape the API reads. The
// first byte picks the shape, the rest is the buffer; a buffer is read the
// way a function body reads it (in order, then the end check). A malformed
// one must end in WireError, never a crash or an allocation of an announced
// size; one that reads must read back equal after being written again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <tuple>

#include "core/bridge/wire_types.hpp"

namespace {

using namespace vexo::bridge;

template <class... T>
void round_trip(std::span<const std::uint8_t> data) {
  std::tuple<T...> values;
  {
    WireReader r(data);
    values = std::tuple<T...>{wire_read<T>(r)...};
    r.finish();
  }
  WireWriter w;
  std::apply([&w](const auto&... v) { (wire_write(w, v), ...); }, values);
  const Bytes again = w.take();
  WireReader r(again);
  const std::tuple<T...> back{wire_read<T>(r)...};
  r.finish();
  if (back != values) std::abort();
}

// The stream argument: a text that must be a decimal port number.
void stream_port(std::span<const std::uint8_t> data) {
  WireReader r(data);
  const std::string text = r.read_text();
  r.finish();
  (void)parse_stream_port(text);
}

using Opt = std::optional<std::string>;
using Texts = std::vector<std::string>;

using Shape = void (*)(std::span<const std::uint8_t>);
constexpr Shape kShapes[] = {
    round_trip<bool>,
    round_trip<bool, std::optional<bool>>,  // note_reach_check
    round_trip<std::uint16_t>,              // set_mixed_port
    round_trip<std::uint64_t>,              // a handle id
    round_trip<std::string>,
    round_trip<std::string, bool>,
    round_trip<std::string, std::string>,
    round_trip<Bytes>,                  // geo_load_db
    round_trip<Opt>,                    // set_active_preset
    round_trip<std::string, Opt>,       // convert_clash_yaml_to_preset
    round_trip<std::string, Opt, Opt>,  // install_yaml_as_preset
    round_trip<std::string, std::string, std::string, std::optional<std::uint64_t>, std::string>,
    round_trip<Texts>,                                                     // extract_redaction_targets
    round_trip<std::string, std::optional<Texts>>,                         // auto_set_only
    round_trip<std::string, bool, Texts>,                                  // auto_memory_set_marks
    round_trip<Texts, Texts, DirectMode>,                                  // set_default_dns
    round_trip<std::vector<TextPair>>,                                     // test_subscription_delays
    round_trip<std::string, std::vector<TextPair>, std::optional<Texts>>,  // build_auto_group_yaml
    round_trip<std::string, TextPair>,                                     // build_one_server_group_yaml
    round_trip<LanProxyMode, std::optional<TextPair>>,                     // set_lan_proxy
    round_trip<std::vector<KeyMembers>>,                                   // auto_memory_prune
    round_trip<std::string, std::vector<PingSample>>,                      // auto_memory_record_pings
    round_trip<LanNetwork, bool>,                                          // set_lan_network_trusted
    round_trip<Preset>,                                                    // save_preset
    round_trip<Preset, std::string, std::optional<std::uint16_t>, bool>,   // explain_route
    round_trip<ClashConnectInput>,
    round_trip<ConnectZaviraInput>,
    round_trip<std::string, ConnectZaviraInput, bool>,                  // connect_with_routing
    round_trip<CorpProfile, bool>,                                      // corp_connect
    round_trip<CorpLoginRequest, bool>,                                 // corp_login
    round_trip<std::string, Opt, std::optional<DeviceIdentity>>,        // fetch_subscription
    round_trip<ReachProbe>,                                             // set_reach_probe
    round_trip<std::string, SourceRole, std::optional<std::uint16_t>>,  // download_source
    round_trip<std::string, RecoveryOutcomeKind, bool>,                 // recovery_ran
    round_trip<AllowLanMode>,
    round_trip<LogLevel>,
    round_trip<SystemProxyMode>,
    round_trip<CorpAllTraffic>,
    stream_port,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Shape shape = kShapes[data[0] % std::size(kShapes)];
  try {
    shape(std::span<const std::uint8_t>(data + 1, size - 1));
  } catch (const WireError&) {
    // The expected outcome for most inputs.
  }
  return 0;
}
