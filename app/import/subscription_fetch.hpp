#pragma once
// The UI side of a subscription download: the device identity sent with it
// (an HMAC of the provider's scheme, host and port under a per-installation
// secret), the core's fetch straight or past the running tunnel, and the
// core's FetchedSubscription turned into the UI's SubscriptionFetchResult.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/types_subscriptions.hpp"
#include "app/common/enums.hpp"
#include "app/common/secret_store.hpp"
#include "app/import/subscription.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::imports {

using common::SubBodyKind;
using common::SubBodyNote;
using common::SubDeviceLimit;

// The secure-store key of the device secret (standard base64 of 32 bytes).
inline constexpr std::string_view kDeviceSecretKey = "subscription_device_secret";
inline constexpr int kDeviceSecretBytes = 32;
// The OS the device identity names.
inline constexpr std::string_view kDeviceOs = "Windows";

// A server of the answer: its link, name, engine configuration and the key
// of its server address (none when the core gave none).
struct FetchedServer {
  std::string link;
  std::string name;
  std::string content;
  std::optional<std::string> endpointKey;
  bool operator==(const FetchedServer&) const = default;
};

// A routing profile offered with the subscription.
struct RoutingProfileOffer {
  std::string name;
  std::string body;
  std::optional<std::int64_t> lastUpdated;
  std::string fingerprint;
  std::string geositeUrl;
  std::optional<std::string> geoipDatUrl;
  std::int64_t droppedFields = 0;
  bool operator==(const RoutingProfileOffer&) const = default;
  SeenRoutingProfile seen() const { return {lastUpdated, fingerprint}; }
};

// A Telegram proxy of the answer with its link.
struct FetchedTelegramProxy {
  TelegramProxy proxy;
  std::string link;
  bool operator==(const FetchedTelegramProxy&) const = default;
};

// What one fetch gave, in the UI's terms.
struct SubscriptionFetchResult {
  SubBodyKind bodyKind = SubBodyKind::uriList;
  std::vector<FetchedServer> servers;
  std::optional<SubscriptionQuota> quota;
  std::optional<std::string> serverTitle;
  std::optional<std::int64_t> serverUpdateIntervalHours;
  std::optional<std::string> webPageUrl;
  std::vector<SkippedServer> skipped;
  std::vector<FetchedTelegramProxy> telegramProxies;
  SubDeviceLimit deviceNote = SubDeviceLimit::none;
  std::optional<std::string> deviceLimitAnnounce;
  std::optional<RoutingProfileOffer> routingProfile;
  std::optional<std::string> providerMessage;
  // Member links turned into item keys; a key listed twice is kept once.
  std::vector<ServerGroup> groups;
  SubBodyNote bodyProblem = SubBodyNote::none;
  bool operator==(const SubscriptionFetchResult&) const = default;
};

// The core's answer in the UI's terms (no I/O).
SubscriptionFetchResult classifyFetchedSubscription(const bridge::FetchedSubscription& fetched);

// The text the device id is computed over: scheme "://" host ":" port, the
// scheme and host lower-cased, the port explicit or the scheme's default
// (80 http, 443 https, 0 otherwise). Fails with std::invalid_argument for an
// address that cannot be parsed.
std::string deviceIdentityOrigin(std::string_view url);
// The first 16 bytes of HMAC-SHA-256(secret, origin) in lower-case hex.
std::string deviceIdFor(const QByteArray& secret, std::string_view url);

// The device identity of this installation. The secret is read from the
// secure store on every use and made (32 random bytes from the system's
// secure source) only when it is absent, not base64 or not 32 bytes long.
// Within the process only one read-or-make runs at a time: callers that
// arrive meanwhile await its outcome, so overlapping first fetches agree on
// one secret. A failed read fails the caller and replaces nothing.
class SubscriptionIdentity {
 public:
  explicit SubscriptionIdentity(std::shared_ptr<uikit::SecureStorage> secrets);

  bridge::Future<QByteArray> deviceSecret();
  bridge::Future<bridge::DeviceIdentity> deviceIdentityFor(std::string url);

 private:
  common::SecretStore secrets_;
};

// Fetch through the core (straight, or outside the running tunnel), with
// the given user agent (none: the core's default) and identity (none: no
// identity headers). A failure of the core passes unchanged.
bridge::Future<SubscriptionFetchResult> fetchAndClassify(const bridge::CoreApi& api, std::string url,
                                                         std::optional<std::string> userAgent,
                                                         std::optional<bridge::DeviceIdentity> identity);
bridge::Future<SubscriptionFetchResult> fetchAndClassifyPastZavira(const bridge::CoreApi& api, std::string url,
                                                                   std::optional<std::string> userAgent,
                                                                   std::optional<bridge::DeviceIdentity> identity);

// A subscription's fetch: its identity only when sendDeviceId is true
// (`identity` then asked for url), its user agent, past the tunnel when
// `pastZavira`. The model keeps one SubscriptionIdentity for its lifetime
// and hands it in.
bridge::Future<SubscriptionFetchResult> fetchSubscriptionWithIdentity(const bridge::CoreApi& api,
                                                                      SubscriptionIdentity& identity,
                                                                      Subscription subscription, std::string url,
                                                                      bool pastZavira = false);

}  // namespace vexo::app::imports
