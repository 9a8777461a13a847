/*
 * Finds VPN interfaces that carry a default route in route-table text, and records which
 * connections were held back because of them. The probe awaits a runner, then hands its output to
 * the parser; the runner defined here fails at once, which the probe turns into an empty list. The
 * start-up entry points bypass the probe and answer with a settled empty list. The hold record is
 * separate state that signals only real changes.
 */
#include "app/shell/other_vpn_hold.hpp"

#include <algorithm>
#include <utility>

namespace vexo::app::shell {

namespace other_vpn_probe_detail {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, so padded columns leave no empty fields. The views point
// into the given line and must not outlive its text.
std::vector<std::string_view> routeFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool isDefaultDestination(std::string_view d) { return d == "default" || d == "0/1" || d == "128.0/1"; }

bool isVpnInterface(std::string_view n) {
  return n.starts_with("utun") || n.starts_with("ipsec") || n.starts_with("ppp");
}

}  // namespace other_vpn_probe_detail

bridge::Future<RouteTableRun> runRouteTableCommand() {
  return bridge::Future<RouteTableRun>::failure(
      std::make_exception_ptr(RouteTableStartError("the route table is not read on this system")));
}

std::vector<std::string> parseVpnDefaultRoutes(std::string_view output) {
  namespace d = other_vpn_probe_detail;
  std::vector<std::string> names;
  std::size_t start = 0;
  // With <= the text after the last newline is parsed too; start then becomes size + 1 and ends
  // the loop. Empty output gives one empty line, which has too few fields.
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const auto fields = d::routeFields(output.substr(start, end - start));
    start = end + 1;
    // The fourth column is the interface: "default link#20 UCS utun4" yields utun4, while the same
    // row with en0 is passed over.
    if (fields.size() < 4 || !d::isDefaultDestination(fields[0]) || !d::isVpnInterface(fields[3])) continue;
    const std::string name(fields[3]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

bridge::Future<std::vector<std::string>> otherVpnProbe(RouteTableRunner run) {
  if (!run) run = runRouteTableCommand;
  RouteTableRun result;
  bool started = true;
  try {
    auto running = run();
    result = co_await running;
  } catch (const RouteTableStartError&) {
    started = false;
  }
  // Only a start error is caught above; another exception from the runner leaves through the
  // returned future.
  if (!started || result.exitCode != 0) co_return std::vector<std::string>{};
  co_return parseVpnDefaultRoutes(result.output);
}

bridge::Future<std::vector<std::string>> otherVpnInterfaces() {
  bridge::Promise<std::vector<std::string>> none;
  none.set_value();
  return none.future();
}

bridge::Future<std::vector<std::string>> otherVpnAtStart(bool /*tunEnabled*/) { return otherVpnInterfaces(); }

void OtherVpnStartHold::hold(std::vector<std::string> otherVpnNames, const std::set<std::string>& corporateIds,
                             std::optional<std::string> zaviraId) {
  // Corporate ids are only ever added here, so comparing the set's size is enough to notice a new
  // one.
  const auto before = std::make_pair(heldZaviraId_, heldCorporateIds_.size());
  if (zaviraId) heldZaviraId_ = std::move(zaviraId);
  heldCorporateIds_.insert(corporateIds.begin(), corporateIds.end());
  // Holding {a} again after {a, b} changes nothing: the earlier interface names stay and no signal
  // goes out.
  if (std::make_pair(heldZaviraId_, heldCorporateIds_.size()) == before) return;
  otherVpnNames_ = std::move(otherVpnNames);
  emit changed();
}

void OtherVpnStartHold::clear() {
  // Taken before the reset, since afterwards there is nothing left to tell whether listeners need
  // the signal.
  const bool held = !empty() || !otherVpnNames_.empty();
  heldZaviraId_.reset();
  heldCorporateIds_.clear();
  otherVpnNames_.clear();
  if (held) emit changed();
}

}  // namespace vexo::app::shell
