// "corporate.json": the corporate connections' records, one item per
// connection. The passwords never go into it (secure store only).

#include "app/corporate/corporate_connections_file.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <stdexcept>

#include "app/common/secret_store.hpp"
#include "app/common/state_files.hpp"

namespace vexo::app::corporate {

namespace corporate_file_detail {

// The items of one connection (a named type: coroutine frames keep it).
struct IdIs {
  std::string id;
  bool operator()(const CorporateConnection& item) const { return item.id == id; }
};

}  // namespace corporate_file_detail

std::vector<CorporateConnection> parseCorporateConnections(const QString& text) {
  std::vector<CorporateConnection> items;
  if (text.trimmed().isEmpty()) return items;
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
  if (parse.error != QJsonParseError::NoError)
    throw std::runtime_error("corporate.json: " + parse.errorString().toStdString());
  if (!doc.isObject()) throw std::runtime_error("corporate.json: not an object");
  const QJsonValue list = doc.object().value(QLatin1String("items"));
  if (list.isUndefined()) return items;
  if (!list.isArray()) throw std::runtime_error("corporate.json: \"items\" is not a list");
  for (const QJsonValue& item : list.toArray()) items.push_back(CorporateConnection::fromJson(item));
  return items;
}

CorporateConnectionsFile::CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& CorporateConnectionsFile::file() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

bridge::Future<std::vector<CorporateConnection>> CorporateConnectionsFile::readAll() {
  const auto text = co_await common::readTextWithRecovery(file());
  if (!text) co_return std::vector<CorporateConnection>{};
  co_return parseCorporateConnections(*text);
}

bridge::Future<std::vector<CorporateConnection>> CorporateConnectionsFile::readSorted() {
  auto items = co_await readAll();
  std::stable_sort(items.begin(), items.end(),
                   [](const CorporateConnection& a, const CorporateConnection& b) { return a.createdAt < b.createdAt; });
  co_return items;
}

bridge::Future<void> CorporateConnectionsFile::writeAll(std::vector<CorporateConnection> items) {
  QJsonArray list;
  for (const auto& item : items) list.append(item.toJson());
  const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("items"), list}};
  const QString text = QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
  if (writeText) {
    co_await writeText(file(), text);
  } else {
    co_await common::writeTextAtomically(file(), text);
  }
}

bridge::Future<void> CorporateConnectionsFile::upsert(CorporateConnection record) {
  auto items = co_await readAll();
  std::erase_if(items, corporate_file_detail::IdIs{record.id});
  items.push_back(std::move(record));
  co_await writeAll(std::move(items));
}

bridge::Future<void> CorporateConnectionsFile::remove(std::string id) {
  auto items = co_await readAll();
  std::erase_if(items, corporate_file_detail::IdIs{id});
  co_await writeAll(std::move(items));
  // The password goes last: had the write failed, the connection would
  // still be in the file and still able to sign in.
  common::SecretStore(secrets_).remove(corporatePasswordKey(id));
}

std::optional<std::string> CorporateConnectionsFile::readSavedPassword(const std::string& id) {
  return common::SecretStore(secrets_).read(corporatePasswordKey(id));
}

void CorporateConnectionsFile::setSavedPassword(const std::string& id, std::optional<std::string> password) {
  const common::SecretStore store(secrets_);
  if (password && !password->empty()) {
    store.write(corporatePasswordKey(id), *password);
  } else {
    store.remove(corporatePasswordKey(id));
  }
}

}  // namespace vexo::app::corporate
