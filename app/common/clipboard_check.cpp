#include "app/common/clipboard_check.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <utility>

namespace vexo::app::common {

QString boundedClipboardText(const QString& text) {
  QByteArray bytes = text.toUtf8();
  if (bytes.size() <= kClipboardCheckMaxBytes) return text;
  qsizetype cut = kClipboardCheckMaxBytes;
  // Back off continuation bytes so the last character stays whole.
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  bytes.truncate(cut);
  return QString::fromUtf8(bytes);
}

bridge::Future<ClipboardFinding> examineClipboardText(const bridge::CoreApi& api, QString text,
                                                      ImportKindDetector detect) {
  const QString bounded = boundedClipboardText(text);
  text.clear();
  if (bounded.isEmpty()) co_return ClipboardFinding{};

  std::optional<bridge::Future<std::optional<bridge::TelegramProxyLink>>> pending;
  try {
    pending.emplace(api.parseTelegramProxyLink(bounded.toStdString()));
  } catch (...) {
    // No bridge yet: as if the core had found no link.
  }
  std::optional<bridge::TelegramProxyLink> proxy;
  if (pending) {
    try {
      proxy = co_await *pending;
    } catch (...) {
      proxy.reset();  // a refusal of the core is no link either
    }
  }
  if (proxy) co_return ClipboardFinding{.telegramProxy = std::move(proxy), .kind = std::nullopt};

  std::optional<ZaviraKind> kind;
  if (detect) {
    try {
      kind = detect(bounded);
    } catch (...) {
      kind.reset();  // a text the detector cannot place ends the check
    }
  }
  co_return ClipboardFinding{.telegramProxy = std::nullopt, .kind = kind};
}

QString systemClipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text(QClipboard::Clipboard) : QString();
}

void checkClipboardForImport(QObject* screen, const bridge::CoreApi& api, ImportKindDetector detect,
                             std::function<void(const ClipboardFinding&)> apply,
                             std::function<QString()> readClipboard) {
  if (!screen || !apply || !readClipboard) return;
  const QString text = boundedClipboardText(readClipboard());
  if (text.isEmpty()) return;
  QPointer<QObject> shown(screen);
  examineClipboardText(api, text, std::move(detect)).then([shown, apply = std::move(apply)](const auto& answer) {
    if (!shown || answer.failed()) return;
    const ClipboardFinding& finding = answer.get();
    if (finding.found()) apply(finding);
  });
}

}  // namespace vexo::app::common
