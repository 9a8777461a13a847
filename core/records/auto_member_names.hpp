#pragma once
// The names a load-balancing automatic group gives its servers. A member is
// named after its server (type, address, port), not after the name it had,
// so the same server keeps its member id from one build to the next:
// "m" and eight hex digits of SHA-256 over "type|server|port", a repeated
// server numbered "-2", "-3" and so on; its engine proxy name is "PROXY-"
// and the id.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

using engine::schema::YamlValue;

// Put before a member id to give the member's engine proxy name.
inline constexpr std::string_view kAutoMemberPrefix = "PROXY-";

// What the subscription side's proxy summary gives for one "proxies" entry.
struct ProxySummary {
  std::string name;                   // "name" when a text, else "PROXY"
  std::string server;                 // "server" when a text, else empty
  std::optional<std::uint64_t> port;  // "port" when a non-negative integer
  std::string type;                   // "type" when a text, else empty
  std::string endpoint;               // the name without a server, else "server:port" or the server
  std::string config;                 // YAML of {"proxies": [the mapping]}, empty when it cannot be written
  bool operator==(const ProxySummary&) const = default;
};
// The summary routine, given by the caller.
using SummarizeProxy = std::function<ProxySummary(const YamlValue& proxy)>;

// The mapping's "port" when it is a non-negative integer; none otherwise
// (missing, null, a quoted number, negative, fractional).
std::optional<std::uint64_t> proxy_port_number(const YamlValue& proxy);
// Its decimal digits, or the empty text.
std::string auto_member_port_text(const YamlValue& proxy);
// "server:port|type", the text a member is shown by.
std::string auto_member_display(std::string_view server, std::string_view port_text, std::string_view type);

struct NamedAutoMember {
  YamlValue proxy;       // its "name" set to the member name
  ProxySummary summary;  // of the renamed mapping
  std::string member_id;
  std::string display;
};

// Member id without repeat suffix -> times met in one naming run.
using RepeatCounter = std::map<std::string, unsigned>;

// One named member per mapping, in order. Each run starts from a fresh
// counter, so naming the same list again gives the same ids.
std::vector<NamedAutoMember> name_auto_members(std::vector<YamlValue> proxies, const SummarizeProxy& summarize,
                                               RepeatCounter repeats = {});

// "PROXY-" before each id, whatever the id already begins with.
std::vector<std::string> member_ids_to_proxy_names(std::vector<std::string> ids);

}  // namespace vexo::core::records
