/*
 * Carries out the menu actions of one saved entry as coroutines, from the dialog through the model
 * call to the snack bar or navigation. zaviraItemContextOf gathers models, dialogs, messenger and
 * a navigation callback from the item's scope, and runZaviraItemAction picks the action by its
 * menu string. Share and export both get their text through contentOf, and names shown or proposed
 * come from zaviraShownName. An action keeps the item in a QPointer, because the widget can be
 * destroyed during a wait, and tests it before using the widget again.
 */
#include "app/tunnels/control/zavira_list_actions.hpp"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/save_text_as.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

namespace zavira_list_actions_detail {

constexpr const char* kTag = "[ZaviraListItem] ";
constexpr std::chrono::milliseconds kCopiedShownFor{3000};

// Judges one UTF-16 unit at a time. Characters outside the basic plane, such as emoji, arrive as
// two surrogates; both lie above 0x9F and are accepted, so a pair is never split by a replacement.
bool isExportStemChar(QChar c) {
  static const QString refused = QStringLiteral("\\/:*?\"<>|");
  if (refused.contains(c)) return false;
  const char16_t u = c.unicode();
  // C0, DEL and C1 controls: a line feed or NUL in a file name breaks the
  // save dialog or cuts the name.
  return !(u < 0x20 || (u >= 0x7F && u <= 0x9F));
}

void showSnack(const ZaviraItemContext& context, const QString& text,
               std::chrono::milliseconds duration = kActionNoticeShownFor) {
  showActionSnack(context.messenger, text, duration);
}

// Resolves to none when the question is cancelled. The text is prefilled with the shown name,
// which lets renameZavira recognise an unchanged answer.
bridge::Future<std::optional<QString>> renameDialog(QWidget* item, QString shownName) {
  const texts::AppLocalizations& l = shell::localizedTexts(item);
  return askForText(item, TextFieldDialog{.name = QStringLiteral("rename"),
                                          .title = texts::renameZavira(l),
                                          .text = shownName,
                                          .fieldLabel = texts::displayNameAlt(l),
                                          .cancelLabel = texts::cancelAlt(l),
                                          .confirmLabel = texts::saveAlt(l)});
}

bridge::Future<bool> deleteDialog(QWidget* item, QString title) {
  const texts::AppLocalizations& l = shell::localizedTexts(item);
  return askQuestion(item, QuestionDialog{.name = QStringLiteral("delete"),
                                          .title = texts::deleteZavira(l),
                                          .text = texts::deletePermanently(l, title),
                                          .cancelLabel = texts::cancelAlt(l),
                                          .confirmLabel = texts::delete_(l),
                                          .destructive = true});
}

bridge::Future<void> qrDialog(QWidget* item, QString text, QString title, QrImageMaker qrImage) {
  shell::Router* router = actionRouterOf(item);
  // Tested before the widgets are built, since a content widget created without a dialog to hold
  // it would be left with no parent.
  if (router == nullptr) co_return;
  const texts::AppLocalizations& l = shell::localizedTexts(item);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("zavira-qr-dialog"));
  auto* column = new QVBoxLayout(content);
  auto* heading = new QLabel(title);
  // A QLabel guesses the format by default, so a title containing markup would be rendered as rich
  // text.
  heading->setTextFormat(Qt::PlainText);
  heading->setWordWrap(true);
  heading->setObjectName(QStringLiteral("qr-title"));
  column->addWidget(heading);
  // Two things can be absent: the maker itself, as calling an empty std::function throws
  // std::bad_function_call, and its image for this text. In both cases the heading and the copy
  // button remain.
  if (qrImage) {
    if (const std::optional<QImage> image = qrImage(text)) {
      auto* picture = new QLabel;
      picture->setObjectName(QStringLiteral("qr-picture"));
      picture->setPixmap(QPixmap::fromImage(*image));
      column->addWidget(picture, 0, Qt::AlignHCenter);
    }
  }
  auto* copy = new QPushButton(texts::copyText(l));
  copy->setObjectName(QStringLiteral("qr-copy"));
  column->addWidget(copy, 0, Qt::AlignRight);
  QPointer<QWidget> host = item;
  // The handler owns copies of the text and the guarded pointer, so it doesn't depend on this
  // coroutine's locals. With content as the context object, the connection ends when that widget
  // is destroyed.
  QObject::connect(copy, &QPushButton::clicked, content, [text, host] {
    QGuiApplication::clipboard()->setText(text);
    // The clipboard is already filled at this point; the item is needed only to find the language
    // of the message.
    if (host.isNull()) return;
    showActionSnack(&shell::appScaffoldMessengerKey(), texts::zaviraConfigCopied(shell::localizedTexts(host)),
                    kCopiedShownFor);
  });
  auto closing = router->showDialog(content);
  co_await closing;
}

// The configuration text of the entry; none for a missing or empty one.
bridge::Future<std::optional<std::string>> contentOf(const ZaviraItemContext& context, std::string id) {
  if (context.store == nullptr) co_return std::nullopt;
  auto reading = context.store->readContent(std::move(id));
  std::optional<std::string> text = co_await reading;
  if (text && text->empty()) text.reset();
  co_return text;
}

}  // namespace zavira_list_actions_detail

using namespace zavira_list_actions_detail;

QString zaviraShownName(const ZaviraEntry& entry) {
  const auto& custom = entryCustomName(entry);
  // An empty custom name counts as unset: a custom name "" with display name "Home" gives "Home".
  return QString::fromStdString(custom && !custom->empty() ? *custom : entryDisplayName(entry));
}

QString zaviraExportExtension(ZaviraKind kind) {
  // Any kind other than clash falls into "conf", so a newly added kind gets that extension unless
  // it is handled here.
  return kind == ZaviraKind::clash ? QStringLiteral("yaml") : QStringLiteral("conf");
}

QString zaviraExportFileName(const QString& shownName, ZaviraKind kind) {
  QString stem;
  stem.reserve(shownName.size());
  // Replacing comes before trimming, so a leading tab turns into "_" and stays, while leading
  // spaces are dropped. For example " a/b: c " becomes "a_b_ c", and with the "conf" extension
  // "a_b_ c.conf".
  for (const QChar c : shownName) stem.append(isExportStemChar(c) ? c : QLatin1Char('_'));
  stem = stem.trimmed();
  // Checked after trimming, so " .. " is caught too and yields "tunnel" as the stem.
  const bool dotsOnly = !stem.isEmpty() && std::all_of(stem.begin(), stem.end(), [](QChar c) { return c == '.'; });
  if (stem.isEmpty() || dotsOnly) stem = QStringLiteral("tunnel");
  return stem + QLatin1Char('.') + zaviraExportExtension(kind);
}

ZaviraItemDialogs routerZaviraItemDialogs(QrImageMaker qrImage) {
  ZaviraItemDialogs dialogs;
  dialogs.rename = renameDialog;
  dialogs.confirmDelete = deleteDialog;
  // The maker is captured by value and copied again into each qrDialog call, so an open dialog
  // doesn't rely on this dialogs object staying alive.
  dialogs.showQr = [qrImage](QWidget* item, QString text, QString title) {
    return qrDialog(item, std::move(text), std::move(title), qrImage);
  };
  dialogs.saveTextAs = &saveTextAs;
  return dialogs;
}

ZaviraItemContext zaviraItemContextOf(QWidget* item) {
  ZaviraItemContext context;
  context.list = shell::findModel<ZaviraListModel>(item);
  context.controller = shell::findModel<ActiveZaviraController>(item);
  context.store = shell::findModel<ZaviraStore>(item);
  // A scope that provides only the controller can still share and export, as the texts are then
  // read from the controller's store.
  if (context.store == nullptr && context.controller != nullptr) context.store = &context.controller->store();
  context.appState = shell::findModel<shell::AppStateModel>(item);
  context.autoEntries = shell::findModel<AutoEntries>(item);
  const ZaviraItemDialogs* provided = shell::findModel<ZaviraItemDialogs>(item);
  // The provided dialogs are copied, so the context keeps working callbacks of its own.
  context.dialogs = provided != nullptr ? *provided : routerZaviraItemDialogs();
  context.messenger = &shell::appScaffoldMessengerKey();
  QPointer<QWidget> host = item;
  // The router is looked up when navigation happens, not now, and a vanished item or absent router
  // makes the call do nothing.
  context.go = [host](const QString& location) {
    if (host.isNull()) return;
    if (shell::Router* router = actionRouterOf(host)) router->go(location);
  };
  // Without a controller the context keeps the default log sink from its initializer.
  if (context.controller != nullptr) context.log = context.controller->log();
  return context;
}

// Entry and context are taken by value here and in the other actions: the coroutine frame then
// holds them across waits, whereas references could dangle once the caller returns.
bridge::Future<void> renameZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context) {
  QPointer<QWidget> host = item;
  if (!context.dialogs.rename || context.list == nullptr) co_return;
  const QString shown = zaviraShownName(entry);
  auto asking = context.dialogs.rename(item, shown);
  const std::optional<QString> answer = co_await asking;
  // An answer equal to the shown name is dropped as well. An entry with no custom name, shown as
  // "Home" and confirmed as "Home", therefore doesn't get its display name stored as a custom one.
  if (!answer || answer->trimmed().isEmpty() || *answer == shown || host.isNull()) co_return;
  auto renaming = context.list->rename(entryId(entry), answer->toStdString());
  co_await renaming;
}

bridge::Future<void> duplicateZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context) {
  QPointer<QWidget> host = item;
  if (context.list == nullptr) co_return;
  auto duplicating = context.list->duplicate(entryId(entry));
  const std::optional<ZaviraEntry> copy = co_await duplicating;
  // The copy has already been attempted by now; a vanished item only suppresses the message.
  if (host.isNull()) co_return;
  const texts::AppLocalizations& l = shell::localizedTexts(host);
  showSnack(context, copy ? texts::duplicatedAs(l, zaviraShownName(*copy)) : texts::couldntReadZaviraContent(l));
}

bridge::Future<void> shareZaviraQr(QWidget* item, ZaviraEntry entry, ZaviraItemContext context) {
  QPointer<QWidget> host = item;
  auto reading = contentOf(context, entryId(entry));
  const std::optional<std::string> text = co_await reading;
  if (host.isNull()) co_return;
  if (!text) {
    showSnack(context, texts::couldntReadZaviraContent(shell::localizedTexts(host)));
    co_return;
  }
  if (!context.dialogs.showQr) co_return;
  auto showing = context.dialogs.showQr(host, QString::fromStdString(*text), zaviraShownName(entry));
  co_await showing;
}

bridge::Future<void> exportZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context) {
  QPointer<QWidget> host = item;
  // The text is read before a path is asked for, so an unreadable entry reports that at once and
  // never opens the save dialog.
  auto reading = contentOf(context, entryId(entry));
  const std::optional<std::string> text = co_await reading;
  if (host.isNull()) co_return;
  const texts::AppLocalizations& l = shell::localizedTexts(host);
  if (!text) {
    showSnack(context, texts::couldntReadZaviraContent(l));
    co_return;
  }
  if (!context.dialogs.saveTextAs) co_return;
  const ZaviraKind kind = kindOf(entry);
  std::exception_ptr failure;
  std::optional<QString> path;
  // Starting the save and waiting for it are both inside the try, so a throw from either is
  // reported as a failed export. The exception is kept until after the handler so that one item
  // check covers failure and success alike.
  try {
    auto saving = context.dialogs.saveTextAs(
        host, QStringList{zaviraExportExtension(kind)}, texts::exportZaviraConfig(l),
        zaviraExportFileName(zaviraShownName(entry), kind), QString::fromStdString(*text));
    path = co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (host.isNull()) co_return;
  // Looked up again instead of reusing the reference from before the wait.
  const texts::AppLocalizations& shownIn = shell::localizedTexts(host);
  if (failure) {
    // The failure's text with web addresses masked: a path never carries a
    // token, an error text might.
    showSnack(context, texts::exportFailed(shownIn, common::userErrorText(shownIn, failure)));
    co_return;
  }
  // No path and no failure means the user cancelled, which needs no message.
  if (!path) co_return;
  showSnack(context, texts::exported(shownIn, *path));
}

bridge::Future<void> deleteZavira(QWidget* item, ZaviraEntry entry, ZaviraItemContext context) {
  QPointer<QWidget> host = item;
  if (!context.dialogs.confirmDelete || context.list == nullptr) co_return;
  auto asking = context.dialogs.confirmDelete(item, zaviraShownName(entry));
  const bool confirmed = co_await asking;
  if (!confirmed || host.isNull()) co_return;
  // Read before the disconnect and the removal, so the later sync receives the setting as it stood
  // when the deletion was confirmed.
  const bool autoChoice = context.appState != nullptr && context.appState->autoSelectOn();
  const std::string id = entryId(entry);
  // An active entry is disconnected before it is removed. If the disconnect throws, the exception
  // leaves this action and the entry stays in the list. With no active id the comparison is false
  // and the step is skipped.
  if (context.controller != nullptr && context.controller->activeZaviraId() == id) {
    auto stopping = context.controller->disconnect();
    co_await stopping;
  }
  auto removing = context.list->remove(id);
  co_await removing;
  const auto& subscription = entrySubscriptionId(entry);
  // Only an ordinary entry that belongs to a subscription triggers the sync. The active id is
  // asked for afresh below, because the disconnect above may have changed it.
  if (context.autoEntries != nullptr && subscription && !isAutoEntry(entry)) {
    const std::optional<std::string> active = context.controller != nullptr ? context.controller->activeZaviraId()
                                                                            : std::nullopt;
    std::exception_ptr failure;
    try {
      auto syncing = context.autoEntries->syncSubscription(*subscription, active, autoChoice);
      co_await syncing;
    } catch (...) {
      failure = std::current_exception();
    }
    // The entry is already removed, so a failed sync is only logged and the navigation still takes
    // place.
    if (failure && context.log) {
      context.log(std::string(kTag) +
                  "«Авто» sync after a delete failed: " + diagnostics::errorLogText(failure).toStdString());
    }
  }
  // After the confirmation this is the next test of the item: removal and sync run to their end
  // even if the widget disappears meanwhile, and only the navigation is dropped.
  if (host.isNull() || !context.go) co_return;
  context.go(QStringLiteral("/"));
}

// Not a coroutine itself: it hands back the chosen action's future, so that action's exceptions
// reach whoever awaits it. The strings must match kZaviraMenuValues exactly, including case. An
// unknown value gets an already settled future, so awaiting it doesn't hang.
bridge::Future<void> runZaviraItemAction(QWidget* item, ZaviraEntry entry, QString value, ZaviraItemContext context) {
  if (value == QLatin1String("rename")) return renameZavira(item, std::move(entry), std::move(context));
  if (value == QLatin1String("duplicate")) return duplicateZavira(item, std::move(entry), std::move(context));
  if (value == QLatin1String("share_qr")) return shareZaviraQr(item, std::move(entry), std::move(context));
  if (value == QLatin1String("export")) return exportZavira(item, std::move(entry), std::move(context));
  if (value == QLatin1String("delete")) return deleteZavira(item, std::move(entry), std::move(context));
  return shell::settledFuture();
}

}  // namespace vexo::app::tunnels
