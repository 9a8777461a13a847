#pragma once
// The editor of one corporate connection: "/corporate/new" makes one,
// "/corporate/:id/settings" edits it. The screen's state holds the typed
// texts and choices (filled once, when it opens), the field errors, the
// group list of the last "Load list" and the save's progress; the form is
// drawn from the state after every change. The screen reads the stored
// connection, the saved-password flag and the switch through the
// controller and hands it the new record; it writes nothing itself.
//
// Field errors and the certificate message are kept as functions of the
// text catalogue, so that they follow a change of language.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/corporate/certificate_pem.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/corporate/corporate_field_checks.hpp"
#include "app/shell/rule_highlight.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::shell {
class Router;
}

namespace vexo::app::corporate {

class CorporateController;

using CatalogueText = std::function<QString(const texts::AppLocalizations&)>;

struct CorporateSettingsState {
  std::string editedId;
  std::optional<CorporateConnection> profileAtOpen;
  QString nameText;
  QString serverText;
  QString usernameText;
  QString groupText;
  QString passwordText;  // never filled from the store
  QString netsText;
  QString domainsText;
  QString reconnectText;
  QString pinText;
  QString userAgentText;
  bool rememberPassword = false;
  bool autoConnect = false;
  bool allowLocalLan = true;
  bool claimGatewayDomain = true;
  CorpAllTrafficPolicy allTraffic = CorpAllTrafficPolicy::privateAndCompanyDomain;
  bool viaMainVpn = false;
  CorpChannelPolicy channel = CorpChannelPolicy::automatic;
  std::optional<std::string> caPem;
  std::optional<QString> caName;
  std::optional<CatalogueText> caMessage;
  bool adminExpanded = false;
  bool passwordSaved = false;
  std::map<CorporateField, CatalogueText> fieldErrors;
  bool loadingGroups = false;
  std::optional<std::vector<bridge::CorpSelectOption>> groups;
  std::optional<bridge::CorpFailure> groupFailure;
  std::optional<std::string> pinAtGroupLoad;
  bool saveInProgress = false;
  std::optional<QString> saveError;
  bool savedOnce = false;

  // The state of a screen opened on `connectionId` (none: a new one, with
  // the id `newId` gives) over the stored connection, when there is one.
  static CorporateSettingsState opening(const std::optional<std::string>& connectionId,
                                        const CorporateConnection* stored, const std::function<std::string()>& newId);
};

// A fresh random id: a version 4 UUID in lower-case 8-4-4-4-12 form.
std::string newCorporateConnectionId();

// What `buildProfileFromForm` gives: the record, or the first failed field
// in form order when a check failed.
struct BuiltProfile {
  std::optional<CorporateConnection> record;
  std::optional<CorporateField> firstFailed;
};
// Runs the checks (all of them when `full`, else only server, pin and user
// agent, keeping the other fields' errors), puts their messages into the
// state and builds the record over `current` (the controller's copy), else
// the copy from the opening.
BuiltProfile buildProfileFromForm(CorporateSettingsState& state, bool full, const CorporateConnection* current,
                                  std::chrono::system_clock::time_point now);

// The groups the drop-down offers: names in order, without empty names
// and repeats.
std::vector<bridge::CorpSelectOption> offeredGroups(const std::vector<bridge::CorpSelectOption>& groups);
// The line under the group field after a failed load: the impersonation
// warning when the gateway failed to prove the very key it was pinned to,
// else the failure's own text.
QString groupFailureText(const texts::AppLocalizations& texts, const bridge::CorpFailure& failure,
                         const std::optional<std::string>& pinAtLoad);

// Where the editor goes when it is left without saving: "/tunnels" for a
// new connection, else the connection's detail; in the compact layout back
// when the navigator can go back.
QString corporateEditorLeaveTarget(const std::optional<std::string>& connectionId);
void leaveCorporateEditor(shell::Router& router, bool compact, const std::optional<std::string>& connectionId);

// The five controller calls the screen makes, so that a test can answer
// them; `of` hands them to the controller.
struct CorporateSettingsBackend {
  std::function<const CorporateConnection*(const std::string& id)> profileById;
  std::function<bridge::Future<bool>(std::string id)> hasSavedPassword;
  std::function<bool(const std::string& id)> isSwitchedOn;
  std::function<bridge::Future<void>(CorporateConnection record, std::optional<std::string> password)> saveConnection;
  std::function<bridge::Future<std::vector<bridge::CorpSelectOption>>(CorporateConnection record)> loadGroups;
  // Calls `changed` on every change of the controller while `context` lives.
  std::function<void(QObject* context, std::function<void()> changed)> listen;

  static CorporateSettingsBackend of(CorporateController& controller);
};

class CorporateSettingsScreen final : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::optional<std::string> connectionId;  // none: "/corporate/new"
    CorporateSettingsBackend backend;
    CertificateFilePicker pickCertificate = pickCertificateFile;
    // The scroll to the first failed field (200 ms).
    shell::ScrollMotion scroll{};
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::function<std::string()> newId = newCorporateConnectionId;
  };
  explicit CorporateSettingsScreen(Options options, QWidget* parent = nullptr);
  ~CorporateSettingsScreen() override;

  const CorporateSettingsState& state() const { return state_; }
  bool compact() const { return compact_; }

  // The screen's actions (its buttons run them).
  void saveSettings();
  void cancelSettings();
  void loadGroupsFromForm();
  void chooseCertificate();
  void removeCertificate();
  void clearPin();

  // Draws the screen from the state again.
  void redraw();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct TextField;
  struct Slot;
  static bridge::Future<void> runSave(QPointer<CorporateSettingsScreen> self, CorporateConnection record,
                                      std::optional<std::string> password);
  static bridge::Future<void> runGroupLoad(QPointer<CorporateSettingsScreen> self, CorporateConnection record);
  static bridge::Future<void> runCertificatePick(QPointer<CorporateSettingsScreen> self);
  static bridge::Future<void> askSavedPassword(QPointer<CorporateSettingsScreen> self, std::string id);

  const CorporateConnection* stored() const;
  QString storedName() const;
  const texts::AppLocalizations& catalogue() const;
  void buildForm();
  QWidget* buildHeader();
  QWidget* textField(QString CorporateSettingsState::*text, const QString& suffix, std::optional<CorporateField> field,
                     const std::function<void(TextField&)>& setUp = {});
  QWidget* slot(std::function<QString()> signature, std::function<QWidget*()> build);
  QWidget* corpSettingsSwitch(const QString& suffix, bool value, std::function<void(bool)> onChanged);
  QWidget* groupBlock();
  QWidget* passwordBlock();
  QWidget* certificateBlock();
  QWidget* adminSection();
  void fieldEdited(std::optional<CorporateField> field);
  void scrollToField(CorporateField field);
  void leaveAfterSave();

  Options options_;
  CorporateSettingsState state_;
  bool compact_ = false;
  bool built_ = false;
  QVBoxLayout* column_ = nullptr;
  QWidget* appBar_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* notFound_ = nullptr;
  std::vector<std::unique_ptr<TextField>> fields_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::map<CorporateField, QPointer<QWidget>> rowKeys_;
  QPointer<QWidget> routesRow_;
  QPointer<QLabel> title_;
  QPointer<QPushButton> cancel_;
  QPointer<QPushButton> save_;
};

}  // namespace vexo::app::corporate
