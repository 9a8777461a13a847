#pragma once
// The automatic group "vexo-auto": keeps one current member, sends new
// connections through it, and moves to another member when the current one
// fails to connect, freezes, turns slow or suspect, or is no longer
// allowed. Its bookkeeping is AutoGroupCore (auto_state.hpp); this is the
// handler around it: the connect attempts, the stream meter, the
// background checks of members whose pause ran out and the maintenance
// task every 30 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/group_common.hpp"
#include "engine/proxy/group/vexo_auto/auto_state.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_provider.hpp"
#include "platform/device_sleep.hpp"

namespace vexo::engine::proxy::group::vexo_auto {

struct AutoGroupOptions {
  std::string name;
  std::string key;  // empty: the name
  std::optional<std::string> url;
  std::optional<std::string> prefer;
  std::optional<std::vector<std::string>> only;
  std::optional<std::string> icon;
  bool udp = false;  // set: UDP support is claimed without asking a member
};

// Where the group reads time and the network; empty members take the
// process's own (steady clock, system clock, the engine's network-change
// record, the platform's sleep reading).
struct AutoGroupSources {
  std::function<std::uint64_t()> group_ms;
  std::function<std::uint64_t()> unix_ms;
  std::function<std::uint64_t()> epoch;
  std::function<bool()> network_down;
  std::shared_ptr<platform::DeviceSleep> sleep;
};

// The group's handler; registered under its key. Never fails.
stream::OutboundHandlerPtr build_auto_group_handler(AutoGroupOptions options, std::vector<ProxyProviderPtr> providers,
                                                    std::optional<proxy_manager::ProxyManager> manager,
                                                    AutoGroupSources sources = {});

// A download check through `member` of the group `key` was cut; counts like
// a freeze. True when the member is paused as a result; false when no
// running group has that key.
bool record_download_check(std::string_view key, std::string_view member, std::string_view destination);

// The destination of the group's background checks: the URL's host and
// port (the scheme's default when none), else the connectivity-check host
// on port 80.
session::SocksAddr probe_address_of(const std::optional<std::string>& url);

}  // namespace vexo::engine::proxy::group::vexo_auto
