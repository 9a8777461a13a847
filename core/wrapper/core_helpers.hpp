#pragma once
// Small helpers of the core that sit beside the configuration builders: the
// text of one log line for the user interface's log stream, one engine
// rule tried against a query for the route explanation, and the verdict of
// one canary name of the DNS stub check.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log/log.hpp"
#include "core/records/ip_addresses.hpp"

namespace vexo::core::wrapper {

// ---- Log lines ----

// The redaction of secrets in configuration texts: the text, changed or not.
using TextRedaction = std::function<std::string(std::string_view)>;

// "[LEVEL target] message name=value name=value" (a field named "message"
// is the message when the event has none), without the parts that are
// empty, then passed through `redact`.
std::string engine_log_line(const log::Event& event, const TextRedaction& redact);

// ---- Route explanation ----

// The country code of an address, or none without country data.
using CountryLookup = std::function<std::optional<std::string>(const records::IpBytes&)>;

// A domain name or an IP address, with an optional destination port. The
// country of an address is looked up at most once per query.
class RuleQuery {
 public:
  RuleQuery(std::variant<std::string, records::IpBytes> target, std::optional<std::uint16_t> port,
            CountryLookup country = {})
      : target_(std::move(target)), port_(port), country_(std::move(country)) {}
  const std::string* domain() const { return std::get_if<std::string>(&target_); }
  const records::IpBytes* address() const { return std::get_if<records::IpBytes>(&target_); }
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::string> country() const;

 private:
  std::variant<std::string, records::IpBytes> target_;
  std::optional<std::uint16_t> port_;
  CountryLookup country_;
  mutable std::optional<std::optional<std::string>> looked_up_;
};

enum class RuleMatch : std::uint8_t {
  Match,
  NoMatch,
  NeedsResolution,  // an address rule for a domain query
  NoCountryData,    // GEOIP without the address's country
  Undecided,        // depends on the process, the source, the transport or a port not given
};

// The rule's kind (any ASCII case) and value tried against the query.
RuleMatch explain_rule_match(std::string_view rule, const RuleQuery& query);

// ---- DNS stub check ----

// Why a stub check was inconclusive.
enum class StubReason : std::uint8_t { NoDohAnswer = 0, NoGeoData = 1, AnswersNotPlaced = 2, BudgetSpent = 3 };
// "no DoH answer", "no geo data", "answers not placed", "budget spent".
std::string_view dns_stub_reason_name(StubReason reason);

using DnsAddress = boost::asio::ip::address;

struct CanaryChecker {
  std::string region;  // the home country code
  std::function<std::optional<std::string>(const DnsAddress&)> country_of;
  std::function<bool()> country_database_loaded;
  std::size_t required_answers = 1;
};

struct Canary {
  std::vector<DnsAddress> network_answers;  // in arrival order
  std::optional<std::vector<DnsAddress>> secure_answers;
  std::size_t network_received = 0;
};

// Inconclusive with reasons 0 to 2, or one of the decided outcomes.
enum class CanaryVerdict : std::uint8_t {
  NoDohAnswer = 0,
  NoGeoData = 1,
  AnswersNotPlaced = 2,
  Clean = 4,
  Stubbing = 5,
  Undecided = 6,
};

enum class AnswerPlace : std::uint8_t { Local, Foreign, Unplaced };
AnswerPlace answer_in_region(const CanaryChecker& checker, const DnsAddress& address);

CanaryVerdict canary_verdict(const CanaryChecker& checker, const Canary& canary);

}  // namespace vexo::core::wrapper
