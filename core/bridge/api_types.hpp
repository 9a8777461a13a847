#pragma once
// The argument records of the API as the bridge decodes them, and the few
// result records that have no home among the stored records. Field order is
// the wire order; nothing here knows the byte format (wire_types.hpp does).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/app_state.hpp"
#include "core/records/enums.hpp"
#include "core/records/wg_error.hpp"
#include "engine/proxy/openconnect/corp_profile.hpp"

namespace vexo::bridge {

// The enumerations and records the stored settings already define.
using core::records::AllowLanMode;
using core::records::AppState;
using core::records::CorpFailure;
using core::records::DefaultDns;
using core::records::DirectMode;
using core::records::Experiments;
using core::records::LanProxyAuth;
using core::records::LanProxyMode;
using core::records::LogLevel;
using core::records::ReachProbe;
using core::records::ReachVerdictKind;
using core::records::SourceRole;
using core::records::SystemProxyMode;
using core::records::SystemProxySnapshot;
using core::records::WgError;
// A corporate connection's settings are the engine's record (one type from
// the gateway client up to the bridge).
using engine::proxy::openconnect::CorpAllTraffic;
using engine::proxy::openconnect::CorpProfile;

}  // namespace vexo::bridge

// RecoveryOutcomeKind (what one recovery attempt for a server ended with:
// NoInternet and Reconnect are fixed at the ends, the three in between are
// treated alike), the results written as their index (ZaviraBackendKind,
// DownloadCheckKind, TunHelperStatus; this build has no helper service, so
// tun_helper_status always answers Unsupported), ClashConnectInput and
// AutoBalancerMember, generated from
// core/bridge/api_records.txt with the UI's copy.
#include "core/bridge/api_types.generated.hpp"

namespace vexo::bridge {

// Two texts: (name, share link), (rule entry, action), (host, address),
// (field name, value), (user, password), as the call says.
struct TextPair {
  std::string first;
  std::string second;
  bool operator==(const TextPair&) const = default;
};

// One element of the prune list: a group key and the members to keep for it.
struct KeyMembers {
  std::string key;
  std::vector<std::string> members;
  bool operator==(const KeyMembers&) const = default;
};

// A trusted local network as the API passes it.
struct LanNetwork {
  std::string id;
  std::string router;
  bool wifi = false;
  bool trusted = false;
  bool operator==(const LanNetwork&) const = default;
};

// A routing preset as it crosses the bridge (18 fields).
struct Preset {
  std::string name;
  std::string description;
  std::optional<std::string> source_url;
  std::optional<std::uint64_t> last_updated;  // Unix seconds
  std::optional<std::string> catalog_id;
  std::optional<std::uint32_t> catalog_version;
  std::string default_action;  // "direct" or "proxy"
  std::string geoip_url;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
  bool resolve_unmatched = false;
  std::vector<TextPair> rules;      // (entry, "block" | "direct" | "proxy")
  std::vector<TextPair> dns_hosts;  // (host name, address), in key order
  std::vector<std::string> dns_remote;
  std::vector<std::string> dns_direct;
  bool prefer_connection_dns = false;
  bool ai_via_comss = false;
  std::optional<std::string> subscription_id;
  bool operator==(const Preset&) const = default;
};

// The configuration a connect starts from. The UI sends only the first two
// kinds; a share link (one proxy) is accepted as well.
struct ConnectZaviraInput {
  enum class Kind : std::uint8_t { WireguardConfText = 0, ClashYaml = 1, ShareLink = 2 };
  Kind kind = Kind::WireguardConfText;
  std::string text;
  bool operator==(const ConnectZaviraInput&) const = default;
};

// One step of a corporate sign-in, as the UI asks for it.
struct CorpLoginRequest {
  CorpProfile profile;
  std::optional<std::string> login_id;  // absent: start a sign-in
  std::vector<TextPair> answers;        // (field name, value)
  std::optional<bool> accept_banner;
  bool operator==(const CorpLoginRequest&) const = default;
};

std::string_view name(RecoveryOutcomeKind v);  // "NoInternet", ...
std::string_view name(CorpAllTraffic v);       // "PrivateAndCompanyDomain", ...

}  // namespace vexo::bridge
