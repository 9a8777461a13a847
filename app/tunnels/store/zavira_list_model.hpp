#pragma once
// ZaviraListModel: the saved tunnels as the screens show them, most
// recently connected first, and the latest connect failure of each tunnel.
// Empty and not loaded until the first reload; screens show it as loading
// until then.
#include <QObject>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

class ZaviraStore;

class ZaviraListModel : public QObject {
  Q_OBJECT

 public:
  struct Failure {
    common::Clock::TimePoint at;
    std::exception_ptr error;
  };

  explicit ZaviraListModel(ZaviraStore& store, std::shared_ptr<common::Clock> clock = common::systemClock());

  const std::vector<tunnels::ZaviraEntry>& entries() const { return entries_; }
  bool loaded() const { return loaded_; }
  const std::map<std::string, Failure>& failures() const { return failures_; }

  // Reads the sorted entries from the store and shows them; a failed read
  // reaches the caller and keeps what was shown.
  bridge::Future<void> reload();
  void markFailed(const std::string& id, std::exception_ptr error);
  void clearFailure(const std::string& id);

 signals:
  void changed();

 private:
  ZaviraStore& store_;
  std::shared_ptr<common::Clock> clock_;
  std::vector<tunnels::ZaviraEntry> entries_;
  bool loaded_ = false;
  std::map<std::string, Failure> failures_;
};

}  // namespace vexo::app::tunnels
