/*
 * Drives the import page from one ImportScreenState, which is created on the first show and holds
 * what was pasted, picked or scanned. compose() throws the whole content away and builds it again
 * as a wide page or a compact sheet, while rebuild() brings the standing widgets in line with the
 * state. Widgets hand edits and choices to the state, whose changed signal queues a rebuild, so
 * data runs in one loop: widget, state, widget. String keys remember what the panel, the card and
 * the compact content were last built from, so that a rebuild replaces only what differs. Work
 * that ends later holds the screen through a QPointer and does nothing once it is gone.
 */
#include "app/import/import_screen.hpp"

#include "app/import/device_id_request_panel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/clipboard_check.hpp"
#include "app/common/text_styles.hpp"
#include "app/import/import_notices.hpp"
#include "app/import/preview_cards.hpp"
#include "app/import/skipped_servers_dialog.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/external_link.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::imports {

namespace import_screen_detail {

// Plain text format keeps Qt from reading markup in the text, such as a host taken from the user's
// input.
QLabel* plainLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Clash configs and single protocol links share the key "clash", so both lead to the same preview.
// With no kind the key is empty.
QString kindKey(std::optional<ImportKind> kind) {
  if (!kind) return {};
  switch (*kind) {
    case ImportKind::wireguard:
      return QStringLiteral("wireguard");
    case ImportKind::subscription:
      return QStringLiteral("subscription");
    case ImportKind::clash:
    case ImportKind::protocolUrl:
      return QStringLiteral("clash");
  }
  return {};
}

// The proxy test comes before the kind tests, so a finding flagged telegramProxy is named a
// protocol URL whatever its kind says. WireGuard and Clash both fall through to the general config
// name.
QString clipboardKindName(const common::ClipboardFinding& finding, const texts::AppLocalizations& l) {
  if (finding.telegramProxy || finding.kind == ImportKind::protocolUrl) return texts::protocolURL(l);
  if (finding.kind == ImportKind::subscription) return texts::subscriptionAlt(l);
  return texts::zaviraConfig(l);
}

}  // namespace import_screen_detail

namespace isc = import_screen_detail;

ImportScreen::ImportScreen(std::optional<QString> link, QWidget* parent)
    : ImportScreen(std::move(link), systemImportServices(), parent) {}

// Only the inputs and an empty layout without margins are set up here. The state and the content
// wait for start(), so code that runs before the first show must expect state_ to be null.
ImportScreen::ImportScreen(std::optional<QString> link, ImportScreenServices services, QWidget* parent)
    : QWidget(parent), link_(std::move(link)), services_(std::move(services)) {
  setObjectName(QStringLiteral("ImportScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

ImportScreen::~ImportScreen() = default;

// The aliasing constructor with an empty owner gives a pointer that owns nothing, so no copy of it
// ever deletes the catalogue.
ImportTexts ImportScreen::catalogue() const {
  // The catalogue is the host's and outlives the screen.
  return ImportTexts(std::shared_ptr<const void>(), &shell::localizedTexts(this));
}

// Qt sends a show event each time the widget is shown again, so started_ keeps a second one from
// replacing the state and losing what the user brought in.
void ImportScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!started_) start();
}

// Composing deletes every widget on the page, so it is done only when the size crosses between
// compact and wide. Other resizes are left to the layout. Before start() there is no state and
// nothing to compose.
void ImportScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!state_) return;
  if (common::useCompactLayout(event->size()) != compact_) compose();
}

void ImportScreen::start() {
  // Set before the models are looked up, so a start that finds them missing is not tried again on
  // the next show.
  started_ = true;
  auto* subscriptions = shell::findModel<SubscriptionsModel>(this);
  ImportScreenDeps deps;
  deps.subscriptions = subscriptions;
  // The API comes from the subscriptions model, so the null test on it below covers a missing
  // subscriptions model too.
  deps.api = subscriptions ? &subscriptions->api() : nullptr;
  deps.zaviras = shell::findModel<tunnels::ZaviraListModel>(this);
  deps.texts = &shell::localizedTexts(this);
  deps.log = [](const std::string& line) { shell::uiLog(QString::fromStdString(line)); };
  // Without these models state_ stays null and the page stays empty; resizeEvent, compose and
  // rebuild all return early on that.
  if (!deps.api || !deps.zaviras) {
    shell::uiLog(QStringLiteral("ImportScreen: models missing"));
    return;
  }
  // Bound before deps is moved from. It refers to the API object itself and not to the pointer in
  // deps, so it stays valid after the move.
  const bridge::CoreApi& api = *deps.api;
  state_ = std::make_unique<ImportScreenState>(std::move(deps));
  // Several changes in a row share one rebuild through rebuild_queued_, which rebuild() clears
  // again.
  connect(state_.get(), &ImportScreenState::changed, this,
          [this] { shell::queueOncePerTurn(this, rebuild_queued_, [this] { rebuild(); }); });
  compose();
  // A handed-over link fills the field; only without one is the clipboard
  // looked at. A link of blanks counts as none.
  const bool linked = link_ && !link_->trimmed().isEmpty();
  if (!linked && services_.clipboard) {
    // Once, on opening: the kind of what is there, never the text.
    auto clipboard = services_.clipboard;
    // The reader at the end captures its own copy of the clipboard handle and not the screen, so
    // it does not depend on the screen still being there.
    common::checkClipboardForImport(
        this, api, [](const QString& text) { return detectImportKind(text); },
        [this](const common::ClipboardFinding& finding) {
          clipboardKind_ = isc::clipboardKindName(finding, shell::localizedTexts(this));
          // The wide page takes its banner only while being composed, so a refresh would not be
          // enough to bring it up.
          compose();
        },
        [clipboard] { return clipboard->text(); });
  }
  if (linked) {
    // After the first frame, as a paste would arrive.
    QPointer<ImportScreen> self(this);
    const QString link = *link_;
    QTimer::singleShot(0, this, [self, link] {
      if (!self) return;
      // Raised before the hand-over, so that the first rebuild to find a Check button can already
      // move the focus there.
      self->focus_check_ = true;
      self->state_->handOver(link);
    });
  }
}

std::function<void()> ImportScreen::corporateAction() {
  // Offered only while corporate connections are: the editor's route would
  // lead back to the list otherwise.
  const auto* app = shell::findModel<shell::AppStateModel>(this);
  // Availability is read when the page or the source list is built, not on the press. The empty
  // function returned here stands for "not offered".
  if (app == nullptr || !app->corporateConnectionsAvailable()) return nullptr;
  return [this] {
    // The router is looked up at the press, and without one the press does nothing.
    if (shell::Router* router = shell::pageRouter(this)) router->go(QStringLiteral("/corporate/new"));
  };
}

// Builds the page from nothing for the current size and source. The order matters: delete the old
// tree, forget the pointers and keys that belonged to it, build, then fill through rebuild().
void ImportScreen::compose() {
  if (!state_) return;
  compact_ = common::useCompactLayout(size());
  delete content_;
  // These pointed into the tree just deleted. A layout that has no such widget must leave them
  // null, because rebuild() tests them before it moves the focus.
  paste_ = nullptr;
  check_ = nullptr;
  import_ = nullptr;
  // Cleared keys make the next refresh treat the new widgets as out of date. A card key holds at
  // least its ten separators, so it never equals the empty string.
  panelKey_.clear();
  cardKey_.clear();
  compactKey_.clear();
  if (compact_) composeCompact();
  else composeWide();
  layout()->addWidget(content_);
  // Qt does not show a child by itself when it is made under a parent that is already visible.
  content_->show();
  shell::uiLog(QStringLiteral("import screen: composed %1 source=%2")
                   .arg(compact_ ? QStringLiteral("compact") : QStringLiteral("wide"))
                   .arg(static_cast<int>(state_->selectedSource())));
  // Called directly and not queued, so the new widgets are filled and enabled before control
  // returns to the event loop.
  rebuild();
}

void ImportScreen::composeWide() {
  const ImportTexts texts = catalogue();
  WidePagePanes panes;
  panes.header = new ImportHeader(
      state_->canImport(), [this] { close(); }, [this] { runImport(); }, texts);
  panes.header->importButton()->setObjectName(QStringLiteral("import-button"));
  import_ = panes.header->importButton();
  panes.picker = new SourcePicker(
      state_->selectedSource(), [this](ImportSource source) { state_->selectSource(source); }, corporateAction(),
      texts);
  // Records which source this page was made for. refreshWide() compares it with the state and
  // composes again when they differ.
  composedSource_ = state_->selectedSource();
  panes.input = makeInputPanel();
  std::shared_ptr<common::Clock> clock;
  // Without a provider scope the column is given a null clock.
  if (const shell::ProviderScope* scope = shell::scopeOf(this)) clock = scope->share<common::Clock>();
  panes.preview = new ImportPreviewColumn(
      [this](PreviewState shown, QWidget* parent) { return makeCard(shown, parent); }, texts, nullptr,
      std::move(clock));
  // textEdited fires for typing only, not for setText(), so writing the name from the state in
  // refreshWide() does not come back as a user edit.
  connect(panes.preview->nameField(), &QLineEdit::textEdited, this,
          [this](const QString& text) { state_->setNameText(text); });
  wide_ = new ImportWidePage(panes, 1.0, this);
  // The clipboard check answers after the page is up: its banner floats
  // over the page's bottom so that nothing moves when it comes, and only
  // while nothing has been brought in, so it never hides a message or a
  // preview.
  wide_->setFloatingBanner(makeClipboardBanner(true));
  content_ = wide_;
}

// Makes only the empty sheet. Its content comes from refreshCompact(), which the rebuild at the
// end of compose() reaches.
void ImportScreen::composeCompact() {
  sheet_ = new CompactImportSheet([this] { close(); }, this);
  content_ = sheet_;
}

// Returns null until the clipboard check has found something to import, and callers pass that null
// on as "no banner".
QWidget* ImportScreen::makeClipboardBanner(bool floating) {
  if (!clipboardKind_) return nullptr;
  auto* banner = new ClipboardDetectedBanner(
      *clipboardKind_, [this] { pasteClipboard(); }, this, floating);
  banner->setObjectName(QStringLiteral("import-clipboard-banner"));
  return banner;
}

// Makes the panel for the selected source and records its key, so the rebuild that follows a
// compose finds the key equal and does not make the panel twice.
QWidget* ImportScreen::makeInputPanel() {
  const ImportTexts texts = catalogue();
  const ImportScreenState& s = *state_;
  // Must be formatted exactly as in refreshWide(). If the two differed, each refresh would replace
  // the panel, and the field would lose its focus and cursor. When a QR read begins, the middle
  // part goes from 0 to 1 and the panel is swapped once.
  panelKey_ = QStringLiteral("%1|%2|%3")
                  .arg(static_cast<int>(s.selectedSource()))
                  .arg(s.qrBusy() ? 1 : 0)
                  .arg(s.qrError().value_or(QString()));
  // The file and QR branches return early, so the pointer to an earlier paste panel has to go
  // before the switch.
  paste_ = nullptr;
  switch (s.selectedSource()) {
    case ImportSource::file:
      return new FileDropPanel([this] { pickFile(ImportPick::configFile); }, texts);
    case ImportSource::qr: {
      std::function<void()> pick;
      // While an image is being read the panel gets an empty handler, so no second pick can start
      // from it.
      if (!s.qrBusy()) pick = [this] { pickFile(ImportPick::qrImage); };
      return new QrImagePanel(std::move(pick), s.qrBusy(), s.qrError(), texts);
    }
    case ImportSource::paste:
      break;
  }
  auto* panel = new PastePanel(
      s.fieldText(), s.message(), [this] { pasteClipboard(); }, [this](QString text) { state_->textEdited(text); },
      texts);
  paste_ = panel;
  // A new paste panel takes the keyboard unless Check asks for it.
  focus_paste_ = true;
  return panel;
}

// Boils the state down to the flags from which the preview to show is chosen. makeCard() relies on
// them: the WireGuard, Clash and Telegram flags are set only when the matching optional holds a
// value.
PreviewFacts ImportScreen::facts() const {
  const ImportScreenState& s = *state_;
  PreviewFacts f;
  f.parsing = s.busy();
  f.overlay = s.deviceIdRequired();
  f.telegram = s.telegramImport().has_value();
  // A message makes an error preview only while no kind is recognised. Once there is a kind, the
  // message does not set the error flag.
  if (!s.kind()) f.error = s.message().has_value();
  else f.kind = isc::kindKey(s.kind());
  // Three situations share the subscription preview: fetched, waiting for Check, and already
  // added. makeCard() tells them apart.
  f.subscription = s.subscriptionPreview() || s.pendingCheckHost() || s.existingSubscription();
  f.wireGuard = s.wireGuardPreview().has_value();
  f.clash = s.clashPreview().has_value();
  return f;
}

// Sums up what the cards are built from, so that two equal keys mean the card can stay. A value
// that a card newly depends on must be added here, or a change in it alone will not redraw the
// card.
QString ImportScreen::cardKey() const {
  const ImportScreenState& s = *state_;
  QStringList parts;
  parts << isc::kindKey(s.kind()) << s.pendingCheckHost().value_or(QString())
        << (s.existingSubscription() ? QString::fromStdString(s.existingSubscription()->id) : QString())
        << (s.subscriptionPreview() ? QString::number(s.subscriptionPreview()->servers.size()) : QString())
        << s.message().value_or(QString()) << s.userAgentField()
        << (s.wireGuardPreview() ? s.wireGuardPreview()->endpointText.value_or(QStringLiteral("-")) : QString())
        << (s.clashPreview() ? s.clashPreview()->proxyNameList.join(QLatin1Char('\n')) : QString())
        << s.linkScheme().value_or(QString())
        << (s.telegramImport() ? QString::fromStdString(s.telegramImport()->link) : QString())
        << QString::number(s.applyRoutingProfile() ? 1 : 0);
  // The control character 0x1f keeps neighbouring parts apart, so "a" beside an empty part does
  // not read the same as an empty part beside "a".
  return parts.join(QLatin1Char('\x1f'));
}

// Makes the card for one preview state, or null when there is none to show. The state passed in
// should come from facts(), since several branches read their optional without testing it.
QWidget* ImportScreen::makeCard(PreviewState shown, QWidget* parent) {
  const auto& l = shell::localizedTexts(this);
  const ImportScreenState& s = *state_;
  // Built under the screen (the cards read the catalogue as they are made);
  // the column or the compact view takes it over.
  if (!parent) parent = this;
  // The earlier Check button goes away with its card. Only the branch for a waiting address sets
  // the pointer again.
  check_ = nullptr;
  switch (shown) {
    case PreviewState::error: {
      if (!s.message()) return nullptr;
      return makePreviewMessage(PreviewTone::danger, texts::cantImportYet(l), *s.message(), std::nullopt, parent);
    }
    case PreviewState::consent: {
      // The state sends nothing of the device until it is agreed to.
      auto* box = new DeviceIdRequestPanel([this] { state_->agreeDeviceId(); }, [this] { state_->declineDeviceId(); },
                                           parent);
      box->setObjectName(QStringLiteral("import-device-consent"));
      return box;
    }
    case PreviewState::telegram: {
      const bridge::TelegramProxyLink& link = *s.telegramImport();
      TelegramProxyImport shownProxy{TelegramProxy{common::fromBridge(link.kind), link.server, link.port, link.name},
                                     QString::fromStdString(link.link)};
      return new TelegramPreviewCard(
          shownProxy, [this] { openTelegramLink(); }, [this] { copyTelegramLink(); }, parent);
    }
    case PreviewState::subscription: {
      // The order decides: a subscription already in the list wins over an address waiting for
      // Check, and that wins over fetched servers.
      if (s.existingSubscription()) {
        return new SubscriptionAlreadyAddedCard(
            QString::fromStdString(s.existingSubscription()->displayName), s.offerClashFormat(),
            [this] { switchToClash(); }, [this] { close(); }, parent);
      }
      if (const auto host = s.pendingCheckHost()) {
        // An address waiting for Check: nothing was asked of it yet.
        auto* box = new QWidget(parent);
        box->setObjectName(QStringLiteral("import-pending-check"));
        auto* row = new QHBoxLayout(box);
        row->addWidget(isc::plainLabel(*host, "import-preview", box), 1);
        auto* check = new QPushButton(texts::checkAlt(l), box);
        check->setObjectName(QStringLiteral("import-check"));
        connect(check, &QPushButton::clicked, this, [this, check] {
          // Pressed from the keyboard: Import takes the focus once it can run.
          focus_import_ = check->hasFocus();
          state_->check();
        });
        row->addWidget(check);
        check_ = check;
        return box;
      }
      if (!s.subscriptionPreview()) return nullptr;
      SubscriptionCardInputs inputs;
      inputs.applyRouting = s.applyRoutingProfile();
      inputs.onApplyRoutingChanged = [this](bool on) { state_->setApplyRoutingProfile(on); };
      auto* agent = new QLineEdit(s.userAgentField(), parent);
      agent->setObjectName(QStringLiteral("import-user-agent"));
      inputs.userAgentField = agent;
      // The card's callbacks may outlive the field, so the field is held weakly. Its text is read
      // when submitted, not when the card is made.
      QPointer<QLineEdit> agentField(agent);
      inputs.onUserAgentSubmitted = [this, agentField] {
        if (agentField) state_->chooseUserAgent(agentField->text());
      };
      inputs.clashMetaUserAgent = s.clashMetaUserAgentText();
      inputs.onUserAgentChosen = [this] { state_->chooseUserAgent(state_->clashMetaUserAgentText()); };
      return new SubscriptionPreviewCard(*s.subscriptionPreview(), std::move(inputs), parent);
    }
    case PreviewState::wg:
      return new WireGuardPreviewCard(*s.wireGuardPreview(), parent);
    case PreviewState::clash:
      return new ClashPreviewCard(*s.clashPreview(), s.linkScheme(), parent);
    case PreviewState::parsing:
    case PreviewState::empty:
      break;
  }
  return nullptr;
}

// Brings the visible layout in line with the state, then settles the keyboard focus. Focus comes
// second because the refresh may just have made the widget that is to receive it.
void ImportScreen::rebuild() {
  // Lowered first, so that a change arriving during the refresh can queue another rebuild.
  rebuild_queued_ = false;
  if (!state_ || !content_) return;
  const ImportScreenState& s = *state_;
  if (compact_) refreshCompact();
  else refreshWide();
  if (!state_) return;
  const auto host = s.pendingCheckHost();
  // A handed-over address waits for Check: the keyboard goes there first,
  // never while the user types.
  if (focus_check_ && host && check_) {
    focus_check_ = false;
    focus_paste_ = false;
    check_->setFocus(Qt::OtherFocusReason);
  } else if (focus_paste_ && paste_ && !s.busy() && !host) {
    // Both requests are dropped once one is served, so a later rebuild does not pull the focus
    // away from where the user has moved it.
    focus_paste_ = false;
    focus_check_ = false;
    paste_->field()->setFocus(Qt::OtherFocusReason);
  }
  // The request stays raised over as many rebuilds as the check takes, and is served by the first
  // one in which Import can run.
  if (focus_import_ && s.canImport() && import_) {
    focus_import_ = false;
    import_->setFocus(Qt::OtherFocusReason);
  }
  const auto* fetched = s.subscriptionPreview() ? &*s.subscriptionPreview() : nullptr;
  // The log lines carry counts and flags only. The address and the message text stay out of them;
  // the host appears just as shown or hidden.
  shell::uiLog(QStringLiteral("import screen: servers=%1 skipped=%2 message=%3")
                   .arg(fetched ? static_cast<qsizetype>(fetched->servers.size()) : 0)
                   .arg(fetched ? static_cast<qsizetype>(fetched->skipped.size()) : 0)
                   .arg(s.message() ? 1 : 0));
  shell::uiLog(QStringLiteral("import screen: kind=%1 check=%2 existing=%3 import=%4 busy=%5")
                   .arg(s.kind() ? QString::number(static_cast<int>(*s.kind())) : QStringLiteral("none"))
                   .arg(host ? QStringLiteral("shown") : QStringLiteral("hidden"))
                   .arg(s.existingSubscription() ? 1 : 0)
                   .arg(s.canImport() ? 1 : 0)
                   .arg(s.busy() ? 1 : 0));
}

void ImportScreen::refreshWide() {
  const ImportScreenState& s = *state_;
  // compose() ends in rebuild() and so comes back to this method, but by then composedSource_
  // matches, which ends the recursion. The return matters because the rest has already been done
  // for the new page.
  if (s.selectedSource() != composedSource_) {
    compose();
    return;
  }
  if (!wide_) return;
  const WidePagePanes& panes = wide_->panes();
  const QString panel = QStringLiteral("%1|%2|%3")
                            .arg(static_cast<int>(s.selectedSource()))
                            .arg(s.qrBusy() ? 1 : 0)
                            .arg(s.qrError().value_or(QString()));
  if (panel != panelKey_) wide_->setInput(makeInputPanel());
  if (paste_) {
    // A field with the focus is left alone, because setText() would move the cursor while the user
    // types.
    if (!paste_->field()->hasFocus()) paste_->setText(s.fieldText());
    paste_->setMessage(s.message());
  }
  panes.header->setCanImport(s.canImport());
  panes.header->importButton()->setEnabled(s.canImport());
  const QString key = cardKey();
  const PreviewState before = panes.preview->state();
  panes.preview->setFacts(facts());
  // The preview state can stay the same while its contents change. When a subscription preview
  // goes from 3 servers to 5, the state is still subscription but the key differs, and the column
  // has to be told to refresh.
  if (key != cardKey_ && panes.preview->state() == before) panes.preview->refresh();
  cardKey_ = key;
  QLineEdit* name = panes.preview->nameField();
  if (name->text() != s.nameText() && !name->hasFocus()) name->setText(s.nameText());
  // Hidden and not deleted, so the banner can come back once the input is cleared again.
  if (QWidget* banner = wide_->floatingBanner()) banner->setVisible(nothingBroughtIn());
}

// Blanks in the field do not count as input, but a message, a known kind or running work does.
bool ImportScreen::nothingBroughtIn() const {
  const ImportScreenState& s = *state_;
  return s.fieldText().trimmed().isEmpty() && s.importText().isEmpty() && !s.kind() && !s.message() && !s.busy() &&
         !s.qrBusy() && !s.qrError();
}

void ImportScreen::refreshCompact() {
  if (!sheet_) return;
  const ImportScreenState& s = *state_;
  const auto& l = shell::localizedTexts(this);
  // An address waiting for Check is shown with its host, like a preview.
  const bool preview = s.view() == ImportView::preview || s.pendingCheckHost().has_value();
  // Holds what calls for new content in the sheet. The name text and whether Import can run are
  // left out on purpose: they are updated in place at the end, so that typing a name does not
  // rebuild the view under the cursor.
  const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                          .arg(preview ? 1 : 0)
                          .arg(cardKey())
                          .arg(s.busy() ? 1 : 0)
                          .arg(static_cast<int>(s.selectedSource()))
                          .arg(clipboardKind_.value_or(QString()));
  if (key != compactKey_) {
    compactKey_ = key;
    const ImportTexts texts = catalogue();
    if (!preview) {
      // A message takes the banner's place; the two are not shown together.
      QWidget* banner = s.message() ? nullptr : makeClipboardBanner();
      auto onSelect = [this](ImportSource source) {
        // Paste opens its own sheet and leaves the selected source as it is until text is handed
        // over, so cancelling changes nothing. File and QR select their source first and then open
        // the picker.
        if (source == ImportSource::paste) {
          openPaste();
          return;
        }
        state_->selectSource(source);
        pickFile(source == ImportSource::qr ? ImportPick::qrImage : ImportPick::configFile);
      };
      sheet_->setContent(new ImportSourceList({.message = s.message(), .clipboardBanner = banner},
                                              {.onSelect = onSelect, .onCorporate = corporateAction()}, texts));
      import_ = nullptr;
    } else {
      CompactPreviewInputs inputs;
      // An unknown kind is labelled as Clash. A link scheme takes the place of that name in
      // capitals, so "ss" reads "SS", and a Telegram proxy overrides either label afterwards.
      switch (s.kind().value_or(ImportKind::clash)) {
        case ImportKind::wireguard:
          inputs.kindLabel = QStringLiteral("WireGuard");
          break;
        case ImportKind::subscription:
          inputs.kindLabel = texts::subscriptionAlt(l);
          break;
        case ImportKind::clash:
        case ImportKind::protocolUrl:
          inputs.kindLabel = s.linkScheme() ? s.linkScheme()->toUpper() : QStringLiteral("Clash");
          break;
      }
      if (s.telegramImport()) inputs.kindLabel = QStringLiteral("Telegram");
      switch (s.selectedSource()) {
        case ImportSource::file:
          inputs.sourceLabel = texts::viaFile(l);
          break;
        case ImportSource::paste:
          inputs.sourceLabel = texts::viaPaste(l);
          break;
        case ImportSource::qr:
          inputs.sourceLabel = texts::viaQRScan(l);
          break;
      }
      inputs.telegram = s.telegramImport().has_value();
      inputs.message = s.message();
      inputs.canImport = s.canImport();
      inputs.card = makeCard(previewFor(facts()), nullptr);
      CompactPreviewActions actions;
      actions.onImport = [this] { runImport(); };
      // Cancel here starts the import over and does not close the page.
      actions.onCancel = [this] { state_->startOver(); };
      if (s.telegramImport()) {
        actions.onOpenTelegram = [this] { openTelegramLink(); };
        actions.onCopyLink = [this] { copyTelegramLink(); };
      }
      auto* view = new CompactPreviewView(std::move(inputs), std::move(actions), texts);
      if (view->importButton()) {
        view->importButton()->setObjectName(QStringLiteral("import-button"));
        import_ = view->importButton();
      }
      if (QLineEdit* name = view->nameField()) {
        name->setText(s.nameText());
        connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setNameText(text); });
      }
      sheet_->setContent(view);
    }
  }
  // Runs on every refresh, also when the key is unchanged, since the key does not cover whether
  // Import can run.
  if (import_) import_->setEnabled(s.canImport());
  if (auto* view = qobject_cast<QWidget*>(sheet_->content())) {
    if (auto* name = view->findChild<QLineEdit*>(); name && !name->hasFocus() && name->text() != s.nameText())
      name->setText(s.nameText());
  }
}

// The answer may come after the page was closed, hence the weak pointer. The kind of pick decides
// whether the file is read as an image or as a config.
void ImportScreen::pickFile(ImportPick what) {
  if (!services_.files) return;
  QPointer<ImportScreen> self(this);
  services_.files->pick(this, what, [self, what](const std::filesystem::path& file) {
    if (!self || !self->state_) return;
    if (what == ImportPick::qrImage) self->state_->takeImage(file);
    else self->state_->takeFile(file);
  });
}

void ImportScreen::openPaste() {
  QPointer<ImportScreen> self(this);
  auto clipboard = services_.clipboard;
  auto sheet = openPasteSheet(
      this, state_->fieldText(), [clipboard] { return clipboard ? clipboard->text() : QString(); }, catalogue());
  sheet.then([self](const bridge::Future<std::optional<QString>>& f) {
    // A dismissed sheet yields an empty optional, and the state then stays untouched. failed() is
    // tested before get() is called.
    if (!self || !self->state_ || f.failed() || !f.get()) return;
    self->state_->handOver(*f.get(), ImportSource::paste);
  });
}

void ImportScreen::pasteClipboard() {
  if (!services_.clipboard) return;
  // The user asked for it: only now is the text itself read.
  state_->handOver(services_.clipboard->text(), ImportSource::paste);
}

void ImportScreen::close() {
  if (shell::Router* router = shell::pageRouter(this)) router->popOrGo(QStringLiteral("/"));
}

// Changes the existing subscription in place of adding a second one, then leaves the page.
void ImportScreen::switchToClash() {
  if (!state_ || !state_->existingSubscription()) return;
  // A copy, because it is still needed while the model works on the subscription the state refers
  // to.
  const Subscription existing = *state_->existingSubscription();
  auto* subscriptions = shell::findModel<SubscriptionsModel>(this);
  if (!subscriptions) return;
  std::optional<std::string> active;
  if (auto* controller = shell::findModel<tunnels::ActiveZaviraController>(this)) active = controller->activeZaviraId();
  // The text is made while the screen is certainly there. After close() only this string and the
  // app-wide messenger are used.
  const QString notice = texts::nowFetchedClash(shell::localizedTexts(this),
                                                QString::fromStdString(existing.displayName));
  // The refresh belongs to the model and outlives the screen; where the
  // subscription is listed shows how it went.
  subscriptions->setUserAgentAndRefresh(existing.id, state_->clashMetaUserAgentText().toStdString(), active);
  shell::uiLog(QStringLiteral("import screen: subscription switched to the Clash format"));
  close();
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), notice);
}

void ImportScreen::copyTelegramLink() {
  if (!state_ || !state_->telegramImport()) return;
  const QString notice = texts::proxyLinkCopied(shell::localizedTexts(this));
  if (services_.clipboard) services_.clipboard->setText(QString::fromStdString(state_->telegramImport()->link));
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), notice);
}

void ImportScreen::openTelegramLink() {
  if (!state_ || !state_->telegramImport()) return;
  // The link the core rebuilt from the checked proxy, never the input.
  const std::string link = state_->telegramImport()->link;
  const QString notice = texts::couldntOpenTelegram(shell::localizedTexts(this));
  bool opened = false;
  try {
    opened = services_.openLink ? services_.openLink(link) : shell::openTelegramProxyLink(this, link);
  } catch (...) {
    opened = false;
  }
  if (opened) {
    close();
    return;
  }
  shell::uiLog(QStringLiteral("import screen: the Telegram link was not opened"));
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), notice);
}

// Starts the import and closes the page only when an outcome arrives. A failure or an empty result
// leaves the page open with the input in place.
void ImportScreen::runImport() {
  QPointer<ImportScreen> self(this);
  auto done = state_->importSelected();
  done.then([self](const bridge::Future<std::optional<ImportOutcome>>& f) {
    // importSelected tells its own failures as the message.
    if (!self || f.failed() || !f.get()) return;
    const ImportOutcome outcome = *f.get();
    shell::uiLog(QStringLiteral("import screen: added"));
    auto* router = shell::pageRouter(self);
    // With nothing skipped the page just closes. With 12 servers added and 3 skipped, a snack bar
    // tells both numbers and offers the details.
    if (!outcome.skipped.empty()) {
      if (auto* messenger = shell::appScaffoldMessengerKey().currentState()) {
        const auto& l = shell::localizedTexts(self);
        shell::SnackBar bar;
        bar.text = texts::serversAddedNotLoaded(l, outcome.servers, static_cast<std::int64_t>(outcome.skipped.size()));
        bar.duration = std::chrono::seconds(4);
        bar.actionLabel = texts::details(l);
        if (router) {
          // Pressed after the page has closed, so the action captures the router and its own copy
          // of the outcome, and not the screen.
          bar.onAction = [router, outcome] {
            showSkippedServersDialog(router->view(), QString::fromStdString(outcome.name), outcome.skipped);
          };
        }
        messenger->showSnackBar(std::move(bar));
      }
    }
    // Last, because the texts and the router above are looked up through the screen.
    self->close();
  });
}

}  // namespace vexo::app::imports
