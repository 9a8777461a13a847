// "corporate.json": the corporate connections' settings, one item per
// connection. The passwords never go into it (secure store only).

#include <QDateTime>
#include <QTimeZone>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <stdexcept>

#include "app/common/secret_store.hpp"
#include "app/common/state_files.hpp"
#include "app/corporate/corporate_controller.hpp"

namespace vexo::app::corporate {

namespace corporate_file_detail {

class CorporateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void badValue(const char* key) {
  throw CorporateFileError(std::string("corporate.json: \"") + key + "\" has the wrong type");
}

// Missing or null keys take their default; a present value of another type
// fails the read rather than being defaulted.
QString text(const QJsonObject& o, const char* key, const QString& fallback = {}) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return fallback;
  if (!v.isString()) badValue(key);
  return v.toString();
}
std::optional<std::string> optionalText(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return std::nullopt;
  if (!v.isString()) badValue(key);
  return v.toString().toStdString();
}
bool flag(const QJsonObject& o, const char* key, bool fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return fallback;
  if (!v.isBool()) badValue(key);
  return v.toBool();
}
std::vector<std::string> texts(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isArray()) badValue(key);
  std::vector<std::string> out;
  for (const QJsonValue& item : v.toArray()) {
    if (!item.isString()) badValue(key);
    out.push_back(item.toString().toStdString());
  }
  return out;
}

bridge::CorpProfile profileOf(const QJsonObject& o) {
  const QJsonValue id = o.value(QLatin1String("id"));
  if (!id.isString()) throw CorporateFileError("corporate.json: an item without \"id\"");
  bridge::CorpProfile p;
  p.id = id.toString().toStdString();
  p.name = text(o, "name").toStdString();
  p.server_url = text(o, "serverUrl").toStdString();
  p.username = text(o, "username").toStdString();
  p.group = optionalText(o, "group");
  p.user_nets = texts(o, "userNets");
  p.user_domains = texts(o, "userDomains");
  p.allow_local_lan = flag(o, "allowLocalLan", true);
  p.all_traffic = text(o, "allTraffic") == QLatin1String("everything") ? bridge::CorpAllTraffic::everything
                                                                        : bridge::CorpAllTraffic::privateAndCompanyDomain;
  p.via_main_vpn = flag(o, "viaMainVpn", false);
  p.tls_only = text(o, "channel") == QLatin1String("tlsOnly");
  const QJsonValue timeout = o.value(QLatin1String("reconnectTimeoutSecs"));
  if (!timeout.isUndefined() && !timeout.isNull()) {
    if (!timeout.isDouble()) badValue("reconnectTimeoutSecs");
    p.reconnect_timeout_secs = static_cast<std::int32_t>(timeout.toDouble());
  }
  p.server_pin = optionalText(o, "serverPin");
  p.ca_pem = optionalText(o, "caPem");
  p.user_agent = optionalText(o, "userAgent");
  p.claim_gateway_domain = flag(o, "claimGatewayDomain", true);
  return p;
}

QJsonValue orNull(const std::optional<std::string>& v) {
  return v ? QJsonValue(QString::fromStdString(*v)) : QJsonValue(QJsonValue::Null);
}
QJsonArray arrayOf(const std::vector<std::string>& v) {
  QJsonArray out;
  for (const auto& s : v) out.append(QString::fromStdString(s));
  return out;
}

// The profile's values over `base` (an existing item keeps what a profile
// does not carry).
QJsonObject itemOf(const bridge::CorpProfile& p, QJsonObject base) {
  base.insert(QStringLiteral("id"), QString::fromStdString(p.id));
  base.insert(QStringLiteral("name"), QString::fromStdString(p.name));
  base.insert(QStringLiteral("serverUrl"), QString::fromStdString(p.server_url));
  base.insert(QStringLiteral("username"), QString::fromStdString(p.username));
  base.insert(QStringLiteral("group"), orNull(p.group));
  if (!base.contains(QStringLiteral("rememberPassword"))) base.insert(QStringLiteral("rememberPassword"), false);
  base.insert(QStringLiteral("userNets"), arrayOf(p.user_nets));
  base.insert(QStringLiteral("userDomains"), arrayOf(p.user_domains));
  base.insert(QStringLiteral("allowLocalLan"), p.allow_local_lan);
  base.insert(QStringLiteral("allTraffic"), p.all_traffic == bridge::CorpAllTraffic::everything
                                                ? QStringLiteral("everything")
                                                : QStringLiteral("privateAndCompanyDomain"));
  base.insert(QStringLiteral("viaMainVpn"), p.via_main_vpn);
  base.insert(QStringLiteral("channel"), p.tls_only ? QStringLiteral("tlsOnly") : QStringLiteral("auto"));
  if (!base.contains(QStringLiteral("autoConnect"))) base.insert(QStringLiteral("autoConnect"), false);
  base.insert(QStringLiteral("reconnectTimeoutSecs"), p.reconnect_timeout_secs);
  base.insert(QStringLiteral("serverPin"), orNull(p.server_pin));
  base.insert(QStringLiteral("caPem"), orNull(p.ca_pem));
  base.insert(QStringLiteral("userAgent"), orNull(p.user_agent));
  base.insert(QStringLiteral("claimGatewayDomain"), p.claim_gateway_domain);
  return base;
}

QString idOf(const QJsonObject& item) { return item.value(QLatin1String("id")).toString(); }

// The items of one connection (a named type: coroutine frames keep it).
struct IdIs {
  QString id;
  bool operator()(const QJsonObject& item) const { return idOf(item) == id; }
};

QDateTime createdAtOf(const QJsonObject& item) {
  const QDateTime t = QDateTime::fromString(item.value(QLatin1String("createdAt")).toString(), Qt::ISODateWithMs);
  return t.isValid() ? t.toUTC() : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

}  // namespace corporate_file_detail

std::string corpPasswordKey(std::string_view id) { return common::kCorpPasswordKeyPrefix + std::string(id); }

CorporateConnectionsFile::CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& CorporateConnectionsFile::file() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

bridge::Future<std::vector<QJsonObject>> CorporateConnectionsFile::readItems() {
  using namespace corporate_file_detail;
  const auto text = co_await common::readTextWithRecovery(file());
  std::vector<QJsonObject> items;
  if (!text || text->trimmed().isEmpty()) co_return items;
  QJsonParseError parse{};
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &parse);
  if (parse.error != QJsonParseError::NoError)
    throw CorporateFileError("corporate.json: " + parse.errorString().toStdString());
  if (!doc.isObject()) throw CorporateFileError("corporate.json: not an object");
  const QJsonValue list = doc.object().value(QLatin1String("items"));
  if (list.isUndefined()) co_return items;
  if (!list.isArray()) throw CorporateFileError("corporate.json: \"items\" is not a list");
  for (const QJsonValue& item : list.toArray()) {
    if (!item.isObject()) throw CorporateFileError("corporate.json: an item is not an object");
    profileOf(item.toObject());  // checks every key's type
    items.push_back(item.toObject());
  }
  co_return items;
}

bridge::Future<void> CorporateConnectionsFile::writeItems(std::vector<QJsonObject> items) {
  QJsonArray list;
  for (const auto& item : items) list.append(item);
  const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("items"), list}};
  const QString text = QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
  if (writeText) {
    co_await writeText(file(), text);
  } else {
    co_await common::writeTextAtomically(file(), text);
  }
}

bridge::Future<std::vector<bridge::CorpProfile>> CorporateConnectionsFile::read() {
  const auto items = co_await readItems();
  std::vector<bridge::CorpProfile> out;
  for (const auto& item : items) out.push_back(corporate_file_detail::profileOf(item));
  co_return out;
}

bridge::Future<std::vector<bridge::CorpProfile>> CorporateConnectionsFile::readSorted() {
  using namespace corporate_file_detail;
  auto items = co_await readItems();
  std::stable_sort(items.begin(), items.end(),
                   [](const QJsonObject& a, const QJsonObject& b) { return createdAtOf(a) < createdAtOf(b); });
  std::vector<bridge::CorpProfile> out;
  for (const auto& item : items) out.push_back(profileOf(item));
  co_return out;
}

bridge::Future<void> CorporateConnectionsFile::write(std::vector<bridge::CorpProfile> profiles) {
  using namespace corporate_file_detail;
  std::vector<QJsonObject> old;
  try {
    old = co_await readItems();
  } catch (...) {
    // A damaged file is replaced whole: nothing of it can be kept.
    old.clear();
  }
  std::vector<QJsonObject> items;
  for (const auto& p : profiles) {
    const auto it = std::find_if(old.begin(), old.end(), IdIs{QString::fromStdString(p.id)});
    items.push_back(itemOf(p, it == old.end() ? QJsonObject{} : *it));
  }
  co_await writeItems(std::move(items));
}

bridge::Future<void> CorporateConnectionsFile::upsert(bridge::CorpProfile profile) {
  using namespace corporate_file_detail;
  auto items = co_await readItems();
  const QString id = QString::fromStdString(profile.id);
  QJsonObject base;
  if (const auto it = std::find_if(items.begin(), items.end(), IdIs{id}); it != items.end()) {
    base = *it;
  } else {
    base.insert(QStringLiteral("createdAt"),
                QDateTime::fromMSecsSinceEpoch(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count(),
                    Qt::UTC)
                    .toString(Qt::ISODateWithMs));
  }
  std::erase_if(items, IdIs{id});
  items.push_back(itemOf(profile, base));
  co_await writeItems(std::move(items));
}

bridge::Future<void> CorporateConnectionsFile::remove(std::string id) {
  auto items = co_await readItems();
  const QString key = QString::fromStdString(id);
  std::erase_if(items, corporate_file_detail::IdIs{key});
  co_await writeItems(std::move(items));
  // The password goes last: had the write failed, the connection would
  // still be in the file and still able to sign in.
  common::SecretStore(secrets_).remove(corpPasswordKey(id));
}

std::optional<std::string> CorporateConnectionsFile::readSavedPassword(const std::string& id) {
  return common::SecretStore(secrets_).read(corpPasswordKey(id));
}

}  // namespace vexo::app::corporate
