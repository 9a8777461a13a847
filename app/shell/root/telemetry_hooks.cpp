/*
 * Gathers the texts a log must not show and turns them into redaction targets. One coroutine reads
 * names and credentials, another whole configurations and subscription URLs; both skip a source
 * whose function is empty and append in a fixed order. A third passes such texts to the core and
 * returns its answer. Nothing is kept between calls, so each call reads the sources again.
 */
#include "app/shell/root/telemetry_hooks.hpp"

#include <algorithm>

namespace vexo::app::shell {

namespace telemetry_hooks_detail {

// An empty text counts as blank too, since all_of holds for an empty range.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace telemetry_hooks_detail

namespace thd = telemetry_hooks_detail;

bridge::Future<std::vector<std::string>> plainRedactionTexts(RedactionInputs inputs) {
  std::vector<std::string> texts;
  const auto add = [&texts](const std::optional<std::string>& text) {
    if (text && !thd::isBlank(*text)) texts.push_back(*text);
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
      // Each read is awaited before the next starts, so the texts keep the order of the entries.
      auto content = inputs.readContent(tunnels::entryId(entry));
      const std::optional<std::string> text = co_await content;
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
  // The texts are held by value in the coroutine frame until the answer is there; the api is only
  // referenced and must still exist when the call is made.
  if (texts.empty()) co_return std::vector<bridge::RedactionTarget>{};
  const bridge::CoreApi* core = &api;
  auto extracting = core->extractRedactionTargets(texts);
  std::vector<bridge::RedactionTarget> targets = co_await extracting;
  co_return targets;
}

}  // namespace vexo::app::shell
