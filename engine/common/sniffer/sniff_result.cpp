/*
 * Reduces a sniffing answer to a host that rules may match on, or to text for logs and tests.
 */
#include "engine/common/sniffer/sniff_result.hpp"

#include <ostream>

#include "engine/session/session.hpp"

namespace vexo::engine::sniffer {

std::optional<std::string> routable_host(SniffResult result) {
  if (!result.is_found() || !session::check_destination_name(result.host)) return std::nullopt;
  // A member of a parameter is not moved implicitly on return, so without the explicit move the
  // name would be copied.
  return std::move(result.host);
}

std::string describe(const SniffResult& result) {
  switch (result.outcome) {
    case SniffOutcome::Found:
      return "found(" + result.host + ")";
    case SniffOutcome::NeedMoreData:
      return "need more data";
    case SniffOutcome::NotThisProtocol:
      break;
  }
  return "not this protocol";
}

std::ostream& operator<<(std::ostream& out, const SniffResult& result) { return out << describe(result); }

}  // namespace vexo::engine::sniffer
