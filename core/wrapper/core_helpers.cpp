#include "core/wrapper/core_helpers.hpp"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/config/wg_proxy.hpp"
#include "core/doh/dns_rules.hpp"
#include "core/encoding/text.hpp"

namespace vexo::core::wrapper {

namespace {

// The first `prefix` bits of both byte arrays agree.
bool prefix_matches(const records::IpNetwork& network, const records::IpBytes& address) {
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

std::optional<std::uint16_t> port_number(std::string_view text) {
  auto number = config::parse_decimal(encoding::trim_white_space(text), 65535);
  if (!number) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

RuleMatch port_rule(std::string_view value, std::optional<std::uint16_t> port) {
  if (!port) return RuleMatch::Undecided;
  const auto dash = value.find('-');
  auto low = port_number(value.substr(0, dash));
  auto high = dash == std::string_view::npos ? low : port_number(value.substr(dash + 1));
  if (!low || !high || *high < *low) return RuleMatch::NoMatch;
  return *port >= *low && *port <= *high ? RuleMatch::Match : RuleMatch::NoMatch;
}

RuleMatch of(bool matched) { return matched ? RuleMatch::Match : RuleMatch::NoMatch; }

}  // namespace

// ---- Log lines ----

std::string engine_log_line(const log::Event& event, const TextRedaction& redact) {
  std::string message = event.message;
  std::string fields;
  for (const log::Field& field : event.fields) {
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
  if (!redact) return line;
  return redact(line);
}

// ---- Route explanation ----

std::optional<std::string> RuleQuery::country() const {
  if (!looked_up_) {
    const records::IpBytes* ip = address();
    looked_up_ = ip != nullptr && country_ ? country_(*ip) : std::nullopt;
  }
  return *looked_up_;
}

RuleMatch explain_rule_match(std::string_view rule, const RuleQuery& query) {
  const auto comma = rule.find(',');
  const std::string_view kind = rule.substr(0, comma);
  std::string_view value;
  if (comma != std::string_view::npos) {
    value = rule.substr(comma + 1);
    value = value.substr(0, value.find(','));
  }
  const auto is = [&](std::string_view name) { return encoding::ascii_iequals(kind, name); };
  const std::string* domain = query.domain();

  if (is("DOMAIN")) return of(domain != nullptr && *domain == value);
  if (is("DOMAIN-SUFFIX")) {
    return of(domain != nullptr &&
              (*domain == value || (domain->size() > value.size() && domain->ends_with(value) &&
                                    (*domain)[domain->size() - value.size() - 1] == '.')));
  }
  if (is("DOMAIN-KEYWORD")) return of(domain != nullptr && domain->find(value) != std::string::npos);
  if (is("DOMAIN-REGEX")) {
    if (domain == nullptr) return RuleMatch::NoMatch;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 pattern(value, options);
    return of(pattern.ok() && RE2::PartialMatch(*domain, pattern));
  }
  if (is("IP-CIDR") || is("IP-CIDR6")) {
    if (domain != nullptr) return RuleMatch::NeedsResolution;
    auto network = records::parse_ip_network(value);
    return of(network && prefix_matches(*network, *query.address()));
  }
  if (is("GEOIP")) {
    if (domain != nullptr) return RuleMatch::NeedsResolution;
    auto country = query.country();
    if (!country) return RuleMatch::NoCountryData;
    return of(encoding::ascii_upper(*country) == encoding::ascii_upper(value));
  }
  if (is("DST-PORT")) return port_rule(value, query.port());
  if (is("PROCESS-NAME") || is("PROCESS-PATH") || is("SRC-IP-CIDR") || is("SRC-PORT") || is("NETWORK")) {
    return RuleMatch::Undecided;
  }
  return RuleMatch::NoMatch;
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

AnswerPlace answer_in_region(const CanaryChecker& checker, const DnsAddress& address) {
  auto country = checker.country_of ? checker.country_of(address) : std::nullopt;
  if (!country) return AnswerPlace::Unplaced;
  return encoding::ascii_iequals(*country, checker.region) ? AnswerPlace::Local : AnswerPlace::Foreign;
}

CanaryVerdict canary_verdict(const CanaryChecker& checker, const Canary& canary) {
  const bool enough = canary.network_received >= checker.required_answers;
  const CanaryVerdict unplaced = checker.country_database_loaded && checker.country_database_loaded()
                                     ? CanaryVerdict::AnswersNotPlaced
                                     : CanaryVerdict::NoGeoData;
  const bool suspect = std::any_of(canary.network_answers.begin(), canary.network_answers.end(), [&](const auto& a) {
    return doh::is_unusable_doh_address(a) || answer_in_region(checker, a) == AnswerPlace::Local;
  });
  if (suspect) {
    const auto& secure = canary.secure_answers;
    if (secure && std::any_of(secure->begin(), secure->end(), [&](const auto& a) {
          return answer_in_region(checker, a) == AnswerPlace::Foreign;
        })) {
      return CanaryVerdict::Stubbing;
    }
    if (!secure || !enough) return CanaryVerdict::Undecided;
    if (secure->empty()) return CanaryVerdict::NoDohAnswer;
    const bool placed = std::any_of(secure->begin(), secure->end(), [&](const auto& a) {
      return answer_in_region(checker, a) != AnswerPlace::Unplaced;
    });
    return placed ? CanaryVerdict::Clean : unplaced;
  }
  if (!enough) return CanaryVerdict::Undecided;
  const bool any_unplaced = std::any_of(canary.network_answers.begin(), canary.network_answers.end(), [&](const auto& a) {
    return answer_in_region(checker, a) == AnswerPlace::Unplaced;
  });
  return any_unplaced ? unplaced : CanaryVerdict::Clean;
}

}  // namespace vexo::core::wrapper
