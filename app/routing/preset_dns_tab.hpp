#pragma once
// The preset page's DNS tab: the hosts section, the direct and remote
// server cards (side by side from 720 px, the direct card first), the two
// DNS switches and the help line. Everything edits the page's
// PresetEditorModel (stored by the page's Save), except the AI-services
// switch of a read-only preset, which is stored at once through the core.
// The tab follows the model in place: a row or field is built anew only
// when what it shows changed, so typing keeps its field and focus.

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/routing/preset_editor_model.hpp"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::routing {

class DnsServerCard;
class PageIcon;

// The host column's least width: the wider of "Hostname" and
// "192.168.1.1" in the fields' monospace 12.5 px, plus padding and border.
double hostsColumnWidth(const QWidget* context);
// The add line stands on one line from 2 × columnWidth + 80 px.
bool hostsAddLineFits(double availableWidth, double columnWidth);

// The muted arrow between a host and its address.
class HostArrow final : public QWidget {
  Q_OBJECT
 public:
  explicit HostArrow(QWidget* parent);
};

// One host override: host field, arrow, address field, remove button.
class HostRow final : public QWidget {
  Q_OBJECT
 public:
  HostRow(PresetEditorModel& model, int index, const HostEntry& entry, QWidget* parent);
  const HostEntry& entry() const { return entry_; }
  QLineEdit* hostField() const { return host_; }
  QLineEdit* addressField() const { return address_; }
  QPushButton* removeButton() const { return remove_; }

 private:
  QPointer<PresetEditorModel> model_;
  int index_;
  HostEntry entry_;
  QLineEdit* host_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* remove_ = nullptr;
};

class HostsSection final : public QWidget {
  Q_OBJECT
 public:
  HostsSection(PresetEditorModel& model, QWidget* parent);
  // Rows built anew only where the entry changed.
  void sync();
  std::vector<HostRow*> rows() const { return rows_; }
  QString countText() const;
  // None while the preset is read-only.
  QWidget* addLine() const { return addLine_; }
  QLineEdit* addHostField() const { return addHost_; }
  QLineEdit* addAddressField() const { return addAddress_; }
  QPushButton* addButton() const { return addButton_; }
  bool addLineOnOneLine() const { return oneLine_; }
  void pressAdd();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutAddLine(bool force);

  QPointer<PresetEditorModel> model_;
  QLabel* count_ = nullptr;
  QVBoxLayout* rowsColumn_ = nullptr;
  std::vector<HostRow*> rows_;
  QWidget* addLine_ = nullptr;
  QLineEdit* addHost_ = nullptr;
  HostArrow* addArrow_ = nullptr;
  QLineEdit* addAddress_ = nullptr;
  QPushButton* addButton_ = nullptr;
  bool oneLine_ = true;
  double columnWidth_ = 0;
};

// The two server cards: side by side from 720 px of their own width.
class DnsCardsRow final : public QWidget {
  Q_OBJECT
 public:
  DnsCardsRow(DnsServerCard* direct, DnsServerCard* remote, QWidget* parent);
  bool sideBySide() const { return sideBySide_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(bool sideBySide);
  QGridLayout* grid_ = nullptr;
  DnsServerCard* direct_;
  DnsServerCard* remote_;
  bool sideBySide_ = false;
};

class PresetDnsTab final : public QWidget {
  Q_OBJECT
 public:
  // `parent` must sit in the page's provider scope.
  explicit PresetDnsTab(QWidget* parent);

  HostsSection* hosts() const { return hosts_; }
  DnsCardsRow* cardsRow() const { return cards_; }
  DnsServerCard* directCard() const { return direct_; }
  DnsServerCard* remoteCard() const { return remote_; }
  QCheckBox* preferConnectionSwitch() const { return prefer_; }
  // None while the experiment is off.
  QCheckBox* aiViaComssSwitch() const { return ai_; }
  void flipAiViaComss();

 private:
  void sync();
  void syncAiSwitch();

  QPointer<PresetEditorModel> model_;
  QPointer<shell::AppStateModel> appState_;
  HostsSection* hosts_ = nullptr;
  DnsCardsRow* cards_ = nullptr;
  DnsServerCard* direct_ = nullptr;
  DnsServerCard* remote_ = nullptr;
  QCheckBox* prefer_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* aiCard_ = nullptr;
  QCheckBox* ai_ = nullptr;
  bool syncQueued_ = false;
};

}  // namespace vexo::app::routing
