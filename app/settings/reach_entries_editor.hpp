#pragma once
// The editor of one reach-check target list (the global addresses or the
// addresses inside the country), shown as a bottom sheet. Every change is
// stored at once; there is no save button.
//
// Entries keep the text as typed, invalid ones included; what is stored is
// always the valid entries, trimmed, in order. An empty stored list means
// the country defaults apply, so the editor starts from the defaults then.
//
// Saves of one editor run one after another: keystrokes can come faster
// than the core answers, and overlapping calls could finish out of order
// and leave an older list stored than the one shown. While a save runs,
// the next one waits and always takes the latest list.

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::settings {

// The address an entry stands for: an http(s) URL with a host and no white
// space as typed (trimmed); a bare host name with a dot, made of letters,
// digits, dots and hyphens and not starting or ending with a dot or a
// hyphen, as "https://<name>/". None when the entry is not acceptable.
std::optional<QString> normalizeReachEntry(const QString& text);

// What the shown entries store: the valid ones, trimmed, in order.
std::vector<std::string> reachListToStore(const QStringList& shown);

// One save at a time; a save asked for while one runs waits, and only the
// latest list waits. The store keeps running after the editor closed, so
// the last edit is never lost.
class ReachSaveQueue {
 public:
  using Store = std::function<bridge::Future<void>(std::vector<std::string>)>;
  explicit ReachSaveQueue(Store store);

  void save(std::vector<std::string> list);
  bool running() const;

  // Shared with the running drain, which outlives the queue.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One entry: a monospace field owning its text, the "invalid" line and a
// delete button. Keys: "reach-entry-<index>" on the field,
// "reach-entry-<index>-invalid" and "reach-entry-<index>-delete".
class ReachEntryRow final : public QWidget {
  Q_OBJECT
 public:
  ReachEntryRow(int index, const QString& text, const QString& errorText, std::function<void(QString)> onChange,
                std::function<void()> onDelete, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  // Shows or hides the error line for the field's current text.
  void setInvalid(bool invalid);
  bool invalidShown() const;

 private:
  QLineEdit* field_ = nullptr;
  QLabel* error_ = nullptr;
};

class ReachEntriesEditor final : public QWidget {
  Q_OBJECT
 public:
  // `global`: the global list, else the in-country list. `textsFrom` sits
  // in a tree with the text catalogue.
  ReachEntriesEditor(QPointer<shell::AppStateModel> model, bool global, QWidget* textsFrom,
                     shell::LogSink log = shell::defaultLogSink(), QWidget* parent = nullptr);

  const QStringList& shownEntries() const { return shown_; }
  bool addInvalid() const { return addInvalid_; }
  ReachEntryRow* row(int index) const;

  // The presses, as their controls run them.
  void add();
  void remove(int index);
  void reset();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyLook(const QWidget* themeFrom);
  void rebuildRows();
  void edit(int index, const QString& text);
  void save(std::vector<std::string> list);
  void setAddInvalid(bool invalid);

  QPointer<shell::AppStateModel> model_;
  bool global_;
  shell::LogSink log_;
  QStringList shown_;
  bool addInvalid_ = false;
  QString invalidText_;
  ReachSaveQueue saves_;
  QVBoxLayout* rows_ = nullptr;
  std::vector<ReachEntryRow*> rowWidgets_;
  QLineEdit* addField_ = nullptr;
  QLabel* addError_ = nullptr;
};

// Opens the editor as a sheet at the bottom of the navigator of `from`'s
// page; settles when the sheet closes. Nothing happens without a router or
// an AppStateModel above `from`.
bridge::Future<void> openReachEntriesEditor(QWidget* from, bool global);

}  // namespace vexo::app::settings
