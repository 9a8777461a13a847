#pragma once
// RouteExplainModel: the model behind the route explanation field. It
// parses the typed target, asks the core how the routing settings of the
// moment route it, and keeps the answer only for those settings: an answer
// that comes back after a newer request, or after the settings changed,
// is dropped.
#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/common/values.hpp"

namespace vexo::app::routing {

// What an explanation depends on: the preset as edited, the names of its
// rule lists, and the flag the routing settings hand the core.
struct RouteExplainSettings {
  bridge::Preset preset;
  std::vector<std::string> listNames;
  bool flag = false;
  bool operator==(const RouteExplainSettings&) const = default;
};

// A typed target: a host with an optional port, or why it is none. A URL
// gives its host (punycode decoded, or as written when that fails) and
// port; "[v6]:port" and bare IPv6 literals are read as such.
std::variant<common::CheckAddress, common::CheckInputInvalid> parseRouteTarget(std::string_view text);

class RouteExplainModel : public QObject {
  Q_OBJECT

 public:
  struct Invalid {
    common::CheckInputError reason = common::CheckInputError::empty;
  };
  struct Explained {
    common::RouteCheckAnswer answer;
    std::vector<std::string> listNames;
  };
  struct Failed {
    std::exception_ptr error;
  };
  using Result = std::variant<Invalid, Explained, Failed>;
  using SettingsReader = std::function<RouteExplainSettings()>;

  RouteExplainModel(const bridge::CoreApi& api, SettingsReader settings, QObject* parent = nullptr);

  bridge::Future<void> explain(std::string text);

  bool busy() const { return busy_; }
  const std::optional<Result>& result() const { return result_; }
  const std::optional<RouteExplainSettings>& snapshot() const { return snapshot_; }
  // Explanations stored that named a rule.
  int explainedWithRule() const { return explainedWithRule_; }
  std::uint64_t requests() const { return requests_; }

 signals:
  void changed();

 private:
  const bridge::CoreApi& api_;
  SettingsReader settings_;
  std::uint64_t requests_ = 0;
  bool busy_ = false;
  std::optional<Result> result_;
  std::optional<RouteExplainSettings> snapshot_;
  int explainedWithRule_ = 0;
};

}  // namespace vexo::app::routing
