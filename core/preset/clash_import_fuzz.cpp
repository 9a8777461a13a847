// libFuzzer target: a preset from an arbitrary engine YAML. Besides crashes
// it checks that every rule it gives checks as the kind its form names
// ("full:" a full domain, an https URL a rule list, a bare network an
// address range, ...), so no rule line turns into an entry of another kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preset/clash_import.hpp"
#include "core/preset/rule_entry.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::preset;
using vexo::engine::fuzz_support::check;

bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool fits_its_form(const PresetRule& rule) {
  const RuleEntryKind kind = classify_rule_entry(rule.entry).kind;
  const std::string_view entry = rule.entry;
  struct Form {
    std::string_view prefix;
    RuleEntryKind kind;
  };
  for (const Form& form : {Form{"full:", RuleEntryKind::FullDomain}, Form{"domain:", RuleEntryKind::DomainSuffix},
                           Form{"keyword:", RuleEntryKind::Keyword}, Form{"regexp:", RuleEntryKind::Regex},
                           Form{"geoip:", RuleEntryKind::GeoIp}, Form{"geosite:", RuleEntryKind::GeoSite},
                           Form{"process:", RuleEntryKind::ProcessName}}) {
    if (entry.starts_with(form.prefix)) return kind == form.kind;
  }
  if (has_prefix_ignoring_case(entry, "port:")) return kind == RuleEntryKind::Port;
  if (entry.find("://") != std::string_view::npos) return kind == RuleEntryKind::ListUrl;
  // A bare payload: a network (IP-CIDR, IP-CIDR6) or a suffix (DOMAIN-SUFFIX).
  return kind == RuleEntryKind::IpCidr || kind == RuleEntryKind::IpCidr6 || kind == RuleEntryKind::DomainSuffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = convert_clash_to_preset(std::string_view(reinterpret_cast<const char*>(data), size), std::nullopt);
  if (!record) {
    check(!record.error().text().empty());
    return 0;
  }
  check(!record->rules.empty());
  for (const PresetRule& rule : record->rules) check(fits_its_form(rule));
  return 0;
}
