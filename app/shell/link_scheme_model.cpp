/*
 * Keeps one boolean choice in memory, mirrors it to a small JSON file and hands it to an injected
 * callback. load() takes the stored value, signals, then applies; setClaimClashLinks() signals,
 * saves, then applies. Errors from reading, writing and applying are caught where they arise, so a
 * failed step does not stop the ones after it.
 */
#include "app/shell/link_scheme_model.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

std::filesystem::path linkSchemeFile(const std::filesystem::path& appSupport) {
  return appSupport / kLinkSchemeFileName;
}

LinkSchemeModel::LinkSchemeModel(std::filesystem::path schemeFile, ApplyClaim applyClaim, LogSink log)
    : file_(std::move(schemeFile)), applyClaim_(std::move(applyClaim)), log_(std::move(log)) {}

bridge::Future<void> LinkSchemeModel::load() {
  std::optional<QString> text;
  try {
    auto pending = common::readTextWithRecovery(file_);
    text = co_await pending;
  } catch (...) {
    // Unreadable: the default holds.
    text.reset();
  }
  if (text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (doc.isObject()) {
      const QJsonValue value = doc.object().value(QStringLiteral("claimClashLinks"));
      // A value of another type, such as the string "no" or null, is skipped, so claim_ keeps what
      // it had: true on a model nobody has changed.
      if (value.isBool()) claim_ = value.toBool();
    }
  }
  emit changed();
  auto applied = apply();
  co_await applied;
}

bridge::Future<void> LinkSchemeModel::apply() {
  // Copied before the await because claim_ may change while the callback is pending; the log line
  // then still names the request that failed, "release" for false.
  const bool flag = claim_;
  std::exception_ptr failure;
  try {
    if (applyClaim_) {
      auto pending = applyClaim_(flag);
      co_await pending;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log_)
    log_(std::string("clash:// link handler ") + (flag ? "claim" : "release") + " failed: " + errorText(failure));
}

bridge::Future<void> LinkSchemeModel::save(bool flag) {
  const std::filesystem::path file = file_;
  LogSink log = log_;
  // Chained: a later choice is written after this one, never under it.
  return runSerialized(saves_, [file, flag, log]() -> bridge::Future<void> {
    std::exception_ptr failure;
    try {
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      if (ec) throw std::runtime_error("cannot create the folder: " + ec.message());
      QJsonObject object;
      object.insert(QStringLiteral("claimClashLinks"), flag);
      auto pending = common::writeTextAtomically(
          file, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
      co_await pending;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && log) log(std::string(kLinkSchemeFileName) + " write failed: " + errorText(failure));
  });
}

bridge::Future<void> LinkSchemeModel::setClaimClashLinks(bool flag) {
  // Compared with the value in memory, not with the file: setting true on a fresh model returns
  // here and writes nothing.
  if (flag == claim_) co_return;
  claim_ = flag;
  emit changed();
  auto saved = save(flag);
  co_await saved;
  // apply() reads claim_ anew, so if the choice changed again during the save, the newer one is
  // applied.
  auto applied = apply();
  co_await applied;
}

}  // namespace vexo::app::shell
