// libFuzzer target: the adapter's readers of the controller's answers over
// arbitrary bytes, as "/proxies" answers and as "/connections" frames.
// Besides crashes it checks what the user interface relies on: both lists
// sorted by name, every group also in the proxies list, a frame that does
// not read changes neither the totals nor the events, one that reads sends
// exactly one tick.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/clash_adapter/connections_stream.hpp"
#include "core/clash_adapter/proxies_refresher.hpp"
#include "base/log/log.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::clash_adapter;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vexo::log::set_max_level(vexo::log::Level::Error);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto snapshot = get_proxies(text)) {
    const auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    check(std::ranges::is_sorted(snapshot->groups, by_name));
    check(std::ranges::is_sorted(snapshot->proxies, by_name));
    for (const auto& group : snapshot->groups) {
      check(std::ranges::find(snapshot->proxies, group.name, &ProxyInfo::name) != snapshot->proxies.end());
      check((group.kind == ProxyGroupKind::Other) || group.other_type.empty());
    }
  }

  boost::asio::io_context io;
  auto events = make_event_channel(io.get_executor());
  TrafficCell cell;
  cell.download_total = 7;
  cell.upload_total = 9;
  bool reported = false;
  parse_connections_frame(text, cell, events, reported);
  if (events->size() == 0) {
    check(cell.download_total == 7 && cell.upload_total == 9 && !reported);
  } else {
    check(events->size() == (reported ? 2u : 1u));
  }
  return 0;
}
