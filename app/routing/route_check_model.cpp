/*
 * Parses typed text into a host and port, asks the core which rule decides its route, and holds
 * the one current answer. The parsers are free functions that choose a form by its punctuation and
 * return either a target or a problem. RouteCheckModel::check then works as a coroutine guarded
 * twice: the generation drops a run overtaken by a newer check or by clear, and the snapshot of
 * rules and settings drops an answer whose inputs have changed. Listeners learn of new state
 * through the changed signal and read it back from the model.
 */
#include "app/routing/route_check_model.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <QString>

#include "app/bridge/errors.hpp"
#include "app/shell/app_state_model.hpp"

namespace vexo::app::routing {

namespace route_check_detail {

RouteCheckParse problem(RouteCheckInputProblem p) { return p; }

bool isIpv6Text(std::string_view text) {
  const std::string copy(text);
  in6_addr address{};
  return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// Any Unicode white space, as the trim sees it.
bool hasWhiteSpace(std::string_view text) {
  const QString wide = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return std::any_of(wide.begin(), wide.end(), [](QChar c) { return c.isSpace(); });
}

// "[v6]" followed by nothing or ":port".
RouteCheckParse bracketed(std::string_view text) {
  // Callers have seen the leading '['. "[::1]:443" gives host "::1" without brackets and port 443;
  // "[::1]:" is a bad port and "[::1]x" no address.
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos) return problem(RouteCheckInputProblem::notAnAddress);
  const std::string_view inner = text.substr(1, close - 1);
  if (!isIpv6Text(inner)) return problem(RouteCheckInputProblem::notAnAddress);
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty()) return RouteCheckTarget{std::string(inner), std::nullopt};
  if (rest.front() != ':') return problem(RouteCheckInputProblem::notAnAddress);
  return parsePortText(inner, rest.substr(1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; none for a broken escape or bytes that are no
// UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%41" becomes 'A' (4 * 16 + 1 = 65), while "a%4" ends too early and
    // gives none.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Broken UTF-8 comes back from the round trip with replacement characters.
  const QByteArray bytes(out.data(), static_cast<qsizetype>(out.size()));
  if (QString::fromUtf8(bytes).toUtf8() != bytes) return std::nullopt;
  return out;
}

// An unknown scheme is no error: the target just goes on without a default port.
std::optional<std::uint16_t> schemeDefaultPort(std::string scheme) {
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 4> kPorts{
      {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};
  for (const auto& [name, port] : kPorts)
    if (name == scheme) return port;
  return std::nullopt;
}

// The core's refusal of the target itself, and the bridge's refusal of the
// call's arguments, both mean the text is no address.
bool refusesTarget(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return std::holds_alternative<bridge::WgError::PresetEntryInvalid>(e.error().value);
  } catch (const std::invalid_argument&) {
    return true;
  } catch (const bridge::FormatError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace route_check_detail

namespace rcd = route_check_detail;

// A screen for separators and control characters, not a check of name syntax: bytes above 0x7f
// pass, so international names get through. The ban on ':' keeps out IPv6 text, which has its own
// path.
bool isPlainHostText(std::string_view host) {
  if (host.empty() || rcd::hasWhiteSpace(host)) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x1f || u == 0x7f) return false;
    if (std::string_view(":/?#@[]\\").find(c) != std::string_view::npos) return false;
  }
  return true;
}

RouteCheckParse parsePortText(std::string_view host, std::string_view portText) {
  if (portText.empty()) return rcd::problem(RouteCheckInputProblem::badPort);
  for (const char c : portText)
    if (c < '0' || c > '9') return rcd::problem(RouteCheckInputProblem::notAnAddress);
  unsigned value = 0;
  // Longer text leaves value at 0 and so ends as a bad port, which also rules out overflow:
  // "00080" is 80, "000080" and "65536" are refused.
  if (portText.size() <= 5)
    for (const char c : portText) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return rcd::problem(RouteCheckInputProblem::badPort);
  return RouteCheckTarget{std::string(host), static_cast<std::uint16_t>(value)};
}

RouteCheckParse parseUrlTarget(std::string_view text) {
  // "^([A-Za-z][A-Za-z0-9+.\-]*)://([^/\\?#]*)"
  std::size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return rcd::problem(RouteCheckInputProblem::notAnAddress);
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '.' || text[i] == '-'))
    ++i;
  if (text.substr(i, 3) != "://") return rcd::problem(RouteCheckInputProblem::notAnAddress);
  const std::string scheme(text.substr(0, i));
  const std::size_t start = i + 3;
  const std::size_t end = text.find_first_of("/\\?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::optional<std::uint16_t> defaultPort = rcd::schemeDefaultPort(scheme);

  // User data goes before the colon split, or "me:pw@host" would read "pw@host" as a port. A
  // second '@' is not cut off and makes the text no address.
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto parsed = rcd::bracketed(authority);
    if (auto* target = std::get_if<RouteCheckTarget>(&parsed); target && !target->port) target->port = defaultPort;
    return parsed;
  }
  std::string_view hostText = authority;
  std::string_view portText;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (authority.find(':', colon + 1) != std::string_view::npos)
      return rcd::problem(RouteCheckInputProblem::notAnAddress);
    hostText = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  // A broken escape leaves the text as typed. The host test comes after decoding, so that "a%2Fb"
  // is refused for the '/' it hides.
  const std::string host = rcd::percentDecoded(hostText).value_or(std::string(hostText));
  if (!isPlainHostText(host)) return rcd::problem(RouteCheckInputProblem::notAnAddress);
  if (!portText.empty()) return parsePortText(host, portText);
  return RouteCheckTarget{host, defaultPort};
}

RouteCheckParse parseRouteCheckTarget(std::string_view raw) {
  const QString trimmedText = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).trimmed();
  const std::string trimmed = trimmedText.toStdString();
  const std::string_view text = trimmed;
  if (text.empty()) return rcd::problem(RouteCheckInputProblem::empty);
  if (rcd::hasWhiteSpace(text)) return rcd::problem(RouteCheckInputProblem::notAnAddress);
  if (text.find("://") != std::string_view::npos) return parseUrlTarget(text);
  if (text.front() == '[') return rcd::bracketed(text);
  const auto colons = std::count(text.begin(), text.end(), ':');
  // One colon can only part host and port, because IPv6 text has at least two; with more, the
  // whole text must be an IPv6 address.
  if (colons == 1) {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (!isPlainHostText(host)) return rcd::problem(RouteCheckInputProblem::notAnAddress);
    return parsePortText(host, text.substr(colon + 1));
  }
  const bool passes = colons == 0 ? isPlainHostText(text) : rcd::isIpv6Text(text);
  if (!passes) return rcd::problem(RouteCheckInputProblem::notAnAddress);
  return RouteCheckTarget{trimmed, std::nullopt};
}

RouteDecision toRouteDecision(const bridge::RouteExplanation& explanation) {
  return RouteDecision::fromExplanation(explanation);
}

RouteStepKind routeStepKindOf(std::string_view code) { return common::checkReasonOfCode(code); }

RouteCheckModel::RouteCheckModel(const bridge::CoreApi& api, PresetEditorModel& editor, shell::AppStateModel* appState,
                                 QObject* parent)
    : QObject(parent), api_(api), editor_(&editor), appState_(appState) {
  connect(&editor, &PresetEditorModel::changed, this, &RouteCheckModel::inputsChanged);
  if (appState != nullptr) connect(appState, &shell::AppStateModel::changed, this, &RouteCheckModel::inputsChanged);
}

// Holds what an answer depends on. A new input to explainRoute belongs here too, or an answer
// would outlive a change to it. Rules are kept in order, as the answer names its rule by index.
RouteCheckModel::Snapshot RouteCheckModel::currentSnapshot() const {
  Snapshot s;
  if (editor_) {
    for (const auto& rule : editor_->rules()) s.rules.emplace_back(rule.text, rule.action);
    s.defaultAction = editor_->defaultAction();
    s.resolveUnmatched = editor_->resolveUnmatched();
    s.aiViaComss = editor_->aiViaComss();
    s.geoSources = {editor_->geoipUrl(), editor_->geositeUrl(), editor_->geoipDatUrl()};
  }
  s.aiExperiment = appState_ && appState_->experimentAiViaComss;
  return s;
}

void RouteCheckModel::inputsChanged() {
  // An Invalid answer has no snapshot and stays, and a running check has no result yet: it makes
  // the comparison itself at its end.
  if (!result_ || !snapshot_) return;
  if (currentSnapshot() == *snapshot_) return;
  result_.reset();
  snapshot_.reset();
  emit changed();
}

std::optional<std::int64_t> RouteCheckModel::matchedRule() const {
  if (!result_) return std::nullopt;
  const auto* explained = std::get_if<Explained>(&*result_);
  return explained ? explained->answer.ruleIndex : std::nullopt;
}

void RouteCheckModel::renewReveal() {
  if (!matchedRule()) return;
  // matchCount_ stays as it is, so a row highlight that has already scrolled for this match does
  // not scroll again.
  ++revealRequest_;
  emit changed();
}

void RouteCheckModel::clear() {
  // A check still waiting on the core sees the new generation when it resumes and leaves without
  // touching anything.
  ++generation_;
  busy_ = false;
  result_.reset();
  snapshot_.reset();
  emit changed();
}

bridge::Future<void> RouteCheckModel::check(std::string text) {
  QPointer<RouteCheckModel> self(this);
  const RouteCheckParse target = parseRouteCheckTarget(text);
  // Raised for bad text too, so that an earlier run cannot overwrite the hint.
  const std::uint64_t generation = ++generation_;
  if (const auto* bad = std::get_if<RouteCheckInputProblem>(&target)) {
    // No snapshot: the hint is about the text, not about the rules.
    result_ = Invalid{*bad};
    busy_ = false;
    snapshot_.reset();
    emit changed();
    co_return;
  }
  if (!editor_) co_return;
  const RouteCheckTarget address = std::get<RouteCheckTarget>(target);
  // Snapshot and preset are taken together, before changed is emitted or the coroutine waits, so
  // both describe the same rules.
  Snapshot snapshot = currentSnapshot();
  const bridge::Preset preset = editor_->toPreset();
  busy_ = true;
  result_.reset();
  snapshot_.reset();
  emit changed();

  Result outcome = Failed{};
  std::exception_ptr failure;
  try {
    auto asking = api_.explainRoute(preset, address.host, address.port, snapshot.aiExperiment);
    // The model may be destroyed during this wait, so up to the test of self the code uses locals
    // alone.
    const bridge::RouteExplanation explanation = co_await asking;
    std::vector<std::string> ruleTexts;
    ruleTexts.reserve(snapshot.rules.size());
    for (const auto& rule : snapshot.rules) ruleTexts.push_back(rule.first);
    outcome = Explained{toRouteDecision(explanation), std::move(ruleTexts)};
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (rcd::refusesTarget(failure)) outcome = Invalid{RouteCheckInputProblem::notAnAddress};
    else outcome = Failed{failure};
  }
  // Order matters: self is tested before a member is read. If run 5 returns after run 6 began, it
  // leaves busy_ alone, as that now belongs to run 6.
  if (!self || generation != generation_) co_return;
  busy_ = false;
  // If the inputs changed meanwhile, the answer is dropped: busy ends with no result and no
  // counter raised.
  if (currentSnapshot() == snapshot) {
    // Counted before outcome is moved away, since explained points into it, and before changed, so
    // listeners see the new count along with the answer.
    if (const auto* explained = std::get_if<Explained>(&outcome); explained && explained->answer.ruleIndex) {
      ++matchCount_;
      ++revealRequest_;
    }
    result_ = std::move(outcome);
    snapshot_ = std::move(snapshot);
  }
  emit changed();
}

}  // namespace vexo::app::routing
