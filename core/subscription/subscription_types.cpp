#include "core/subscription/subscription_types.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::core::subscription {

namespace {

constexpr std::string_view kFailedPrefix = "subscription fetch failed: ";

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

const std::string* first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (encoding::ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

std::optional<std::string> visible_value(const HeaderList& headers, std::string_view name) {
  const std::string* value = first_header(headers, name);
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  return *value;
}

std::optional<std::string> raw_value(const HeaderList& headers, std::string_view name) {
  const std::string* value = first_header(headers, name);
  if (value == nullptr) return std::nullopt;
  return encoding::utf8_lossy(*value);
}

bool flag_value(const HeaderList& headers, std::string_view name) {
  const auto value = visible_value(headers, name);
  return value && encoding::trim_white_space(*value) == "true";
}

bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '=';
}

bool os_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string body_too_large_text(std::uint64_t length) {
  return fmt::format("body too large ({} bytes > {} cap)", length, kBodyCap);
}

std::expected<SubscriptionHeaders, WgError> read_subscription_headers(const HeaderList& headers, std::string body) {
  if (body.size() > kBodyCap) return std::unexpected(WgError::SubscriptionFetch(body_too_large_text(body.size())));
  SubscriptionHeaders out;
  out.body = encoding::is_valid_utf8(body) ? std::move(body) : encoding::utf8_lossy(body);
  out.userinfo = visible_value(headers, "subscription-userinfo");
  out.title = visible_value(headers, "profile-title");
  out.update_interval = visible_value(headers, "profile-update-interval");
  out.web_page_url = visible_value(headers, "profile-web-page-url");
  out.announce = raw_value(headers, "announce");
  out.routing = raw_value(headers, "routing");
  out.routing_enable = raw_value(headers, "routing-enable");
  out.server_groups = raw_value(headers, "vexo-auto-groups");
  out.content_disposition = raw_value(headers, "content-disposition");
  out.hwid_not_supported = flag_value(headers, "x-hwid-not-supported");
  out.hwid_max_devices_reached = flag_value(headers, "x-hwid-max-devices-reached");
  out.hwid_limit = flag_value(headers, "x-hwid-limit");
  return out;
}

std::expected<void, WgError> check_device_identity(const DeviceIdentity& identity) {
  const auto refused = [] { return std::unexpected(WgError::SubscriptionFetch("invalid device id header")); };
  const std::string& id = identity.device_id;
  if (id.size() < 10 || id.size() > 64) return refused();
  for (char c : id) {
    if (!id_byte(c)) return refused();
  }
  const std::string& os = identity.os;
  if (os.empty() || os.size() > 16) return refused();
  for (char c : os) {
    if (!os_byte(c)) return refused();
  }
  return {};
}

std::string failure_kind_word(SubscriptionFailureKind kind, std::uint16_t status) {
  switch (kind) {
    case SubscriptionFailureKind::timeout:
      return "timeout";
    case SubscriptionFailureKind::dns:
      return "dns";
    case SubscriptionFailureKind::refused:
      return "refused";
    case SubscriptionFailureKind::tls:
      return "tls";
    case SubscriptionFailureKind::http:
      return fmt::format("http {}", status);
    case SubscriptionFailureKind::other:
      break;
  }
  return "other";
}

std::string_view fetch_path_word(FetchPath path) { return path == FetchPath::direct ? "direct" : "past the tunnel"; }

std::optional<SubscriptionFailureKind> os_error_kind(const std::error_code& code) {
  const std::error_condition condition = code.default_error_condition();
  if (condition == std::errc::timed_out) return SubscriptionFailureKind::timeout;
  if (condition == std::errc::network_unreachable || condition == std::errc::network_down) {
    return SubscriptionFailureKind::dns;
  }
  if (condition == std::errc::connection_refused || condition == std::errc::connection_reset ||
      condition == std::errc::connection_aborted || condition == std::errc::host_unreachable) {
    return SubscriptionFailureKind::refused;
  }
  return std::nullopt;
}

SubscriptionFailure subscription_failure(WgError error, SubscriptionFailureKind kind, std::uint16_t status) {
  std::string message = error.display();
  if (message.starts_with(kFailedPrefix)) message.erase(0, kFailedPrefix.size());
  return SubscriptionFailure{std::move(message), std::move(error), kind, status};
}

SubscriptionFailure failure_from_error(WgError error) {
  if (error.kind() == records::WgErrorKind::SubscriptionHttpStatus) {
    const auto status = static_cast<std::uint16_t>(error.number());
    return subscription_failure(std::move(error), SubscriptionFailureKind::http, status);
  }
  return subscription_failure(std::move(error), SubscriptionFailureKind::other, 0);
}

SubscriptionFailure failure_from_setup(WgError error) {
  return subscription_failure(std::move(error), SubscriptionFailureKind::dns, 0);
}

}  // namespace vexo::core::subscription
