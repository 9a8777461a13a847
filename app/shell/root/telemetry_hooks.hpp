#pragma once
// The redaction sources of the log scrubber: what the scrubber hides
// besides its patterns (the saved tunnels' names and configurations, the
// subscriptions, the LAN proxy's credentials), read when it asks. The
// statistics themselves live in app/diagnostics/statistics.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {

// ---- the redaction sources of the log scrubber ----

// What the scrubber hides besides its patterns, read when it asks. Inputs
// left empty give nothing.
struct RedactionInputs {
  // The saved tunnel entries (ZaviraStore::readAll).
  std::function<bridge::Future<std::vector<tunnels::ZaviraEntry>>()> entries;
  // An entry's configuration text from the secret store, none when absent.
  std::function<bridge::Future<std::optional<std::string>>(std::string id)> readContent;
  // The subscriptions shown in lists: their names, and their URLs from the
  // secret store (none when absent).
  std::function<std::vector<std::string>()> subscriptionNames;
  std::function<bridge::Future<std::vector<std::optional<std::string>>>()> subscriptionUrls;
  // The LAN proxy's user name and password when set.
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()> lanProxyCredentials;
};

// The entries' names, the subscriptions' names, the LAN proxy user and
// password, in this order (blank ones left out).
bridge::Future<std::vector<std::string>> plainRedactionTexts(RedactionInputs inputs);
// Each entry's configuration text, then each subscription's URL, where
// stored.
bridge::Future<std::vector<std::string>> configTextsForRedaction(RedactionInputs inputs);
// The core's targets in the texts; no call for no texts.
bridge::Future<std::vector<bridge::RedactionTarget>> redactionTargetsOf(const bridge::CoreApi& api,
                                                                       std::vector<std::string> texts);

}  // namespace vexo::app::shell
