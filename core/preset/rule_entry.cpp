/*
 * Sorts one preset rule entry into a kind with a normalised value, or refuses it with a reason,
 * and builds the engine line and the display form from the result. The tests run from explicit
 * prefixes through URLs, networks, addresses and program names down to plain domains, and the
 * first that applies decides, so their order is part of the behaviour. preset_rule_lines joins the
 * value with commas and does no checking of its own; it relies on the classification having
 * refused commas. The one shared state is a process-wide table of pattern verdicts, guarded by a
 * mutex.
 */
#include "core/preset/rule_entry.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/encoding/text.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/url_host.hpp"
#include "core/rule_set/normalize.hpp"
#include "core/rule_set/rule_set.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"

namespace vexo::core::preset {

namespace {

using encoding::trim_white_space;

// The reason travels in the value field, where a valid entry has its normalised text, so the kind
// must be looked at before the value is used.
RuleEntry invalid(std::string_view reason) { return RuleEntry{RuleEntryKind::Invalid, std::string(reason)}; }
RuleEntry entry_of(RuleEntryKind kind, std::string value) { return RuleEntry{kind, std::move(value)}; }

bool has_white_space(std::string_view text) {
  // Byte by byte: a white-space character never starts inside another
  // character's bytes, and the text may not be valid UTF-8.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (encoding::white_space_length(text.substr(i)) > 0) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // smaller than 0x80.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool only_digits(std::string_view text) {
  // all_of is true for an empty range, so without the first test an empty text would count as a
  // number and port_value would read it as 0.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a text of ASCII digits, held at 65536 when it is larger (so
// "0443" is 443 and a run of a hundred nines is out of range).
std::uint32_t port_value(std::string_view digits) {
  std::uint32_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Leaving at the first value above 65535 keeps n at 655359 or less (65535 * 10 + 9), so the
    // arithmetic cannot wrap however long the text is.
    if (n > 65535) return 65536;
  }
  return n;
}

RuleEntry classify_port(std::string_view rest) {
  // White space around the whole port text is accepted, as in "port: 443". Inside a range it is
  // not: "80 - 90" leaves "80 " as the low bound, which is not all digits.
  rest = trim_white_space(rest);
  if (rest.empty()) return invalid("port: empty port");
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view low = rest.substr(0, dash);
    const std::string_view high = rest.substr(dash + 1);
    // The split is at the first dash, so "-90" has an empty low bound and "1-2-3" leaves "2-3" as
    // the high one. Both are malformed.
    if (low.empty() || high.empty() || high.find('-') != std::string_view::npos) {
      return invalid("port: malformed range");
    }
    if (!only_digits(low) || !only_digits(high)) return invalid("port: range bounds are not numbers");
    const std::uint32_t lo = port_value(low);
    const std::uint32_t hi = port_value(high);
    // The value 65536 from port_value stands for anything too large and fails here. Equal bounds
    // pass, so "80-80" stays a range, and "080-0090" becomes "80-90".
    if (lo == 0 || hi == 0 || lo > 65535 || hi > 65535 || hi < lo) return invalid("port: range out of bounds");
    return entry_of(RuleEntryKind::Port, std::to_string(lo) + "-" + std::to_string(hi));
  }
  if (!only_digits(rest)) return invalid("port: not a number");
  const std::uint32_t port = port_value(rest);
  if (port == 0 || port > 65535) return invalid("port: out of range");
  return entry_of(RuleEntryKind::Port, std::to_string(port));
}

// A domain entry: a leading "*." or "+." is dropped, the rest must be a
// valid domain name.
RuleEntry classify_domain(std::string_view rest) {
  // "*.example.org", "+.example.org" and "example.org" thus end as the same suffix entry. One
  // marker at most is removed.
  if (rest.starts_with("*.") || rest.starts_with("+.")) rest.remove_prefix(2);
  auto name = rule_set::normalize_domain_name(rest);
  if (!name) return invalid("not a valid domain");
  return entry_of(RuleEntryKind::DomainSuffix, std::move(*name));
}

// One process-wide table of patterns already compiled, so that a pattern
// that occurs in many entries (or presets) is compiled once.
class RegexCheckTable {
 public:
  // The lock is taken twice, for the lookup and for the store. Two threads may therefore compile
  // the same new pattern at once; both reach the same verdict, and emplace keeps the one stored
  // first.
  bool compiles(const std::string& pattern) {
    // A longer pattern is compiled on every call. Together with the limit on entries this bounds
    // the memory the table can take.
    const bool cacheable = pattern.size() <= kRegexCachedPatternMax;
    if (cacheable) {
      std::lock_guard lock(mutex_);
      // Refusals are remembered as well as successes, so a bad pattern that occurs often costs one
      // compilation while it stays in the table.
      if (auto it = table_.find(pattern); it != table_.end()) return it->second;
    }
    // Compiling is the expensive step: done outside the lock. The pattern
    // is compiled as the engine runs DOMAIN-REGEX (case-insensitive, which
    // can make the program several times larger), so that an accepted
    // pattern always loads there; RE2 gives the program two thirds of
    // max_mem.
    RE2::Options options;
    options.set_case_sensitive(false);
    // With a limit of 1048576 this gives 1572864, two thirds of which is the limit again.
    // Multiplying before dividing keeps the integer result exact.
    options.set_max_mem(kRegexProgramLimit * 3 / 2);
    options.set_log_errors(false);
    const bool ok = RE2(pattern, options).ok();
    if (cacheable) {
      std::lock_guard lock(mutex_);
      // A full table is emptied as a whole. The verdicts do not change; forgotten patterns are
      // just compiled again when they next occur.
      if (table_.size() >= kRegexCheckTableSize) table_.clear();
      table_.emplace(pattern, ok);
    }
    return ok;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, bool> table_;
};

RegexCheckTable& regex_check_table() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static RegexCheckTable table;
  return table;
}

// The URL when the URL Standard reads it. The link reader takes every
// scheme as a non-special one; the hosts of http, https, ws, wss and ftp
// must also pass the special host parser ("https://1.2.3.256/" does not
// parse). A file URL's host may be empty, so its reading stands.
std::optional<zavira_url_parser::LinkUrl> read_url(std::string_view entry) {
  auto url = zavira_url_parser::parse_link_url(entry);
  if (!url) return std::nullopt;
  const std::string& s = url->scheme;
  const bool special = s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
  // The host parser serves only as a gate here; the parts returned are still those of the link
  // reader.
  if (special && !records::url_host(entry)) return std::nullopt;
  return *std::move(url);
}

RuleEntry classify_list_url(std::string_view entry) {
  auto url = read_url(entry);
  if (!url) return invalid("list URL does not parse");
  if (url->scheme != "https") return invalid("list URL must be https");
  // The password is tested for presence, not for text, so one that is present but empty is refused
  // too.
  if (!url->username.empty() || url->password) return invalid("list URL must not carry credentials");
  // The URL is kept as written, and preset_rule_lines derives the rule-set name from this very
  // text.
  return entry_of(RuleEntryKind::ListUrl, std::string(entry));
}

// "a.b.c.d/nn" or "v6/nnn", or none when the part before "/" is no address.
std::optional<RuleEntry> classify_network(std::string_view entry) {
  // The entry must contain a "/". Without one, slash + 1 would wrap to 0 and the whole entry would
  // be taken for the prefix.
  const auto slash = entry.find('/');
  const std::string_view address = entry.substr(0, slash);
  const std::string_view prefix = entry.substr(slash + 1);
  const bool v4 = records::parse_ipv4_dotted(address).has_value();
  // No result means "not a network", and the caller goes on to its later tests. Once the address
  // is valid, a bad prefix is a final refusal.
  if (!v4 && !(address.find(':') != std::string_view::npos && records::parse_ip_address(address))) {
    return std::nullopt;
  }
  const std::uint32_t max = v4 ? 32 : 128;
  // port_value serves as a capped number reader, so a very long prefix cannot wrap into the valid
  // range. "/024" reads as 24, and "/33" is refused after an IPv4 address.
  if (!only_digits(prefix) || port_value(prefix) > max) {
    return invalid(v4 ? "invalid IPv4 prefix" : "invalid IPv6 prefix");
  }
  return entry_of(v4 ? RuleEntryKind::IpCidr : RuleEntryKind::IpCidr6,
                  std::string(address) + "/" + std::to_string(port_value(prefix)));
}

}  // namespace

RuleEntry classify_rule_entry(std::string_view raw) {
  const std::string_view entry = trim_white_space(raw);
  if (entry.empty()) return invalid("empty entry");
  // Rule lines are comma separated.
  if (entry.find(',') != std::string_view::npos) return invalid("entry contains a comma");

  // This stands before the general white-space test because a program name may contain spaces
  // inside.
  if (entry.starts_with("process:")) {
    const std::string_view name = trim_white_space(entry.substr(8));
    if (name.empty()) return invalid("process: empty name");
    if (name.find_first_of("/\\") != std::string_view::npos) {
      return invalid("process name must be a file name, not a path");
    }
    return entry_of(RuleEntryKind::ProcessName, std::string(name));
  }
  for (auto [prefix, kind, empty] :
       {std::tuple{std::string_view("geosite:"), RuleEntryKind::GeoSite, std::string_view("geosite: empty category")},
        std::tuple{std::string_view("geoip:"), RuleEntryKind::GeoIp, std::string_view("geoip: empty category")}}) {
    // These prefixes must be in lower case. "GEOIP:cn" passes every prefix test by and ends as an
    // entry without a dot.
    if (!entry.starts_with(prefix)) continue;
    const std::string_view category = trim_white_space(entry.substr(prefix.size()));
    if (category.empty()) return invalid(empty);
    if (has_white_space(category)) return invalid("category contains whitespace");
    return entry_of(kind, std::string(category));
  }
  // Unlike the other prefixes this one matches in any letter case. It also precedes the
  // white-space test, so that classify_port can trim what follows the colon.
  if (entry.size() >= 5 && encoding::ascii_iequals(entry.substr(0, 5), "port:")) return classify_port(entry.substr(5));

  // From here on inner white space is refused, so "domain: example.org" fails although "geoip: cn"
  // is accepted.
  if (has_white_space(entry)) return invalid("entry contains whitespace");

  if (entry.starts_with("domain:")) return classify_domain(entry.substr(7));
  if (entry.starts_with("full:")) {
    auto name = rule_set::normalize_domain_name(entry.substr(5));
    if (!name) return invalid("not a valid domain");
    return entry_of(RuleEntryKind::FullDomain, std::move(*name));
  }
  if (entry.starts_with("keyword:")) {
    const std::string_view keyword = entry.substr(8);
    if (keyword.empty()) return invalid("keyword: empty keyword");
    if (!is_ascii(keyword)) return invalid("keyword must be ASCII");
    // The ASCII test has to come first: with a signed char, bytes from 0x80 up are negative and
    // would be reported here as control characters.
    if (std::any_of(keyword.begin(), keyword.end(), [](char c) { return c < 0x20 || c == 0x7f; })) {
      return invalid("keyword holds a control or whitespace character");
    }
    return entry_of(RuleEntryKind::Keyword, encoding::ascii_lower(keyword));
  }
  // The comma test at the top covers patterns too, so a counted repeat such as "a{1,3}" never gets
  // this far.
  if (entry.starts_with("regexp:")) {
    const std::string pattern(entry.substr(7));
    if (pattern.empty()) return invalid("regexp: empty pattern");
    if (!is_ascii(pattern)) return invalid("regexp must be ASCII");
    if (!regex_check_table().compiles(pattern)) return invalid("regexp does not compile within the size limit");
    return entry_of(RuleEntryKind::Regex, pattern);
  }
  // A URL contains "/" as well, so it has to be recognised before the network test. Patterns and
  // keywords that contain "://" have already been dealt with above.
  if (entry.find("://") != std::string_view::npos) return classify_list_url(entry);

  if (entry.find('/') != std::string_view::npos) {
    if (auto network = classify_network(entry)) return *std::move(network);
  }
  if (records::parse_ipv4_dotted(entry)) return entry_of(RuleEntryKind::IpCidr, std::string(entry) + "/32");
  if (entry.find(':') != std::string_view::npos && records::parse_ip_address(entry)) {
    return entry_of(RuleEntryKind::IpCidr6, std::string(entry) + "/128");
  }
  // This must precede the dot test, or "app.exe" would be checked as a domain. The ending matches
  // in any letter case, while the stored name keeps its own.
  if (encoding::ascii_lower(entry).ends_with(".exe")) {
    if (entry.find(':') != std::string_view::npos) return invalid("process name must not contain ':'");
    if (entry.find_first_of("/\\") != std::string_view::npos) {
      return invalid("process name must be a file name, not a path");
    }
    return entry_of(RuleEntryKind::ProcessName, std::string(entry));
  }
  if (entry.find('.') != std::string_view::npos) return classify_domain(entry);
  return invalid("entry has no dot \xe2\x80\x94 not a domain or IP");
}

std::string_view rule_target(RuleAction action) {
  switch (action) {
    case RuleAction::Block:
      return "REJECT";
    case RuleAction::Direct:
      return "DIRECT";
    // Proxy shares the return after the switch, so there is a result on every path.
    case RuleAction::Proxy:
      break;
  }
  return "PROXY";
}

std::string preset_rule_lines(const RuleEntry& entry, RuleAction action) {
  const std::string target(rule_target(action));
  const std::string& v = entry.value;
  switch (entry.kind) {
    case RuleEntryKind::GeoSite:
      return "GEOSITE," + v + "," + target;
    case RuleEntryKind::GeoIp:
      // The country code is put in upper case here and not in the stored value: "geoip:cn" with
      // Direct gives "GEOIP,CN,DIRECT,no-resolve". A geosite category is written as it stands.
      return "GEOIP," + encoding::ascii_upper(v) + "," + target + ",no-resolve";
    case RuleEntryKind::IpCidr:
      return "IP-CIDR," + v + "," + target + ",no-resolve";
    case RuleEntryKind::IpCidr6:
      return "IP-CIDR6," + v + "," + target + ",no-resolve";
    case RuleEntryKind::DomainSuffix:
      return "DOMAIN-SUFFIX," + v + "," + target;
    case RuleEntryKind::FullDomain:
      return "DOMAIN," + v + "," + target;
    case RuleEntryKind::Keyword:
      return "DOMAIN-KEYWORD," + v + "," + target;
    case RuleEntryKind::Regex:
      return "DOMAIN-REGEX," + v + "," + target;
    case RuleEntryKind::ListUrl:
      // The line carries a name computed from the URL, not the URL itself. Whatever declares the
      // rule set to the engine has to arrive at the same name.
      return "RULE-SET," + rule_set::cache_slot_name(v) + "," + target;
    case RuleEntryKind::ProcessName:
      return "PROCESS-NAME," + v + "," + target;
    case RuleEntryKind::Port:
      return "DST-PORT," + v + "," + target;
    case RuleEntryKind::Invalid:
      break;
  }
  return {};
}

std::string entry_for_display(std::string_view entry) {
  if (entry.find("://") == std::string_view::npos) return std::string(entry);
  // classify_rule_entry tests these prefixes before it looks for "://", so such an entry is no URL
  // even if it contains one. The list has to follow the prefixes known there.
  for (std::string_view prefix : {"regexp:", "keyword:", "process:", "geosite:", "geoip:", "domain:", "full:"}) {
    if (entry.starts_with(prefix)) return std::string(entry);
  }
  if (entry.size() >= 5 && encoding::ascii_iequals(entry.substr(0, 5), "port:")) return std::string(entry);
  auto url = read_url(entry);
  if (!url || !url->host) return "<url>";
  std::string host = *url->host;
  // A special scheme's host in the form the URL Standard serialises it.
  if (auto parsed = records::url_host(entry)) {
    if (parsed->kind == records::UrlHostKind::Empty) return "<url>";
    host = records::url_host_text(*parsed);
  }
  return url->scheme + "://" + host + "/\xe2\x80\xa6";
}

records::RuleEntryCheck rule_entry_check() {
  return [](std::string_view entry) { return classify_rule_entry(entry); };
}

}  // namespace vexo::core::preset
