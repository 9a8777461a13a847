/*
 * Formats log lines, tries a rule line against a query and judges the answers for a canary name.
 * Rule evaluation splits the line, picks the kind and passes the value to small match helpers,
 * which treat unreadable input as no match. The canary verdict sorts addresses by country through
 * answer_in_region and weighs the network's answers against the secure ones. Apart from the
 * country answer kept in RuleQuery, nothing is stored between calls.
 */
#include "core/wrapper/core_helpers.hpp"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/config/wg_proxy.hpp"
#include "core/doh/dns_rules.hpp"
#include "base/encoding/text.hpp"

namespace vexo::core::wrapper {

namespace {

// The first `prefix` bits of both byte arrays agree.
bool prefix_matches(const records::IpNetwork& network, const records::IpBytes& address) {
  // The family is compared first, so leading bytes that happen to agree cannot match an IPv4
  // network to an IPv6 address.
  if (network.address.v6 != address.v6) return false;
  const unsigned bits = network.prefix;
  const unsigned whole = bits / 8;
  if (!std::equal(network.address.bytes.begin(), network.address.bytes.begin() + whole, address.bytes.begin())) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (network.address.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

// White space around the digits is dropped, and the limit of 65535 means the cast loses no bits.
std::optional<std::uint16_t> port_number(std::string_view text) {
  auto number = config::parse_decimal(encoding::trim_white_space(text), 65535);
  if (!number) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

// ---- Log lines ----

std::string engine_log_line(const log::Event& event, const TextRedaction& redact) {
  std::string message = event.message;
  std::string fields;
  for (const log::Field& field : event.fields) {
    // Once the message has text, a further field of this name is printed as an ordinary name=value
    // pair.
    if (field.key == "message" && message.empty()) {
      message = field.value;
      continue;
    }
    if (!fields.empty()) fields += ' ';
    fields += fmt::format("{}={}", field.key, field.value);
  }
  std::string line = fmt::format("[{} {}]", log::level_name(event.level), event.target);
  if (!message.empty()) line += " " + message;
  if (!fields.empty()) line += " " + fields;
  // Redaction sees the finished line, so it covers the target and the field values as well as the
  // message. An empty function means no redaction.
  if (!redact) return line;
  return redact(line);
}

// ---- Route explanation ----

CountryAnswer RuleQuery::country() const {
  // The default NoData answer, given for a domain or without a lookup function, is kept like any
  // other. The mutable member is written without a lock, so concurrent calls on one query need
  // outside synchronisation.
  if (!looked_up_) {
    const records::IpBytes* ip = address();
    looked_up_ = ip != nullptr && country_ ? country_(*ip) : CountryAnswer{};
  }
  return *looked_up_;
}

bool domain_has_suffix(std::string_view domain, std::string_view suffix) {
  return domain == suffix || (domain.size() > suffix.size() && domain.ends_with(suffix) &&
                              domain[domain.size() - suffix.size() - 1] == '.');
}

bool network_holds(std::string_view network, const records::IpBytes& address) {
  auto parsed = records::parse_ip_network(network);
  return parsed && prefix_matches(*parsed, address);
}

bool port_in_range(std::string_view value, std::uint16_t port) {
  // Without a dash the first substr takes the whole value and high copies low, so "443" is the
  // range 443 to 443. With "400-x" the high end fails to parse and nothing matches.
  const auto dash = value.find('-');
  auto low = port_number(value.substr(0, dash));
  auto high = dash == std::string_view::npos ? low : port_number(value.substr(dash + 1));
  if (!low || !high || *high < *low) return false;
  return port >= *low && port <= *high;
}

std::optional<bool> regex_finds(std::string_view pattern, std::string_view text) {
  RE2::Options options;
  // A bad pattern is reported through the empty result, so RE2's own error logging is turned off.
  options.set_log_errors(false);
  const RE2 compiled(pattern, options);
  if (!compiled.ok()) return std::nullopt;
  return RE2::PartialMatch(text, compiled);
}

bool rule_matches_regex(std::string_view pattern, std::string_view text) {
  return regex_finds(pattern, text).value_or(false);
}

RuleVerdict evaluate_rule_line(std::string_view line, const RuleQuery& query) {
  using records::RouteReason;
  const auto comma = line.find(',');
  const std::string_view kind = line.substr(0, comma);
  std::string_view value;
  if (comma != std::string_view::npos) {
    value = line.substr(comma + 1);
    value = value.substr(0, value.find(','));
  }
  const auto is = [&](std::string_view name) { return encoding::ascii_iequals(kind, name); };
  const std::string* domain = query.domain();

  if (is("DOMAIN")) return RuleVerdict::of(domain != nullptr && *domain == value);
  if (is("DOMAIN-SUFFIX")) return RuleVerdict::of(domain != nullptr && domain_has_suffix(*domain, value));
  if (is("DOMAIN-KEYWORD")) return RuleVerdict::of(domain != nullptr && domain->find(value) != std::string::npos);
  if (is("DOMAIN-REGEX")) return RuleVerdict::of(domain != nullptr && rule_matches_regex(value, *domain));
  if (is("IP-CIDR") || is("IP-CIDR6")) {
    // Leaving here for a domain is what makes the dereference below valid: the target holds either
    // a domain or an address.
    if (domain != nullptr) return RuleVerdict::step(RouteReason::IpRuleForDomain);
    return RuleVerdict::of(network_holds(value, *query.address()));
  }
  if (is("GEOIP")) {
    if (domain != nullptr) return RuleVerdict::step(RouteReason::IpRuleForDomain);
    const CountryAnswer country = query.country();
    // Missing or unreadable data leaves the rule undecided, while a database that has no country
    // for the address is a plain no match.
    switch (country.state) {
      case CountryState::NoData:
        return RuleVerdict::step(RouteReason::NotDownloaded);
      case CountryState::Unreadable:
        return RuleVerdict::step(RouteReason::UnreadableData);
      case CountryState::Absent:
        return RuleVerdict::of(false);
      case CountryState::Found:
        break;
    }
    return RuleVerdict::of(encoding::ascii_iequals(country.code, value));
  }
  if (is("DST-PORT")) {
    if (!query.port()) return RuleVerdict::step(RouteReason::PortNotGiven);
    return RuleVerdict::of(port_in_range(value, *query.port()));
  }
  // A query carries no process, source address or protocol, so these kinds cannot be tried.
  // Anything left, such as MATCH, falls through to no match.
  if (is("PROCESS-NAME") || is("PROCESS-PATH")) return RuleVerdict::step(RouteReason::ProcessRule);
  if (is("SRC-IP-CIDR") || is("SRC-PORT") || is("NETWORK")) return RuleVerdict::step(RouteReason::ConnectionRule);
  return RuleVerdict::of(false);
}

// ---- DNS stub check ----

std::string_view dns_stub_reason_name(StubReason reason) {
  switch (reason) {
    case StubReason::NoDohAnswer:
      return "no DoH answer";
    case StubReason::NoGeoData:
      return "no geo data";
    case StubReason::AnswersNotPlaced:
      return "answers not placed";
    case StubReason::BudgetSpent:
      break;
  }
  return "budget spent";
}

// With no lookup function or no country the answer is Unplaced, not Foreign, so missing data
// cannot lead to a Stubbing verdict.
AnswerPlace answer_in_region(const CanaryChecker& checker, const DnsAddress& address) {
  auto country = checker.country_of ? checker.country_of(address) : std::nullopt;
  if (!country) return AnswerPlace::Unplaced;
  return encoding::ascii_iequals(*country, checker.region) ? AnswerPlace::Local : AnswerPlace::Foreign;
}

CanaryVerdict canary_verdict(const CanaryChecker& checker, const Canary& canary) {
  const bool enough = canary.network_received >= checker.required_answers;
  // Worked out once because both the suspect and the ordinary path may return it. A missing
  // callback counts as no database.
  const CanaryVerdict unplaced = checker.country_database_loaded && checker.country_database_loaded()
                                     ? CanaryVerdict::AnswersNotPlaced
                                     : CanaryVerdict::NoGeoData;
  const bool suspect = std::any_of(canary.network_answers.begin(), canary.network_answers.end(), [&](const auto& a) {
    return doh::is_unusable_doh_address(a) || answer_in_region(checker, a) == AnswerPlace::Local;
  });
  if (suspect) {
    const auto& secure = canary.secure_answers;
    // A foreign secure answer settles the matter before the count is looked at: a home address
    // from the network and a secure one from abroad give Stubbing even when network_received is
    // still below the required number.
    if (secure && std::any_of(secure->begin(), secure->end(),
                              [&](const auto& a) { return answer_in_region(checker, a) == AnswerPlace::Foreign; })) {
      return CanaryVerdict::Stubbing;
    }
    // An absent secure list means the verdict is still open, while an empty one gives NoDohAnswer.
    // Testing for absence first also makes the dereferences below valid.
    if (!secure || !enough) return CanaryVerdict::Undecided;
    if (secure->empty()) return CanaryVerdict::NoDohAnswer;
    // Foreign secure answers have already returned, so a placed one here is in the home region.
    const bool placed = std::any_of(secure->begin(), secure->end(), [&](const auto& a) {
      return answer_in_region(checker, a) != AnswerPlace::Unplaced;
    });
    return placed ? CanaryVerdict::Clean : unplaced;
  }
  if (!enough) return CanaryVerdict::Undecided;
  // No answer is in the home region at this point, but a single unplaced one is enough to withhold
  // Clean.
  const bool any_unplaced = std::any_of(
      canary.network_answers.begin(), canary.network_answers.end(),
      [&](const auto& a) { return answer_in_region(checker, a) == AnswerPlace::Unplaced; });
  return any_unplaced ? unplaced : CanaryVerdict::Clean;
}

}  // namespace vexo::core::wrapper
