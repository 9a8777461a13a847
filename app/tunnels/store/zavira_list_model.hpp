#pragma once
// ZaviraListModel: the saved tunnels as the screens show them, most
// recently connected first, and the latest connect failure of each tunnel.
// Empty and not loaded until the first reload; screens show it as loading
// until then. The list's own changes (an import or duplicate, a delete, the
// user's rename) go through the store and reload the list after.
#include <QObject>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

class ZaviraStore;

// How long the rows show a connect failure.
inline constexpr std::chrono::seconds kConnectFailureShownFor{300};

// A tunnel's latest connect failure: when, and the error (none when the
// failure has no error object, e.g. a reconnect that was given up).
struct ConnectFailureMark {
  common::Clock::TimePoint at;
  std::exception_ptr error;
};

class ZaviraListModel : public QObject {
  Q_OBJECT

 public:
  using Failure = ConnectFailureMark;

  explicit ZaviraListModel(ZaviraStore& store, std::shared_ptr<common::Clock> clock = common::systemClock());

  const std::vector<tunnels::ZaviraEntry>& entries() const { return entries_; }
  bool loaded() const { return loaded_; }
  const std::map<std::string, ConnectFailureMark>& failures() const { return failures_; }
  // The entry of that id in the shown list, none when it is not shown.
  const ZaviraEntry* entryById(const std::string& id) const;

  // Reads the sorted entries from the store and shows them, telling the
  // listeners when the list differs from the one shown (or on the first
  // load); a failed read reaches the caller and keeps what was shown.
  bridge::Future<void> reload();

  // The screens' changes, each followed by a reload. A failure reaches the
  // caller; the list then shows what the store holds after a reload of its
  // own only when the change got that far.
  // An imported or duplicated tunnel with its configuration text.
  bridge::Future<void> save(ZaviraEntry entry, std::string content);
  // Drops the tunnel's connect failure mark too (without a notice: the
  // reload after tells the listeners).
  bridge::Future<void> remove(std::string id);
  // A copy of the shown entry under a new id, named after its shown name
  // with " (copy)", created now, never used, outside any subscription; it
  // keeps the previews. None when the tunnel has no stored text; fails
  // "zavira <id> not found" when no shown entry has the id.
  bridge::Future<std::optional<ZaviraEntry>> duplicate(std::string id);
  // The user's rename: the name trimmed; a blank name changes nothing.
  bridge::Future<void> rename(std::string id, std::string name);

  // A connect failure now; tells the listeners.
  void markFailed(const std::string& id, std::exception_ptr error = nullptr);
  // Tells the listeners only when there was a mark.
  void clearFailed(const std::string& id);
  // The mark when it is still to be shown (less than 300 s old).
  std::optional<ConnectFailureMark> shownFailure(const std::string& id) const;

 signals:
  void changed();

 private:
  bridge::Future<void> saveNow(ZaviraEntry entry, std::string content);
  bridge::Future<void> removeNow(std::string id);
  bridge::Future<std::optional<ZaviraEntry>> duplicateNow(std::string id);
  bridge::Future<void> renameNow(std::string id, std::string name);

  ZaviraStore& store_;
  std::shared_ptr<common::Clock> clock_;
  std::vector<tunnels::ZaviraEntry> entries_;
  bool loaded_ = false;
  std::map<std::string, ConnectFailureMark> failures_;
};

}  // namespace vexo::app::tunnels
