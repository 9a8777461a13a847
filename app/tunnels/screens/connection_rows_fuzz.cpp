// libFuzzer target: the connection row's texts over hostile engine records.
// The input is split at newlines into a rule type, a payload, an active
// entry id and the outbound chain. Any bytes, deep or broken "xn--" labels,
// empty and huge chains: nothing crashes, a host keeps its number of labels
// whether or not it decodes, a host without an encoded label comes back as
// it was, and the target text is "—", the single name, or never empty.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QLocale>
#include <QString>

#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/connection_rows.hpp"

namespace {

void connectionRowsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> connectionRowsFuzzFields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

bool hasEncodedLabel(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("xn--", 0) == 0 || lower.find(".xn--") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = vexo::app::tunnels::screens;
  static const auto english = vexo::app::texts::catalogueForLocale(QLocale("en"));
  const std::vector<std::string> fields = connectionRowsFuzzFields(
      std::string(reinterpret_cast<const char*>(data), size));
  const std::string& type = fields[0];
  const std::string payload = fields.size() > 1 ? fields[1] : std::string();

  for (const std::string& host : {type, payload}) {
    const std::string shown = s::decodePunycodeLabels(host);
    if (!hasEncodedLabel(host)) connectionRowsFuzzCheck(shown == host);
    // Decoded labels are joined again: as many dots as before.
    connectionRowsFuzzCheck(std::count(shown.begin(), shown.end(), '.') == std::count(host.begin(), host.end(), '.'));
  }

  const std::map<std::string, std::string> sources{{payload, "lists.example"}};
  const s::RuleDescription rule = s::describeRule(type, payload, sources);
  if (rule.kind == s::RuleKind::everythingElse) connectionRowsFuzzCheck(rule.text.empty());
  if (rule.kind == s::RuleKind::list) connectionRowsFuzzCheck(rule.text == "lists.example");
  if (rule.kind == s::RuleKind::entry) connectionRowsFuzzCheck(!rule.text.empty());
  (void)s::ruleDescriptionText(*english, rule);

  std::vector<std::string> chain;
  if (fields.size() > 3) chain.assign(fields.begin() + 3, fields.end());
  s::RouteTargetContext none;
  s::RouteTargetContext running;
  running.active = s::ActiveEntryFacts{fields.size() > 2 ? fields[2] : std::string(), size % 2 == 0, true};
  running.savedTitle = [&](const std::string& id) -> std::optional<QString> {
    if (id == payload) return QString::fromStdString(type);
    return std::nullopt;
  };
  running.memberName = [&](const std::string&, const std::string& outbound) { return outbound.substr(0, 3); };
  for (const s::RouteTargetContext* context : {&none, &running}) {
    const QString target = s::routeTargetText(*english, chain, *context);
    if (chain.empty()) connectionRowsFuzzCheck(target == QStringLiteral("—"));
    if (chain.size() == 1) connectionRowsFuzzCheck(target == QString::fromStdString(chain.front()));
    if (chain.size() > 1) connectionRowsFuzzCheck(!target.isEmpty());
  }
  return 0;
}
