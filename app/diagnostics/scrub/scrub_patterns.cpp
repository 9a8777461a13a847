#include "app/diagnostics/scrub/scrub_patterns.hpp"

namespace vexo::app::diagnostics::scrub_patterns {

namespace {

const QRegularExpression& compiled(const QRegularExpression& re) {
  Q_ASSERT(re.isValid());
  return re;
}

}  // namespace

const QRegularExpression& unicodeEmail() {
  static const QRegularExpression re(QStringLiteral(R"([\p{L}\p{N}._%+-]+@[\p{L}\p{N}_-]+(?:\.[\p{L}\p{N}_-]+)+)"));
  return compiled(re);
}

const QRegularExpression& coreRule() {
  static const QRegularExpression re(QStringLiteral(
      R"(\b(DomainKeyword|DomainSuffix|DomainFull|DomainRegex|DomainWildcard|Domain|GeoSite|GeoIP|RuleSet|)"
      R"(ProcessName|ProcessPath)\(([^)]*)\))"));
  return compiled(re);
}

const QRegularExpression& configRule() {
  static const QRegularExpression re(QStringLiteral(
      R"(\b(DOMAIN(?:-SUFFIX|-KEYWORD|-REGEX|-WILDCARD)?|GEOSITE|GEOIP|RULE-SET|PROCESS-NAME|PROCESS-PATH),)"
      R"(([^,)" VEXO_SCRUB_WS R"()]+))"));
  return compiled(re);
}

const QRegularExpression& hostName() {
  static const QRegularExpression re(QStringLiteral(
      R"((?<![\p{L}\p{N}_-]|[\p{L}\p{N}_-]\.))"
      R"(((?:[\p{L}\p{N}_](?:[\p{L}\p{N}_-]{0,62}[\p{L}\p{N}_])?\.)+(?:xn--[a-z0-9-]{2,59}|\p{L}{2,63})))"
      R"((:\d{1,5})?(/[^)" VEXO_SCRUB_WS R"("'<>]*)?(?![\p{L}\p{N}]))"));
  return compiled(re);
}

const QRegularExpression& ipv4() {
  static const QRegularExpression re(QStringLiteral(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)"));
  return compiled(re);
}

const QRegularExpression& ipv6() {
  static const QRegularExpression re(QStringLiteral(R"((?<![\w:])(?:[A-Fa-f0-9]{0,4}:){2,}[A-Fa-f0-9]{0,4}(?![\w:]))"));
  return compiled(re);
}

const QRegularExpression& email() {
  static const QRegularExpression re(QStringLiteral(R"(\b[\w.+-]+@[\w-]+\.[\w.-]+\b)"));
  return compiled(re);
}

const QRegularExpression& urlUser() {
  static const QRegularExpression re(QStringLiteral(R"(://[^/@)" VEXO_SCRUB_WS R"(]+@)"));
  return compiled(re);
}

const QRegularExpression& longToken() {
  static const QRegularExpression re(QStringLiteral(R"(\b[A-Za-z0-9+/_-]{32,}={0,2}\b)"));
  return compiled(re);
}

const QRegularExpression& placeholderToken() {
  static const QRegularExpression re(QStringLiteral(R"(<[a-z][a-z0-9_-]*>)"));
  return compiled(re);
}

}  // namespace vexo::app::diagnostics::scrub_patterns
