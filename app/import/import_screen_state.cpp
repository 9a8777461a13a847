/*
 * Turns typed text, a picked file or a QR image into a preview, and then into a saved entry or
 * subscription. Text from each source goes through handleInput(), which clears the last outcome
 * and starts examine(); that recognises the kind and fills the preview fields, and
 * importSelected() stores what they hold. Each new input raises inputSeq_, and examine() and
 * showSubscription() drop their answer when they wake up with an older number. A subscription
 * address is only recognised at first; its request is sent when check() runs. Listeners follow the
 * state through changed().
 */
#include "app/import/import_screen_state.hpp"

#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/qr_image.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/tunnels/control/routing_hooks.hpp"
#include "app/tunnels/store/refresh_plan.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::imports {

namespace import_state_detail {

QString q(const std::string& s) { return QString::fromStdString(s); }

QStringList qList(const std::vector<std::string>& items) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(items.size()));
  for (const auto& item : items) out << q(item);
  return out;
}

std::vector<std::string> stdList(const QStringList& items) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(items.size()));
  for (const auto& item : items) out.push_back(item.toStdString());
  return out;
}

// A value that is present but empty counts as missing, so callers test one case instead of two.
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Entry times are kept in whole microseconds; a finer clock reading is cut, not rounded up.
tunnels::EntryTime entryNow(const common::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock.now());
}

}  // namespace import_state_detail

namespace isd = import_state_detail;

QString importTooLargeText() {
  return QStringLiteral("This is larger than 1 MB, so it can't be imported. Import such a profile as a subscription.");
}
QString qrNotFoundText() {
  return QStringLiteral("No QR code found in the picked image. Try a tighter crop or a clearer screenshot.");
}
QString qrImageTooLargeText() {
  return QStringLiteral("This image is larger than 20 MB, so it was not read. Pick a smaller screenshot.");
}

// Names are matched exactly, case included: DIRECT, REJECT, "a" and "b" give "a" and "b", while
// "Direct" would stay in the list. The length of this list decides in examine() whether a Clash
// text is refused as a full profile.
std::vector<std::string> proxyNamesOf(const bridge::ClashYamlValidation& validation) {
  // The engine's own outbounds come first in the answer; they are no proxies.
  static constexpr std::array<std::string_view, 5> kBuiltIn = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};
  std::vector<std::string> out;
  for (const auto& name : validation.outbound_names) {
    if (std::find(kBuiltIn.begin(), kBuiltIn.end(), name) == kBuiltIn.end()) out.push_back(name);
  }
  return out;
}

// Takes over only what the preview shows. Of the preshared key just its presence is kept, and an
// empty key counts as none.
WireGuardSummary wireGuardSummaryOf(const bridge::WgConfInfo& info) {
  WireGuardSummary s;
  if (!info.endpoint.empty()) s.endpointText = isd::q(info.endpoint);
  if (const auto address = isd::nonEmpty(info.address)) s.addressText = isd::q(*address);
  for (const auto& ip : info.allowed_ips) s.allowedIps << isd::q(ip);
  s.dnsCount = static_cast<int>(info.dns.size());
  if (info.mtu) s.mtu = static_cast<int>(*info.mtu);
  s.hasPresharedKey = info.preshared_key.has_value() && !info.preshared_key->empty();
  return s;
}

// Returns a function of the catalogue, so the HTTP texts are worded when they are shown. Other
// errors are turned into fixed text here, which does not change with the catalogue.
CatalogueText inputFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    if (const auto* status = std::get_if<bridge::WgError::SubscriptionHttpStatus>(&e.error().value)) {
      const std::int64_t code = status->field0;
      if (code == 404) return [](const texts::AppLocalizations& l) { return texts::providerDidntFind(l); };
      return [code](const texts::AppLocalizations& l) { return texts::subscriptionFetchFailedHttp(l, code); };
    }
  } catch (...) {
  }
  // Masked as every shown error is: a source address may carry a token.
  QString text = diagnostics::errorLogText(error);
  // Drops the part before the first ": " and keeps later ones, so "A: b: c" becomes "b: c". Text
  // without that separator stays whole.
  const auto cut = text.indexOf(QStringLiteral(": "));
  if (cut >= 0) text = text.mid(cut + 2);
  return [text](const texts::AppLocalizations&) { return text; };
}

// The order of the tests is the priority. Device notes come before the server list, so an answer
// that carries servers can still get a device message. After that, one server or one skipped entry
// is enough for no message, and the provider's own words win over the notes on the body.
std::optional<CatalogueText> subscriptionPreviewMessage(const SubscriptionFetchResult& p, bool deviceIdRequired) {
  using L = const texts::AppLocalizations&;
  if (deviceIdRequired) return std::nullopt;
  if (p.deviceNote == SubDeviceLimit::limitReached) {
    const auto announce = p.deviceLimitAnnounce;
    return [announce](L l) {
      QString text = texts::providersDeviceLimit(l);
      if (announce) text += QLatin1Char('\n') + isd::q(*announce);
      return text;
    };
  }
  if (p.deviceNote == SubDeviceLimit::idRequired) return [](L l) { return texts::withoutDeviceID(l); };
  if (!p.servers.empty() || !p.skipped.empty()) return std::nullopt;
  if (p.providerMessage && !p.providerMessage->empty()) {
    const QString said = isd::q(*p.providerMessage);
    return [said](L l) { return texts::theProviderSays(l, said); };
  }
  switch (p.bodyProblem) {
    case SubBodyNote::unreadable:
      return [](L l) { return texts::subscriptionsAnswerBroken(l); };
    case SubBodyNote::tooComplex:
      return [](L l) { return texts::subscriptionsAnswerToo(l); };
    case SubBodyNote::proxyProvidersOnly:
      return [](L l) { return texts::subscriptionsServersCome(l); };
    case SubBodyNote::none:
      break;
  }
  if (p.bodyKind == SubBodyKind::clashYaml) return [](L l) { return texts::subscriptionReturnedNo(l); };
  return [](L l) { return texts::serversRecognizedCheck(l); };
}

BoundedRead readImportFile(const std::filesystem::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) return {};
  // Asks for one byte above the limit: a file of exactly the limit passes, and a larger one is
  // noticed without being read to its end.
  const QByteArray bytes = in.read(kImportTextMaxBytes + 1);
  if (bytes.size() > kImportTextMaxBytes) return {std::nullopt, true};
  return {QString::fromUtf8(bytes), false};
}

// Ties consent to the address together with the user agent. Agreeing without a user agent and then
// choosing one gives another key, so the earlier consent no longer counts. An unset user agent and
// an empty one give the same key.
QString deviceConsentKeyOf(const QString& address, const std::optional<QString>& userAgent) {
  return address + QLatin1Char('\n') + userAgent.value_or(QString());
}

ImportScreenState::ImportScreenState(ImportScreenDeps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  if (!deps_.texts) {
    ownTexts_ = texts::catalogueForLocale(QLocale(QLocale::English));
    deps_.texts = ownTexts_.get();
  }
  if (!deps_.newId) deps_.newId = tunnels::newRandomEntryId;
  if (!deps_.clock) deps_.clock = common::systemClock();
  if (!deps_.fetch) {
    // The function holds a copy of the api pointer and not of this object, so the api has to
    // outlive each fetch made through it.
    const bridge::CoreApi* api = deps_.api;
    deps_.fetch = [api](std::string url, std::optional<std::string> ua, std::optional<bridge::DeviceIdentity> id) {
      return fetchAndClassify(*api, std::move(url), std::move(ua), std::move(id));
    };
  }
  if (!deps_.decodeQr) deps_.decodeQr = common::decodeQrFromImage;
  clashMetaUserAgentText_ = clashMetaUserAgent(appVersionInfo().versionText);
}

ImportScreenState::~ImportScreenState() {
  // Only the timer needs cancelling here. Coroutines that are still waiting hold a QPointer and
  // end by themselves once it is null.
  if (quietTimer_) deps_.clock->cancel(*quietTimer_);
}

const texts::AppLocalizations& ImportScreenState::l() const { return *deps_.texts; }

void ImportScreenState::log(const std::string& line) const {
  if (deps_.log) deps_.log("ImportScreen: " + line);
}

std::optional<QString> ImportScreenState::userAgentText() const {
  const QString t = userAgentField_.trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// The stored function is run on each call, so the text comes from the catalogue in use at that
// moment.
std::optional<QString> ImportScreenState::message() const {
  if (!message_) return std::nullopt;
  return (*message_)(l());
}

std::optional<QString> ImportScreenState::pendingCheckHost() const {
  if (!awaitingCheck_ || !subscriptionUrl_) return std::nullopt;
  return QUrl(*subscriptionUrl_).host();
}

void ImportScreenState::setApplyRoutingProfile(bool on) {
  applyRoutingProfile_ = on;
  emit changed();
}

void ImportScreenState::setNameText(const QString& text) {
  if (text == nameText_) return;
  nameText_ = text;
  emit changed();
}

// Resets what the last examination found. The name, the user agent, the field text and the device
// consent stay, because check() passes through here and the new examination still reads them.
// Emitting changed() is left to the caller.
void ImportScreenState::clearOutcome() {
  kind_.reset();
  wireGuardPreview_.reset();
  clashPreview_.reset();
  linkScheme_.reset();
  message_.reset();
  subscriptionPreview_.reset();
  subscriptionUrl_.reset();
  awaitingCheck_ = false;
  telegramImport_.reset();
  existingSubscription_.reset();
  deviceIdRequired_ = false;
  offerClashFormat_ = false;
  applyRoutingProfile_ = true;
}

// Ends an examination with a message. subscriptionUrl_ is left alone, so the next check() tries
// the same address again, whereas the user agent field is emptied.
void ImportScreenState::fail(CatalogueText text) {
  kind_.reset();
  busy_ = false;
  deviceIdRequired_ = false;
  message_ = std::move(text);
  userAgentField_.clear();
  emit changed();
}

void ImportScreenState::textEdited(const QString& text) {
  if (text == fieldText_) return;
  fieldText_ = text;
  // A newer text makes any answer still on its way stale at once.
  ++inputSeq_;
  if (quietTimer_) deps_.clock->cancel(*quietTimer_);
  QPointer<ImportScreenState> self(this);
  // Restarted on each edit, so only a pause in typing leads to an examination. It passes fetch =
  // false: typing an address never sends a request to it.
  quietTimer_ = deps_.clock->schedule(kRecognitionQuiet, [self] {
    if (!self) return;
    self->quietTimer_.reset();
    self->handleInput(self->fieldText_, false);
  });
  emit changed();
}

bridge::Future<void> ImportScreenState::handOver(const QString& text, ImportSource source) {
  // A timer left running would start a second examination of the same text, raise inputSeq_ and
  // make the answer to this one stale.
  if (quietTimer_) {
    deps_.clock->cancel(*quietTimer_);
    quietTimer_.reset();
  }
  selectedSource_ = source;
  fieldText_ = text;
  return handleInput(text, false);
}

bridge::Future<void> ImportScreenState::check() {
  // Left running, the timer would start an examination without a fetch, and the answer to this
  // check would then be dropped as stale.
  if (quietTimer_) {
    deps_.clock->cancel(*quietTimer_);
    quietTimer_.reset();
  }
  // The recognised address comes first, then the field, then the last text taken in. The chosen
  // text is copied into the parameter, which matters because handleInput() resets subscriptionUrl_
  // on its way.
  return handleInput(subscriptionUrl_.value_or(fieldText_.isEmpty() ? importText_ : fieldText_), true);
}

bridge::Future<void> ImportScreenState::handleInput(QString text, bool fetch) {
  // Raised before the early returns, so empty or oversized input also makes answers still on their
  // way stale.
  const std::uint64_t seq = ++inputSeq_;
  if (text.trimmed().isEmpty()) {
    importText_.clear();
    clearOutcome();
    busy_ = false;
    userAgentField_.clear();
    emit changed();
    return shell::settledFuture();
  }
  // The limit counts UTF-8 bytes, not characters: 600,000 Cyrillic letters take 1,200,000 bytes
  // and are refused.
  if (text.toUtf8().size() > kImportTextMaxBytes) {
    importText_.clear();
    clearOutcome();
    fail([](const texts::AppLocalizations&) { return importTooLargeText(); });
    return shell::settledFuture();
  }
  // Another input gets a name of its own; a check of the same one (by its
  // text or its subscription address) keeps what was suggested.
  const bool sameInput = text == importText_ || (subscriptionUrl_ && text == *subscriptionUrl_);
  if (!sameInput) {
    // Only a name that still equals the suggestion is removed. One the user has typed or changed
    // stays for the next input.
    if (!suggestedName_.isEmpty() && nameText_ == suggestedName_) nameText_.clear();
    suggestedName_.clear();
  }
  importText_ = text;
  busy_ = true;
  // The kind and scheme found last stay visible while the new examination runs. They cannot lead
  // to an import meanwhile, because busy_ keeps canImport() false.
  const auto keptKind = kind_;
  const auto keptScheme = linkScheme_;
  clearOutcome();
  kind_ = keptKind;
  linkScheme_ = keptScheme;
  emit changed();
  return examine(std::move(text), fetch, seq);
}

// After each co_await the object may be gone or a newer input may have arrived. The test for self
// comes first, as current() reads a member. The text is taken by value, so it lives as long as the
// coroutine.
bridge::Future<void> ImportScreenState::examine(QString text, bool fetch, std::uint64_t seq) {
  QPointer<ImportScreenState> self(this);
  std::optional<bridge::TelegramProxyLink> telegram;
  std::optional<QString> telegramReason;
  try {
    auto asked = deps_.api->parseTelegramProxyLink(text.toStdString());
    telegram = co_await asked;
  } catch (const bridge::WgErrorException& e) {
    // This error means the text was taken for a Telegram proxy link with something wrong in it, so
    // its reason is shown. Other errors fall through to the detection below.
    if (const auto* bad = std::get_if<bridge::WgError::ProtocolUrlParse>(&e.error().value)) {
      telegramReason = QString::fromStdString(bad->field0);
    }
  } catch (...) {
    // Anything else: not a Telegram link.
  }
  if (!self || !current(seq)) co_return;
  if (telegramReason) {
    const QString reason = *telegramReason;
    fail([reason](const texts::AppLocalizations& l) { return texts::telegramProxyLinkCant(l, reason); });
    co_return;
  }
  if (telegram) {
    telegramImport_ = std::move(telegram);
    // Without a kind canImport() is false, so a proxy link is previewed but never stored by
    // importSelected().
    kind_.reset();
    busy_ = false;
    view_ = ImportView::preview;
    userAgentField_.clear();
    emit changed();
    co_return;
  }

  ImportKind kind = ImportKind::clash;
  try {
    kind = detectImportKind(text);
  } catch (const ImportDetectionError& e) {
    const auto failure = e.kind();
    fail([failure](const texts::AppLocalizations& l) { return importDetectionText(l, failure); });
    co_return;
  }

  std::exception_ptr failure;
  try {
    switch (kind) {
      case ImportKind::subscription: {
        // Awaited inside the try, so an error thrown in showSubscription() also ends in the common
        // failure handling below.
        auto shown = showSubscription(text, fetch, seq);
        co_await shown;
        break;
      }
      case ImportKind::wireguard: {
        auto parsed = deps_.api->parseWgConf(text.toStdString());
        const bridge::WgConfInfo info = co_await parsed;
        if (!self || !current(seq)) co_return;
        kind_ = ImportKind::wireguard;
        wireGuardPreview_ = wireGuardSummaryOf(info);
        busy_ = false;
        view_ = ImportView::preview;
        userAgentField_.clear();
        std::optional<QString> endpoint;
        endpoint = wireGuardPreview_->endpointText;
        suggestName(QStringLiteral("WireGuard"), endpoint, std::nullopt);
        emit changed();
        break;
      }
      case ImportKind::protocolUrl: {
        auto parsed = deps_.api->parseProtocolUrl(text.toStdString());
        const bridge::ParsedProtocolUrl link = co_await parsed;
        if (!self || !current(seq)) co_return;
        auto validated = deps_.api->validateClashYaml(link.proxy);
        const bridge::ClashYamlValidation check = co_await validated;
        if (!self || !current(seq)) co_return;
        kind_ = ImportKind::clash;
        // The link is replaced by the proxy text made from it, because importSelected() saves
        // importText_ as the entry's content. From here on the input is handled as Clash.
        importText_ = isd::q(link.proxy);
        clashPreview_ = ClashYamlSummary{isd::qList(proxyNamesOf(check)), static_cast<int>(check.rule_count)};
        linkScheme_ = imports::linkScheme(text);
        busy_ = false;
        view_ = ImportView::preview;
        userAgentField_.clear();
        const QString label = linkScheme_ ? linkScheme_->toUpper() : QStringLiteral("Clash");
        std::optional<QString> preferred;
        if (!link.name.empty()) preferred = cleanDisplayName(isd::q(link.name));
        suggestName(label, std::nullopt, preferred);
        emit changed();
        break;
      }
      case ImportKind::clash: {
        auto validated = deps_.api->validateClashYaml(text.toStdString());
        const bridge::ClashYamlValidation check = co_await validated;
        if (!self || !current(seq)) co_return;
        auto names = proxyNamesOf(check);
        // None or one proxy passes; two or more are refused as a full profile. Outbounds DIRECT,
        // "a" and "b" count as 2, so fail() is told 2 and no preview is set.
        if (names.size() > 1) {
          const auto count = static_cast<std::int64_t>(names.size());
          fail([count](const texts::AppLocalizations& l) { return texts::fullClashProfile(l, count); });
          break;
        }
        kind_ = ImportKind::clash;
        clashPreview_ = ClashYamlSummary{isd::qList(names), static_cast<int>(check.rule_count)};
        busy_ = false;
        view_ = ImportView::preview;
        userAgentField_.clear();
        suggestName(QStringLiteral("Clash"), std::nullopt, std::nullopt);
        emit changed();
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure follows the same rule as an answer: once a newer input has come, it is neither
  // logged nor shown.
  if (failure && self && current(seq)) {
    log("input failed: " + diagnostics::errorLogText(failure).toStdString());
    fail(inputFailureText(failure));
  }
}

// Runs in up to three stages: find the address, look for it among the stored subscriptions, then
// fetch a preview if asked to. Each stage can end the work, and the tests after each co_await keep
// an older run from writing over a newer one.
bridge::Future<void> ImportScreenState::showSubscription(QString text, bool fetch, std::uint64_t seq) {
  QPointer<ImportScreenState> self(this);
  const auto install = parseInstallConfigLink(text);
  QString address;
  if (install) {
    address = install->url;
  } else if (const auto link = subscriptionLinkOf(text)) {
    address = *link;
  } else {
    address = text.trimmed();
  }
  // Set before the first co_await, so a check() made during the lookup already uses the bare
  // address instead of the link around it.
  subscriptionUrl_ = address;
  // A name from the link only fills an empty field. It is recorded as a suggestion too, so
  // handleInput() removes it when a different input follows.
  if (install && install->linkName && nameText_.trimmed().isEmpty()) {
    nameText_ = *install->linkName;
    suggestedName_ = nameText_;
  }
  if (install && install->scheme == InstallLinkScheme::clash && userAgentField_.trimmed().isEmpty()) {
    userAgentField_ = clashMetaUserAgentText_;
  }
  // Comes before the fetch on purpose: for an address that is already stored, even a check() sends
  // no request and shows the stored subscription instead.
  auto lookup = findExistingSubscription(address);
  const std::optional<Subscription> existing = co_await lookup;
  if (!self || !current(seq)) co_return;
  if (existing) {
    kind_ = ImportKind::subscription;
    busy_ = false;
    existingSubscription_ = existing;
    // Offered only when a clash install link led here and the stored user agent is not a Clash
    // Meta one already.
    offerClashFormat_ = install && install->scheme == InstallLinkScheme::clash &&
                        !isClashMetaUserAgent(existing->ua ? std::optional<QString>(isd::q(*existing->ua))
                                                           : std::nullopt);
    view_ = ImportView::preview;
    emit changed();
    co_return;
  }
  if (!fetch) {
    // Recognised here; the request waits for the user's Check.
    kind_ = ImportKind::subscription;
    busy_ = false;
    awaitingCheck_ = true;
    emit changed();
    co_return;
  }
  const auto ua = userAgentText();
  std::optional<bridge::DeviceIdentity> identity;
  // The device identity is asked for only when consent was given for exactly this address and user
  // agent; otherwise the request goes out without one.
  const bool consented = deviceConsentKey_ == deviceConsentKeyOf(address, ua);
  if (consented && deps_.subscriptions) {
    auto asked = deps_.subscriptions->identityFor(address.toStdString());
    identity = co_await asked;
    if (!self || !current(seq)) co_return;
  }
  log("fetching a preview from " + tunnels::displayHost(address.toStdString()));
  std::optional<std::string> uaText;
  if (ua) uaText = ua->toStdString();
  auto fetched = deps_.fetch(address.toStdString(), uaText, identity);
  SubscriptionFetchResult preview = co_await fetched;
  if (!self || !current(seq)) co_return;
  kind_ = ImportKind::subscription;
  busy_ = false;
  // The question is put only if consent was missing. When the provider still wants an ID after
  // consent, this is false and subscriptionPreviewMessage() supplies a message, so the user is not
  // asked in a loop.
  deviceIdRequired_ = preview.deviceNote == SubDeviceLimit::idRequired && !consented;
  message_ = subscriptionPreviewMessage(preview, deviceIdRequired_);
  view_ = ImportView::preview;
  std::optional<QString> preferred;
  if (preview.serverTitle) preferred = cleanDisplayName(isd::q(*preview.serverTitle));
  else preferred = QUrl(address).host();
  // Moved last, since the message and the preferred name above are still read from it.
  subscriptionPreview_ = std::move(preview);
  suggestName(texts::subscription(l()), std::nullopt, preferred);
  emit changed();
}

// Never replaces a name; one made of blanks counts as empty. The order is the preferred name, then
// label and endpoint, then the label alone. What is chosen is remembered in suggestedName_, which
// is how handleInput() tells it from the user's own.
void ImportScreenState::suggestName(const QString& label, const std::optional<QString>& endpoint,
                                    const std::optional<QString>& preferred) {
  if (!nameText_.trimmed().isEmpty()) return;
  if (preferred && !preferred->trimmed().isEmpty()) {
    nameText_ = *preferred;
  } else if (endpoint) {
    nameText_ = texts::wireGuardZavira(l(), label, *endpoint);
  } else {
    nameText_ = texts::zaviraAlt(l(), label);
  }
  suggestedName_ = nameText_;
}

// Compares address keys instead of raw addresses, reads the stored records one after another and
// returns the first match. Records that isPending() reports are passed over. An empty answer can
// also mean that this object is gone, so callers test their own pointer before using it.
bridge::Future<std::optional<Subscription>> ImportScreenState::findExistingSubscription(QString address) {
  if (!deps_.subscriptions) co_return std::nullopt;
  QPointer<ImportScreenState> self(this);
  SubscriptionsModel* model = deps_.subscriptions;
  const QString key = subscriptionAddressKey(address);
  auto reading = model->file().readAll();
  const std::vector<Subscription> stored = co_await reading;
  if (!self) co_return std::nullopt;
  for (const auto& record : stored) {
    if (model->isPending(record.id)) continue;
    auto urlRead = model->file().readUrl(record.id);
    const std::optional<std::string> url = co_await urlRead;
    if (!self) co_return std::nullopt;
    if (url && subscriptionAddressKey(isd::q(*url)) == key) co_return record;
  }
  co_return std::nullopt;
}

// The field is set before check(), which reads it for the request. A changed user agent also
// changes the consent key, so the device question may come up again.
bridge::Future<void> ImportScreenState::chooseUserAgent(const QString& text) {
  userAgentField_ = isClashMetaUserAgent(text) ? clashMetaUserAgentText_ : text;
  emit changed();
  return check();
}

bridge::Future<void> ImportScreenState::agreeDeviceId() {
  // Stored before check(), which clears subscriptionUrl_ and later compares this key to decide
  // whether the identity goes along.
  if (subscriptionUrl_) deviceConsentKey_ = deviceConsentKeyOf(*subscriptionUrl_, userAgentText());
  deviceIdRequired_ = false;
  return check();
}

// Records no consent, so another check() can ask again. The preview stays, but its device note
// keeps canImport() false.
void ImportScreenState::declineDeviceId() {
  deviceIdRequired_ = false;
  message_ = [](const texts::AppLocalizations& l) { return texts::withoutDeviceID(l); };
  emit changed();
}

// Switching the source keeps the outcome and the text; only the QR error is dropped, and only when
// leaving the QR source.
void ImportScreenState::selectSource(ImportSource source) {
  selectedSource_ = source;
  if (source != ImportSource::qr) qrError_.reset();
  emit changed();
}

void ImportScreenState::startOver() {
  // Answers still on their way belong to the input being thrown away and must not fill the cleared
  // screen. A quiet timer still set finds an empty field and only clears again.
  ++inputSeq_;
  view_ = ImportView::pick;
  clearOutcome();
  deviceConsentKey_.reset();
  busy_ = false;
  importText_.clear();
  fieldText_.clear();
  userAgentField_.clear();
  emit changed();
}

bridge::Future<void> ImportScreenState::takeFile(const std::filesystem::path& file) {
  const BoundedRead read = readImportFile(file);
  if (read.tooLarge) {
    ++inputSeq_;
    clearOutcome();
    importText_.clear();
    fail([](const texts::AppLocalizations&) { return importTooLargeText(); });
    return shell::settledFuture();
  }
  // A file that cannot be read leaves the screen as it was.
  if (!read.text) return shell::settledFuture();
  return handOver(*read.text, ImportSource::file);
}

bridge::Future<void> ImportScreenState::takeImage(const std::filesystem::path& file) {
  QPointer<ImportScreenState> self(this);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // An image above the limit is refused by its size, before its bytes are read. If the size cannot
  // be told, the read below decides.
  if (!ec && size > static_cast<std::uintmax_t>(common::kQrImageMaxFileBytes)) {
    qrError_ = qrImageTooLargeText();
    emit changed();
    co_return;
  }
  const std::optional<QByteArray> bytes = common::readQrImageFile(file);
  if (!bytes) {
    qrError_ = qrNotFoundText();
    emit changed();
    co_return;
  }
  qrBusy_ = true;
  qrError_.reset();
  emit changed();
  std::optional<QString> code;
  try {
    auto decoding = deps_.decodeQr(*bytes);
    code = co_await decoding;
  } catch (...) {
    // A reader that failed instead of answering none must not leave the
    // pick control disabled: told like an image without a code.
    code.reset();
  }
  if (!self) co_return;
  // Cleared before the result is looked at, so the busy mark goes away on the failure path as well
  // as on success.
  qrBusy_ = false;
  if (!code) {
    qrError_ = qrNotFoundText();
    emit changed();
    co_return;
  }
  // The decoded text goes the same way as typed text, so a subscription address from a QR code
  // also waits for check().
  auto handled = handOver(*code, ImportSource::qr);
  co_await handled;
}

// A subscription needs a preview with at least one server or skipped entry, no device note and no
// stored twin, so one with 0 servers and 2 skipped entries may be imported. Other kinds need their
// text and no message.
bool ImportScreenState::canImport() const {
  if (busy_ || importing_ || nameText_.trimmed().isEmpty() || !kind_) return false;
  if (*kind_ == ImportKind::subscription) {
    return !existingSubscription_ && subscriptionPreview_ &&
           (!subscriptionPreview_->servers.empty() || !subscriptionPreview_->skipped.empty()) &&
           subscriptionPreview_->deviceNote == SubDeviceLimit::none;
  }
  return !message_ && !importText_.trimmed().isEmpty();
}

// The steps build on each other: the record is added first, the fetched answer is applied to its
// id, the list is loaded again, and the routing hook runs last. If a later step throws, the added
// record can remain, and the lookup in importSelected() finds it on the next attempt.
bridge::Future<std::string> ImportScreenState::addSubscription(std::string name, SubscriptionFetchResult preview,
                                                               std::string url) {
  SubscriptionsModel* model = deps_.subscriptions;
  Subscription record;
  record.id = deps_.newId();
  record.displayName = std::move(name);
  if (const auto ua = userAgentText()) record.ua = ua->toStdString();
  record.sendDeviceId = deviceConsentKey_ == deviceConsentKeyOf(isd::q(url), userAgentText());
  // Stays empty when the preview has no routing profile, so the user's switch is passed on only
  // where there is something to apply.
  std::optional<bool> applyRouting;
  if (preview.routingProfile) applyRouting = applyRoutingProfile_;
  // Copied before the record is moved away below, because the later steps and the result need it.
  const std::string id = record.id;
  auto adding = model->file().add(std::move(record), url);
  co_await adding;
  auto applying = model->applyFetched(id, preview, std::nullopt, true);
  co_await applying;
  auto loading = model->load();
  co_await loading;
  auto hook = model->runRoutingHook(id, std::move(preview), applyRouting);
  co_await hook;
  co_return id;
}

bridge::Future<std::optional<ImportOutcome>> ImportScreenState::importSelected() {
  if (!canImport()) co_return std::nullopt;
  QPointer<ImportScreenState> self(this);
  // Set before the first co_await, so a second call made meanwhile fails canImport() and returns
  // nothing.
  importing_ = true;
  emit changed();
  // The sequence, name and kind are copied now, since the user can go on typing while the import
  // waits.
  const std::uint64_t seq = inputSeq_;
  const std::string name = nameText_.trimmed().toStdString();
  const ImportKind kind = *kind_;
  std::optional<ImportOutcome> outcome;
  std::exception_ptr failure;
  try {
    if (kind == ImportKind::subscription) {
      const std::string url = subscriptionUrl_.value_or(QString()).toStdString();
      const SubscriptionFetchResult preview = *subscriptionPreview_;
      // Another screen or an earlier, failed attempt may have added it since.
      auto lookup = findExistingSubscription(isd::q(url));
      const std::optional<Subscription> existing = co_await lookup;
      if (!self) co_return std::nullopt;
      if (existing) {
        existingSubscription_ = existing;
        view_ = ImportView::preview;
      } else {
        auto adding = addSubscription(name, preview, url);
        const std::string id = co_await adding;
        ImportOutcome done{id, kind, static_cast<std::int64_t>(preview.servers.size()), {}, name};
        if (deps_.subscriptions) {
          for (const auto& s : deps_.subscriptions->subscriptions())
            if (s.id == id) done.skipped = s.skipped;
        }
        outcome = std::move(done);
      }
    } else {
      const std::string id = deps_.newId();
      const std::string content = importText_.toStdString();
      tunnels::ZaviraEntry entry;
      if (kind == ImportKind::wireguard) {
        tunnels::WireGuardZaviraEntry e;
        e.id = id;
        e.displayName = name;
        e.createdAt = isd::entryNow(*deps_.clock);
        if (wireGuardPreview_ && wireGuardPreview_->endpointText) {
          e.previewEndpoint = wireGuardPreview_->endpointText->toStdString();
        }
        entry = e;
      } else {
        tunnels::ClashZaviraEntry e;
        e.id = id;
        e.displayName = name;
        e.createdAt = isd::entryNow(*deps_.clock);
        if (clashPreview_) {
          e.previewProxyNames = isd::stdList(clashPreview_->proxyNameList);
          e.previewRuleCount = clashPreview_->ruleCount;
        }
        entry = e;
      }
      auto saving = deps_.zaviras->save(std::move(entry), content);
      co_await saving;
      // Set only after the save has finished, so a failed save leaves the result empty. The count
      // is 1 because one entry was stored.
      outcome = ImportOutcome{id, kind, 1, {}, name};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The import may have finished although the screen is gone, so the caller still gets the
  // outcome; only the state updates below are skipped.
  if (!self) co_return outcome;
  importing_ = false;
  if (failure) {
    log("import failed: " + diagnostics::errorLogText(failure).toStdString());
    const QString shown = common::userErrorText(l(), failure);
    // The message belongs to the input that was imported. If another has been entered since, the
    // failure is only logged.
    if (current(seq)) message_ = [shown](const texts::AppLocalizations&) { return shown; };
  }
  emit changed();
  co_return outcome;
}

}  // namespace vexo::app::imports
