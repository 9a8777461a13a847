/*
 * Fetches a subscription through the core API and converts the answer into the app's own types.
 * fetchSubscriptionWithIdentity() joins the steps: it derives a device id if the subscription
 * sends one, picks one of two API calls, and both end in classifyFetchedSubscription(). The id is
 * computed from a random secret in secure storage and the address's origin, so it is stable for
 * one origin and differs between origins. Callers that need the secret while it is being read
 * share one running read through a process-wide slot.
 */
#include "app/import/subscription_fetch.hpp"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>

#include <array>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/tunnels/store/refresh_plan.hpp"

namespace vexo::app::imports {

namespace subscription_fetch_detail {

// The read-or-make of the device secret running now, process-wide: the
// secure store's calls wait in a local event loop, so a second fetch can
// start while the first is still reading; it awaits this one instead of
// making a second secret.
std::optional<bridge::Future<QByteArray>>& runningSecretSlot() {
  static std::optional<bridge::Future<QByteArray>> slot;
  return slot;
}

// Gives none for an absent value, damaged Base64 or a wrong length. Decoding must abort on errors,
// because Qt by default skips invalid characters and would turn a damaged text into other bytes.
std::optional<QByteArray> validSecret(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(*stored),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != kDeviceSecretBytes) return std::nullopt;
  return decoded.decoded;
}

// A missing secret and an unusable one are treated alike: a new one is written over it, and all
// device ids derived from it change.
QByteArray readOrMakeSecret(const common::SecretStore& secrets) {
  const std::string key(kDeviceSecretKey);
  // A failed read passes to the caller: the stored secret is kept.
  if (auto secret = validSecret(secrets.read(key))) return *secret;
  // kDeviceSecretBytes has to be a multiple of 4: the division drops a remainder, and the copy
  // below would then read past the array.
  std::array<quint32, kDeviceSecretBytes / 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
  QByteArray secret(reinterpret_cast<const char*>(words.data()), kDeviceSecretBytes);
  // Written before it is returned, so an exception from the store reaches the caller instead of a
  // secret that would be different next time.
  secrets.write(key, secret.toBase64().toStdString());
  return secret;
}

std::optional<std::string> nonEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Values above the signed maximum stay at that maximum; a plain cast would turn the largest
// unsigned value into -1.
std::int64_t clampedCount(std::uint64_t v) {
  return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                     : static_cast<std::int64_t>(v);
}

}  // namespace subscription_fetch_detail

namespace sfe = subscription_fetch_detail;

SubscriptionFetchResult classifyFetchedSubscription(const bridge::FetchedSubscription& f) {
  SubscriptionFetchResult r;
  r.bodyKind = common::fromBridge(f.body_kind);
  r.servers.reserve(f.entries.size());
  for (const auto& s : f.entries) r.servers.push_back({s.link, s.name, s.config, sfe::nonEmpty(s.identity)});
  // Without usage data there is no quota at all. The expiry starts as none and is filled
  // separately, so a missing date is not mistaken for the epoch, 0.
  if (f.usage) {
    r.quota = SubscriptionQuota{sfe::clampedCount(f.usage->upload), sfe::clampedCount(f.usage->download),
                                sfe::clampedCount(f.usage->total), std::nullopt};
    if (f.usage->expire) r.quota->expireEpochSec = sfe::clampedCount(*f.usage->expire);
  }
  r.serverTitle = f.title;
  // A 0 is passed on as it stands; autoRefreshDefaultHours() takes values below 1 as no
  // suggestion.
  if (f.update_interval) r.serverUpdateIntervalHours = static_cast<std::int64_t>(*f.update_interval);
  r.webPageUrl = f.web_page_url;
  for (const auto& s : f.skipped) r.skipped.push_back({s.name, s.code, s.detail});
  for (const auto& t : f.telegram_proxies) {
    r.telegramProxies.push_back({TelegramProxy{common::fromBridge(t.kind), t.server, t.port, t.name}, t.link});
  }
  r.deviceNote = common::fromBridge(f.device_limit);
  r.deviceLimitAnnounce = f.device_limit_text;
  if (f.routing) {
    const auto& p = *f.routing;
    r.routingProfile = RoutingProfileOffer{p.name,
                                           p.yaml,
                                           p.last_updated ? std::optional(sfe::clampedCount(*p.last_updated))
                                                          : std::nullopt,
                                           p.fingerprint,
                                           p.geosite_url,
                                           p.geoip_dat_url,
                                           static_cast<std::int64_t>(p.dropped_fields)};
  }
  r.providerMessage = f.notice;
  for (const auto& g : f.server_groups) {
    ServerGroup group{g.id, g.name, {}};
    // Members are compared by item key, not by link text: links with the keys A, B, A leave A, B
    // in that order. The set is made anew for each group, so one server may belong to several.
    std::set<std::string> seen;
    for (const auto& link : g.members) {
      std::string key = tunnels::itemKeyForLink(std::string_view(link));
      // insert() takes a copy, which leaves `key` intact to be moved into the list.
      if (seen.insert(key).second) group.memberItemKeys.push_back(std::move(key));
    }
    r.groups.push_back(std::move(group));
  }
  r.bodyProblem = common::fromBridge(f.body_note);
  return r;
}

// Reduces an address to scheme, host and port. Path, query and user info are left out, so a
// changed token in the path keeps the same origin.
std::string deviceIdentityOrigin(std::string_view url) {
  // Spaces around a pasted address are cut off first, since strict parsing would not accept them.
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).trimmed(), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
    throw std::invalid_argument("the subscription address cannot be parsed");
  }
  const QString scheme = parsed.scheme().toLower();
  int port = parsed.port(-1);
  // The port is always written out, so an https address without one and the same address with 443
  // agree. Other schemes without a port get 0.
  if (port < 0) port = scheme == QLatin1String("http") ? 80 : scheme == QLatin1String("https") ? 443 : 0;
  return (scheme + QStringLiteral("://") + parsed.host().toLower() + QLatin1Char(':') + QString::number(port))
      .toStdString();
}

// HMAC-SHA256 with the secret as key and the origin as message. The first 16 of the 32 digest
// bytes are kept, which gives 32 hex characters. Changing the hash, the cut or the origin's format
// would change the id of every device.
std::string deviceIdFor(const QByteArray& secret, std::string_view url) {
  const QByteArray origin = QByteArray::fromStdString(deviceIdentityOrigin(url));
  const QByteArray digest = QMessageAuthenticationCode::hash(origin, secret, QCryptographicHash::Sha256);
  return digest.left(16).toHex().toStdString();
}

SubscriptionIdentity::SubscriptionIdentity(std::shared_ptr<uikit::SecureStorage> secrets)
    : secrets_(std::move(secrets)) {}

// The slot is used without a lock, so calls must come from one thread. It holds a future only
// while a read runs; a finished secret is not cached, and the next call reads the store again.
bridge::Future<QByteArray> SubscriptionIdentity::deviceSecret() {
  auto& running = sfe::runningSecretSlot();
  if (running) return *running;
  bridge::Promise<QByteArray> done;
  // Filled before the read starts, because a second call can arrive from the event loop inside
  // that read and has to find it.
  running = done.future();
  try {
    QByteArray secret = sfe::readOrMakeSecret(secrets_);
    // Emptied before the promise is settled, so code resumed by the result starts a fresh read if
    // it asks again.
    running.reset();
    done.set_value(std::move(secret));
  } catch (...) {
    // Those already waiting get the error through the future, while a later call finds the slot
    // empty and tries anew.
    running.reset();
    done.set_error(std::current_exception());
  }
  return done.future();
}

// The address is taken by value because it is needed again after the await.
bridge::Future<bridge::DeviceIdentity> SubscriptionIdentity::deviceIdentityFor(std::string url) {
  // An address that cannot be parsed fails before the secret is touched.
  deviceIdentityOrigin(url);
  auto pending = deviceSecret();
  const QByteArray secret = co_await pending;
  bridge::DeviceIdentity identity;
  identity.device_id = deviceIdFor(secret, url);
  co_return identity;
}

bridge::Future<SubscriptionFetchResult> fetchAndClassify(const bridge::CoreApi& api, std::string url,
                                                         std::optional<std::string> userAgent,
                                                         std::optional<bridge::DeviceIdentity> identity) {
  auto pending = api.fetchSubscription(std::move(url), std::move(userAgent), std::move(identity));
  const bridge::FetchedSubscription fetched = co_await pending;
  co_return classifyFetchedSubscription(fetched);
}

bridge::Future<SubscriptionFetchResult> fetchAndClassifyPastZavira(const bridge::CoreApi& api, std::string url,
                                                                   std::optional<std::string> userAgent,
                                                                   std::optional<bridge::DeviceIdentity> identity) {
  auto pending = api.fetchSubscriptionPastZavira(std::move(url), std::move(userAgent), std::move(identity));
  const bridge::FetchedSubscription fetched = co_await pending;
  co_return classifyFetchedSubscription(fetched);
}

// `api` is used again after the identity has been awaited, so it must outlive the returned future.
// The subscription and the address are the coroutine's own copies.
bridge::Future<SubscriptionFetchResult> fetchSubscriptionWithIdentity(const bridge::CoreApi& api,
                                                                      SubscriptionIdentity& identity,
                                                                      Subscription subscription, std::string url,
                                                                      bool pastZavira) {
  std::optional<bridge::DeviceIdentity> device;
  std::optional<std::string> ua = subscription.ua;
  // Without this setting the secret is neither read nor made. If the identity fails, the error
  // ends the call here and no request goes out.
  if (subscription.sendDeviceId) {
    // The address is copied here, since the fetch below still has to move it.
    auto asked = identity.deviceIdentityFor(url);
    device = co_await asked;
  }
  if (pastZavira) {
    auto pending = fetchAndClassifyPastZavira(api, std::move(url), std::move(ua), std::move(device));
    SubscriptionFetchResult result = co_await pending;
    co_return result;
  }
  auto pending = fetchAndClassify(api, std::move(url), std::move(ua), std::move(device));
  SubscriptionFetchResult result = co_await pending;
  co_return result;
}

}  // namespace vexo::app::imports
