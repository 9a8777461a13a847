#pragma once
// RouteCheckModel: the preset page's address check. It parses the typed
// target, asks the core which rule of the preset as edited decides it, and
// keeps the answer together with the inputs it was made for: an answer that
// comes back after a newer check, or after those inputs changed, is dropped,
// and a held answer goes as soon as the editor's inputs differ from its
// snapshot (a change of name, description, hosts or DNS keeps it).
//
//   RouteCheckModel check(api, editor, &appState);
//   auto running = check.check("example.com:443");

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/types_route.hpp"
#include "app/common/values.hpp"
#include "app/routing/preset_editor_model.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::routing {

// A host (an IPv6 literal without brackets) and an optional port 1..65535.
using RouteCheckTarget = common::CheckAddress;
// empty, notAnAddress, badPort.
using RouteCheckInputProblem = common::CheckInputError;
// The answer the page keeps: matched rule, action, unevaluated steps, comss.
using RouteDecision = common::RouteCheckAnswer;
using RouteStepKind = common::CheckReason;
using RouteCheckParse = std::variant<RouteCheckTarget, RouteCheckInputProblem>;

// The typed text as a target: "host", "host:port", "[v6]:port", a bare IPv6
// literal or a URL (user part dropped, host percent-decoded, the scheme's
// default port for http, https, ws and wss). Names are not validated
// further: the core refuses what is neither a domain nor an address.
RouteCheckParse parseRouteCheckTarget(std::string_view text);
// Not empty and none of white space, control characters, ":/?#@[]\".
bool isPlainHostText(std::string_view host);
// Digits only (else notAnAddress); more than five digits count as 0; 1 to
// 65535, else badPort.
RouteCheckParse parsePortText(std::string_view host, std::string_view portText);
RouteCheckParse parseUrlTarget(std::string_view text);

RouteDecision toRouteDecision(const bridge::RouteExplanation& explanation);
RouteStepKind routeStepKindOf(std::string_view code);

class RouteCheckModel : public QObject {
  Q_OBJECT

 public:
  struct Invalid {
    RouteCheckInputProblem reason = RouteCheckInputProblem::empty;
  };
  struct Explained {
    RouteDecision answer;
    // The texts of the rules that were checked, for the card's labels.
    std::vector<std::string> ruleTexts;
  };
  struct Failed {
    std::exception_ptr error;
  };
  using Result = std::variant<Invalid, Explained, Failed>;
  // The rule pairs, default action, geo sources, AI option and the app's
  // experiment flag of the moment.
  using Snapshot = common::RouteCheckInputs;

  // `appState` may be absent: its flag then counts as false.
  RouteCheckModel(const bridge::CoreApi& api, PresetEditorModel& editor, shell::AppStateModel* appState = nullptr,
                  QObject* parent = nullptr);

  bridge::Future<void> check(std::string text);
  // Drops the answer and any running check.
  void clear();

  bool busy() const { return busy_; }
  const std::optional<Result>& result() const { return result_; }
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  // Grows by one with every kept decision that names a matched rule.
  int matchCount() const { return matchCount_; }
  // Grows with the match counter and with every renewed request: the rule
  // list scrolls to the matched rule each time it changes.
  int revealRequest() const { return revealRequest_; }
  // Asks the rule list to bring the held matched rule into view again (after
  // a layout change); nothing without a matched rule.
  void renewReveal();
  // The matched rule of the held decision, if any.
  std::optional<std::int64_t> matchedRule() const;
  std::uint64_t generation() const { return generation_; }

  // The inputs as they are now.
  Snapshot currentSnapshot() const;

 signals:
  void changed();

 private:
  void inputsChanged();

  const bridge::CoreApi& api_;
  QPointer<PresetEditorModel> editor_;
  QPointer<shell::AppStateModel> appState_;
  std::uint64_t generation_ = 0;
  bool busy_ = false;
  std::optional<Result> result_;
  std::optional<Snapshot> snapshot_;
  int matchCount_ = 0;
  int revealRequest_ = 0;
};

}  // namespace vexo::app::routing
