#pragma once
// The direct subscription request: one GET of the subscription URL through
// the computer's ordinary network path (the tunnel, while one runs), never
// through a proxy. The headers it sends are shared with the request made
// past the tunnel; the failures it gives carry the kind the failure log
// writes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_client.hpp"
#include "core/subscription/subscription_types.hpp"
#include "engine/stream/connector.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::subscription {

inline constexpr std::string_view kDefaultUserAgent = "v2rayNG/1.9.5";
// The whole request, from connecting to the end of the body.
inline constexpr std::chrono::seconds kDirectFetchLimit{30};
inline constexpr std::uint32_t kDirectFetchRedirects = 10;
// A provider's head is large: a groups header of up to 64 KiB, a routing
// profile of some hundred KiB.
inline constexpr std::size_t kDirectFetchMaxHead = 1024 * 1024;

// What a fetch is asked for.
struct SubscriptionRequest {
  std::string url;                         // as the user entered it
  std::optional<std::string> user_agent;   // none: kDefaultUserAgent
  std::optional<DeviceIdentity> identity;  // sent as "x-hwid" and "x-device-os"
};

struct DirectFetchSettings {
  engine::stream::ResolverPtr resolver;  // the subscription resolver; none: the system's
  engine::tls::TrustedRootsPtr roots;    // none: the system trust store
  std::chrono::nanoseconds time_limit = kDirectFetchLimit;
};

// The text as a header value: visible ASCII (0x20 to 0x7E) and TAB only;
// else SubscriptionFetch "client: not a valid header value".
std::expected<std::string, WgError> header_value(std::string_view text);

// "User-Agent", "Accept: */*" and, with an identity, "x-hwid" and
// "x-device-os", in that order, each value through header_value.
std::expected<HeaderList, WgError> subscription_request_headers(std::string_view user_agent,
                                                                const std::optional<DeviceIdentity>& identity);

// The kind of a failed request: a time-out, a TLS failure, the resolver's
// lookup failure, then the operating-system error underneath, in that
// order; other when none of them. (An answer's status never fails the
// client: the fetch gives kind http itself.)
SubscriptionFailureKind classify_fetch_error(const http::Error& error);

// The failure a client, request or body error becomes: SubscriptionFetch
// "<stage>: <the error's own text>", the message "<stage>: <detail>" with
// the stage word "client", "request" or "body", and the kind. The detail is
// "TLS: the certificate is not valid for this host" for such a certificate,
// else the error's text and causes joined by ": ", each left out when the
// text kept before it already holds it. A body past the cap gives the cap
// text, kind other.
SubscriptionFailure direct_fetch_failure(const http::Error& error);

// The identity checked, the TLS client settings made (their failure, "tls
// init: " or "tls verifier: " and the reason, is kind tls), the GET sent (no proxy, at most 10 redirects, none
// from https to http, the time limit over everything), a 2xx answer's
// headers and body (at most kBodyCap bytes, cut off while read) read. The
// caller logs a failure (log_fetch_failure, path direct).
boost::asio::awaitable<std::expected<SubscriptionHeaders, SubscriptionFailure>> fetch_direct(
    SubscriptionRequest request, DirectFetchSettings settings);

}  // namespace vexo::core::subscription
