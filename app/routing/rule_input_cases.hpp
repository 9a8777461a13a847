#pragma once
// The typed lines the rule input tests classify, shared by the parser's
// table and the lab that stores every accepted one through the real core.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/routing/rule_input.hpp"

namespace vexo::app::routing {

// Readable failures: kind, validity and problem as numbers.
inline void PrintTo(const RuleInputCheck& c, std::ostream* out) {
  *out << "{kind " << static_cast<int>(c.kind) << (c.valid ? ", valid" : ", invalid");
  if (c.problem) *out << ", problem " << static_cast<int>(*c.problem);
  *out << "}";
}

}  // namespace vexo::app::routing

namespace vexo::app::routing::rule_input_cases {

struct Case {
  std::string line;  // UTF-8
  RuleInputKind kind;
  std::optional<RuleInputProblem> problem;  // none: valid
};

inline std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// Four labels and ".test": `length` characters in all (at least 197).
inline std::string hostOfLength(std::size_t length) {
  return repeated('a', 63) + "." + repeated('b', 63) + "." + repeated('c', 63) + "." + repeated('d', length - 197) +
         ".test";
}

inline const std::vector<Case>& cases() {
  using K = RuleInputKind;
  using P = RuleInputProblem;
  static const std::vector<Case> table = {
      // Blank lines and commas.
      {"", K::unknown, P::empty},
      {"   \t", K::unknown, P::empty},
      {"\u3000\u00a0", K::unknown, P::empty},
      {"process:a,b", K::unknown, P::comma},
      {"shop.test,ads.test", K::unknown, P::comma},
      // Processes.
      {"process:", K::process, P::processEmpty},
      {"process:   ", K::process, P::processEmpty},
      {"process:My Tool.exe", K::process, std::nullopt},
      {"process:telegram", K::process, std::nullopt},
      {"process:C:\\Tools\\app.exe", K::process, P::processPath},
      {"process:bin/app", K::process, P::processPath},
      {"PROCESS:app.exe", K::process, P::processPath},
      {"C:\\Tools\\app.exe", K::process, P::processPath},
      {"app.exe", K::process, std::nullopt},
      {"Setup.EXE", K::process, std::nullopt},
      // Site lists and countries.
      {"geosite: netflix", K::geosite, std::nullopt},
      {"geosite:category-ads-all", K::geosite, std::nullopt},
      {"geosite:", K::geosite, P::geositePayloadMissing},
      {"geosite:net flix", K::geosite, P::geositeNoSpaces},
      {"geoip:", K::geoip, P::geoipInvalidCode},
      {"geoip:r u", K::geoip, P::geoipInvalidCode},
      {"geoip:zz", K::geoip, std::nullopt},
      {"geoip:RU", K::geoip, std::nullopt},
      // Ports.
      {"PORT: 443", K::port, std::nullopt},
      {"port:80", K::port, std::nullopt},
      {"Port:6881-6889", K::port, std::nullopt},
      {"port:1-65535", K::port, std::nullopt},
      {"port:", K::port, P::portEmpty},
      {"port:0", K::port, P::portOutOfRange},
      {"port:65536", K::port, P::portOutOfRange},
      {"port:99999999999999999999999", K::port, P::portOutOfRange},
      {"port:http", K::port, P::portNotANumber},
      {"port:100-90", K::port, P::portRangeOutOfBounds},
      {"port:0-10", K::port, P::portRangeOutOfBounds},
      {"port:1-99999999999999999999999", K::port, P::portRangeOutOfBounds},
      {"port:80-", K::port, P::portRangeMalformed},
      {"port:1-2-3", K::port, P::portRangeMalformed},
      {"port:a-b", K::port, P::portRangeBoundsNaN},
      // Spaces outside the prefixes that allow them.
      {"shop test.com", K::unknown, P::whitespace},
      {"shop.test\u2003x", K::unknown, P::whitespace},
      {"\u00a0shop.test\u3000", K::domain, std::nullopt},
      // Domains and single hosts.
      {"domain:*.Shop.TEST.", K::domain, std::nullopt},
      {"+.shop.test", K::domain, std::nullopt},
      {"*.shop.test", K::domain, std::nullopt},
      {"domain:", K::domain, P::domainInvalid},
      {"domain:shop..test", K::domain, P::domainInvalid},
      {"full:Shop.test", K::full, std::nullopt},
      {"full:*.shop.test", K::full, P::domainInvalid},
      {"_dmarc.shop.test", K::domain, std::nullopt},
      {"-edge-.shop.test", K::domain, std::nullopt},
      {"shop.123", K::unknown, P::domainInvalid},
      {"shop.test/path", K::unknown, P::domainInvalid},
      {"1.2.3.4.5", K::unknown, P::domainInvalid},
      {"localhost", K::unknown, P::notRecognized},
      // Length limits: 63 per label, 253 per host (a trailing dot aside).
      {repeated('a', 63) + ".test", K::domain, std::nullopt},
      {repeated('a', 64) + ".test", K::unknown, P::domainInvalid},
      {hostOfLength(253), K::domain, std::nullopt},
      {hostOfLength(253) + ".", K::domain, std::nullopt},
      {hostOfLength(254), K::unknown, P::domainInvalid},
      {"full:" + hostOfLength(254), K::full, P::domainInvalid},
      // International names.
      {"пример.рф", K::domain, std::nullopt},
      {"domain:Пример.РФ", K::domain, std::nullopt},
      {"full:пример.рф", K::full, std::nullopt},
      {"domain:münchen。test", K::domain, std::nullopt},
      {"münchen。test", K::unknown, P::notRecognized},  // a bare host needs an ASCII dot
      {"xn--e1afmkfd.xn--p1ai", K::domain, std::nullopt},
      {"при%мер.рф", K::unknown, P::domainInvalid},
      {"при\u200dмер.рф", K::unknown, P::domainInvalid},
      {"\u0301пример.рф", K::unknown, P::domainInvalid},
      {"при\u00adмер.рф", K::domain, std::nullopt},
      {"xn--99999999999.test", K::unknown, P::domainInvalid},
      {"xn--shop-.test", K::unknown, P::domainInvalid},
      {"full:xn--shop-.test", K::full, P::domainInvalid},
      // Keywords and patterns.
      {"keyword:ads", K::keyword, std::nullopt},
      {"keyword:", K::keyword, P::keywordInvalid},
      {"keyword:реклама", K::keyword, P::keywordInvalid},
      {"keyword:a\x7f", K::keyword, P::keywordInvalid},
      {"regexp:^ads\\.", K::regexp, std::nullopt},
      {"regexp:(ads", K::regexp, P::regexpInvalid},
      {"regexp:", K::regexp, P::regexpInvalid},
      {"regexp:рек", K::regexp, P::regexpInvalid},
      // Rule-list addresses.
      {"https://lists.test/ads.txt", K::list, std::nullopt},
      {"HTTPS://Lists.Test/ads.txt?v=2#top", K::list, std::nullopt},
      {"https://lists.test:0/ads.txt", K::list, std::nullopt},
      {"https://lists.test:8443/ads.txt", K::list, std::nullopt},
      {"https://[fd00::1]:8443/ads.txt", K::list, std::nullopt},
      {"https://пример.рф/ads.txt", K::list, std::nullopt},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/ads.txt", K::list, std::nullopt},
      {"http://lists.test/ads.txt", K::list, P::listNotHttps},
      {"ftp://lists.test/ads.txt", K::list, P::listNotHttps},
      {"https://user:secret@lists.test/ads.txt", K::list, P::listCredentials},
      {"https://user@lists.test/ads.txt", K::list, P::listCredentials},
      {"https://lists.test:70000/ads.txt", K::list, P::listInvalid},
      {"https://lists.test:8x/ads.txt", K::list, P::listInvalid},
      {"https:///ads.txt", K::list, P::listInvalid},
      {"https://%6c%69%73%74%73.test/ads.txt", K::list, P::listInvalid},
      {"https://%D0%BF%ZZ.test/ads.txt", K::list, P::listInvalid},
      {"https://xn--shop-.test/ads.txt", K::list, P::listInvalid},
      {"https://lists<.test/ads.txt", K::list, P::listInvalid},
      {"https://[fd00::1/ads.txt", K::list, P::listInvalid},
      {"://lists.test/ads.txt", K::list, P::listInvalid},
      // Addresses and networks.
      {"192.168.1.1", K::cidr, std::nullopt},
      {"::1", K::cidr, std::nullopt},
      {"10.0.0.0/8", K::cidr, std::nullopt},
      {"10.0.0.0/+8", K::cidr, P::cidrPrefixNaN},
      {"10.0.0.0/0", K::cidr, std::nullopt},
      {"10.0.0.0/008", K::cidr, std::nullopt},
      {"fd00::/64", K::cidr, std::nullopt},
      {"10.0.0.0/33", K::cidr, P::cidrPrefixV4Range},
      {"10.0.0.0/99999999999999999999999", K::cidr, P::cidrPrefixV4Range},
      {"fd00::/129", K::cidr, P::cidrPrefixV6Range},
      {"10.0.0.0/x", K::cidr, P::cidrPrefixNaN},
      {"10.0.0.0/", K::cidr, P::cidrPrefixNaN},
      {"10.0.0.0/8/9", K::cidr, P::cidrPrefixNaN},
      {"10.0.0.300/8", K::unknown, P::cidrAddrInvalid},
      {"fd00::g/64", K::unknown, P::notRecognized},
      {"010.0.0.1", K::unknown, P::domainInvalid},
  };
  return table;
}

}  // namespace vexo::app::routing::rule_input_cases
