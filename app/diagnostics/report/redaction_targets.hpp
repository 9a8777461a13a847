#pragma once
// What the log scrubber hides besides its patterns: the secrets the core
// finds in the stored configurations and subscription addresses, and the
// names the user gave (tunnels, subscriptions, the LAN proxy's user and
// password). Read anew each time a scrubber is made.
//
//   auto targets = co_await collectRedactionTargets(api, source);
//   LogScrubber scrubber(targets, /*strict=*/true);
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::diagnostics {

// Where the texts come from. Inputs left empty give nothing.
struct RedactionInputs {
  // The saved tunnel entries.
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

// Values shorter than this (trimmed) are not hidden: they would eat
// ordinary words of every line.
inline constexpr int kRedactionValueMinLength = 4;

// The core's targets of the configuration texts (in its order), then the
// names as kind "name"; each value at least kRedactionValueMinLength long
// when trimmed and kept once. A failure reading or asking for the
// configuration's targets goes on with the names; a failure reading the
// names ends with what was kept. Never fails.
bridge::Future<std::vector<bridge::RedactionTarget>> collectRedactionTargets(const bridge::CoreApi& api,
                                                                             RedactionInputs inputs);

}  // namespace vexo::app::diagnostics
