/*
 * Converts the app's small value types between their stored, bridge and readable forms. Readers of
 * stored JSON fall back to defaults instead of failing, and the writers produce what those readers
 * accept. Route explanations arrive as text codes and leave as enums, with a fallback for codes
 * not known here. The with() methods return changed copies and leave the original as it was. The
 * toText() overloads give one-line descriptions, and the exception types at the end put their own
 * name or a fixed text into what().
 */
#include "app/common/values.hpp"

#include <array>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QTimeZone>

#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::common {

namespace values_detail {

void appendOptional(std::string& out, const std::optional<std::int64_t>& v) {
  out += v ? std::to_string(*v) : std::string("none");
}

std::string flag(bool v) { return v ? "true" : "false"; }

// Normalised to UTC, so one instant gives the same text whatever zone it was held in, and the
// milliseconds survive being stored and read back.
QString utcText(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace values_detail

// ---- LineupState ----

LineupState LineupState::fromJson(const QJsonObject& o) {
  // A stored value counts only when it is the JSON value true.
  return {o.value(QStringLiteral("russiaDefaultRetired")) == QJsonValue(true),
          o.value(QStringLiteral("replacedNoticePending")) == QJsonValue(true)};
}

// Both flags are written even when false, as real JSON booleans, the one form that fromJson()
// reads as true.
QJsonObject LineupState::toJson() const {
  return {{QStringLiteral("russiaDefaultRetired"), russiaDefaultRetired},
          {QStringLiteral("replacedNoticePending"), replacedNoticePending}};
}

// An argument left empty keeps the current flag: with(true, std::nullopt) sets the first and
// carries the second over.
LineupState LineupState::with(std::optional<bool> retired, std::optional<bool> pending) const {
  return {retired.value_or(russiaDefaultRetired), pending.value_or(replacedNoticePending)};
}

std::string toText(const LineupState& v) {
  return "LineupState(russiaDefaultRetired: " + values_detail::flag(v.russiaDefaultRetired) +
         ", replacedNoticePending: " + values_detail::flag(v.replacedNoticePending) + ")";
}

// ---- Route check ----

std::string toText(const CheckAddress& v) {
  std::string out = "CheckAddress(" + v.host + ", ";
  // The port is widened to the 64-bit optional that appendOptional() takes; a missing one prints
  // as "none".
  values_detail::appendOptional(out, v.port ? std::optional<std::int64_t>(*v.port) : std::nullopt);
  return out + ")";
}

std::string toText(const CheckInputInvalid& v) { return "CheckInputInvalid(" + enumText(v.error) + ")"; }

std::string toText(const RouteCheckRejected& v) { return "RouteCheckRejected(" + enumText(v.error) + ")"; }

// Codes are compared whole and case-sensitively. One that is not in the table becomes `other`, so
// a new code on the bridge side still yields a step.
CheckReason checkReasonOfCode(std::string_view code) {
  // The size is spelled out, so change it with the entries: too small does not compile, and too
  // large adds a blank entry that an empty code would match.
  static constexpr std::array<std::pair<std::string_view, CheckReason>, 8> kCodes{{
      {"ip_rule_for_domain", CheckReason::ipRuleForDomain},
      {"mrs_list", CheckReason::mrsList},
      {"not_downloaded", CheckReason::notDownloaded},
      {"process_rule", CheckReason::processRule},
      {"port_not_given", CheckReason::portNotGiven},
      {"connection_rule", CheckReason::connectionRule},
      {"unreadable_data", CheckReason::unreadableData},
      {"decided_after_lookup", CheckReason::decidedAfterLookup},
  }};
  for (const auto& [text, reason] : kCodes) {
    if (text == code) return reason;
  }
  return CheckReason::other;
}

// Only "block" and "direct" are told apart; any other text, the empty one included, becomes proxy.
RuleActionUi ruleActionOfText(std::string_view action) {
  if (action == "block") return RuleActionUi::block;
  if (action == "direct") return RuleActionUi::direct;
  return RuleActionUi::proxy;
}

RouteCheckAnswer RouteCheckAnswer::fromExplanation(const bridge::RouteExplanation& e) {
  RouteCheckAnswer a;
  // Without a matching index the field keeps its default, which is distinct from index 0, the
  // first position.
  if (e.rule_index) a.ruleIndex = *e.rule_index;
  a.action = ruleActionOfText(e.outcome);
  a.steps.reserve(e.steps.size());
  // Steps keep the order of the explanation, and each keeps its own index, which need not equal
  // its place in the list.
  for (const auto& step : e.steps) a.steps.push_back({step.index, checkReasonOfCode(step.code)});
  a.aiViaComss = e.ai_exit;
  return a;
}

std::string toText(const RouteCheckAnswer& v) {
  std::string out = "RouteCheckAnswer(";
  values_detail::appendOptional(out, v.ruleIndex);
  out += ", " + enumText(v.action) + ", [";
  for (std::size_t i = 0; i < v.steps.size(); ++i) {
    // The separator goes before every step but the first, so an empty list prints as "[]".
    if (i) out += ", ";
    out += "(index: " + std::to_string(v.steps[i].index) + ", reason: " + enumText(v.steps[i].reason) + ")";
  }
  return out + "], aiViaComss: " + values_detail::flag(v.aiViaComss) + ")";
}

// ---- RoutingToggleResult ----

std::string toText(const RoutingToggleResult& v) {
  return "RoutingToggleResult(" + enumText(v.result) + (v.fetchError ? ", fetch failed" : "") + ")";
}

// ---- UpdatePrefs ----

UpdatePrefs UpdatePrefs::fromJson(const QByteArray& fileText) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(fileText, &error);
  // Empty, malformed or non-object text, such as a top-level array, gives the default preferences.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return {};
  return fromJson(doc.object());
}

UpdatePrefs UpdatePrefs::fromJson(const QJsonObject& o) {
  UpdatePrefs p;
  const QJsonValue enabled = o.value(QStringLiteral("check_enabled"));
  // Checking is on unless a real boolean says otherwise: a missing key, null or the string "false"
  // all count as true.
  p.checkEnabled = enabled.isBool() ? enabled.toBool() : true;
  const QJsonValue build = o.value(QStringLiteral("snoozed_build"));
  const QJsonValue until = o.value(QStringLiteral("snoozed_until"));
  // A snooze is a build and a time together. If either is missing, of the wrong type or unusable,
  // both stay unset, while check_enabled read above is kept.
  if (build.isString() && !build.toString().isEmpty() && until.isString()) {
    const QDateTime time = QDateTime::fromString(until.toString(), Qt::ISODateWithMs);
    if (time.isValid()) {
      p.snoozedBuild = build.toString().toStdString();
      p.snoozedUntil = time;
    }
  }
  return p;
}

QJsonObject UpdatePrefs::toJson() const {
  QJsonObject o{{QStringLiteral("check_enabled"), checkEnabled}};
  // Half a snooze is not written; fromJson() would drop it anyway.
  if (snoozedBuild && snoozedUntil) {
    o.insert(QStringLiteral("snoozed_build"), QString::fromStdString(*snoozedBuild));
    o.insert(QStringLiteral("snoozed_until"), values_detail::utcText(*snoozedUntil));
  }
  return o;
}

// An empty argument means "keep", so with(false) turns checking off and leaves a snooze in place.
// Clearing one therefore needs withoutSnooze().
UpdatePrefs UpdatePrefs::with(std::optional<bool> enabled, std::optional<std::string> build,
                              std::optional<QDateTime> until) const {
  // Exactly one of the two given would pair a new build with an old time or the reverse. The test
  // comes before the copy, so a refused call changes nothing.
  if (build.has_value() != until.has_value())
    throw std::invalid_argument("UpdatePrefs: a snooze is replaced with its build and its time together");
  UpdatePrefs p = *this;
  if (enabled) p.checkEnabled = *enabled;
  if (build) {
    p.snoozedBuild = std::move(build);
    p.snoozedUntil = std::move(until);
  }
  return p;
}

UpdatePrefs UpdatePrefs::withoutSnooze() const {
  UpdatePrefs p = *this;
  p.snoozedBuild.reset();
  p.snoozedUntil.reset();
  return p;
}

bool UpdatePrefs::operator==(const UpdatePrefs& o) const {
  // QDateTime compares instants, whatever zone each was given in.
  return checkEnabled == o.checkEnabled && snoozedBuild == o.snoozedBuild && snoozedUntil == o.snoozedUntil;
}

std::string toText(const UpdatePrefs& v) {
  return "UpdatePrefs(checkEnabled: " + values_detail::flag(v.checkEnabled) +
         ", snoozedBuild: " + v.snoozedBuild.value_or("none") +
         ", snoozedUntil: " + (v.snoozedUntil ? values_detail::utcText(*v.snoozedUntil).toStdString() : "none") + ")";
}

// ---- RuleListCounts ----

std::optional<RuleListCounts> RuleListCounts::fromInfo(const std::optional<bridge::RuleSetInfo>& info) {
  // No info stays no counts, which callers can tell from a list with zero rules.
  if (!info) return std::nullopt;
  return RuleListCounts{static_cast<std::int64_t>(info->rules), static_cast<std::int64_t>(info->dropped)};
}

// The rule count is there even at zero; the skipped count follows only when above zero, so the
// result has one or two entries.
QStringList RuleListCounts::parts(const texts::AppLocalizations& l) const {
  QStringList out{texts::rules(l, rules)};
  if (skipped > 0) out.append(texts::skipped(l, skipped));
  return out;
}

// ---- Error types ----

TelegramLinkException::TelegramLinkException(std::string message)
    : std::runtime_error("TelegramLinkException: " + message), message_(std::move(message)) {}

// The base class is initialised first and copies `message` into its prefixed text; only then is
// the string moved into `message_`, which holds it without the prefix.
SecretStoreUnavailable::SecretStoreUnavailable(std::string message)
    : std::runtime_error("SecretStoreUnavailable: " + message), message_(std::move(message)) {}

// what() carries the kind's name for logs, while `kind_` keeps the value itself so that code need
// not parse the text.
DetectKindException::DetectKindException(DetectKindError kind)
    : std::runtime_error("DetectKindException(" + std::string(enumName(kind)) + ")"), kind_(kind) {}

SubscriptionUrlMissing::SubscriptionUrlMissing() : std::runtime_error("SubscriptionUrlMissing") {}

UpdateCancelled::UpdateCancelled() : std::runtime_error("Update cancelled") {}

}  // namespace vexo::app::common
