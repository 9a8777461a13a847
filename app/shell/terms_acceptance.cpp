/*
 * Tells whether the current terms were accepted and writes the record of it. Reading turns every
 * failure into "no", whereas writing passes failures to the caller, so an acceptance that was not
 * stored does not go unnoticed. Both ask the Locator for the path at the time of the call.
 */
#include "app/shell/terms_acceptance.hpp"

#include <system_error>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

std::filesystem::path termsFile(const std::filesystem::path& appSupport) { return appSupport / "terms.json"; }

bool termsTextAccepted(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonValue version = doc.object().value(QStringLiteral("version"));
  // Compared for equality, not by date: a record of a later version is turned down just like an
  // older one.
  return version.isString() && version.toString() == QLatin1String(kTermsVersion);
}

TermsAcceptance::TermsAcceptance(Locator file, WallClock clock)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

bridge::Future<bool> TermsAcceptance::termsAccepted() const {
  std::optional<QString> text;
  try {
    auto pending = common::readTextWithRecovery(file_());
    text = co_await pending;
  } catch (...) {
    // Unreadable counts as not accepted: the terms are shown again.
    text.reset();
  }
  co_return text&& termsTextAccepted(*text);
}

bridge::Future<void> TermsAcceptance::recordTermsAcceptance() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  // UTC makes the text end in "Z" whatever the local zone; 1764064800123 ms becomes
  // "2025-11-25T10:00:00.123Z".
  const QString at = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
  QJsonObject record;
  record.insert(QStringLiteral("version"), QString::fromLatin1(kTermsVersion));
  record.insert(QStringLiteral("acceptedAt"), at);
  const QString text = QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Indented));
  const std::filesystem::path target = file_();
  // The gate runs before the core made the state folder on a first start.
  std::error_code made;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), made);
  // A folder that already exists sets no error, so this fires only when it could not be made.
  if (made) throw std::system_error(made, "create the state folder");
  auto pending = common::writeTextAtomically(target, text);
  co_await pending;
}

}  // namespace vexo::app::shell
