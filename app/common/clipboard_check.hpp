#pragma once
// The import screen's look at the clipboard when it opens: whether the text
// there is something it could import, and of which kind. It keeps nothing
// of the text beyond that answer, imports nothing and logs nothing (the
// clipboard may hold anything, secrets included).
//
//   checkClipboardForImport(screen, api, detectImportKind,
//                           [=](const ClipboardFinding& f) { screen->offer(f); });
//
// Order: an empty text ends the check; else the core is asked to read it as
// a Telegram proxy link (a failure counts as no link); else the kind
// detector passed in names its kind (a text it cannot place ends the check).
// Only the first 64 KiB of the text are looked at.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "app/bridge/core_api.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::common {

inline constexpr qsizetype kClipboardCheckMaxBytes = 64 * 1024;

struct ClipboardFinding {
  std::optional<bridge::TelegramProxyLink> telegramProxy;
  std::optional<ZaviraKind> kind;
  bool found() const { return telegramProxy.has_value() || kind.has_value(); }
  bool operator==(const ClipboardFinding&) const = default;
};

// Names the kind of an import text; throws (DetectKindException) when it
// cannot.
using ImportKindDetector = std::function<ZaviraKind(const QString&)>;

// The first 64 KiB of `text` in UTF-8, cut before a character that would
// not fit whole.
QString boundedClipboardText(const QString& text);

// Examines one clipboard text (bounded first). `api` must outlive the
// answer (the process's CoreApi does).
bridge::Future<ClipboardFinding> examineClipboardText(const bridge::CoreApi& api, QString text,
                                                      ImportKindDetector detect);

// The system clipboard's plain text.
QString systemClipboardText();

// Reads the clipboard, examines it and hands a finding to `apply` only
// while `screen` is still shown; nothing found calls nothing.
void checkClipboardForImport(QObject* screen, const bridge::CoreApi& api, ImportKindDetector detect,
                             std::function<void(const ClipboardFinding&)> apply,
                             std::function<QString()> readClipboard = systemClipboardText);

}  // namespace vexo::app::common
