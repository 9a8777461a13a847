#pragma once
// The kill switch's packet filters on nftables. An open backend is one
// table "inet vexowg" with the owner flag, made through its own nft
// session: the kernel drops it with the session's netlink socket, so
// closing the backend or the death of the process removes every filter.
// The table has two base chains, "out" (hook output) for the connect
// layers and "in" (hook input) for receive/accept; each starts by
// admitting packets of established and related flows, since the layers
// the filters stand for see only new connections. Each filter is one rule
// whose comment is the filter's name and whose handle is its id; rules
// stand in weight order, heaviest first. This program's own traffic is
// told apart by its cgroup v2.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/packet_filter.hpp"

namespace vexo::platform::linux_nft {

inline constexpr std::string_view kKillSwitchTable = "vexowg";
// The table's regular chain that outbound blocks jump to: TCP is reset,
// everything else dropped.
inline constexpr std::string_view kOutboundBlockChain = "block_out";

struct PacketFilterOptions {
  // This process's cgroup v2 path ("/a/b"); none: read from
  // /proc/self/cgroup when an own-application filter is added.
  std::optional<std::string> own_cgroup;
  // Where nft resolves cgroup v2 paths; it must be a cgroup2 mount.
  std::string cgroup_mount = "/sys/fs/cgroup";
};

std::shared_ptr<PacketFilters> make_nft_packet_filters(PacketFilterOptions options = {});

// The cgroup v2 path of a /proc/<pid>/cgroup text (its "0::<path>" line).
std::expected<std::string, std::string> cgroup2_path_of(std::string_view proc_cgroup_text);

// The rule's text after "rule inet vexowg <chain>": family, conditions,
// action and comment. `own_cgroup` is the cgroup path an own-application
// condition matches (a non-root path, checked by the caller).
std::expected<std::string, std::string> nft_rule_body(const PacketFilterSpec& spec,
                                                      std::optional<std::string_view> own_cgroup);

// "out" for the connect layers, "in" for receive/accept.
std::string_view nft_chain_of(PacketFilterLayer layer);

}  // namespace vexo::platform::linux_nft
