#pragma once
// The error the geo-data fetch raises around a failure: its log text, and
// the core error behind it when there is one, so that a screen can show
// the core error's own sentence.

#include <optional>
#include <stdexcept>
#include <utility>

#include <QString>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::common {

class GeoFetchError : public std::runtime_error {
 public:
  // `message` is the failure's log text (diagnostics::errorLogText);
  // `cause` the failure itself when it was a core error.
  GeoFetchError(QString message, std::optional<bridge::WgError> cause)
      : std::runtime_error(message.toStdString()), message_(std::move(message)), cause_(std::move(cause)) {}

  const QString& message() const { return message_; }
  const std::optional<bridge::WgError>& cause() const { return cause_; }
  // The geo file itself is damaged.
  bool corrupt() const { return cause_ && std::holds_alternative<bridge::WgError::GeoCorrupt>(cause_->value); }
  // The preset the geo data belongs to is gone ("preset <name> not found").
  bool presetMissing() const {
    if (!cause_) return false;
    const auto* parse = std::get_if<bridge::WgError::PresetParse>(&cause_->value);
    if (parse == nullptr) return false;
    const std::string& detail = parse->field0;
    return detail.starts_with("preset ") && detail.ends_with(" not found");
  }

 private:
  QString message_;
  std::optional<bridge::WgError> cause_;
};

}  // namespace vexo::app::common
