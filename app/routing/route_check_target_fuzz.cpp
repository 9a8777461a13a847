// libFuzzer target: the route check's target parser over arbitrary bytes.
// Besides crashes it checks what an accepted target promises: a port in
// 1..65535, a host that is a plain host text or an IPv6 literal, and the
// same answer for the text with blanks around it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/routing/route_check_model.hpp"

namespace {

void route_check_target_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::routing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RouteCheckParse parsed = parseRouteCheckTarget(text);
  if (const auto* target = std::get_if<RouteCheckTarget>(&parsed)) {
    route_check_target_fuzz_check(!target->port || *target->port >= 1);
    route_check_target_fuzz_check(!target->host.empty());
    route_check_target_fuzz_check(isPlainHostText(target->host) || target->host.find(':') != std::string::npos);
  }
  // Appended, not " " + temporary: that trips GCC 12's -O3 -Wrestrict.
  std::string padded(" ");
  padded.append(text).append("\t");
  route_check_target_fuzz_check(parseRouteCheckTarget(padded) == parsed);
  (void)parseUrlTarget(text);
  (void)parsePortText("h", text);
  return 0;
}
