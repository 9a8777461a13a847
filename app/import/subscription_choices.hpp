#pragma once
// Two small pieces of the subscription screens: the auto-refresh dialog of
// one subscription (off, or every N whole hours, the provider's suggestion
// or 12 h by default) and the User-Agent choice of the import screen's
// subscription card (the default, Clash Meta, or a custom text). The dialog
// is a navigator entry awaited by the caller, never a nested event loop.
//
//   const auto choice = co_await askAutoRefresh(item, subscription);
//   if (choice) co_await storeAutoRefresh(model, id, *choice);

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/import/import_recognition.hpp"
#include "app/import/subscription.hpp"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::imports {

class SubscriptionsModel;

inline constexpr std::int64_t kAutoRefreshDefaultHours = 12;
inline constexpr std::int64_t kAutoRefreshMaxHours = 720;

// The dialog's answer: none follows the default (a later change of the
// provider's suggestion is followed), 0 is off, 1 to 720 a fixed period.
struct AutoRefreshChoice {
  std::optional<std::int64_t> hours;
  bool operator==(const AutoRefreshChoice&) const = default;
};

// The provider's suggestion when it is at least 1, else 12.
std::int64_t autoRefreshDefaultHours(const std::optional<std::int64_t>& suggested);

// What Save gives for the switch and the field's text; none while the text
// is no whole number from 1 to 720 (the dialog then stays and says so).
std::optional<AutoRefreshChoice> autoRefreshSave(bool automatically, const QString& fieldText,
                                                 std::int64_t defaultHours);

// The dialog's content; `finished` carries the answer (none for Cancel).
class AutoRefreshDialog : public QWidget {
  Q_OBJECT

 public:
  AutoRefreshDialog(const texts::AppLocalizations& l, const Subscription& subscription, QWidget* parent = nullptr);

  bool automatically() const { return automatically_; }
  bool invalid() const { return invalid_; }
  QCheckBox* automaticSwitch() const { return switch_; }
  QLineEdit* intervalField() const { return field_; }
  QLabel* hintLine() const { return hint_; }
  QLabel* errorLine() const { return error_; }
  QLabel* offLine() const { return offLine_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* saveButton() const { return save_; }

  void submit();

 protected:
  void showEvent(QShowEvent* event) override;

 signals:
  void finished(std::optional<AutoRefreshChoice> choice);

 private:
  void sync();

  std::int64_t defaultHours_;
  bool automatically_ = true;
  bool invalid_ = false;
  QCheckBox* switch_ = nullptr;
  QWidget* intervalBox_ = nullptr;
  QLineEdit* field_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* offLine_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
};

// Shows the dialog over `item`'s router; none for Cancel, a click outside
// or no router.
bridge::Future<std::optional<AutoRefreshChoice>> askAutoRefresh(QWidget* item, Subscription subscription);
// Stores the choice in the subscription's record (none clears the stored
// hours); false when the subscription is gone.
bridge::Future<bool> storeAutoRefresh(SubscriptionsModel& model, std::string id, AutoRefreshChoice choice);

// The User-Agent choice over the import screen's text field. The field is
// the custom text field too: the choice places it under its chips and
// shows it while the choice is custom.
class UserAgentChoice : public QWidget {
  Q_OBJECT

 public:
  // `refetchPreview` runs after choosing the default or Clash Meta.
  UserAgentChoice(const texts::AppLocalizations& l, QLineEdit* field, QString clashMetaUserAgent,
                  std::function<void()> refetchPreview, QWidget* parent = nullptr);

  UserAgentKind current() const;
  bool customChosen() const { return customChosen_; }
  void choose(UserAgentKind kind);
  QAbstractButton* chip(UserAgentKind kind) const;
  QLineEdit* field() const { return field_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void sync();

  QPointer<QLineEdit> field_;
  QString clashMeta_;
  std::function<void()> refetch_;
  bool customChosen_ = false;
  QLabel* caption_ = nullptr;
  QAbstractButton* chips_[3] = {};
};

}  // namespace vexo::app::imports
