#pragma once
// The small immutable records the UI's models and screens pass around, and
// the UI's own error types. A change builds a new record: the `with`
// operations take optional replacements and keep every field not given.
// Each record compares by value and has a text form for logs and error
// texts; an absent value prints as "none", as in the bridge's records.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "app/bridge/types_geo.hpp"
#include "app/bridge/types_route.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::common {

// ---- The preset lineup ----

struct LineupState {
  bool russiaDefaultRetired = false;
  bool replacedNoticePending = false;

  // Keys "russiaDefaultRetired" and "replacedNoticePending"; a flag is true
  // only when it is the JSON value true.
  static LineupState fromJson(const QJsonObject& o);
  QJsonObject toJson() const;
  LineupState with(std::optional<bool> russiaDefaultRetired, std::optional<bool> replacedNoticePending = {}) const;
  bool operator==(const LineupState&) const = default;
};
std::string toText(const LineupState& v);

// ---- The rule editor's route check ----

// A typed address that parsed: a host and a port 1 to 65535, or none.
struct CheckAddress {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const CheckAddress&) const = default;
};
std::string toText(const CheckAddress& v);

// A typed address that did not parse.
struct CheckInputInvalid {
  CheckInputError error = CheckInputError::empty;
  bool operator==(const CheckInputInvalid&) const = default;
};
std::string toText(const CheckInputInvalid& v);

struct RouteCheckStep {
  std::int64_t index = 0;
  CheckReason reason = CheckReason::other;
  bool operator==(const RouteCheckStep&) const = default;
};

struct RouteCheckAnswer {
  std::optional<std::int64_t> ruleIndex;  // none when no rule matched
  RuleActionUi action = RuleActionUi::proxy;
  std::vector<RouteCheckStep> steps;
  bool aiViaComss = false;
  bool operator==(const RouteCheckAnswer&) const = default;

  // From the core's explanation: "block" and "direct" as they are, any other
  // action proxy; each step's reason text to the reason of that meaning, any
  // other text to other.
  static RouteCheckAnswer fromExplanation(const bridge::RouteExplanation& e);
};
std::string toText(const RouteCheckAnswer& v);
CheckReason checkReasonOfCode(std::string_view code);
RuleActionUi ruleActionOfText(std::string_view action);

// A check whose input was invalid.
struct RouteCheckRejected {
  CheckInputError error = CheckInputError::empty;
  bool operator==(const RouteCheckRejected&) const = default;
};
std::string toText(const RouteCheckRejected& v);

// Everything a route check's outcome depends on. A shown answer belongs to
// the snapshot it was computed from; once the editor's snapshot differs the
// answer is dropped, and an answer for an older snapshot is not shown.
struct RouteCheckInputs {
  struct GeoSources {
    std::string geoip;
    std::string geosite;
    std::optional<std::string> geoipDat;
    bool operator==(const GeoSources&) const = default;
  };
  std::vector<std::pair<std::string, RuleActionUi>> rules;
  PresetDefaultUi defaultAction = PresetDefaultUi::proxy;
  // The editor's settings the core's explanation reads besides the rules.
  bool resolveUnmatched = false;
  bool aiViaComss = false;
  GeoSources geoSources;
  // The app-wide flag the check hands the core.
  bool aiExperiment = false;
  bool operator==(const RouteCheckInputs&) const = default;
};

// ---- Subscription routing toggle ----

struct RoutingToggleResult {
  RoutingApplyResult result = RoutingApplyResult::applied;
  // The failure of a subscription fetch on the way, or none.
  std::exception_ptr fetchError;
};
std::string toText(const RoutingToggleResult& v);

// ---- Update preferences ("update_state.json") ----

struct UpdatePrefs {
  bool checkEnabled = true;
  // Both present or both absent.
  std::optional<std::string> snoozedBuild;
  std::optional<QDateTime> snoozedUntil;

  // "check_enabled" (anything but a flag reads as true), "snoozed_build"
  // and "snoozed_until", the snooze kept only when the build is a non-empty
  // text and the time reads. A missing file or one that is no JSON object
  // gives the defaults.
  static UpdatePrefs fromJson(const QByteArray& fileText);
  static UpdatePrefs fromJson(const QJsonObject& o);
  // The time as UTC ISO 8601 with "Z".
  QJsonObject toJson() const;
  // A snooze is replaced as a pair: both given, or neither (withoutSnooze drops it).
  UpdatePrefs with(std::optional<bool> checkEnabled, std::optional<std::string> snoozedBuild = {},
                   std::optional<QDateTime> snoozedUntil = {}) const;
  UpdatePrefs withoutSnooze() const;
  // The same instant in any time zone is equal.
  bool operator==(const UpdatePrefs& o) const;
};
std::string toText(const UpdatePrefs& v);

// ---- Rule list facts ----

struct RuleListCounts {
  std::int64_t rules = 0;
  std::int64_t skipped = 0;
  bool operator==(const RuleListCounts&) const = default;
  // None when the core has no facts for the list.
  static std::optional<RuleListCounts> fromInfo(const std::optional<bridge::RuleSetInfo>& info);
  // The row's parts: the rule count, then the skipped count when above 0.
  QStringList parts(const texts::AppLocalizations& l) const;
};

// ---- The extra of "/report" ----

struct ReportContext {
  std::string kind;
  std::string detail;
  bool operator==(const ReportContext&) const = default;
  static ReportContext connectFailed(std::string failureText) { return {"ConnectFailed", std::move(failureText)}; }
};

// ---- The UI's error types; what() is the text form ----

class TelegramLinkException : public std::runtime_error {
 public:
  explicit TelegramLinkException(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class SecretStoreUnavailable : public std::runtime_error {
 public:
  explicit SecretStoreUnavailable(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Prints the kind's bare name: "DetectKindException(empty)".
class DetectKindException : public std::runtime_error {
 public:
  explicit DetectKindException(DetectKindError kind);
  DetectKindError kind() const { return kind_; }

 private:
  DetectKindError kind_;
};

class SubscriptionUrlMissing : public std::runtime_error {
 public:
  SubscriptionUrlMissing();
};

// A running country-database update was cancelled.
class UpdateCancelled : public std::runtime_error {
 public:
  UpdateCancelled();
};

}  // namespace vexo::app::common
