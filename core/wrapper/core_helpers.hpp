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

#include "base/log/log.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/preset_records.hpp"

namespace vexo::core::wrapper {

// ---- Log lines ----

// The redaction of secrets in configuration texts: the text, changed or not.
using TextRedaction = std::function<std::string(std::string_view)>;

// "[LEVEL target] message name=value name=value" (a field named "message"
// is the message when the event has none), without the parts that are
// empty, then passed through `redact`.
std::string engine_log_line(const log::Event& event, const TextRedaction& redact);

// ---- Route explanation ----

// What the country database says of an address: its code, no country, no
// database in the cache, or one that cannot be read.
enum class CountryState : std::uint8_t { Found, Absent, NoData, Unreadable };
struct CountryAnswer {
  CountryState state = CountryState::NoData;
  std::string code;  // with Found
  bool operator==(const CountryAnswer&) const = default;
};
using CountryLookup = std::function<CountryAnswer(const records::IpBytes&)>;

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
  CountryAnswer country() const;

 private:
  std::variant<std::string, records::IpBytes> target_;
  std::optional<std::uint16_t> port_;
  CountryLookup country_;
  mutable std::optional<CountryAnswer> looked_up_;
};

// A rule tried offline: it matches, it does not, or it cannot be decided
// here, with the reason the explanation shows.
struct RuleVerdict {
  enum class Kind : std::uint8_t { Match, NoMatch, Step };
  Kind kind = Kind::NoMatch;
  records::RouteReason reason = records::RouteReason::IpRuleForDomain;  // with Step
  static RuleVerdict of(bool matched) { return {matched ? Kind::Match : Kind::NoMatch, {}}; }
  static RuleVerdict step(records::RouteReason why) { return {Kind::Step, why}; }
  bool operator==(const RuleVerdict&) const = default;
};

// One engine rule line (kind in any ASCII case, a comma, the value; further
// options ignored) tried against the query: the domain kinds, the networks
// ("ip_rule_for_domain" for a domain), GEOIP through the query's country
// answer, DST-PORT ("port_not_given" without a port), the process kinds
// ("process_rule") and the connection kinds ("connection_rule"); any other
// kind does not match.
RuleVerdict evaluate_rule_line(std::string_view line, const RuleQuery& query);

// The domain equals `suffix` or ends with "." and it.
bool domain_has_suffix(std::string_view domain, std::string_view suffix);
// A network text ("10.0.0.0/8", "2001:db8::/32") holds the address; an
// unreadable network holds nothing.
bool network_holds(std::string_view network, const records::IpBytes& address);
// A port rule value ("443" or "400-500") against a port; unreadable or
// inverted ranges never match.
bool port_in_range(std::string_view value, std::uint16_t port);

// Whether the pattern finds a match in the text, with RE2's default limits
// (linear time, bounded memory); none when the pattern does not compile.
std::optional<bool> regex_finds(std::string_view pattern, std::string_view text);
// The same, a pattern that does not compile matching nothing.
bool rule_matches_regex(std::string_view pattern, std::string_view text);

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
