#pragma once
// The text reader under the Linux socket tables, apart for its tests.

#include <string_view>
#include <vector>

#include "platform/socket_owner.hpp"

namespace vexo::platform {

// The rows of one /proc/net/{tcp,tcp6,udp,udp6} text in its order; lines
// that do not parse (the header among them) are skipped, and so are rows
// with inode 0, which no process holds.
std::vector<SocketRow> parse_proc_net_table(std::string_view text, bool v6);

}  // namespace vexo::platform
