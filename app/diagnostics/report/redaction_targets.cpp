/*
 * Collects the values a report's scrubber must hide. Config contents and subscription URLs go to
 * the core, which extracts targets from them; display names, subscription names and the LAN
 * proxy's credentials are taken as they are. collectRedactionTargets runs both halves in that
 * order and merges them into one list without duplicates. Each half may fail without losing what
 * the other found.
 */
#include "app/diagnostics/report/redaction_targets.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <QString>

namespace vexo::app::diagnostics {

namespace redaction_targets_detail {

// Empty text counts as blank too. The unsigned char matters, since isspace is undefined for
// negative values.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Sizes taken from this count UTF-16 units, not bytes: "Zoë" is 3 here but 4 bytes in UTF-8.
QString trimmedOf(const std::string& value) { return QString::fromStdString(value).trimmed(); }

}  // namespace redaction_targets_detail

namespace rtd = redaction_targets_detail;

// Each input is an optional function, and an unset one is skipped. The inputs come by value so
// that the coroutine owns them while it is suspended.
bridge::Future<std::vector<std::string>> plainRedactionTexts(RedactionInputs inputs) {
  std::vector<std::string> texts;
  const auto add = [&texts](const std::optional<std::string>& text) {
    if (text && !rtd::isBlank(*text)) texts.push_back(*text);
  };
  if (inputs.entries) {
    auto reading = inputs.entries();
    const std::vector<tunnels::ZaviraEntry> entries = co_await reading;
    for (const tunnels::ZaviraEntry& entry : entries) add(tunnels::entryDisplayName(entry));
  }
  if (inputs.subscriptionNames)
    for (const std::string& name : inputs.subscriptionNames()) add(name);
  if (inputs.lanProxyCredentials) {
    const auto [user, password] = inputs.lanProxyCredentials();
    add(user);
    add(password);
  }
  co_return texts;
}

bridge::Future<std::vector<std::string>> configTextsForRedaction(RedactionInputs inputs) {
  std::vector<std::string> texts;
  if (inputs.entries && inputs.readContent) {
    auto reading = inputs.entries();
    const std::vector<tunnels::ZaviraEntry> entries = co_await reading;
    for (const tunnels::ZaviraEntry& entry : entries) {
      auto content = inputs.readContent(tunnels::entryId(entry));
      const std::optional<std::string> text = co_await content;
      // An entry without content is skipped, but a read that throws ends the whole collection.
      if (text && !text->empty()) texts.push_back(*text);
    }
  }
  if (inputs.subscriptionUrls) {
    auto reading = inputs.subscriptionUrls();
    const std::vector<std::optional<std::string>> urls = co_await reading;
    for (const auto& url : urls)
      if (url && !url->empty()) texts.push_back(*url);
  }
  co_return texts;
}

bridge::Future<std::vector<bridge::RedactionTarget>> redactionTargetsOf(const bridge::CoreApi& api,
                                                                        std::vector<std::string> texts) {
  // With nothing to search, the core is not called.
  if (texts.empty()) co_return std::vector<bridge::RedactionTarget>{};
  const bridge::CoreApi* core = &api;
  auto extracting = core->extractRedactionTargets(texts);
  std::vector<bridge::RedactionTarget> targets = co_await extracting;
  co_return targets;
}

// The api is held by address across the waits, so it must outlive the returned future.
bridge::Future<std::vector<bridge::RedactionTarget>> collectRedactionTargets(const bridge::CoreApi& api,
                                                                             RedactionInputs inputs) {
  std::vector<bridge::RedactionTarget> kept;
  // Shared by both halves. A value the core has found keeps the core's kind, and a name equal to
  // it is not added again.
  std::set<std::string> seen;
  const bridge::CoreApi* core = &api;
  try {
    auto reading = configTextsForRedaction(inputs);
    std::vector<std::string> texts = co_await reading;
    auto asking = redactionTargetsOf(*core, std::move(texts));
    const std::vector<bridge::RedactionTarget> found = co_await asking;
    for (const bridge::RedactionTarget& target : found) {
      // The length is judged without outer blanks, but the value is kept exactly as the core gave
      // it; names below are stored trimmed.
      if (rtd::trimmedOf(target.value).size() < kRedactionValueMinLength) continue;
      if (!seen.insert(target.value).second) continue;
      kept.push_back(target);
    }
  } catch (...) {
    // The names still go in: a scrubber without the core's targets still
    // hides what the user named.
  }
  try {
    auto reading = plainRedactionTexts(inputs);
    const std::vector<std::string> names = co_await reading;
    for (const std::string& name : names) {
      const QString trimmed = rtd::trimmedOf(name);
      if (trimmed.size() < kRedactionValueMinLength) continue;
      std::string value = trimmed.toStdString();
      if (!seen.insert(value).second) continue;
      kept.push_back(bridge::RedactionTarget{std::move(value), "name"});
    }
  } catch (...) {
    // What was kept so far is still a scrubber's worth.
  }
  co_return kept;
}

}  // namespace vexo::app::diagnostics
