// libFuzzer target: the rule-entry check over arbitrary bytes. Besides
// crashes it checks what the engine configuration relies on: the check
// gives the same answer twice (the pattern table changes nothing), a valid
// entry's rule line is the kind's prefix, one value field and the target,
// with no line break, and the shown form of a list URL keeps neither its
// user information nor its query.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/text.hpp"
#include "core/preset/rule_entry.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::preset;
using vexo::engine::fuzz_support::check;

std::string_view line_prefix(RuleEntryKind kind) {
  switch (kind) {
    case RuleEntryKind::GeoSite:
      return "GEOSITE,";
    case RuleEntryKind::GeoIp:
      return "GEOIP,";
    case RuleEntryKind::IpCidr:
      return "IP-CIDR,";
    case RuleEntryKind::IpCidr6:
      return "IP-CIDR6,";
    case RuleEntryKind::DomainSuffix:
      return "DOMAIN-SUFFIX,";
    case RuleEntryKind::FullDomain:
      return "DOMAIN,";
    case RuleEntryKind::Keyword:
      return "DOMAIN-KEYWORD,";
    case RuleEntryKind::Regex:
      return "DOMAIN-REGEX,";
    case RuleEntryKind::ListUrl:
      return "RULE-SET,";
    case RuleEntryKind::ProcessName:
      return "PROCESS-NAME,";
    case RuleEntryKind::Port:
      return "DST-PORT,";
    case RuleEntryKind::Invalid:
      break;
  }
  std::abort();
}

bool resolves_no_names(RuleEntryKind kind) {
  return kind == RuleEntryKind::GeoIp || kind == RuleEntryKind::IpCidr || kind == RuleEntryKind::IpCidr6;
}

void check_lines(const RuleEntry& entry) {
  check(!entry.value.empty());
  check(entry.value.find(',') == std::string::npos);
  for (RuleAction action : vexo::core::records::kRuleActions) {
    const std::string line = preset_rule_lines(entry, action);
    check(!line.empty());
    check(line.starts_with(line_prefix(entry.kind)));
    // Appended, not "," + temporary: that trips GCC 12's -O3 -Wrestrict.
    std::string tail(",");
    tail.append(rule_target(action));
    if (resolves_no_names(entry.kind)) tail += ",no-resolve";
    check(line.ends_with(tail));
    const auto commas = std::count(line.begin(), line.end(), ',');
    check(commas == (resolves_no_names(entry.kind) ? 3 : 2));
    // A name given after "process:" keeps its inner white space, line breaks
    // included; no other value can hold one.
    if (entry.kind != RuleEntryKind::ProcessName) {
      check(line.find_first_of("\r\n") == std::string::npos);
    }
  }
}

bool shown_as_written(std::string_view entry) {
  for (std::string_view prefix : {"regexp:", "keyword:", "process:", "geosite:", "geoip:", "domain:", "full:"}) {
    if (entry.starts_with(prefix)) return true;
  }
  return entry.size() >= 5 && vexo::encoding::ascii_iequals(entry.substr(0, 5), "port:");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RuleEntry entry = classify_rule_entry(text);
  check(classify_rule_entry(text) == entry);
  if (entry.valid()) {
    check_lines(entry);
  } else {
    check(!entry.value.empty());
    check(preset_rule_lines(entry, RuleAction::Proxy).empty());
  }

  const std::string shown = entry_for_display(text);
  if (text.find("://") == std::string_view::npos) {
    check(shown == text);
  } else if (shown_as_written(text)) {
    check(shown == text);
  } else if (shown != "<url>") {
    check(shown.ends_with("/\xe2\x80\xa6"));
    check(shown.find_first_of("@?") == std::string::npos);
  }
  return 0;
}
