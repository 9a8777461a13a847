#pragma once
// ImportScreenState: what the import screen shows and does, owned by the
// screen for as long as it is shown.
//
//   ImportScreenState state(deps);
//   state.textEdited(text);     // typing: recognised after 300 ms of quiet
//   state.handOver(link);       // a deep link, a paste, a file, a QR code
//   state.check();              // the only way a subscription is fetched
//   co_await state.importSelected();
//
// Recognition stays on this machine until the user asks for more: a
// subscription address shows its host and a Check control, and is fetched
// only on Check (Enter), a retry, the device-ID consent or a User-Agent
// change. A deep link or the clipboard never causes a request.
//
// Only the newest input's outcome is shown: every input takes a sequence
// number and an answer for an older one is dropped when it arrives. The
// import runs once at a time (`importing()`), and its failure becomes the
// message instead of escaping.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/import/import_recognition.hpp"
#include "app/import/import_screen_layout.hpp"
#include "app/import/preview_texts.hpp"
#include "app/import/subscription.hpp"
#include "app/import/subscription_fetch.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::tunnels {
class ZaviraListModel;
}

namespace vexo::app::imports {

class SubscriptionsModel;

// What is read of a file, a paste or a link: 1 MiB. One byte more is read
// only to tell that a file is larger.
inline constexpr qsizetype kImportTextMaxBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kRecognitionQuiet{300};

// Fixed English texts, like the QR reader's.
QString importTooLargeText();
QString qrNotFoundText();
QString qrImageTooLargeText();

enum class ImportView { pick, preview };

// The proxies of a validation answer: its outbound names less the engine's
// own outbounds.
std::vector<std::string> proxyNamesOf(const bridge::ClashYamlValidation& validation);
WireGuardSummary wireGuardSummaryOf(const bridge::WgConfInfo& info);

// The message shown for a failure of a recognised input: 404 and other HTTP
// statuses by their texts, anything else by its text less everything up to
// the first ": ".
using CatalogueText = std::function<QString(const texts::AppLocalizations&)>;
CatalogueText inputFailureText(const std::exception_ptr& error);
// The message shown with a subscription preview; none when there is none.
std::optional<CatalogueText> subscriptionPreviewMessage(const SubscriptionFetchResult& preview, bool deviceIdRequired);

// The text of a file or clipboard read under the cap: none for a larger
// input (the caller shows importTooLargeText) or a file that cannot be read.
struct BoundedRead {
  std::optional<QString> text;
  bool tooLarge = false;
};
BoundedRead readImportFile(const std::filesystem::path& file);

// The device-ID consent key: the address, a line feed and the User-Agent.
QString deviceConsentKeyOf(const QString& address, const std::optional<QString>& userAgent);

struct ImportScreenDeps {
  const bridge::CoreApi* api = nullptr;
  SubscriptionsModel* subscriptions = nullptr;
  tunnels::ZaviraListModel* zaviras = nullptr;
  const texts::AppLocalizations* texts = nullptr;
  std::shared_ptr<common::Clock> clock = common::systemClock();
  shell::LogSink log = shell::defaultLogSink();
  std::function<std::string()> newId;  // default: a random UUID v4
  // The fetch (default: fetchAndClassify through `api`).
  std::function<bridge::Future<SubscriptionFetchResult>(std::string url, std::optional<std::string> userAgent,
                                                        std::optional<bridge::DeviceIdentity> identity)>
      fetch;
  // The QR reader of a picked image (default: common::decodeQrFromImage).
  std::function<bridge::Future<std::optional<QString>>(QByteArray bytes)> decodeQr;
};

// What an import added, for the screen's closing notice.
struct ImportOutcome {
  std::string id;
  ImportKind kind = ImportKind::clash;
  std::int64_t servers = 0;
  std::vector<SkippedServer> skipped;
  std::string name;
};

class ImportScreenState : public QObject {
  Q_OBJECT

 public:
  explicit ImportScreenState(ImportScreenDeps deps, QObject* parent = nullptr);
  ~ImportScreenState() override;

  // ---- input ----
  // A change of the import field by the user: recognised once typing has
  // paused for 300 ms.
  void textEdited(const QString& text);
  // A text handed over whole (deep link, paste, file, QR, clipboard
  // suggestion): recognised at once, never fetched.
  bridge::Future<void> handOver(const QString& text, ImportSource source = ImportSource::paste);
  // Check, Enter or retry: a subscription address is fetched.
  bridge::Future<void> check();
  // One examination; `fetch` allows a subscription's request.
  bridge::Future<void> handleInput(QString text, bool fetch);
  void setNameText(const QString& text);
  // The User-Agent choice: fills the Clash Meta text for such a choice and
  // fetches again.
  bridge::Future<void> chooseUserAgent(const QString& text);
  bridge::Future<void> agreeDeviceId();
  void declineDeviceId();
  void selectSource(ImportSource source);
  void startOver();
  // A picked file (read under the cap) or image (refused over 20 MiB before
  // reading, decoded by the bounded QR reader).
  bridge::Future<void> takeFile(const std::filesystem::path& file);
  bridge::Future<void> takeImage(const std::filesystem::path& file);

  // ---- the import ----
  bool canImport() const;
  // None when nothing was added (not allowed, already busy, failed: the
  // failure is the message).
  bridge::Future<std::optional<ImportOutcome>> importSelected();
  bridge::Future<std::optional<Subscription>> findExistingSubscription(QString address);

  // ---- what is shown ----
  ImportSource selectedSource() const { return selectedSource_; }
  const QString& fieldText() const { return fieldText_; }
  const QString& importText() const { return importText_; }
  const QString& nameText() const { return nameText_; }
  const QString& userAgentField() const { return userAgentField_; }
  std::optional<QString> userAgentText() const;
  bool busy() const { return busy_; }
  bool importing() const { return importing_; }
  std::optional<ImportKind> kind() const { return kind_; }
  const std::optional<WireGuardSummary>& wireGuardPreview() const { return wireGuardPreview_; }
  const std::optional<ClashYamlSummary>& clashPreview() const { return clashPreview_; }
  const std::optional<QString>& linkScheme() const { return linkScheme_; }
  std::optional<QString> message() const;
  const std::optional<SubscriptionFetchResult>& subscriptionPreview() const { return subscriptionPreview_; }
  const std::optional<QString>& subscriptionUrl() const { return subscriptionUrl_; }
  // The host of a recognised address waiting for Check.
  std::optional<QString> pendingCheckHost() const;
  const std::optional<bridge::TelegramProxyLink>& telegramImport() const { return telegramImport_; }
  const std::optional<Subscription>& existingSubscription() const { return existingSubscription_; }
  bool offerClashFormat() const { return offerClashFormat_; }
  const std::optional<QString>& deviceConsentKey() const { return deviceConsentKey_; }
  bool deviceIdRequired() const { return deviceIdRequired_; }
  bool applyRoutingProfile() const { return applyRoutingProfile_; }
  void setApplyRoutingProfile(bool on);
  bool qrBusy() const { return qrBusy_; }
  const std::optional<QString>& qrError() const { return qrError_; }
  ImportView view() const { return view_; }
  QString clashMetaUserAgentText() const { return clashMetaUserAgentText_; }

 signals:
  void changed();

 private:
  bridge::Future<void> examine(QString text, bool fetch, std::uint64_t seq);
  bridge::Future<void> showSubscription(QString text, bool fetch, std::uint64_t seq);
  bridge::Future<std::string> addSubscription(std::string name, SubscriptionFetchResult preview, std::string url);
  bool current(std::uint64_t seq) const { return seq == inputSeq_; }
  void clearOutcome();
  void suggestName(const QString& label, const std::optional<QString>& endpoint,
                   const std::optional<QString>& preferred);
  void fail(CatalogueText text);
  const texts::AppLocalizations& l() const;
  void log(const std::string& line) const;

  ImportScreenDeps deps_;
  std::unique_ptr<texts::AppLocalizations> ownTexts_;
  std::uint64_t inputSeq_ = 0;
  std::optional<common::Clock::TimerId> quietTimer_;

  ImportSource selectedSource_ = ImportSource::file;
  QString fieldText_;
  QString importText_;
  QString nameText_;
  // The name the screen put in the field itself; a new input replaces it,
  // a name the user typed stays.
  QString suggestedName_;
  QString userAgentField_;
  bool busy_ = false;
  bool importing_ = false;
  std::optional<ImportKind> kind_;
  std::optional<WireGuardSummary> wireGuardPreview_;
  std::optional<ClashYamlSummary> clashPreview_;
  std::optional<QString> linkScheme_;
  std::optional<CatalogueText> message_;
  std::optional<SubscriptionFetchResult> subscriptionPreview_;
  std::optional<QString> subscriptionUrl_;
  bool awaitingCheck_ = false;
  std::optional<bridge::TelegramProxyLink> telegramImport_;
  std::optional<Subscription> existingSubscription_;
  bool offerClashFormat_ = false;
  QString clashMetaUserAgentText_;
  std::optional<QString> deviceConsentKey_;
  bool deviceIdRequired_ = false;
  bool applyRoutingProfile_ = true;
  bool qrBusy_ = false;
  std::optional<QString> qrError_;
  ImportView view_ = ImportView::pick;
};

}  // namespace vexo::app::imports
